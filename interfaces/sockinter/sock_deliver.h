// The socket interface's delivery of inbound documents: each one goes to the
// application's output socket (outsocket_port) from a detached thread of its
// own, framed as on the input socket, on a connection made for it alone.
#pragma once

#include <memory>

#include "common/tctl.h"

namespace velmor::sockinter {

// The hook for an inbound document (tctl_type 8 or 9): a write thread
// (start_delivery_thread) delivers it and reports (0, or 30 to 33) to the
// record's report address.
int sock_from_server(tctl* rec);

// Body of a write thread: delivers one record's text to outsocket_port and
// closes its transaction. The connection is never kept: one per document.
void do_socket_write(std::unique_ptr<tctl> rec);

}  // namespace velmor::sockinter
