// The socket interface's intake: the listener on the input socket, one
// detached thread per application connection that reads its message and
// hands it to the client hub, and the report line written back on that
// connection when the transaction's final report arrives.
#pragma once

#include "common/tctl.h"
#include "interfaces/intake_gate.h"

namespace velmor::sockinter {

// Starts the listener thread on `address` ("host:port"). 0 when it runs, -1
// after logging why not.
int create_socket_listen(const char* address);
// Wakes the listener at shutdown and waits briefly for it to end.
void stop_socket_listen();

// Accept callback of the listener: admits the connection at the application
// port's gate (intake_gate.h) and hands it to a new accept thread, then sleeps
// interface_delay milliseconds. 0, or -1 (shutdown, or no thread) to end
// listening.
int socket_accept(int fd, int peer_port, const char* peer_addr, void* arg);

// What the listener hands to an accept thread.
struct accept_handover {
  int listener_slot;
  int seq;
  int fd;
  int peer_port;
  char peer_addr[kDestIpSize];
};
// Serves one application connection: reads its message and sends it to the
// hub, leaving the connection in its slot until the report; a message that
// cannot be read (cut off by the gate too) is closed with 35, one read whole
// while too many others are handed on with -38 (the report to this process
// writes the line). The connection is the thread's own from the start.
void do_socket_accept(const accept_handover& start, intake::IntakeTicket ticket);

// The hook for a Transaction Report: logs it, then writes the report line to
// the connection of the report's sequence number (`seq3`). Returns the
// result of log_transaction.
int sock_trans_report(tctl* rec, int iPriority, int seq3);
// Writes the report line to the connection waiting under `seq3` and closes
// it. A report for no waiting connection (closed, replaced, or of another
// process) is dropped with a warning. Returns 0.
int socket_send_report(tctl* rec, int seq3);

// The framework's intake hooks: the listener on insocket_port (a listener
// that cannot start ends the process with -4).
int sock_start_intake(tctl* blank);
void sock_stop_intake();

// The listener's next sequence number (for tests that need a given slot).
void set_socket_seq_id(int n);

}  // namespace velmor::sockinter
