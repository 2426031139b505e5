// The SOAP interface's use of the gSOAP runtime: owning contexts that carry
// the interface's limits, serving one request connection (the request is read
// and its payload put into the waiting record; only a refusal is answered at
// once), the deferred response, and the call of the application's service.
#pragma once

#include <memory>
#include <string>

#include "common/tctl.h"

struct soap;

namespace velmor::soapinter {

// Frees a context's data and closes its connection.
struct SoapFree {
  void operator()(soap* ctx) const;
};
using SoapPtr = std::unique_ptr<soap, SoapFree>;

// The listening context (address reuse, an accept that wakes each second so
// shutdown is seen). Request connections are copies of it and inherit the
// limits of a request: at most one per connection, POST only, kSoapIoLimitSeconds
// to receive it whole or to send a response, a bounded message size and depth,
// XML read strictly. Null when no memory.
SoapPtr new_listen_context();
// The listener's copy for the connection it has just accepted, which the copy
// takes over. Null when no memory (the connection is then closed).
SoapPtr take_accepted(soap* listener);

// Reads the request on `ctx`'s connection and dispatches it by the first
// element of its Body. Velmor3Request_svc puts the payload into `rec`
// (buffer of kSoapBufferSize bytes, imsg_length, iPriority, isa_line) and
// leaves the call unanswered: 0. Anything else (HTTP other than a SOAP POST,
// malformed XML, an unknown operation, a refused payload, Velmor3Response_svc)
// is answered at once with an HTTP error or a SOAP fault: the runtime's error
// code.
int serve_request(soap* ctx, tctl* rec);

// Sends the response of the call left unanswered by serve_request: HTTP 200
// with nvk1:status = `status` alone in the Body. 0, or the runtime's error.
int send_request_status(soap* ctx, int status);

// Calls the application's Velmor3Response_svc at `endpoint` (action "").
// 0 once it answered with a response; -1 with the reason in *why when it
// could not be reached, answered with a fault or an HTTP error, or with
// something unreadable.
int call_response_service(const std::string& endpoint, bool hipriority, const char* text,
                          std::string* why);

// The endpoint named by outsocket_port: a full http URL as written, and
// "host:port" as "http://host:port/".
std::string response_endpoint(const char* outsocket);

}  // namespace velmor::soapinter
