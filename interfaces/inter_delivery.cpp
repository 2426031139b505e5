#include "interfaces/inter_delivery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "common/error_catalogue.h"
#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/thread_registry.h"
#include "common/transaction.h"

namespace {

constexpr int kThrottleStepMs = 10;

// The delivery's own record: what its report needs, and the text, which it
// takes over from `rec`. Null when there is no memory.
std::unique_ptr<tctl> delivery_record(tctl* rec) {
  std::unique_ptr<tctl> copy(new (std::nothrow) tctl{});
  if (copy == nullptr) return nullptr;
  copy->tp_index = rec->tp_index;
  std::snprintf(copy->report_socaddr, sizeof copy->report_socaddr, "%s", rec->report_socaddr);
  copy->iPriority = rec->iPriority;
  copy->tctl_type = rec->tctl_type;
  copy->msg_type = rec->msg_type;
  std::copy(std::begin(rec->seq_id), std::end(rec->seq_id), std::begin(copy->seq_id));
  std::snprintf(copy->isa_line, sizeof copy->isa_line, "%.105s", rec->isa_line);
  // Received buffers carry a byte beyond their length: the text ends there.
  const int length = rec->ibufferp != nullptr ? std::max(rec->imsg_length, 0) : 0;
  copy->ibufferp = rec->ibufferp != nullptr ? std::move(rec->ibufferp)
                                            : std::unique_ptr<char[]>(new (std::nothrow) char[1]);
  if (copy->ibufferp == nullptr) return nullptr;
  copy->ibufferp[length] = '\0';
  copy->ibuf_length = length;
  copy->imsg_length = length;
  // The report carries the whole text back, whatever bytes it holds.
  copy->ibuf_alloc_length = length + 1;
  return copy;
}

}  // namespace

int start_delivery_thread(tctl* rec, DeliverFn deliver) {
  std::unique_ptr<tctl> copy = delivery_record(rec);
  if (copy == nullptr) {
    ia_log(-1, "ERROR: Allocate for socket write on [%s] failed\n", ia_socaddr);
    transaction_logging(rec, kStatusSockNoRecord);
    return -1;
  }
  tctl* job = copy.get();
  int err = 0;
  try {
    std::thread([job, deliver] { deliver(std::unique_ptr<tctl>(job)); }).detach();
  } catch (const std::system_error& e) {
    err = e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (err != 0) {
    ia_log(-1, "ERROR: Starting socket write thread to [%s] failed,  errno = %d\n", ia_socaddr,
           err);
    // Never started: the text goes back to the record, whose report saves it.
    rec->ibufferp = std::move(copy->ibufferp);
    transaction_logging(rec, kStatusSockNoThread);
    return -1;
  }
  static_cast<void>(copy.release());  // the delivery thread's now

  const int count = ia_get_thread_count(kThreadWrite);
  if (count > kDeliveryThrottleAbove) {
    ia_log(8, "Throttleing socket write threads thread_count = %d\n", count);
    millisleep(count * kThrottleStepMs);
  }
  return 0;
}
