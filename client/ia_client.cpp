// The client hub: its part of the daemon skeleton (one worker per connection)
// and the path of one record from received text through partner lookup,
// sender check and message building to the IAP process.
#include "client/ia_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "client/ia_message.h"
#include "client/ia_message_v3.h"
#include "common/daemon.h"
#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/transport.h"
#include "formats/ia_dump.h"
#include "formats/isa_layout.h"
#include "tpdir/ia_tpdbsup_ng.h"
#include "tpdir/tp_dump.h"

std::atomic<int> pacing_delay{0};

namespace {

static_assert(kClientBufferSize == kIaOutBufferSize, "builders write into the hub's buffer");

using velmor::kIsaIdLength;
using velmor::kIsaLength;
using velmor::kIsaReceiverOffset;
using velmor::kIsaSenderOffset;
// A status request's partner name: right-aligned in this many characters.
constexpr int kStatusNameWidth = 15;
// In a pass-through record's output buffer: local ID at 0, remote ID at 16.
constexpr int kPassRemoteOffset = 16;

// NULs written after a received text: more than the farthest fixed offset the
// hub reads (the receipt request's proof starts at 124).
constexpr int kInputZeroedTail = 256;

constexpr int kDebugOutputDump = 0x400;
constexpr int kDebugEndpointDump = 0x200;

char* input_text(tctl* rec) { return rec->ibufferp.get(); }

// The text is its imsg_length bytes (an EDI text or a status command may hold
// NULs of its own), never more than the buffer holds before its final NUL.
int text_length(const tctl* rec) { return std::clamp(rec->imsg_length, 0, kClientBufferSize - 1); }

// Closes a record that is not forwarded: reports `status`, drops the output
// and the partner. -7 is fatal in the catalogue because it stands for a
// broken partner configuration; where one record's content causes it the
// caller passes fatal = false so that the hub keeps serving.
int report_refusal(tctl* rec, int status, bool fatal = true) {
  if (fatal) {
    transaction_logging(rec, status);
  } else {
    transaction_logging_nonfatal(rec, status);
  }
  rec->obuf_length = 0;
  rec->tp_index = -1;
  return -1;
}

// Copies `length` characters at `offset` of a buffer holding `size` bytes into
// a NUL-terminated field; what lies beyond the buffer reads as empty.
void copy_field(const char* buffer, int size, int offset, int length, char* out) {
  int n = 0;
  if (buffer != nullptr && offset < size) n = std::min(length, size - offset);
  if (n > 0) std::memcpy(out, buffer + offset, static_cast<size_t>(n));
  out[n] = '\0';
}

// Removes the first `count` bytes of the text, keeping the buffer zero-filled
// behind it.
void drop_prefix(tctl* rec, int count) {
  char* text = input_text(rec);
  const int len = text_length(rec);
  count = std::min(count, len);
  std::memmove(text, text + count, static_cast<size_t>(len - count));
  std::memset(text + len - count, 0, static_cast<size_t>(count));
  rec->imsg_length = len - count;
  rec->ibuf_alloc_length = rec->imsg_length + 1;
}

// Text without leading and trailing blanks.
std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// A status request names the endpoint itself (right-aligned in 15 characters);
// the endpoint must serve the record's priority.
int status_partner(const tctl* rec, std::string_view field) {
  const std::string name = trimmed(field);
  if (name.empty() || name.size() > kStatusNameWidth) return -1;
  const int tp = tpLookup(name.c_str(), nullptr, rec->iPriority, kLookupName);
  if (tp < 0 || partner[tp].priority != rec->iPriority) return -1;
  return tp;
}

// "IAS:<name>:<command>": partner name into isa_line, command left as the
// text. Returns the endpoint index or -1 after reporting.
int take_status_request(tctl* rec) {
  ia_log(-2, "found IA Status input message - supported\n");
  rec->msg_type = kMsgIaStatus;
  char* text = input_text(rec);
  const int len = text_length(rec);
  auto* colon = len > 4
                    ? static_cast<char*>(std::memchr(text + 4, ':', static_cast<size_t>(len - 4)))
                    : nullptr;
  if (colon == nullptr) {
    ia_log(-1,
           "ERROR: Cannot find Trading Partner ID in IA Status input message - skipping "
           "message\n");
    return report_refusal(rec, kStatusNoPartnerName);
  }
  const std::string field(text + 4, static_cast<size_t>(colon - (text + 4)));
  std::memset(rec->isa_line, 0, sizeof rec->isa_line);
  std::memcpy(rec->isa_line, field.data(), std::min<size_t>(field.size(), kStatusNameWidth));
  drop_prefix(rec, static_cast<int>(colon + 1 - text));

  const int tp = status_partner(rec, field);
  if (tp < 0) {
    ia_log(-1,
           "WARNING: Unknown Trading Partner [%s] at priority %d in IA Status input message - "
           "skipping message\n",
           field.c_str(), rec->iPriority);
    rec->obuf_length = 0;
    transaction_logging(rec, kStatusUnknownPartner);
    return -1;
  }
  return tp;
}

// EDI text or the ISA line of a receipt request: IDs at their fixed offsets
// (swapped for a receipt, whose ISA line is the partner's), then the lookup.
int take_isa_text(tctl* rec) {
  const char* text = input_text(rec);
  const bool receipt = rec->msg_type == kMsgBasicReceipt;
  char local_id[kIsaIdLength + 1];
  char remote_id[kIsaIdLength + 1];
  copy_field(text, kClientBufferSize, receipt ? kIsaReceiverOffset : kIsaSenderOffset, kIsaIdLength,
             local_id);
  copy_field(text, kClientBufferSize, receipt ? kIsaSenderOffset : kIsaReceiverOffset, kIsaIdLength,
             remote_id);
  ia_log(1, "found local ISA_ID of [%s] in message\n", local_id);
  ia_log(1, "found remote ISA_ID of [%s] in message\n", remote_id);
  std::memset(rec->isa_line, 0, sizeof rec->isa_line);
  std::memcpy(rec->isa_line, text, kIsaLength);
  ia_log(1, "found ISA_LINE of [%-104.104s] in message\n", rec->isa_line);

  const int tp = tpLookup(local_id, remote_id, rec->iPriority, kLookupIsaIds);
  if (tp < 0) {
    ia_log(-1,
           "WARNING: Unknown pair of ISA_IDs [%s/%s] found in input message - skipping "
           "message\n",
           local_id, remote_id);
    rec->obuf_length = 0;
    transaction_logging(rec, kStatusUnknownPartner);
    return -1;
  }
  return tp;
}

int report_unsupported(tctl* rec) {
  const char* text = input_text(rec);
  if (std::strncmp(text, "ASC", 3) == 0) {
    ia_log(0, "found NonEDI input message - Not supported\n");
  } else if (std::strncmp(text, "UNH", 3) == 0) {
    ia_log(0, "found EDIFACT Batch input message - Not supported\n");
  } else if (std::strncmp(text, "UIB", 3) == 0) {
    ia_log(0, "found EDIFACT Interactive input message - Not supported\n");
  }
  std::fprintf(stderr, "RAW ibufferp = [%20s]\n", text);
  return report_refusal(rec, kStatusUnsupported);
}

// Fills the record from the endpoint's local certificate entry and hands back
// its key and the owning IAP's address. 0, or -1 after reporting -40.
int take_local_cert(tctl* rec, EVP_PKEY** key, char* trans_dest) {
  int version = 0;
  int delay = 0;
  X509* cert = nullptr;
  const int lcert = int_from_endpoint(rec->tp_index, 2);
  if (get_lcert_entry(lcert, &version, &cert, key, trans_dest, &delay) != 0) {
    ia_log(-1, "ERROR: No local cert entry, tp_index = %d\n", rec->tp_index);
    transaction_logging(rec, kStatusNoLocalCert);
    return -1;
  }
  rec->iap_version = version;
  pacing_delay.store(delay);
  // The entry's certificate lives as long as the process: a reference, not a
  // copy (a copy costs more than the rest of a basic message).
  if (cert != nullptr) X509_up_ref(cert);
  rec->local_x509.reset(cert);
  return 0;
}

// Builds the endpoint's message at its issue. Both issues' choosers leave a
// refusal's status on the record; the hub reports it. 0, or -1 after
// reporting.
int build_message(tctl* rec, EVP_PKEY* key) {
  const int tp = rec->tp_index;
  rec->status = kStatusOk;
  int rc = 0;
  switch (rec->iap_version) {
    case 2:
      rc = process_rawInputData(rec, key);
      break;
    case 3:
      rc = process_rawInputData_v3(rec, key);
      break;
    default:
      ia_log(-1, "ERROR: Bad version, iap_version = %d\n", rec->iap_version);
      return report_refusal(rec, kStatusBadVersion);
  }
  if (rc == 0) return 0;
  // A receipt request to a partner that takes no receipts, or the option raw,
  // is this record's matter, not a broken partner file.
  const bool content_refusal = rawMessage_flag != 0 || (rec->msg_type == kMsgBasicReceipt &&
                                                        partner[tp].ia_receipt_to_tp == kNoReceipt);
  const int status = rec->status != kStatusOk ? rec->status : kStatusGeneric;
  rec->tp_index = tp;  // so that the alert line names the partner
  return report_refusal(rec, status, !(status == kStatusReceiptKind && content_refusal));
}

int tctl_type_for_iap(int tctl_type) {
  switch (tctl_type) {
    case kTctlStdClient:
      return kTctlSslClient;
    case kTctlReceiptClient:
      return kTctlSslReceiptClient;
    case kTctlStatusClient:
      return kTctlSslStatusClient;
    default:
      return tctl_type;
  }
}

// An output buffer of the hub's size in place of any received one. Builders
// write their encoding from the start and nothing reads past it, so it is not
// zero-filled.
bool fresh_output(tctl* rec) {
  rec->obufferp.reset(new (std::nothrow) char[kClientBufferSize]);
  rec->obuf_length = rec->obufferp != nullptr ? kClientBufferSize : 0;
  rec->omsg_length = 0;
  rec->obuf_alloc_length = 0;
  return rec->obufferp != nullptr;
}

// Normal record: recognise, check, build. 0, or -1 after reporting.
int build_record(tctl* rec, char* trans_dest) {
  if (!fresh_output(rec)) return report_refusal(rec, kStatusEdiNotBuilt);
  if (findPartner(rec) != 0 || verify_sender(rec) != 0) return -1;
  EVP_PKEY* key = nullptr;
  if (take_local_cert(rec, &key, trans_dest) != 0) return -1;
  ia_log(1, "Processing message, version = %d, trans dest [%s]\n", rec->iap_version, trans_dest);
  dump_tradingPartnerRec(kDebugEndpointDump, rec->tp_index);
  if (build_message(rec, key) != 0) return -1;
  rec->omsg_length = rec->obuf_length;
  rec->tctl_type = tctl_type_for_iap(rec->tctl_type);
  return 0;
}

// Pass-through record: the sender encoded the IA message itself; the hub
// checks the partner and moves the bytes to the output buffer unchanged.
int pass_record(tctl* rec, char* trans_dest) {
  char local_id[kIsaIdLength + 1];
  char remote_id[kIsaIdLength + 1];
  const int received = rec->obufferp != nullptr ? rec->obuf_alloc_length : 0;
  copy_field(rec->obufferp.get(), received, 0, kIsaIdLength, local_id);
  copy_field(rec->obufferp.get(), received, kPassRemoteOffset, kIsaIdLength, remote_id);

  const int length = std::clamp(rec->imsg_length, 0, kClientBufferSize - 1);
  if (!fresh_output(rec)) return report_refusal(rec, kStatusEdiNotBuilt);
  std::memcpy(rec->obufferp.get(), input_text(rec), static_cast<size_t>(length));
  rec->obuf_length = rec->omsg_length = rec->obuf_alloc_length = length;
  input_text(rec)[0] = '\0';
  rec->imsg_length = 0;
  if (rec->tctl_type == kTctlStdClient) rec->tctl_type = kTctlSslClient;

  rec->tp_index = tpLookup(local_id, remote_id, rec->iPriority, kLookupIsaIds);
  if (rec->tp_index < 0) {
    ia_log(-1, "WARNING: Unknown ISA_ID of [%s] found in input message - skipping message\n",
           local_id);
    transaction_logging(rec, kStatusUnknownPartner);
    return -1;
  }
  EVP_PKEY* key = nullptr;
  if (verify_sender(rec) != 0 || take_local_cert(rec, &key, trans_dest) != 0) return -1;
  ia_log(1, "Sending raw message, version = %d, trans dest [%s}\n", rec->iap_version, trans_dest);
  rec->msg_type = kMsgBasicReceipt;
  return 0;
}

// The text with its NUL must fit the hub's buffer; refused with status 1
// otherwise. Moves the received text into a zeroed buffer of the hub's size.
bool take_input(tctl* rec) {
  const char* received = rec->ibufferp.get();
  const int stored = received != nullptr ? rec->ibuf_alloc_length : 0;
  const int text =
      std::max(rec->imsg_length,
               static_cast<int>(strnlen(received ? received : "", static_cast<size_t>(stored))));
  if (text + 1 >= kClientBufferSize) {
    ia_log(-1,
           "ERROR: input message of %d bytes (with its NUL) does not fit the %d-byte input buffer "
           "- skipping message\n",
           text + 1, kClientBufferSize);
    transaction_logging(rec, kStatusUnsupported);
    return false;
  }
  std::unique_ptr<char[]> own(new (std::nothrow) char[kClientBufferSize]);
  if (own == nullptr) {
    transaction_logging(rec, kStatusCannotReceive);
    return false;
  }
  const int copied = stored > 0 ? std::min(text, stored) : 0;
  if (copied > 0) std::memcpy(own.get(), received, static_cast<size_t>(copied));
  // What the hub reads past the text lies within the fixed ISA and
  // receipt-request offsets; NULs cover that much, the rest is only written.
  std::memset(own.get() + copied, 0,
              static_cast<size_t>(std::min(kClientBufferSize - copied, kInputZeroedTail)));
  rec->ibufferp = std::move(own);
  rec->ibuf_length = kClientBufferSize;
  rec->imsg_length = std::min(rec->imsg_length, text);
  rec->ibuf_alloc_length = std::min(stored, text + 1);
  return true;
}

// The skeleton's handler for one connection: receive, check the size, build
// and forward.
void serve_connection(const accepted_conn& conn, tctl* rec) {
  if (receive_transport_msg(rec, conn.fd) != 0) {
    make_blank_tctl(rec);
    transaction_logging(rec, kStatusCannotReceive);
    return;
  }
  rec->local_x509.reset();
  rec->remote_x509.reset();
  if (!take_input(rec)) return;
  std::snprintf(rec->dest_ip_port.ip, sizeof rec->dest_ip_port.ip, "%s", conn.peer_addr);
  rec->dest_ip_port.port = conn.peer_port;
  ia_client(rec, rec->iPriority);
}

// The listener waits the pacing delay of the most recent record's local
// certificate after starting each worker.
void pace_listener() {
  const int delay = pacing_delay.load();
  if (delay > 0) {
    ia_log(1, "client_msg_accept: pacing delay of %d msec\n", delay);
    millisleep(delay);
  }
}

const char* hub_address() { return ia_client_socaddr; }

// `ip` is exactly the host part of the "host:port" address.
bool same_host(const char* ip, const char* address) {
  const size_t n = std::strlen(ip);
  return n > 0 && std::strncmp(ip, address, n) == 0 && address[n] == ':';
}

}  // namespace

void client_main(int argc, char** argv) {
  const daemon_program hub = {
      .thread_word = "client",
      .mode = ServeMode::kWorkerPerConnection,
      .max_workers = kClientMaxThreads,
      .throttle_from = kClientThrottleFrom,
      .listen_address = hub_address,
      .serve = serve_connection,
      .start_intake = nullptr,
      .stop_intake = nullptr,
      .after_dispatch = pace_listener,
      .alert_on_startup_failure = true,
      .process_word = "client",
  };
  run_daemon(argc, argv, hub);
}

int ia_client(tctl* rec, int priority) {
  if (rec == nullptr || rec->ibufferp == nullptr) return -1;
  rec->iPriority = priority;
  rec->local_x509.reset();
  rec->remote_x509.reset();
  rec->digest[0] = '\0';
  rec->digest_length = 0;

  char trans_dest[kSocaddrSize] = "";
  const int rc =
      rec->obuf_length == 0 ? build_record(rec, trans_dest) : pass_record(rec, trans_dest);
  if (rc != 0) return -1;
  if (rec->tp_index == -1) {
    ia_log(-1, "ERROR: input message not sent\n");
    transaction_logging(rec, kStatusBadSender);
    return -1;
  }
  const endpointRec& tp = partner[rec->tp_index];
  std::snprintf(rec->dest_ip_port.ip, sizeof rec->dest_ip_port.ip, "%s", tp.ip_address);
  rec->dest_ip_port.port = tp.ip_port;

  // What travels is the text by its length, NULs included. Receipt requests
  // are text the builders may have cut (those with a proof end after their
  // ISA line): they travel up to their NUL.
  char* text = input_text(rec);
  const int length = text_length(rec);
  text[length] = '\0';
  const bool receipt = rec->msg_type == kMsgBasicReceipt || rec->msg_type == kMsgIntegrityReceipt ||
                       rec->msg_type == kMsgSignedReceipt;
  rec->imsg_length = receipt ? static_cast<int>(std::strlen(text)) : length;
  rec->ibuf_alloc_length = rec->imsg_length + 1;
  rec->obuf_alloc_length = rec->omsg_length;
  ia_worker_handing_off();
  if (send_transport_msg(rec, trans_dest) != 0) {
    transaction_logging(rec, kStatusCannotSend);
    return -1;
  }
  return 0;
}

int findPartner(tctl* rec) {
  if (rec == nullptr || rec->ibufferp == nullptr) {
    ia_assert_failed("ia_message", __LINE__);
    return -1;
  }
  const char* text = input_text(rec);
  if ((debug_level & kDebugOutputDump) != 0) {
    ia_log(1, "++ RAW Input Data +++++++++++++++++++++++++\n");
    dump_raw_input(text, text_length(rec));
    ia_log(1, "++ End of RAW Input Data ++++++++++++++++++\n");
  }
  int tp = -1;
  if (std::strncmp(text, "ISA", 3) == 0) {
    ia_log(-2, "found EDI X12 input message - supported\n");
    rec->msg_type = kMsgBasicEdi;
    const int length = std::min(text_length(rec), velmor::kIsaSegmentLength);
    // Identifiers at their offsets do not make an interchange: a text that
    // ends inside its ISA segment is no document a partner could take.
    if (length < velmor::kIsaSegmentLength) {
      ia_log(-1,
             "ERROR: ISA segment too short (%d characters, %d needed) in input message - "
             "skipping message\n",
             length, velmor::kIsaSegmentLength);
      return report_refusal(rec, kStatusUnsupported);
    }
    // The segment's fields are read at fixed offsets and its line names the
    // interchange in reports and receipts, all of them text: a NUL there
    // would cut them. After the segment a NUL is the document's own byte.
    const void* nul = std::memchr(text, '\0', static_cast<size_t>(length));
    if (nul != nullptr) {
      ia_log(-1,
             "ERROR: NUL byte at offset %d inside the ISA segment of the input message - "
             "skipping message\n",
             static_cast<int>(static_cast<const char*>(nul) - text));
      return report_refusal(rec, kStatusUnsupported);
    }
    tp = take_isa_text(rec);
  } else if (std::strncmp(text, "IAS", 3) == 0) {
    tp = take_status_request(rec);
  } else if (std::strncmp(text, "IAR", 3) == 0) {
    ia_log(-2, "found IA Receipt input message - supported\n");
    rec->msg_type = kMsgBasicReceipt;
    drop_prefix(rec, 4);
    if (std::strncmp(input_text(rec), "ISA", 3) != 0) {
      ia_log(-1, "ERROR: Cannot find ISA segment in receipt input message - skipping message\n");
      return report_refusal(rec, kStatusNoIsa);
    }
    tp = take_isa_text(rec);
  } else {
    return report_unsupported(rec);
  }
  if (tp < 0) return -1;
  rec->tp_index = tp;
  return 0;
}

int verify_sender(tctl* rec) {
  char inter[kSocaddrSize] = "";
  if (rec->tp_index < 0 || get_inter_socaddr(int_from_endpoint(rec->tp_index, 3), inter) != 0) {
    ia_log(-1, "ERROR: No interface process for incoming message\n");
  } else if (std::strcmp(rec->report_socaddr, inter) != 0 &&
             std::strcmp(rec->report_socaddr, ia_logger_socaddr) != 0) {
    ia_log(-1,
           "ERROR: report socaddr of message |%s| doesn't match interface socaddr |%s| or logger "
           "socaddr |%s|\n",
           rec->report_socaddr, inter, ia_logger_socaddr);
  } else if (same_host(rec->dest_ip_port.ip, inter) ||
             same_host(rec->dest_ip_port.ip, ia_server_socaddr) ||
             same_host(rec->dest_ip_port.ip, ia_hpserver_socaddr)) {
    return 0;
  } else {
    ia_log(-1,
           "ERROR: sender addr of message |%s| doesn't match interf addr |%s| or server addrs |%s| "
           "or |%s|\n",
           rec->dest_ip_port.ip, inter, ia_server_socaddr, ia_hpserver_socaddr);
  }
  transaction_logging(rec, kStatusBadSender);
  return -1;
}
