// The inter-process transport: the control record tctl that travels with every
// document, its 324-byte wire header, the tagged packet framing, sending and
// receiving one message per connection, and closing a transaction with a
// Transaction Report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/ossl_ptr.h"

// ---- Control record -----------------------------------------------------------
constexpr int kIsaLineSize = 108;
constexpr int kDigestSize = 2052;
constexpr int kDestIpSize = 20;  // dotted address, up to 19 characters
constexpr int kReportSocAddrSize = 64;
constexpr int kTpartnerIdSize = 66;

// tctl_type values.
enum TctlType : int {
  kTctlBlank = -1,
  kTctlStdClient = 0,
  kTctlReceiptClient = 1,
  kTctlStdServer = 2,
  kTctlHipriServer = 3,
  kTctlSslClient = 4,
  kTctlSslReceiptClient = 5,
  kTctlSslStdServer = 6,
  kTctlSslHipriServer = 7,
  kTctlStdIncoming = 8,
  kTctlHipriIncoming = 9,
  kTctlReceiptIncoming = 10,
  kTctlHipriReceiptIncoming = 11,
  kTctlStatusIncoming = 12,
  kTctlHipriStatusIncoming = 13,
  kTctlInterfacePrepare = 14,
  kTctlReceiptPrepare = 15,
  kTctlStatusPrepare = 16,
  kTctlStatusClient = 17,
  kTctlSslStatusClient = 18,
  kTctlTransactionReport = 19,
};

struct ip_port {
  char ip[kDestIpSize];  // empty when the record has no destination
  int port;
};

// One per message in flight, owned by the thread that handles it. Value-
// initialise (`tctl rec{}`) for the zero-filled record; buffers and
// certificates are owned by the record.
struct tctl {
  int tctl_type;
  int msg_type;
  int iPriority;
  char isa_line[kIsaLineSize];
  ip_port dest_ip_port;
  int status;
  std::unique_ptr<char[]> ibufferp;
  int ibuf_length;
  int imsg_length;
  int ibuf_alloc_length;
  std::unique_ptr<char[]> obufferp;
  int obuf_length;
  int omsg_length;
  int obuf_alloc_length;
  char digest[kDigestSize];
  int digest_length;
  int report_tctl_type;
  int seq_id[3];
  velmor::X509Ptr local_x509;
  velmor::X509Ptr remote_x509;
  int tp_index;
  char report_socaddr[kReportSocAddrSize];
  int cert_index;
  int cache_slot;
  int iap_version;
};

// Resets a record to the zero state (dropping buffers and certificates).
void clear_tctl(tctl* rec);
// A blank record: zero state, tctl_type -1, tp_index -1, report_socaddr = the
// logger.
void make_blank_tctl(tctl* rec);

// Label of a tctl_type for dumps, or null outside the table.
const char* tctl_type_label(int tctl_type);
// Class of a tctl_type (0..4), -1 for none.
int create_proc_seq_type(int tctl_type);

// ---- Wire header ----------------------------------------------------------------
constexpr size_t kTransTctlSize = 324;

// Encodes the record's header (partner name taken from flaten_partner_id) and
// decodes one back into a record; the decoder bounds every text by its field
// and reports the announced certificate lengths and the partner name.
struct trans_tctl_lengths {
  int local_cert_length;
  int remote_cert_length;
  char tpartner_id[kTpartnerIdSize + 1];
};
bool encode_trans_tctl(const tctl& rec, int local_cert_len, int remote_cert_len,
                       uint8_t out[kTransTctlSize]);
bool decode_trans_tctl(const uint8_t in[kTransTctlSize], tctl* rec, trans_tctl_lengths* lens);

// ---- Packets ----------------------------------------------------------------------
constexpr int kPacketHeaderSize = 4;
constexpr int kPacketMaxData = 1000;
constexpr int kPacketBufferSize = kPacketHeaderSize + kPacketMaxData;
// Largest part (buffer, certificate) a receiver accepts; larger announcements
// end the message instead of allocating.
constexpr int kTransportMaxPart = 16 * 1024 * 1024;
constexpr int kIoTableSize = 1024;

enum PacketTag : int {
  kTagHeader = 0,
  kTagLocalCert = 1,
  kTagRemoteCert = 2,
  kTagIBuffer = 3,
  kTagOBuffer = 4,
  kTagDigest = 5,
  kTagAck = 6,
};

// Transport error numbers reported in errno.
enum TransportErrno : int {
  kTransNotComplete = 1001,
  kTransFdInTable = 1002,
  kTransFdNotInTable = 1003,
  kTransBadLength = 1004,
  kTransBadState = 1006,
  kTransHostNotFound = 1007,
  kTransBadTag = 1008,
};

// Framing of a connection: header and trailer sizes, largest data length and
// the functions that read and write the data length in a header.
struct trans_framing {
  int header_length;
  int trailer_length;
  int max_data_length;
  int (*length_from_header)(const uint8_t* header);
  void (*length_to_header)(uint8_t* header, int length);
};
const trans_framing& transport_framing();  // {4, 0, 1000, big-endian at 2}

// Called for every accepted connection (already entered in io_table). Returning
// 0 hands the connection over: the function then owns it and must end it with
// trans_close (receive_transport_msg does). Any other value refuses it; the
// listener closes the connection itself and stops listening.
using trans_accept_fn = int (*)(int fd, int peer_port, const char* peer_addr, void* arg);

// Connection level. Every connection is closed exactly once, by its owner,
// through trans_close. A failure on a connection (a bad packet, a read or write
// error) shuts the socket down at once, so the peer sees the end, and makes
// every later call on it fail; the descriptor itself stays reserved until the
// owner's trans_close, so its number is never freed behind the owner's back.
//
// trans_connect retries a refused connection once a second without limit,
// but gives up (-1) once ia_shutdown is set. Descriptors of kIoTableSize and
// above do not fit io_table: trans_complete_open closes them and fails with
// EMFILE (the listener then goes on with the next connection).
int trans_connect(const char* host, int port, const trans_framing& framing);
int trans_listen(const char* host, int port, trans_accept_fn accept_fn, void* arg,
                 const trans_framing& framing);
// Takes ownership of `fd`: on failure the socket is closed.
int trans_complete_open(int fd, const trans_framing& framing);
// `packet` holds the header (tag set by the caller) and the data.
int trans_put(int fd, uint8_t* packet, int data_length);
// Returns the data length of the next packet, copied with its header into
// `packet`; timeout -1 waits without limit, 0 not at all, > 0 once that long.
int trans_get(int fd, uint8_t* packet, int size, int timeout_ms);
int trans_close(int fd);
int write_trans(int fd, int tag, const void* data, int length);
// Reads exactly `length` bytes of packets tagged `tag`; a packet of another
// tag (1008) or one carrying more than is still due (1004) fails.
int read_trans(int fd, int tag, void* buffer, int length);
int write_ack(int fd, int tag);
int read_ack(int fd, int tag);

// ---- Messages ------------------------------------------------------------------------
// Splits "host:port" at the first colon; -1 without a colon, for a port that is
// 0, above 65535 or not all digits, or a host that does not fit host_size.
int prepare_addr(const char* text, char* host, size_t host_size, int* port);
// 0 once the receiver has acknowledged the message, else -1. Certificates go
// through the flatten_cert_struct hook; the record stays the caller's.
int send_transport_msg(tctl* rec, const char* address);
// Reads one message from an accepted connection (entered in io_table) into
// `rec` (cleared first), acknowledges it and closes the connection: always,
// also on failure, exactly once. Every announced length is checked before
// anything is allocated or read (negative, above kTransportMaxPart, a digest
// that does not fit, a message longer than its buffer: refused), and received
// buffers carry one NUL byte beyond their announced length.
int receive_transport_msg(tctl* rec, int fd);
// Listens on `address`, calling accept_fn in the listening thread for every
// connection; returns -1 when listening ends.
int listen_transport(const char* address, trans_accept_fn accept_fn, void* arg);

void dump_tctlp(int level, const tctl* rec);
void dump_tctlp_all(int level, const tctl* rec, int number);

void alert_logging(const tctl* rec, int code);
// Closes the transaction of `rec` with `code`: alert line, Transaction Report
// to report_socaddr, and process exit for a fatal code. Returns 0.
int transaction_logging(tctl* rec, int code);
// The same without the process exit: for a fatal code caused by one record's
// content rather than by the process's configuration. The alert line then
// does not say "Cannot continue".
int transaction_logging_nonfatal(tctl* rec, int code);
