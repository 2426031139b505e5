// The IAP's TLS server side: the server context, accepting a partner (a
// handshake bounded in time, the client certificate, the partner by its CN and
// its inbound connection limit), reading one framed DER message, and ending or
// closing an inbound connection with the partner's count taken back once.
#include <fcntl.h>
#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/cert_text.h"
#include "common/error_catalogue.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ossl_ptr.h"
#include "common/transaction.h"
#include "formats/ia_dump.h"
#include "iap/ia_ssl.h"
#include "iap/ia_ssl_internal.h"
#include "iap/tls_limits.h"
#include "tpdir/ia_tpdbsup_ng.h"
#include "tpdir/tp_active.h"

namespace {

using velmor::SslCtxPtr;
using velmor::SslPtr;
using velmor::X509Ptr;
namespace iap = velmor::iap;

constexpr int kDebugSsl = 2;
constexpr int kDebugCertDump = 0x80;
constexpr int kDebugStats = 0x100;
constexpr int kDebugHexDump = 0x400;

constexpr int kSubjectSize = 1024;
constexpr int kFlushEvery = 512;  // accepted connections between flushes of expired sessions
constexpr int kMallocFailure = -21;
constexpr int kLimitReached = -9;

// The process's server context, built once at start-up (tests rebuild it).
SslCtxPtr server_ctx;

// Accepted connections so far: what the context's reference count told the
// original design about its load.
std::atomic<int> accepted_connections{0};

// The SSL ex_data slot that records which endpoint an inbound connection is
// counted against (index + 1; absent or 0: not counted).
int counted_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

void mark_counted(SSL* ssl, int tp_index) {
  SSL_set_ex_data(ssl, counted_slot(),
                  reinterpret_cast<void*>(static_cast<intptr_t>(tp_index) + 1));
}

// Takes the connection back from its partner's count, once whatever path
// ends it.
void uncount(SSL* ssl) {
  const intptr_t mark = reinterpret_cast<intptr_t>(SSL_get_ex_data(ssl, counted_slot()));
  if (mark <= 0) return;
  SSL_set_ex_data(ssl, counted_slot(), nullptr);
  const int tp_index = static_cast<int>(mark - 1);
  iModTPActiveCountDB(partner[tp_index].isaid, 0, kTpCountDown);
}

void stats_if_asked() {
  if ((debug_level & kDebugStats) != 0) print_session_stats(server_ctx.get());
}

// A refusal after the handshake: the partner is told, the object freed by
// the caller's owner.
void refuse(SSL* ssl) {
  iap::shutdown_twice(ssl);
  stats_if_asked();
}

// ---- The bounded handshake ------------------------------------------------------

using iap::Handshake;

// Keeps the accepted socket non-blocking while the partner is not yet
// accepted, so neither the handshake nor a refusal's shutdown can wait on it
// without bound; puts the original flags back.
class NonBlockingWhileAccepting {
 public:
  explicit NonBlockingWhileAccepting(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    ok_ = flags_ >= 0 && ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK) == 0;
  }
  ~NonBlockingWhileAccepting() { restore(); }
  NonBlockingWhileAccepting(const NonBlockingWhileAccepting&) = delete;
  NonBlockingWhileAccepting& operator=(const NonBlockingWhileAccepting&) = delete;

  bool ok() const { return ok_; }
  bool restore() {
    if (!ok_) return false;
    ok_ = false;
    return ::fcntl(fd_, F_SETFL, flags_) == 0;
  }

 private:
  int fd_;
  int flags_;
  bool ok_ = false;
};

// A connection that sends nothing at all is closed at the short hello limit;
// one that has begun its handshake has the handshake limit, counted from the
// accept. `silent` tells that the hello limit ended it.
Handshake accept_within(SSL* ssl, int fd, bool* silent) {
  const int limit = iap::handshake_limit();
  const iap::LimitClock::time_point deadline = iap::deadline_in(limit);
  const int hello = iap::hello_limit();
  *silent = hello < limit && !iap::readable_before(fd, iap::deadline_in(hello));
  if (*silent) return Handshake::kTimedOut;
  int rc = 0;
  return iap::handshake_until(ssl, fd, deadline, &rc);
}

bool peer_sent_no_certificate() {
  const auto no_cert = [](unsigned long e) {
    return e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL &&
           ERR_GET_REASON(e) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE;
  };
  return no_cert(ERR_peek_error()) || no_cert(ERR_peek_last_error());
}

// Logs and reports why the handshake did not complete.
void report_failed_handshake(tctl* rec, SSL* ssl, Handshake outcome, bool silent) {
  const long verify = SSL_get_verify_result(ssl);
  if (outcome == Handshake::kTimedOut) {
    ERR_clear_error();
    ia_log(-1, "ERROR: Cannot accept client handshake\n");
    if (silent) {
      ia_log(-1, "ERROR: Connection from [%s:%d] sent nothing within %d seconds\n",
             rec->dest_ip_port.ip, rec->dest_ip_port.port, iap::hello_limit());
    } else {
      ia_log(-1, "ERROR: Client handshake not finished within %d seconds\n",
             iap::handshake_limit());
    }
    transaction_logging(rec, kStatusSslAccept);
  } else if (verify != X509_V_OK) {
    ERR_clear_error();
    ia_log(-1, "ERROR: verify error: %s\n", X509_verify_cert_error_string(verify));
    transaction_logging(rec, kStatusCertNotVerified);
  } else if (peer_sent_no_certificate()) {
    ERR_clear_error();
    ia_log(-1, "Client does not have certificate.\n");
    transaction_logging(rec, kStatusNoClientCert);
  } else {
    ia_log(-1, "ERROR: Cannot accept client handshake\n");
    print_ssl_errors();
    transaction_logging(rec, kStatusSslAccept);
  }
}

// ---- Reading --------------------------------------------------------------------

// OpenSSL 3 reports a stream that ends without close_notify as an SSL error
// of its own; older libraries called it a system-call error with no errno.
bool unexpected_eof(int err) {
  const unsigned long e = ERR_peek_error();
  return err == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL &&
         ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// A read that found the partner gone.
bool peer_ended(int err) {
  return err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || unexpected_eof(err);
}

void log_error_class(int err) {
  switch (err) {
    case SSL_ERROR_NONE:
      ia_log(-1, "SSL_ERROR_NONE\n");
      break;
    case SSL_ERROR_SSL:
      ia_log(-1, "SSL_ERROR_SSL\n");
      break;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ia_log(-1, "SSL_WANT_READ/WRITE\n");
      break;
    case SSL_ERROR_WANT_X509_LOOKUP:
      ia_log(-1, "SSL_WANT_X509_LOOKUP\n");
      break;
    case SSL_ERROR_WANT_CONNECT:
      ia_log(-1, "SSL_WANT_CONNECT/ACCEPT\n");
      break;
    default:
      break;
  }
}

// The time limit of one message, from the start of its read: re-armed on the
// socket before each read that may have to wait for the partner, and put back
// to the resting limit when the read ends.
class MessageClock {
 public:
  explicit MessageClock(SSL* ssl)
      : fd_(SSL_get_fd(ssl)), deadline_(iap::deadline_in(iap::message_limit())) {}
  ~MessageClock() {
    if (fd_ >= 0) iap::rest_receive(fd_);
  }
  MessageClock(const MessageClock&) = delete;
  MessageClock& operator=(const MessageClock&) = delete;

  void arm(SSL* ssl) const {
    if (fd_ >= 0 && SSL_pending(ssl) == 0) iap::bound_receive(fd_, deadline_);
  }
  bool passed() const { return iap::passed(deadline_); }

 private:
  int fd_;
  iap::LimitClock::time_point deadline_;
};

// A read that wants to be repeated: on a blocking socket only the armed limit
// ends a receive that way.
bool wants_retry(int err) { return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE; }

void report_incomplete(tctl* rec, size_t got) {
  ia_log(-1,
         "ERROR: Message from [%s:%d] not received whole within %d seconds (%zu bytes read) - "
         "closing connection\n",
         rec->dest_ip_port.ip, rec->dest_ip_port.port, iap::message_limit(), got);
  transaction_logging(rec, kStatusSslEof);
}

// The receive buffer of one message: it grows with what arrives, never ahead
// of it, so a large announcement alone holds no memory.
struct MessageBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t used = 0;

  // Room for at least one more byte, up to `limit` in all. False when out of
  // memory.
  bool grow(size_t limit) {
    const size_t next = std::min(limit, std::max(capacity * 2, capacity + 1));
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[next]);
    if (bigger == nullptr) return false;
    std::memcpy(bigger.get(), data.get(), used);
    data = std::move(bigger);
    capacity = next;
    return true;
  }
};

// The leading bytes, one read each. False after reporting.
bool read_leading_bytes(tctl* rec, SSL* ssl, char* buf, const MessageClock& clock) {
  ia_log(kDebugSsl, "DEBUG: reading %d 1 byte packets (1st read loop)\n", iap::kLeadingBytes);
  for (int i = 0; i < iap::kLeadingBytes;) {
    clock.arm(ssl);
    ERR_clear_error();
    const int rc = SSL_read(ssl, buf + i, 1);
    if (rc == 1) {
      ++i;
      continue;
    }
    const int err = SSL_get_error(ssl, rc);
    if (wants_retry(err)) {
      if (!clock.passed()) continue;
      ERR_clear_error();
      report_incomplete(rec, static_cast<size_t>(i));
      return false;
    }
    if (rc <= 0 && peer_ended(err)) {
      ERR_clear_error();
      ia_log(kDebugSsl, "SSL_read found EOF\n");
      transaction_logging(rec, kStatusSslEof);
      return false;
    }
    print_ssl_errors();
    ia_log(-1, "ERROR: encountered during SSL read (#Q1)\n");
    if (rc <= 0) {
      ia_log(-1, "READ ERROR (err = %d)\n", err);
      log_error_class(err);
    }
    transaction_logging(rec, kStatusSslRead);
    return false;
  }
  return true;
}

// Reads until `buf` holds `total` bytes or the partner stops, growing it as
// the bytes come. Sets *last to the last read's result. 0, or a negative
// value after reporting (kMallocFailure when the buffer cannot grow).
int read_rest(tctl* rec, SSL* ssl, MessageBuffer* buf, size_t total, const MessageClock& clock,
              int* last) {
  bool got_data = false;
  while (buf->used < total && ia_shutdown.load() == 0) {
    if (buf->used == buf->capacity && !buf->grow(total + 1)) {
      ia_log(-1, "ERROR: bad malloc() encountered during SSL read\n");
      transaction_logging(rec, kStatusSslRead);
      return kMallocFailure;
    }
    const size_t room = std::min(total, buf->capacity) - buf->used;
    clock.arm(ssl);
    ERR_clear_error();
    const int n = SSL_read(ssl, buf->data.get() + buf->used, static_cast<int>(room));
    *last = n;
    if (n > 0) {
      buf->used += static_cast<size_t>(n);
      got_data = true;
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    if (wants_retry(err)) {
      if (!clock.passed()) continue;
      ERR_clear_error();
      report_incomplete(rec, buf->used);
      return -1;
    }
    if (err == SSL_ERROR_ZERO_RETURN || n == 0 || unexpected_eof(err)) break;
    if (err == SSL_ERROR_SSL) {
      if (got_data) break;
      print_ssl_errors();
      ia_log(-1, "ERROR: encountered during SSL read (#Q5)\n");
      transaction_logging(rec, kStatusSslRead);
      return -1;
    }
    const int saved_errno = errno;
    ia_log(-1, "ERROR: encountered during SSL read (#Q6)\n");
    ia_log(-1, "ERROR: ssl_err = %d, ret = %d, errno = %d\n", err, n, saved_errno);
    ia_log(-1, "SSL Problems: %s\n", std::strerror(saved_errno));
    print_ssl_errors();
    transaction_logging(rec, kStatusSslRead);
    return -1;
  }
  ERR_clear_error();
  return 0;
}

// The announced remaining length, or nothing after reporting what cannot be
// framed.
bool frame_length(tctl* rec, const char* leading, unsigned int* remaining) {
  const iap::DerLength length = iap::decode_der_length(
      reinterpret_cast<const unsigned char*>(leading) + 1, iap::kLeadingBytes - 1);
  const char* ip = rec->dest_ip_port.ip;
  const int port = rec->dest_ip_port.port;
  switch (length.kind) {
    case iap::DerLengthKind::kDefinite:
      *remaining = length.remaining;
      return true;
    case iap::DerLengthKind::kIndefinite:
      ia_log(-1,
             "ERROR: Message from [%s:%d] has an indefinite length, which cannot be framed - "
             "skipping message\n",
             ip, port);
      break;
    case iap::DerLengthKind::kTooLarge:
      ia_log(-1,
             "ERROR: Message from [%s:%d] announces %llu bytes, above the limit of %ld bytes - "
             "skipping message\n",
             ip, port, static_cast<unsigned long long>(length.content_length),
             iap::kMaxMessageLength);
      break;
    case iap::DerLengthKind::kTooShort:
      ia_log(-1,
             "ERROR: Message from [%s:%d] announces %llu bytes, fewer than its first %d - "
             "skipping message\n",
             ip, port, static_cast<unsigned long long>(length.content_length), iap::kLeadingBytes);
      break;
    case iap::DerLengthKind::kFieldTooLong:
      ia_log(-1, "ERROR: Message from [%s:%d] has a length field that cannot be read\n", ip, port);
      break;
  }
  transaction_logging(rec, kStatusSslRead);
  return false;
}

// The endpoint's session lifetime: its session_timeout, or none at all.
void apply_session_lifetime(const tctl* rec, SSL* ssl) {
  SSL_SESSION* session = SSL_get_session(ssl);
  if (session == nullptr || rec->tp_index < 0 || rec->tp_index >= kTpTableSize) return;
  const int timeout = partner[rec->tp_index].session_timeout;
  if (timeout != 0) {
    SSL_SESSION_set_timeout(session, timeout);
  } else {
    SSL_CTX_remove_session(SSL_get_SSL_CTX(ssl), session);
  }
}

void flush_sessions_at_high_water() {
  const int count = accepted_connections.load();
  ia_log(kDebugSsl, "ctxp->references = %d\n", count);
  if (count > 0 && count % kFlushEvery == 0 && server_ctx != nullptr) {
    ia_log(kDebugSsl,
           "NOTICE: High Water Mark (of %d) connections reached, cleaning up Session Cache\n",
           count);
    SSL_CTX_flush_sessions(server_ctx.get(), static_cast<long>(std::time(nullptr)));
  }
}

void report_bad_version(tctl* rec) {
  ia_log(-1, "ERROR: Bad version, iap_version = %d\n", rec->iap_version);
  transaction_logging(rec, kStatusBadVersion);
}

}  // namespace

// ---- The context ------------------------------------------------------------------

int SSLv3_server_init(tctl* rec) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  const int version = ia_iap_version;
  if (version != 2 && version != 3) {
    ia_log(-1, "ERROR: Bad version, iap_version = %d\n", version);
    transaction_logging(rec, kStatusBadVersion);
    return -1;
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr || !iap::apply_protocol_range(ctx.get(), version, ssl_version)) {
    print_ssl_errors();
    return -1;
  }
  if (version == 2) {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx.get(), ia_cache_size);
    if ((debug_level & kDebugStats) != 0) print_session_stats(ctx.get());
  }
  // No tickets: a resumed session must come from the cache, where each
  // endpoint's session lifetime is applied.
  SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_NO_TICKET);
  if (debug_level != 0) SSL_CTX_set_info_callback(ctx.get(), ia_ssl_state_info_callback);
  if (!iap::load_ca_file(ctx.get())) {
    ia_log(-1,
           "FATAL ERROR: Server must have CA certificate available for clients  - Cannot "
           "continue.\n");
    return -1;
  }
  if (iap::install_own_credentials(ctx.get(), "server_init") != iap::OwnCredentials::kInstalled) {
    return -1;
  }
  SSL_CTX_set_verify(ctx.get(),
                     SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                     PKI_verify_cert);
  SSL_CTX_set_session_id_context(ctx.get(),
                                 reinterpret_cast<const unsigned char*>(iap::kSessionIdContext),
                                 sizeof iap::kSessionIdContext - 1);
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(CAfileName);
  if (names != nullptr) SSL_CTX_set_client_CA_list(ctx.get(), names);
  ERR_clear_error();
  server_ctx = std::move(ctx);
  return 0;
}

// ---- Accepting a partner ------------------------------------------------------------

int SSLv3_server_conn(tctl* rec, SSL** out, int fd) {
  *out = nullptr;
  ia_log(-2, "Connection from [%s:%d]\n", rec->dest_ip_port.ip, rec->dest_ip_port.port);
  SslPtr ssl(server_ctx != nullptr ? SSL_new(server_ctx.get()) : nullptr);
  if (ssl == nullptr || SSL_set_fd(ssl.get(), fd) != 1) {
    print_ssl_errors();
    transaction_logging(rec, kStatusNoMemory2);
    return -1;
  }
  SSL_set_accept_state(ssl.get());

  ia_log(kDebugSsl, "calling SSL_accept\n");
  ia_log(kDebugSsl, "Starting SSL handshake (with SSL_accept)\n");
  NonBlockingWhileAccepting nonblocking(fd);
  bool silent = false;
  const Handshake outcome =
      nonblocking.ok() ? accept_within(ssl.get(), fd, &silent) : Handshake::kSocket;
  if (outcome != Handshake::kDone) {
    report_failed_handshake(rec, ssl.get(), outcome, silent);
    SSL_set_quiet_shutdown(ssl.get(), 1);
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    stats_if_asked();
    return -1;
  }
  accepted_connections.fetch_add(1);

  ia_log(kDebugCertDump, "DEBUG: Getting Client's certificate\n");
  const X509Ptr peer(SSL_get1_peer_certificate(ssl.get()));
  if (peer == nullptr) {
    ia_log(-1, "Client does not have certificate.\n");
    transaction_logging(rec, kStatusNoClientCert);
    refuse(ssl.get());
    return -1;
  }
  if (ia_log_enabled(kDebugCertDump)) {
    ia_log(kDebugCertDump, "Client Certificate\n");
    iap::log_certificate_pem(kDebugCertDump, peer.get());
  }

  char subject[kSubjectSize] = "";
  X509_NAME_oneline(X509_get_subject_name(peer.get()), subject, sizeof subject);
  ia_log(kDebugCertDump, "Certificate Subject: %s\n", subject);
  // A certificate speaks for one partner only: one common name, read from the
  // subject's entries, or it is refused as unverified.
  const velmor::SubjectCommonName cn = velmor::certificate_common_name(peer.get());
  if (!cn.named) {
    ia_log(-1, "ERROR: verify error: client certificate [%s] names no partner (%s)\n", subject,
           cn.why);
    rec->obuf_length = 0;
    transaction_logging(rec, kStatusCertNotVerified);
    refuse(ssl.get());
    return -1;
  }
  const int tp_index = tpLookup(cn.value.c_str(), "", rec->iPriority, kLookupSubject);
  if (tp_index < 0) {
    ia_log(-1,
           "WARNING: Unknown CommonName (CN) of [%s] found in client certificate - skipping "
           "message\n",
           subject);
    rec->obuf_length = 0;
    transaction_logging(rec, kStatusUnknownCn);
    refuse(ssl.get());
    return -1;
  }
  rec->tp_index = tp_index;

  const int limit = static_cast<int>(int_from_remote_cert(int_from_endpoint(tp_index, 1), 4));
  if (iModTPActiveCountDB(partner[tp_index].isaid, limit, kTpCountUp) != 0) {
    ia_log(-1, "Too many open connections from [%s], - skipping message\n", rec->dest_ip_port.ip);
    transaction_logging(rec, kStatusTooManyConnections);
    refuse(ssl.get());
    return kLimitReached;
  }
  mark_counted(ssl.get(), tp_index);

  if (ia_log_enabled(kDebugCertDump)) {
    char issuer[kSubjectSize] = "";
    X509_NAME_oneline(X509_get_issuer_name(peer.get()), issuer, sizeof issuer);
    ia_log(kDebugCertDump, "\t issuer: %s\n", issuer);
  }
  ia_log(kDebugSsl, "SSL connection using %s\n", SSL_get_cipher(ssl.get()));
  ia_log(kDebugSsl, "SSL Server Handshake DONE\n");

  // An accepted partner is read without a time limit, on a blocking socket.
  if (!nonblocking.restore()) {
    ia_log(-1, "ERROR: Cannot make the connection from [%s:%d] blocking again, errno = %d\n",
           rec->dest_ip_port.ip, rec->dest_ip_port.port, errno);
    uncount(ssl.get());
    transaction_logging(rec, kStatusSslAccept);
    refuse(ssl.get());
    return -1;
  }
  *out = ssl.release();
  return 0;
}

// ---- Reading one message ----------------------------------------------------------

int SSLv3_read(tctl* rec, SSL* ssl) {
  ia_log(kDebugSsl, "SSL Server read, starting read\n");
  MessageBuffer buf;
  buf.data.reset(new (std::nothrow) char[iap::kInitialBufferSize]);
  if (buf.data == nullptr) {
    print_ssl_errors();
    ia_log(-1, "ERROR: bad malloc() encountered during SSL read\n");
    rec->ibuf_length = 0;
    transaction_logging(rec, kStatusSslRead);
    return kMallocFailure;
  }
  buf.capacity = iap::kInitialBufferSize;
  rec->ibuf_length = iap::kRecordedBufferSize;
  const MessageClock clock(ssl);
  if (!read_leading_bytes(rec, ssl, buf.data.get(), clock)) return -1;
  buf.used = iap::kLeadingBytes;
  if (ia_log_enabled(kDebugHexDump)) {
    ia_log(kDebugHexDump, "===== ASN1 leading bytes in HEX ==============\n");
    dump_hex_char(reinterpret_cast<const unsigned char*>(buf.data.get()), iap::kLeadingBytes);
    ia_log(kDebugHexDump, "===== End of ASN1 leading bytes ==============\n");
  }

  unsigned int remaining = 0;
  if (!frame_length(rec, buf.data.get(), &remaining)) return -1;
  const unsigned int announced = remaining;
  ia_log(kDebugSsl, "Got message length of %d bytes\n", static_cast<int>(remaining));
  ia_log(kDebugSsl, "ibuf_length = %d bytes\n", rec->ibuf_length);
  ia_log(kDebugSsl, "DEBUG: starting 2nd reading of %d bytes\n", static_cast<int>(remaining));

  const size_t total = iap::kLeadingBytes + static_cast<size_t>(announced);
  int last = 1;
  const int read = read_rest(rec, ssl, &buf, total, clock, &last);
  if (read != 0) return read;
  if (buf.used < total) {
    // What never arrived would be handed on as if it had: nothing is.
    ia_log(-1,
           "ERROR: Connection from [%s:%d] ended %zu bytes before the end of its message of %zu "
           "bytes - skipping message\n",
           rec->dest_ip_port.ip, rec->dest_ip_port.port, total - buf.used, total);
    transaction_logging(rec, kStatusSslEof);
    return -1;
  }
  if (buf.capacity == total && !buf.grow(total + 1)) {
    ia_log(-1, "ERROR: bad malloc() encountered during SSL read\n");
    transaction_logging(rec, kStatusSslRead);
    return kMallocFailure;
  }
  const int length = static_cast<int>(total);

  apply_session_lifetime(rec, ssl);
  flush_sessions_at_high_water();

  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (peer == nullptr) {
    ia_log(-1, "Client does not have certificate.\n");
    transaction_logging(rec, kStatusNoClientCert);
    stats_if_asked();
    return -1;
  }
  rec->remote_x509 = std::move(peer);
  buf.data[length] = '\0';
  rec->ibufferp = std::move(buf.data);
  rec->imsg_length = length;
  rec->ibuf_alloc_length = length + 1;
  // The server process gets an empty output buffer of the message's size.
  rec->omsg_length = 0;
  rec->obuf_alloc_length = length;
  ia_log(kDebugSsl, "SSL Server read complete, %d bytes read\n", length);
  return last;
}

// ---- Ending and closing -------------------------------------------------------------

int SSLv3_read_done(tctl* rec, SSL* ssl) {
  switch (rec->iap_version) {
    case 2:
      iap::shutdown_twice(ssl);
      uncount(ssl);
      stats_if_asked();
      return -1;
    case 3:
      return 0;
    default:
      report_bad_version(rec);
      return -1;
  }
}

int SSLv3_server_close(tctl* rec, SSL* ssl, int /*fd*/, int /*direction*/) {
  const SslPtr owned(ssl);
  if (owned == nullptr) return 0;
  if (rec->iap_version != 2 && rec->iap_version != 3) {
    ia_log(-1, "ERROR: Bad version, iap_version = %d\n", rec->iap_version);
    uncount(ssl);
    return -1;
  }
  // An Issue 2 connection that SSLv3_read_done ended is already shut down.
  if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) iap::shutdown_twice(ssl);
  uncount(ssl);
  stats_if_asked();
  return 0;
}
