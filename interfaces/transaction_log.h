// The interface processes' and the logger's record of Transaction Reports: the
// line in the transaction log of the record's class, and the buffers of a
// failed transaction saved as files.
#pragma once

#include "common/tctl.h"

// The failed-message files save_transaction wrote for one report: their
// directory (as configured) and kind ("ascii" document text, "asn1" message).
struct SavedFiles {
  struct File {
    const char* directory;
    const char* kind;
  };
  File files[2];
  int count = 0;
};

// Logs a Transaction Report and saves the buffers of a failed transaction
// (listed in `saved` when given). Returns 0.
int log_transaction(tctl* rec, int status, SavedFiles* saved = nullptr);
// Writes the transaction log line of a report. 0, or -1 for a type that has
// no transaction log.
int write_trans_log(const tctl* rec, int status);
// Saves the buffers the status and type call for as failed-message files,
// and lists those written in `saved` when given.
void save_transaction(const tctl* rec, int status, SavedFiles* saved = nullptr);
