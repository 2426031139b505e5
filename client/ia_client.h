// The client hub: on the daemon skeleton with one worker thread per received
// record, and the processing of a record from received text to the IA message
// forwarded to the IAP process that owns the partner's local certificate.
#pragma once

#include <atomic>

#include "common/tctl.h"

// Size of the hub's own input and output buffers; text that does not fit with
// its NUL is refused.
inline constexpr int kClientBufferSize = 65536;
// Worker threads: refused from this many on, throttled above kClientThrottleFrom.
inline constexpr int kClientMaxThreads = 50;
inline constexpr int kClientThrottleFrom = 4;

// Pacing delay (ms) of the local certificate entry used by the most recent
// record; the accept callback waits this long after starting each worker.
extern std::atomic<int> pacing_delay;

// The whole life of the hub process: start-up, listener, supervision and
// shutdown. Does not return.
[[noreturn]] void client_main(int argc, char** argv);

// Processes one received record whose input buffer holds kClientBufferSize
// bytes. 0 when it was forwarded to the IAP process; -1 after the failure was
// reported to report_socaddr.
int ia_client(tctl* rec, int priority);
// Recognises the text, sets msg_type and isa_line, and finds the endpoint.
// 0, or -1 after reporting.
int findPartner(tctl* rec);
// Checks that the record comes from a process allowed to speak for its
// endpoint. 0, or -1 after reporting status 4.
int verify_sender(tctl* rec);
