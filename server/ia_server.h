// The server process (roles S and H): one worker per record received from an
// IAP process, which decodes the IA message, swaps the buffers so the text is
// on the input side, and dispatches: EDI to the endpoint's interface process
// (then the receipt request), receipts to the receipt log, status messages to
// their handling.
#pragma once

#include "common/tctl.h"

// The whole life of a server process. Does not return.
[[noreturn]] void server_main(int argc, char** argv);

// Processes one received record; `seq` is its receipt sequence triple
// (process id, listener slot, connection number). 0, or -1 after reporting.
int ia_server(tctl* rec, const int seq[3]);
// Sends the EDI text and the IA message to the endpoint's interface process
// as a new record. 0, or -1 after reporting 4 or -30.
int processEDImsg(tctl* rec, const char* text, int length);
struct PendingMatch;
// Ends the receipt path: the receipt log (with savereceipts), then the removal
// of the pending record `match` names, then the report. A receipt that cannot
// be logged leaves the pending record in place. 0, or -1 after reporting -14
// or -26.
int processReceipt(tctl* rec, const char* text, int length, const PendingMatch& match);
