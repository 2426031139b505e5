// The interface programs' and the logger's part of the daemon skeleton: each
// received record handled in the listener, in turn, by the program's hook for
// its type; and the hand-over of new documents to the client hub.
#include "interfaces/inter_framework.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/daemon.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/transport.h"

namespace {

// The program being run; set once before the listener starts.
const inter_program* running_program = nullptr;

// Receives the record of one connection and hands it to the program's hook
// for its type.
void serve_record(const accepted_conn& conn, tctl* rec) {
  const inter_program& prog = *running_program;
  if (receive_transport_msg(rec, conn.fd) != 0) {
    make_blank_tctl(rec);
    transaction_logging(rec, kStatusCannotReceive);
    return;
  }
  switch (rec->tctl_type) {
    case kTctlStdIncoming:
    case kTctlHipriIncoming:
      if (prog.from_server != nullptr) {
        prog.from_server(rec);
      } else {
        refuse_unexpected_tctl(rec);
      }
      break;
    case kTctlTransactionReport:
      rec->tctl_type = rec->report_tctl_type;
      if (prog.trans_report != nullptr) {
        prog.trans_report(rec, rec->iPriority, rec->seq_id[2]);
      } else {
        log_transaction(rec, rec->status);
      }
      break;
    default:
      refuse_unexpected_tctl(rec);
      break;
  }
}

const char* logger_address() { return ia_logger_socaddr; }
const char* own_address() { return ia_listen_socaddr; }

}  // namespace

void refuse_unexpected_tctl(const tctl* rec) {
  ia_log(-1, "WARNING: received unexpected tctl_type %d\n", rec->tctl_type);
  dump_tctlp(1, rec);
}

int send_to_hub(tctl* rec) {
  rec->tp_index = -1;
  rec->tctl_type = kTctlStdClient;
  std::snprintf(rec->report_socaddr, sizeof rec->report_socaddr, "%s", ia_listen_socaddr);
  // The text travels with its NUL; grow the buffer when it has no room for it.
  int length = rec->imsg_length > 0 ? rec->imsg_length : 0;
  if (rec->ibufferp == nullptr || rec->ibuf_length <= length) {
    std::unique_ptr<char[]> grown(new (std::nothrow) char[length + 1]);
    if (grown == nullptr) {
      transaction_logging(rec, kStatusCannotSend);
      return -1;
    }
    if (rec->ibufferp != nullptr && length > 0) {
      std::memcpy(grown.get(), rec->ibufferp.get(), static_cast<size_t>(length));
    }
    rec->ibufferp = std::move(grown);
    rec->ibuf_length = length + 1;
  }
  rec->ibufferp[length] = '\0';
  rec->ibuf_alloc_length = length + 1;
  rec->local_x509.reset();
  rec->remote_x509.reset();
  if (send_transport_msg(rec, ia_client_socaddr) != 0) {
    transaction_logging(rec, kStatusCannotSend);
    return -1;
  }
  return 0;
}

void run_interface_process(int argc, char** argv, const inter_program& prog) {
  running_program = &prog;
  const daemon_program daemon = {
      .thread_word = "inter",
      .mode = ServeMode::kInListener,
      .max_workers = 0,
      .throttle_from = 0,
      .listen_address = prog.is_logger ? logger_address : own_address,
      .serve = serve_record,
      .start_intake = prog.start_intake,
      .stop_intake = prog.stop_intake,
      .after_dispatch = nullptr,
      .alert_on_startup_failure = !prog.is_logger,
      .process_word = prog.is_logger ? "logger" : nullptr,
  };
  run_daemon(argc, argv, daemon);
}
