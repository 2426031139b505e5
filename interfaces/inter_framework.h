// The framework shared by the directory, socket and SOAP interfaces and the
// logger, on the daemon skeleton (common/daemon.h): received records handled
// one at a time in the listener, the hand-over of new documents to the client
// hub, the transaction logs and the failed-message files. A program supplies
// its hooks and calls run_interface_process from main.
#pragma once

#include "common/transport.h"
#include "interfaces/failed_messages.h"
#include "interfaces/transaction_log.h"

// What a program adds to the skeleton.
struct inter_program {
  // Starts the program's own intake threads (null: none). Gets the main
  // thread's blank record for reporting failures not tied to a document.
  // Returns 0, or the exit code the process ends with.
  int (*start_intake)(tctl* blank);
  // Asks the intake threads to stop at shutdown (null: nothing to do). The
  // threads also see ia_shutdown themselves.
  void (*stop_intake)();
  // An inbound document (tctl_type 8 or 9); null refuses it. Returns 0 or -1.
  // A hook that keeps a buffer detaches it from the record; the rest is freed
  // afterwards.
  int (*from_server)(tctl* rec);
  // A Transaction Report, its type already restored from report_tctl_type;
  // null means log_transaction alone.
  int (*trans_report)(tctl* rec, int iPriority, int seq3);
  // The logger listens on the logger's address and reports no alert on its
  // own start-up failures.
  bool is_logger;
};

// The whole life of an interface process: start-up, listener, intake, the
// supervision loop, shutdown. Does not return.
[[noreturn]] void run_interface_process(int argc, char** argv, const inter_program& prog);

// Sends a new outbound document (input buffer, imsg_length, isa_line,
// iPriority, seq_id filled by the intake) to the client hub, asking for its
// reports to come back to this process. 0, or -1 after closing the
// transaction with -30.
int send_to_hub(tctl* rec);

// The framework's answer to a record type it does not accept: the warning
// and a dump at level 1. Shared with hooks that refuse a document.
void refuse_unexpected_tctl(const tctl* rec);
