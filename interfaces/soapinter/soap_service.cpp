// The SOAP interface on the gSOAP runtime. The serializers, the client stub and
// the namespace table are generated from velmor3_service.h; the request side
// is served here rather than by the generated skeleton, which would answer
// every call at once: Velmor3Request_svc is answered only when its
// transaction's report arrives, by send_request_status.
#include "interfaces/soapinter/soap_service.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "Velmor3RequestService.nsmap"
#include "common/ia_log.h"
#include "formats/isa_layout.h"
#include "interfaces/soapinter/soap_inter.h"
#include "interfaces/soapinter/xml_text.h"
#include "soapH.h"

namespace velmor::soapinter {

namespace {

constexpr soap_mode kSoapMode = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING;
// Requests are read strictly: an end tag that does not match its start tag is
// malformed XML, which the lenient mode would let pass, and an element the
// operation does not have is refused rather than skipped.
constexpr soap_mode kRequestInMode = kSoapMode | SOAP_XML_STRICT;
// Seconds the listener waits in accept before it looks at the shutdown flag.
constexpr int kAcceptWakeSeconds = 1;
// The largest request body worth reading: the longest payload with every
// character escaped as a character reference, and the envelope around it.
// Larger ones are refused with a fault.
constexpr ULONG64 kMaxRequestBytes = 8 * static_cast<ULONG64>(kSoapBufferSize);
// What the runtime reads at most, HTTP header included: past it a read ends
// as if the peer had closed, which the limit check then tells apart.
constexpr ULONG64 kMaxReceiveBytes = kMaxRequestBytes + 64 * 1024;
// After refusing an oversized request, how long its sender may go on sending
// before the connection is closed: closing with its bytes unread would reset
// the connection, and the fault with it.
constexpr int kDrainMs = 2000;
constexpr char kSoap12Envelope[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kSoap11Envelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
// Envelope, Body, a parameter: nothing sent to us nests deeper than a few
// levels.
constexpr unsigned kMaxXmlDepth = 32;

// Every method but POST: HEAD and OPTIONS the runtime would answer with 200
// by itself, and what it does with the others depends on how it was built.
int refuse_method(soap* /*ctx*/) { return SOAP_HTTP_METHOD; }

// What bounds every exchange with an application: how long one read or write
// may stall, how large a message may be and how deep its XML.
void apply_io_limits(soap* ctx) {
  ctx->recv_timeout = kSoapIoLimitSeconds;
  ctx->send_timeout = kSoapIoLimitSeconds;
  ctx->recv_maxlength = kMaxReceiveBytes;
  ctx->maxlevel = kMaxXmlDepth;
  ctx->socket_flags = MSG_NOSIGNAL;
}

void apply_request_limits(soap* ctx) {
  apply_io_limits(ctx);
  ctx->fget = refuse_method;
  ctx->fput = refuse_method;
  ctx->fpatch = refuse_method;
  ctx->fdel = refuse_method;
  ctx->fhead = refuse_method;
  ctx->fopt = refuse_method;
  ctx->max_keep_alive = 1;
}

// The runtime's words for its error, for the log.
std::string fault_text(soap* ctx) {
  char text[512] = {};
  soap_sprint_fault(ctx, text, sizeof text);
  std::string line = text;
  std::replace(line.begin(), line.end(), '\n', ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// One request being served: the record its payload goes to, the time by
// which it must have arrived whole, and how much of the HTTP body is still to
// come. The runtime reads on after an end or a time-out while an element is
// open, each read waiting the receive limit anew, and reads on past the body:
// so reads stop for good at the first end, wait no longer than the deadline
// allows, and stop at the end of the body that Content-Length announced (an
// XML document that ends early is then refused at once).
struct ServeState {
  tctl* rec;
  size_t (*frecv)(soap*, char*, size_t);  // the runtime's own
  int (*fparse)(soap*);                   // the runtime's own
  std::chrono::steady_clock::time_point deadline;
  bool ended = false;    // a read found the end, or nothing in time
  bool bounded = false;  // the request had a Content-Length
  ULONG64 body_left = 0;
  bool oversized = false;  // refused for its size, maybe before it was read
  // The body once read whole, which the runtime's parser then reads again.
  const char* body = nullptr;
  size_t body_length = 0;
  size_t replayed = 0;
  // The request as the strict XML parser read it.
  XmlRequest xml = {};
};

ServeState* state_of(soap* ctx) { return static_cast<ServeState*>(ctx->user); }

// Parses the HTTP header, then notes how much of the body has not arrived with
// it.
int parse_http_header(soap* ctx) {
  ServeState* state = state_of(ctx);
  const int error = state->fparse(ctx);
  if (error == SOAP_OK && ctx->length > 0) {
    const ULONG64 buffered = ctx->buflen - ctx->bufidx;
    state->bounded = true;
    state->body_left = ctx->length > buffered ? ctx->length - buffered : 0;
  }
  return error;
}

// Receives no further than the end of the body, and nothing after the
// deadline.
size_t receive_request(soap* ctx, char* buffer, size_t length) {
  ServeState* state = state_of(ctx);
  if (state->ended || (state->bounded && state->body_left == 0)) return 0;
  if (state->bounded) length = static_cast<size_t>(std::min<ULONG64>(length, state->body_left));
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      state->deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    state->ended = true;
    return 0;
  }
  // A negative limit is in microseconds.
  ctx->recv_timeout = -static_cast<int>(left.count());
  const size_t received = state->frecv(ctx, buffer, length);
  ctx->recv_timeout = kSoapIoLimitSeconds;
  if (received == 0) state->ended = true;
  if (state->bounded) state->body_left -= std::min<ULONG64>(received, state->body_left);
  return received;
}

// Gives the runtime's parser the body read before, then its end.
size_t replay_body(soap* ctx, char* buffer, size_t length) {
  ServeState* state = state_of(ctx);
  const size_t n = std::min(length, state->body_length - state->replayed);
  std::memcpy(buffer, state->body + state->replayed, n);
  state->replayed += n;
  return n;
}

// The refusal of a request body that is not what the service reads.
int refuse_body(soap* ctx, const std::string& why) {
  ia_log(-1, "ERROR: Soap request on socket = %d refused: %s\n", ctx->socket, why.c_str());
  // Before the envelope is read the runtime knows no version yet; the fault
  // is a SOAP 1.2 one.
  soap_set_version(ctx, 2);
  return soap_sender_fault(ctx, why.c_str(), nullptr);
}

int refuse_oversized(soap* ctx) {
  state_of(ctx)->oversized = true;
  char why[80];
  std::snprintf(why, sizeof why, "The request is larger than %llu bytes",
                static_cast<unsigned long long>(kMaxRequestBytes));
  return refuse_body(ctx, why);
}

// Reads the whole body after the HTTP header, checks it with a strict XML 1.0
// parser, and sets the runtime up to parse it from memory: gSOAP alone would
// cut a text at &#0;, take bytes that are not UTF-8 as Latin-1, turn an
// undefined entity into 0x7F and skip a DOCTYPE.
int take_body(soap* ctx) {
  ServeState* state = state_of(ctx);
  if (ctx->length > kMaxRequestBytes) return refuse_oversized(ctx);
  // The service reads UTF-8 only; the runtime would read Latin-1 when asked.
  const char* charset = ctx->http_content != nullptr
                            ? soap_http_header_attribute(ctx, ctx->http_content, "charset")
                            : nullptr;
  if (charset != nullptr && strcasecmp(charset, "utf-8") != 0 &&
      strcasecmp(charset, "\"utf-8\"") != 0) {
    return refuse_body(ctx, std::string("The request must be in UTF-8, not ") + charset);
  }
  size_t length = 0;
  const char* body = soap_http_get_body(ctx, &length);
  if ((ctx->recv_maxlength != 0 && ctx->count > ctx->recv_maxlength) || length > kMaxRequestBytes) {
    return refuse_oversized(ctx);
  }
  if (body == nullptr) return ctx->error != SOAP_OK ? ctx->error : ctx->error = SOAP_EOF;
  if (const std::optional<XmlRefusal> refusal = read_xml_request(body, length, &state->xml)) {
    return refuse_body(ctx, refusal->reason);
  }
  // Anything but a SOAP envelope is a version this service does not speak. A
  // SOAP 1.1 one is left to the runtime, which then answers in SOAP 1.1.
  if (state->xml.root_name != "Envelope" || (state->xml.root_namespace != kSoap12Envelope &&
                                             state->xml.root_namespace != kSoap11Envelope)) {
    ia_log(-1, "ERROR: Soap request on socket = %d refused: the document is not a SOAP envelope\n",
           ctx->socket);
    soap_set_version(ctx, 2);
    return ctx->error = SOAP_VERSIONMISMATCH;
  }
  state->body = body;
  state->body_length = length;
  state->replayed = 0;
  ctx->frecv = replay_body;
  ctx->mode = (ctx->mode & ~(SOAP_IO | SOAP_ENC_LATIN | SOAP_ENC_ZLIB)) | SOAP_IO_BUFFER;
  ctx->bufidx = 0;
  ctx->buflen = 0;
  ctx->ahead = 0;
  return SOAP_OK;
}

// Reads and discards what the peer still sends, for a short while, after the
// write side was shut: the answer already sent then reaches it.
void drain(soap* ctx) {
  if (!soap_valid_socket(ctx->socket)) return;
  ::shutdown(ctx->socket, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  char sink[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd pfd{ctx->socket, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return;
    if (::recv(ctx->socket, sink, sizeof sink, 0) <= 0) return;
  }
}

// The end of a request whose parameters `read` tells were read: the Body,
// the envelope and the HTTP message close. SOAP_OK or the runtime's error.
int end_of_request(soap* ctx, bool read) {
  if (!read || soap_body_end_in(ctx) != SOAP_OK || soap_envelope_end_in(ctx) != SOAP_OK ||
      soap_end_recv(ctx) != SOAP_OK) {
    return ctx->error;
  }
  return SOAP_OK;
}

// Stands in for the runtime's close while a request is read.
int keep_connection(soap* /*ctx*/) { return SOAP_OK; }

// The rest of a Velmor3Request_svc request after its first element was seen.
// The parameters are taken by position, whatever their element names: the
// first as the boolean hipriority, the second as the payload; a third is
// refused.
int read_velmor3_request(soap* ctx) {
  bool hipriority = false;
  char* payload = nullptr;
  if (soap_in_bool(ctx, nullptr, &hipriority, "xsd:boolean") == nullptr) return ctx->error;
  if (soap_peek_element(ctx) == SOAP_OK) {
    if (soap_in_nvk1__payload(ctx, nullptr, &payload, "nvk1:payload") == nullptr) {
      return ctx->error;
    }
    if (soap_peek_element(ctx) == SOAP_OK) {
      ia_log(-1, "ERROR: message with more than two parameters (%s)\n", ctx->tag);
      return soap_sender_fault(ctx, "The request has more than two parameters", nullptr);
    }
  }
  ctx->error = SOAP_OK;
  if (end_of_request(ctx, true) != SOAP_OK) return ctx->error;
  int status = 0;
  return ctx->error = __nvk1__Velmor3Request_USCOREsvc(ctx, hipriority, payload, &status);
}

// The same for a Velmor3Response_svc call, which this side refuses once it is
// read.
int read_velmor3_response(soap* ctx) {
  struct __nvk2__Velmor3Response_USCOREsvc in;
  soap_default___nvk2__Velmor3Response_USCOREsvc(ctx, &in);
  const bool read = soap_get___nvk2__Velmor3Response_USCOREsvc(
                        ctx, &in, "-nvk2:Velmor3Response_svc", nullptr) != nullptr;
  if (end_of_request(ctx, read) != SOAP_OK) return ctx->error;
  int status = 0;
  return ctx->error = __nvk2__Velmor3Response_USCOREsvc(ctx, in.nvk2__hipriority, in.nvk2__response,
                                                        &status);
}

// Reads the HTTP request and the envelope up to the Body and calls the
// operation its first element names.
int dispatch(soap* ctx) {
  soap_begin(ctx);
  if (soap_begin_recv(ctx) != SOAP_OK || take_body(ctx) != SOAP_OK ||
      soap_envelope_begin_in(ctx) != SOAP_OK) {
    return ctx->error;
  }
  // The runtime reads a SOAP 1.1 envelope as well, and would answer it in
  // SOAP 1.2, which a 1.1 client cannot read: it gets a VersionMismatch
  // fault in its own version instead.
  if (ctx->version != 2) {
    ia_log(-1, "ERROR: Soap request on socket = %d refused: not a SOAP 1.2 envelope\n",
           ctx->socket);
    return ctx->error = SOAP_VERSIONMISMATCH;
  }
  if (soap_recv_header(ctx) != SOAP_OK || soap_body_begin_in(ctx) != SOAP_OK) {
    return ctx->error;
  }
  (void)soap_peek_element(ctx);
  if (soap_match_tag(ctx, ctx->tag, "nvk1:hipriority") == SOAP_OK) {
    return read_velmor3_request(ctx);
  }
  if (soap_match_tag(ctx, ctx->tag, "nvk2:hipriority") == SOAP_OK) {
    return read_velmor3_response(ctx);
  }
  return ctx->error = SOAP_NO_METHOD;
}

}  // namespace

void SoapFree::operator()(soap* ctx) const {
  soap_destroy(ctx);
  soap_end(ctx);
  soap_free(ctx);
}

SoapPtr new_listen_context() {
  SoapPtr ctx(soap_new2(kRequestInMode, kSoapMode));
  if (ctx == nullptr) return nullptr;
  ctx->bind_flags = SO_REUSEADDR;
  ctx->accept_timeout = kAcceptWakeSeconds;
  apply_request_limits(ctx.get());
  return ctx;
}

SoapPtr take_accepted(soap* listener) {
  SoapPtr ctx(soap_copy(listener));
  if (ctx == nullptr) {
    soap_force_closesock(listener);
    return nullptr;
  }
  // The copy owns the connection now; the listener's next accept must not
  // find it as its own.
  listener->socket = SOAP_INVALID_SOCKET;
  ctx->accept_timeout = 0;
  return ctx;
}

int serve_request(soap* ctx, tctl* rec) {
  ServeState state{rec, ctx->frecv, ctx->fparse,
                   std::chrono::steady_clock::now() + std::chrono::seconds(kSoapIoLimitSeconds)};
  ctx->user = &state;
  ctx->frecv = receive_request;
  ctx->fparse = parse_http_header;
  // A request that says "Connection: close" would have the runtime close the
  // connection once it is read and once its data is freed; its answer is
  // still to come on it.
  int (*const runtime_close)(soap*) = ctx->fclose;
  ctx->fclose = keep_connection;
  int error = dispatch(ctx);
  ctx->frecv = state.frecv;
  ctx->fparse = state.fparse;
  if (error == SOAP_OK) {
    ctx->user = nullptr;
    // The payload is in the record: free what the request left in the
    // context, which may wait a long time for its report.
    soap_destroy(ctx);
    soap_end(ctx);
    ctx->fclose = runtime_close;
    return SOAP_OK;
  }
  // Malformed, answered with 400: XML that ended before the body did (rather
  // than a connection cut off), and a body that is not XML at all, which the
  // runtime leaves unanswered under the method's code for a plugin to take.
  if ((error == SOAP_EOF && state.bounded && state.body_left == 0) || error >= SOAP_POST) {
    error = ctx->error = SOAP_SYNTAX_ERROR;
  }
  ia_log(1, "Soap request on socket = %d refused: %s\n", ctx->socket, fault_text(ctx).c_str());
  if (error < SOAP_STOP) soap_send_fault(ctx);
  if (state.oversized) drain(ctx);
  ctx->fclose = runtime_close;
  ctx->user = nullptr;
  return error;
}

int send_request_status(soap* ctx, int status) {
  // Without a connection the runtime would write to its fallback descriptor,
  // standard output.
  if (!soap_valid_socket(ctx->socket)) return ctx->error = SOAP_TCP_ERROR;
  struct __nvk1__Velmor3Request_USCOREsvcResponse response;
  soap_default___nvk1__Velmor3Request_USCOREsvcResponse(ctx, &response);
  response.nvk1__status = &status;
  ctx->encodingStyle = nullptr;  // literal
  ctx->header = nullptr;
  // The connection ends with this response.
  ctx->keep_alive = 0;
  // The envelope, written twice as a server response is: measured for its
  // Content-Length, then sent.
  const auto put_envelope = [ctx, &response] {
    return soap_envelope_begin_out(ctx) == SOAP_OK && soap_putheader(ctx) == SOAP_OK &&
           soap_body_begin_out(ctx) == SOAP_OK &&
           soap_put___nvk1__Velmor3Request_USCOREsvcResponse(
               ctx, &response, "-nvk1:Velmor3Request_svcResponse", "") == SOAP_OK &&
           soap_body_end_out(ctx) == SOAP_OK && soap_envelope_end_out(ctx) == SOAP_OK;
  };
  soap_serializeheader(ctx);
  soap_serialize___nvk1__Velmor3Request_USCOREsvcResponse(ctx, &response);
  if (soap_begin_count(ctx) != SOAP_OK) return ctx->error;
  if ((ctx->mode & SOAP_IO_LENGTH) != 0 && !put_envelope()) return ctx->error;
  if (soap_end_count(ctx) != SOAP_OK || soap_response(ctx, SOAP_OK) != SOAP_OK || !put_envelope() ||
      soap_end_send(ctx) != SOAP_OK) {
    return ctx->error;
  }
  return SOAP_OK;
}

int call_response_service(const std::string& endpoint, bool hipriority, const char* text,
                          std::string* why) {
  SoapPtr ctx(soap_new2(kSoapMode, kSoapMode));
  if (ctx == nullptr) {
    *why = "no memory for a SOAP context";
    return -1;
  }
  apply_io_limits(ctx.get());
  ctx->connect_timeout = kSoapIoLimitSeconds;
  // The whole answer, however slowly it trickles in.
  ctx->transfer_timeout = kSoapIoLimitSeconds;
  int status = 0;
  // The stub takes the text as a mutable string; it only reads it.
  if (soap_call___nvk2__Velmor3Response_USCOREsvc(ctx.get(), endpoint.c_str(), "", hipriority,
                                                  const_cast<char*>(text), &status) != SOAP_OK) {
    *why = fault_text(ctx.get());
    return -1;
  }
  return 0;
}

std::string response_endpoint(const char* outsocket) {
  if (std::strncmp(outsocket, "http://", 7) == 0 || std::strncmp(outsocket, "https://", 8) == 0) {
    return outsocket;
  }
  return std::string("http://") + outsocket + "/";
}

}  // namespace velmor::soapinter

using velmor::soapinter::kMaxSoapPayload;

// The service operations, named as soapcpp2 declares them.

int __nvk1__Velmor3Request_USCOREsvc(soap* ctx, bool nvk1__hipriority, char* nvk1__request,
                                     int* nvk1__status) {
  tctl* rec = velmor::soapinter::state_of(ctx)->rec;
  if (nvk1__request == nullptr) {
    ia_log(-1, "ERROR: message without payload (no second parameter)\n");
    return soap_sender_fault(ctx, "The request has no payload parameter", nullptr);
  }
  const size_t length = std::strlen(nvk1__request);
  if (length > static_cast<size_t>(kMaxSoapPayload)) {
    ia_log(-1, "ERROR: message size to large, size = %d\n", static_cast<int>(length));
    return soap_sender_fault(ctx, "The payload is longer than 65535 bytes", nullptr);
  }
  // The runtime's reading of the text is handed over only when it is the one
  // XML 1.0 gives.
  const std::optional<std::string>& parsed = velmor::soapinter::state_of(ctx)->xml.payload;
  if (!parsed.has_value() ||
      !velmor::soapinter::same_character_data(*parsed, nvk1__request, length)) {
    ia_log(-1, "ERROR: message payload read differently by the SOAP runtime, refused\n");
    return soap_sender_fault(ctx, "The payload cannot be taken over exactly", nullptr);
  }
  std::memcpy(rec->ibufferp.get(), nvk1__request, length + 1);
  rec->imsg_length = static_cast<int>(length);
  rec->iPriority = nvk1__hipriority ? 1 : 0;
  const size_t isa_length = std::min(length, static_cast<size_t>(velmor::kIsaLength));
  std::memcpy(rec->isa_line, nvk1__request, isa_length);
  rec->isa_line[isa_length] = '\0';
  ia_log(1, "gsGenericRecv: done with accepting message\n");
  *nvk1__status = 0;
  return SOAP_OK;
}

int __nvk2__Velmor3Response_USCOREsvc(soap* ctx, bool /*nvk2__hipriority*/,
                                      char* /*nvk2__response*/, int* /*nvk2__status*/) {
  ia_log(-1, "ERROR: We don't handle incoming Response messages\n");
  return soap_sender_fault(ctx, "Velmor3Response_svc is not served here", nullptr);
}
