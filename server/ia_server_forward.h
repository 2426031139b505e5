// After an inbound message: the receipt request the server sends to the
// client hub for an EDI message whose endpoint asks for receipts, and the
// handling of IA status messages (activity state and status files).
#pragma once

#include "common/tctl.h"

// Status files: "Received an IA Status STOP request" / "... RESTART request",
// each with its NUL.
inline constexpr int kStopFileSize = 35;
inline constexpr int kStartFileSize = 38;

// Status kinds, in the order the texts are compared.
enum IaStatusKindIn : int {
  kStatusInTest = 0,
  kStatusInStopWan = 1,
  kStatusInStopOss = 2,
  kStatusInRestart = 3,
  kStatusInPingRequest = 4,
  kStatusInPingResponse = 5,
};

// Sends the receipt request for `inbound` (an EDI record after the buffer
// exchange: the text on the input side, the IA message on the output side)
// to the client hub, with `seq` as its seq_id. 0 when sent or when the
// endpoint asks for no receipt; -1 after reporting the failure (-25, -30) on
// the receipt request.
int generateReceipt2(const tctl* inbound, const int seq[3]);

// Acts on the status text of an inbound IA status message and reports the
// record with status 0. Always 0.
int processIAstatusMsg(tctl* rec, const char* text, int length);
// Logs a recognised status kind and changes the partner's activity state.
void update_iastatus(const tctl* rec, int kind);
// Writes "<name>.<suffix>" in the working directory through a temporary file.
// 0, or -1 after reporting -12 or -11 for the record (on a copy of its
// identity: the record itself is still to be reported with 0).
int status_file_out(const tctl* rec, const char* name, const char* bytes, int length,
                    const char* suffix);
