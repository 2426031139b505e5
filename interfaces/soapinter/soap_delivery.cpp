// Inbound messages to the application: each one is handed by the transport
// listener to a delivery thread of its own, which calls the application's
// Velmor3Response_svc and reports the delivery to the record's sender. The
// call is made once, with the runtime's time limits: an application that is
// down or does not answer is reported (33), never waited for. A text that XML
// 1.0 cannot carry (NUL, most C0 controls, bytes that are not UTF-8) is never
// sent: it fails with 33 and is kept whole as a failed-message file.
#include "interfaces/soapinter/soap_delivery.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/thread_registry.h"
#include "common/transaction.h"
#include "interfaces/failed_messages.h"
#include "interfaces/inter_delivery.h"
#include "interfaces/soapinter/soap_inter.h"
#include "interfaces/soapinter/soap_service.h"
#include "interfaces/soapinter/xml_text.h"

namespace velmor::soapinter {

namespace {

unsigned thread_id() { return static_cast<unsigned>(pthread_self()); }

// Calls the application and returns the status that closes the transaction.
int deliver(const tctl& rec, int count) {
  if (count >= kMaxDeliveryThreads) {
    ia_log(-1, "ERROR: Too many soap write threads open thread_count = %d\n", count);
    return kStatusSockTooManyThreads;
  }
  const char* text = rec.ibufferp.get();
  const size_t length = text != nullptr ? static_cast<size_t>(std::max(rec.imsg_length, 0)) : 0;
  if (const std::optional<UncarriedByte> bad = first_uncarried_byte(text, length)) {
    // X12 files that separate with 0x1C to 0x1F are real; sent as they are
    // they would be ill-formed XML, and cut at a NUL.
    ia_log(-1,
           "ERROR: Message for seq_id = [%d,%d,%d] holds byte 0x%02X at offset %zu, which XML 1.0 "
           "cannot carry - not sent to [%s]\n",
           rec.seq_id[0], rec.seq_id[1], rec.seq_id[2], bad->byte, bad->offset, ia_socaddr);
    log_failed_transaction(text, static_cast<int>(length), rec.seq_id, ia_from_remote_failed_dir);
    return kStatusSockWrite;
  }
  const std::string endpoint = response_endpoint(ia_socaddr);
  std::string why;
  // Checked above: the text holds no NUL, so as a C string it is whole.
  if (call_response_service(endpoint, rec.iPriority == 1, text != nullptr ? text : "", &why) != 0) {
    ia_log(8, "Soap write to address [%s] failed\n", ia_socaddr);
    ia_log(8, "Soap write to [%s]: %s\n", endpoint.c_str(), why.c_str());
    return kStatusSockWrite;
  }
  ia_log(1, "Message successfully sent to [%s], seq_id = [%d,%d,%d]\n", ia_socaddr, rec.seq_id[0],
         rec.seq_id[1], rec.seq_id[2]);
  return kStatusOk;
}

void do_socket_write(std::unique_ptr<tctl> rec) {
  const int count = ia_set_thread(kThreadWrite);
  ia_log(8, "Starting soap write thread on (thread_id = 0x%08x) to [%s], thread_count = %d\n",
         thread_id(), ia_socaddr, count);
  transaction_logging(rec.get(), deliver(*rec, count));
  rec.reset();
  ia_log(8, "Soap write thread on (thread_id = 0x%08x) to [%s] completed\n", thread_id(),
         ia_socaddr);
  ia_done_thread(kThreadWrite);
}

}  // namespace

int soap_from_server(tctl* rec) { return start_delivery_thread(rec, do_socket_write); }

}  // namespace velmor::soapinter
