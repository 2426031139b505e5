// The SOAP interface's delivery of inbound documents: each one is handed by the
// transport listener to a detached thread of its own, which calls the
// application's Velmor3Response_svc at outsocket_port once.
#pragma once

#include "common/tctl.h"

namespace velmor::soapinter {

// The hook for an inbound document (tctl_type 8 or 9): its text moves to a new
// record that a delivery thread sends and reports (0, 30 or 33) to the
// record's report address. 0 when the thread runs; -1 after reporting 28 or 29
// on `rec`, which then keeps its text.
int soap_from_server(tctl* rec);

}  // namespace velmor::soapinter
