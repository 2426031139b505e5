// Closing a transaction: the alert line of a failure code and the Transaction
// Report sent to the record's report_socaddr.
#pragma once

#include "common/error_catalogue.h"
#include "common/tctl.h"

void alert_logging(const tctl* rec, int code);
// Closes the transaction of `rec` with `code`: alert line, Transaction Report
// to report_socaddr, and process exit for a fatal code. Returns 0.
int transaction_logging(tctl* rec, int code);
// The same without the process exit: for a fatal code caused by one record's
// content rather than by the process's configuration. The alert line then
// does not say "Cannot continue".
int transaction_logging_nonfatal(tctl* rec, int code);
