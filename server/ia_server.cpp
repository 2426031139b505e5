// The server: its part of the daemon skeleton (a worker per record, no cap,
// no throttle) and the path of one inbound record from the IA message to the
// interface process, the receipt log or the status handling.
#include "server/ia_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/daemon.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/transport.h"
#include "server/ia_receipt.h"
#include "server/ia_server_decode.h"
#include "server/ia_server_forward.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

constexpr int kExitUnknownRole = -3;

// "std server" or "hpri server", for the line written at exit.
char process_word[16] = "server";

bool high_priority() { return ia_process_id == velmor::kRoleHipriServer; }

int incoming_type(int standard, int high) { return high_priority() ? high : standard; }

// The role decides the address; a program started under another role's name
// cannot serve.
const char* server_address() {
  if (ia_process_id == velmor::kRoleStdServer || ia_process_id == velmor::kRoleHipriServer) {
    std::snprintf(process_word, sizeof process_word, "%s server", high_priority() ? "hpri" : "std");
    return high_priority() ? ia_hpserver_socaddr : ia_server_socaddr;
  }
  ia_log(-1, "ERROR: Unrecognized process id [%d], terminating\n", ia_process_id);
  std::printf("Process ID not recognized, terminating\n");
  std::fflush(stdout);
  tctl blank{};
  make_blank_tctl(&blank);
  transaction_logging(&blank, kStatusCannotStart);
  vIaExit(kExitUnknownRole);
}

// The skeleton's handler for one connection.
void serve_record(const accepted_conn& conn, tctl* rec) {
  const int seq[3] = {ia_pid, conn.listener_slot, conn.accept_number};
  std::snprintf(rec->report_socaddr, sizeof rec->report_socaddr, "%s", ia_logger_socaddr);
  if (receive_transport_msg(rec, conn.fd) != 0) {
    make_blank_tctl(rec);
    transaction_logging(rec, kStatusCannotReceive);
    return;
  }
  // Reports of inbound records go to the logger, whatever the record says.
  std::snprintf(rec->report_socaddr, sizeof rec->report_socaddr, "%s", ia_logger_socaddr);
  ia_server(rec, seq);
}

// Puts the text on the input side and the IA message on the output side.
void exchange_buffers(tctl* rec, std::unique_ptr<char[]> text, int text_size, int text_length) {
  const int der_length = rec->imsg_length;
  const int der_alloc = rec->ibuf_alloc_length;
  rec->obufferp = std::move(rec->ibufferp);
  rec->obuf_length = rec->omsg_length = der_length;
  rec->obuf_alloc_length = der_alloc;
  rec->ibufferp = std::move(text);
  rec->ibufferp[text_length] = '\0';
  rec->imsg_length = text_length;
  rec->ibuf_length = rec->ibuf_alloc_length = text_size;
}

// Copies `length` bytes into a new buffer with a NUL after them.
std::unique_ptr<char[]> copied(const char* data, int length) {
  std::unique_ptr<char[]> out(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (out == nullptr) return out;
  if (length > 0) std::memcpy(out.get(), data, static_cast<size_t>(length));
  out[length] = '\0';
  return out;
}

}  // namespace

void server_main(int argc, char** argv) {
  set_pending_receipt_store({iPendingReceiptMatch, iRemovePRDBentry});
  const daemon_program server = {
      .thread_word = "server",
      .mode = ServeMode::kWorkerPerConnection,
      .max_workers = 0,
      .throttle_from = 0,
      .listen_address = server_address,
      .serve = serve_record,
      .start_intake = nullptr,
      .stop_intake = nullptr,
      .after_dispatch = nullptr,
      .alert_on_startup_failure = true,
      .process_word = process_word,
  };
  run_daemon(argc, argv, server);
}

int ia_server(tctl* rec, const int seq[3]) {
  ia_log(1, "Processing message, version %d\n", rec->iap_version);
  const int der_length = rec->ibufferp != nullptr ? std::max(rec->imsg_length, 0) : 0;
  // The text is never longer than the message that carried it.
  const int text_size = der_length + 1;
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(text_size)]());
  if (text == nullptr) {
    transaction_logging(rec, kStatusCannotReceive);
    return -1;
  }
  const auto* der = reinterpret_cast<const unsigned char*>(rec->ibufferp.get());
  int text_length = 0;
  int rc = 0;
  // A matched receipt's pending record, removed once the receipt is logged.
  PendingMatch match;
  switch (rec->iap_version) {
    case 2:
      rc = asn1_to_rawText(rec, rec->remote_x509.get(), der, der_length, text.get(), &text_length,
                           &match);
      break;
    case 3:
      rc = asn1_to_rawText_v3(rec, rec->remote_x509.get(), der, der_length, text.get(),
                              &text_length, &match);
      break;
    default:
      ia_log(-1, "ERROR: Bad version in transaction, iap_version = %d\n", rec->iap_version);
      transaction_logging(rec, kStatusBadVersion);
      return -1;
  }
  if (rc != 0) return -1;
  text_length = std::clamp(text_length, 0, text_size - 1);
  exchange_buffers(rec, std::move(text), text_size, text_length);
  const char* body = rec->ibufferp.get();

  switch (rec->msg_type) {
    case kMsgBasicEdi:
    case kMsgIntegrityEdi:
    case kMsgSignedEdi:
      rec->tctl_type = incoming_type(kTctlStdIncoming, kTctlHipriIncoming);
      if (processEDImsg(rec, body, text_length) != 0) return -1;
      return generateReceipt2(rec, seq);
    case kMsgBasicReceipt:
    case kMsgIntegrityReceipt:
    case kMsgSignedReceipt:
      rec->tctl_type = incoming_type(kTctlReceiptIncoming, kTctlHipriReceiptIncoming);
      return processReceipt(rec, body, text_length, match);
    case kMsgIaStatus:
      rec->tctl_type = incoming_type(kTctlStatusIncoming, kTctlHipriStatusIncoming);
      return processIAstatusMsg(rec, body, text_length);
    default:
      ia_log(-1, "ERROR: Unknown or unsupported message type encountered - dropping message\n");
      transaction_logging(rec, kStatusUnsupportedType);
      return -1;
  }
}

int processEDImsg(tctl* rec, const char* text, int length) {
  char inter[kSocaddrSize] = "";
  if (rec->tp_index < 0 || get_inter_socaddr(int_from_endpoint(rec->tp_index, 3), inter) != 0) {
    ia_log(-1, "ERROR: No interface process for incoming message\n");
    transaction_logging(rec, kStatusBadSender);
    return -1;
  }
  tctl fwd{};
  fwd.tp_index = -1;
  std::memcpy(fwd.report_socaddr, rec->report_socaddr, sizeof fwd.report_socaddr);
  std::memcpy(fwd.seq_id, rec->seq_id, sizeof fwd.seq_id);
  fwd.tctl_type = rec->tctl_type;
  fwd.iPriority = rec->iPriority;
  fwd.iap_version = rec->iap_version;
  std::memcpy(fwd.isa_line, rec->isa_line, sizeof fwd.isa_line);
  fwd.ibufferp = copied(text, length);
  fwd.obufferp = copied(rec->obufferp.get(), rec->obuf_length);
  if (fwd.ibufferp == nullptr || fwd.obufferp == nullptr) {
    transaction_logging(rec, kStatusCannotSend);
    return -1;
  }
  fwd.ibuf_length = rec->ibuf_length;
  fwd.imsg_length = length;
  // The text travels whole, with its NUL.
  fwd.ibuf_alloc_length = length + 1;
  fwd.obuf_length = fwd.omsg_length = fwd.obuf_alloc_length = rec->obuf_length;
  if (send_transport_msg(&fwd, inter) != 0) {
    transaction_logging(rec, kStatusCannotSend);
    return -1;
  }
  return 0;
}

int processReceipt(tctl* rec, const char* /*text*/, int /*length*/, const PendingMatch& match) {
  if (ia_save_receipt_flag != 0 && store_receipt(rec) != 0) {
    ia_log(-1, "ERROR: Cannot store inbound receipt, Logging as error and skipping\n");
    transaction_logging(rec, kStatusReceiptNotSaved);
    return -1;
  }
  if (ia_consume_pending(rec, match) != 0) return -1;
  transaction_logging(rec, kStatusOk);
  return 0;
}
