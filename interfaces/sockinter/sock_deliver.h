// The socket interface's delivery of inbound documents: each one goes to the
// application's output socket (outsocket_port) from a detached thread of its
// own, framed as on the input socket, on a connection made for it alone.
#pragma once

#include <memory>

#include "common/tctl.h"

namespace velmor::sockinter {

// Write threads: from this many on a delivery is refused with 30; above
// kWriteThrottleAbove the transport listener paces new ones.
inline constexpr int kMaxWriteThreads = 50;
inline constexpr int kWriteThrottleAbove = 4;

// The hook for an inbound document (tctl_type 8 or 9): its text moves to a
// new record that a write thread delivers and reports (0, or 30 to 33) to
// the record's report address. 0 when the thread runs; -1 after reporting 28
// or 29 on `rec`, which then keeps its text.
int sock_from_server(tctl* rec);

// Body of a write thread: delivers one record's text to outsocket_port and
// closes its transaction. The connection is never kept: one per document.
void do_socket_write(std::unique_ptr<tctl> rec);

}  // namespace velmor::sockinter
