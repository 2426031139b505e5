// The SOAP interface's intake: the listener on insocket_port, one detached
// thread per request connection that reads the call and hands its message to
// the client hub, and the deferred response sent on that connection when the
// transaction's final report arrives.
#pragma once

#include "common/tctl.h"

namespace velmor::soapinter {

// Starts the SOAP listener thread on `address` ("host:port"). 0, or -1 after
// logging why.
int create_socket_listen(const char* address);
// Waits briefly for the listener to end at shutdown (it looks at the flag once
// a second).
void stop_socket_listen();

// Sends the response of the request connection waiting under the report's
// seq_id, with `seq3` as its third number and the report's status in
// nvk1:status, and closes the connection. A report for a connection that is
// gone or was replaced by the one 100 later is dropped with a warning; one for
// a request that was refused at once sends nothing.
void socket_send_report(const tctl* rec, int seq3);

// The framework's hooks: the listener on insocket_port (a listener that cannot
// start ends the process with -4), and a Transaction Report logged and then
// answered on its connection.
int soap_start_intake(tctl* blank);
void soap_stop_intake();
int soap_trans_report(tctl* rec, int iPriority, int seq3);

}  // namespace velmor::soapinter
