// The IAP's TLS client side: the one client context, the connect and handshake
// to a partner (with the check that the server reached is the endpoint's
// partner), the write of one outbound item, and at Issue 2 the session cache
// that keeps one SSL object per endpoint so its session is offered again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "common/cert_text.h"
#include "common/error_catalogue.h"
#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ossl_ptr.h"
#include "common/transaction.h"
#include "formats/ia_dump.h"
#include "iap/ia_ssl.h"
#include "iap/ia_ssl_internal.h"
#include "iap/tls_limits.h"
#include "server/ia_receipt.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using velmor::SslCtxPtr;
using velmor::SslPtr;
using velmor::X509Ptr;
using velmor::iap::apply_protocol_range;
using velmor::iap::install_own_credentials;
using velmor::iap::load_ca_file;
using velmor::iap::OwnCredentials;
using velmor::iap::shutdown_twice;
// The time limits of partner sockets.
namespace limits = velmor::iap;

constexpr int kCacheSlots = kTpTableSize;  // one per endpoint at most
constexpr int kClientCacheSize = 128;
constexpr int kStatusNoCacheSlot = 40;  // reported, but has no catalogue row

// Debug bits of this side's traces.
constexpr int kTraceSsl = 2;
constexpr int kDumpCertBit = 0x80;

enum SlotState : int { kSlotFree = 0, kSlotInUse = 1, kSlotAvailable = 2 };

// One endpoint's place in the Issue 2 session cache. `ssl` and `fd` belong to
// the sender that holds the slot (state kSlotInUse); the rest is table data.
struct CacheSlot {
  int tp_index = -1;  // -1: free
  int use_count = 0;
  SslPtr ssl;  // kept for the life of the process: its session is offered again
  time_t created = 0;
  int state = kSlotFree;
  int fd = -1;  // socket of the exchange in progress, -1 before the connect
};

// Built once at start-up, then only read (shared by every sender thread).
SslCtxPtr client_ctx;

// Guards ccache (table work only; never held across a connect or a write).
std::mutex ccache_mutex;
// Signalled whenever a slot stops being in use.
std::condition_variable ccache_released;
CacheSlot ccache[kCacheSlots];

const char* endpoint_name(const tctl* rec) {
  if (rec->tp_index < 0 || rec->tp_index >= kTpTableSize) return "";
  return partner[rec->tp_index].isaid;
}

// ---- Building the context ----------------------------------------------------------

// CA file, verification, own certificate and key. 0, or init's failure value
// after reporting.
int load_trust_and_identity(tctl* rec, SSL_CTX* ctx) {
  if (!load_ca_file(ctx)) {
    ia_log(-1,
           "FATAL ERROR: Client must have CA certificate available for issuer verification - "
           "Cannot continue.\n");
    transaction_logging(rec, kStatusNoCaCert);
    return -2;
  }
  // vhack: connect whatever the verification gives (the callback still logs).
  if (verify_hack_flag != 0) {
    ia_log(-1,
           "WARNING: vhack is set - partners' server certificates are neither verified nor "
           "checked against the partner's common name\n");
  }
  SSL_CTX_set_verify(
      ctx,
      verify_hack_flag != 0 ? SSL_VERIFY_NONE : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
      PKI_verify_cert);
  switch (install_own_credentials(ctx, "client_init")) {
    case OwnCredentials::kInstalled:
      return 0;
    case OwnCredentials::kNoCertificate:
      transaction_logging(rec, kStatusCannotReadCert);
      return -4;
    case OwnCredentials::kNoKey:
      transaction_logging(rec, kStatusCannotReadKey);
      return -5;
    case OwnCredentials::kKeyMismatch:
      break;
  }
  transaction_logging(rec, kStatusKeyMismatch);
  return -1;
}

// ---- Session cache -------------------------------------------------------------------

struct Claim {
  int slot = -1;
  bool fresh = false;  // claimed for the endpoint just now
  SSL* ssl = nullptr;  // the slot's SSL object (none yet on first use)
};

// Claims the endpoint's slot, waiting while another sender holds it. False
// when no slot is left for a new endpoint.
bool claim_slot(int tp_index, Claim* claim) {
  std::unique_lock lock(ccache_mutex);
  for (;;) {
    int mine = -1;
    int first_free = -1;
    for (int i = 0; i < kCacheSlots; ++i) {
      if (ccache[i].tp_index == tp_index) {
        mine = i;
        break;
      }
      if (first_free < 0 && ccache[i].tp_index == -1) first_free = i;
    }
    if (mine >= 0 && ccache[mine].state != kSlotInUse) {
      ccache[mine].state = kSlotInUse;
      ccache[mine].fd = -1;
      *claim = {mine, false, ccache[mine].ssl.get()};
      return true;
    }
    if (mine >= 0) {
      lock.unlock();
      ia_log(kTraceSsl, "waiting for old session [%d] for tp_index %d\n", mine, tp_index);
      lock.lock();
      ccache_released.wait(lock, [&] { return ccache[mine].state != kSlotInUse; });
      continue;
    }
    if (first_free < 0) return false;
    CacheSlot& s = ccache[first_free];
    s.tp_index = tp_index;
    s.use_count = 1;
    s.ssl.reset();
    s.created = time(nullptr);
    s.state = kSlotInUse;
    s.fd = -1;
    *claim = {first_free, true, nullptr};
    return true;
  }
}

void release_slot(int slot) {
  {
    std::lock_guard lock(ccache_mutex);
    ccache[slot].state = kSlotAvailable;
    ccache[slot].fd = -1;
  }
  ccache_released.notify_all();
}

// Records the outcome of a claim's connect: the SSL object the slot keeps
// (made on first use), and the exchange's socket, or the slot given back.
void settle_claim(const Claim& claim, SSL* ssl, int fd) {
  {
    std::lock_guard lock(ccache_mutex);
    CacheSlot& slot = ccache[claim.slot];
    if (ssl != slot.ssl.get()) slot.ssl.reset(ssl);
    if (fd >= 0) {
      if (!claim.fresh) ++slot.use_count;
      slot.fd = fd;
      return;
    }
  }
  release_slot(claim.slot);
}

// Ends the exchange of `ssl` on `fd` if it still holds its slot. Matching the
// socket too means a late close never frees a slot another sender has
// claimed since (that sender's socket differs while ours is still open).
void release_exchange(const SSL* ssl, int fd) {
  int held = -1;
  {
    std::lock_guard lock(ccache_mutex);
    for (int i = 0; i < kCacheSlots && held < 0; ++i) {
      const CacheSlot& s = ccache[i];
      if (s.state == kSlotInUse && s.fd == fd && s.ssl.get() == ssl) held = i;
    }
  }
  if (held >= 0) release_slot(held);
}

int bad_version(tctl* rec, bool report) {
  ia_log(-1, "ERROR: Bad version, iap_version = %d\n", rec->iap_version);
  if (report) transaction_logging(rec, kStatusBadVersion);
  return -1;
}

// ---- Connect and handshake -----------------------------------------------------------

// Whether a connect under way on `fd` succeeds before `deadline`; logs a
// connect that did not finish in time.
bool connect_finished(const tctl* rec, int fd, const char* ip,
                      limits::LimitClock::time_point deadline) {
  if (!limits::writable_before(fd, deadline)) {
    ia_log(-1, "ERROR: Connect to server [%s:%d] not finished within %d seconds\n", ip,
           rec->dest_ip_port.port, limits::handshake_limit());
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// A connection to the record's destination, made within the handshake limit
// (`deadline`) on a non-blocking socket that stays so for the handshake; or an
// invalid Fd after reporting.
velmor::Fd connect_partner(tctl* rec, limits::LimitClock::time_point deadline, int* rc) {
  velmor::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  if (!sock) {
    ia_log(-1, "ERROR: Failed to allocate a socket descriptor - skipping message\n");
    transaction_logging(rec, kStatusNoClientSocket);
    *rc = -6;
    return sock;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(rec->dest_ip_port.port));
  char ip[kDestIpSize];
  std::snprintf(ip, sizeof ip, "%.*s", kDestIpSize - 1, rec->dest_ip_port.ip);
  bool connected = inet_pton(AF_INET, ip, &sa.sin_addr) == 1;
  if (connected && ::connect(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    connected = errno == EINPROGRESS && connect_finished(rec, sock.get(), ip, deadline);
  }
  if (!connected) {
    ia_log(-1, "ERROR: Failed to connect to server [%s:%d] - skipping message\n", ip,
           rec->dest_ip_port.port);
    transaction_logging(rec, kStatusCannotConnect);
    *rc = -7;
    return velmor::Fd();
  }
  // An item goes out in a few TLS records and the Issue 2 close follows at
  // once: waiting for the partner's delayed ACK would add tens of ms to each.
  const int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

// Whether the server reached is the endpoint's partner: its certificate's one
// common name equals the endpoint's remote certificate CN exactly. Logs why not.
bool reached_partner(const tctl* rec, SSL* ssl) {
  const char* expected = "";
  if (rec->tp_index >= 0 && rec->tp_index < kTpTableSize) {
    const int rcert = partner[rec->tp_index].rcert_index;
    if (rcert >= 0 && rcert < kTpTableSize) expected = remote_certs[rcert].certificate_common_name;
  }
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  const velmor::SubjectCommonName cn = velmor::certificate_common_name(cert.get());
  if (!cn.named) {
    ia_log(-1, "ERROR: Server certificate names no partner (%s) for [%s] - skipping message\n",
           cn.why, endpoint_name(rec));
    return false;
  }
  if (cn.value == expected) return true;
  ia_log(-1,
         "ERROR: Server certificate CN [%s] is not the partner's CN [%s] for [%s] - skipping "
         "message\n",
         cn.value.c_str(), expected, endpoint_name(rec));
  return false;
}

// Whether a failed handshake (result `r`) met the end of the partner's stream.
// OpenSSL 3 reports that end as an error where older libraries returned 0.
bool partner_closed(SSL* ssl, int r) {
  if (r == 0) return true;
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_ZERO_RETURN:
      return true;
    case SSL_ERROR_SSL:
      return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    default:
      return false;
  }
}

// Runs the client handshake on `ssl` over the non-blocking `fd` until
// `deadline`, then makes the socket blocking, at rest. 0, or -9 after
// reporting.
int handshake(tctl* rec, SSL* ssl, int fd, limits::LimitClock::time_point deadline) {
  int r = 0;
  const limits::Handshake outcome = limits::handshake_until(ssl, fd, deadline, &r);
  if (outcome != limits::Handshake::kDone) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verify_hack_flag == 0 && verdict != X509_V_OK) {
      ia_log(-1, "ERROR: Server certificate not verified: %s\n",
             X509_verify_cert_error_string(verdict));
    }
    const bool closed = outcome == limits::Handshake::kFailed && partner_closed(ssl, r);
    print_ssl_errors();
    if (outcome == limits::Handshake::kTimedOut) {
      ia_log(-1, "ERROR: Handshake with server [%s:%d] not finished within %d seconds\n",
             rec->dest_ip_port.ip, rec->dest_ip_port.port, limits::handshake_limit());
    }
    if (!closed) {
      ia_log(-1, "ERROR: Cannot start handshake (client hello) - skipping message\n");
    } else {
      ia_log(-1,
             "ERROR: Cannot complete handshake (client hello) as clean shutdown from remote "
             "trading partner detected - skipping message\n");
    }
    transaction_logging(rec, kStatusHandshakeStart);
    return -9;
  }
  if (verify_hack_flag == 0 && !reached_partner(rec, ssl)) {
    // No close_notify: the session of a wrong server is never offered again.
    transaction_logging(rec, kStatusHandshakeStart);
    return -9;
  }
  // Shared with a reader from here on, so blocking; each write and the close
  // are bounded by the socket's time-outs.
  if (!limits::blocking_at_rest(fd)) {
    ia_log(-1, "ERROR: Cannot set up the connection to [%s:%d], errno = %d - skipping message\n",
           rec->dest_ip_port.ip, rec->dest_ip_port.port, errno);
    transaction_logging(rec, kStatusHandshakeStart);
    return -9;
  }
  ia_log(kTraceSsl, "SSL connection using %s\n", SSL_get_cipher(ssl));
  ia_log(kTraceSsl, "SSL Client Handshake DONE\n");
  if (debug_level & kDumpCertBit) print_peer_certs(kDumpCertBit, ssl, true, true);
  return 0;
}

// Puts a socket's send limit back to rest when a write ends, however it ends.
class SendBound {
 public:
  explicit SendBound(int fd) : fd_(fd) {}
  ~SendBound() {
    if (fd_ >= 0) limits::rest_send(fd_);
  }
  SendBound(const SendBound&) = delete;
  SendBound& operator=(const SendBound&) = delete;

 private:
  int fd_;
};

}  // namespace

int SSLv3_client_init(tctl* rec) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ia_log(kTraceSsl, "CTX is NULL - loading CTX fill stuff\n");
  const int version = ia_iap_version;
  if (version != 2 && version != 3) {
    bad_version(rec, true);
    return -1;
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr || !apply_protocol_range(ctx.get(), version, ssl_version)) {
    print_ssl_errors();
    ia_log(-1, "ERROR: Cannot allocate new context for message to [%s] - skipping message\n",
           endpoint_name(rec));
    transaction_logging(rec, kStatusNoMemory1);
    return -1;
  }
  // No renegotiation: the server certificate checked at the handshake is the
  // one the connection keeps talking to.
  SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (debug_level != 0) SSL_CTX_set_info_callback(ctx.get(), ia_ssl_state_info_callback);
  if (version == 2) SSL_CTX_sess_set_cache_size(ctx.get(), kClientCacheSize);
  const int rc = load_trust_and_identity(rec, ctx.get());
  if (rc != 0) return rc;

  // Start-up runs before any sender, so the cache starts empty for this context.
  std::lock_guard lock(ccache_mutex);
  for (CacheSlot& s : ccache) s = CacheSlot{};
  client_ctx = std::move(ctx);
  return 0;
}

int SSLv3_client(tctl* rec, SSL** ssl, int* fd) {
  int rc = 0;
  // One limit for the connect and the handshake together.
  const limits::LimitClock::time_point deadline = limits::deadline_in(limits::handshake_limit());
  velmor::Fd sock = connect_partner(rec, deadline, &rc);
  if (!sock) return rc;

  SslPtr created;
  SSL* s = *ssl;
  if (s == nullptr) {
    ia_log(kTraceSsl, "SSL is NULL - loading SSL with SSL_new\n");
    created.reset(SSL_new(client_ctx.get()));
    if (created == nullptr) {
      print_ssl_errors();
      ia_log(-1, "ERROR: Cannot allocate new SSL context for message to [%s] - skipping message\n",
             endpoint_name(rec));
      transaction_logging(rec, kStatusNoMemory2);
      ::shutdown(sock.get(), SHUT_WR);
      return -8;
    }
    s = created.get();
  } else {
    ia_log(kTraceSsl, "REUSING SSL - already loaded by SSL_new\n");
    // Ready for a new connection; a session that ended cleanly stays and is
    // offered to the partner.
    SSL_clear(s);
  }
  if (SSL_set_fd(s, sock.get()) != 1) {
    print_ssl_errors();
    ia_log(-1, "ERROR: Cannot start handshake (client hello) - skipping message\n");
    transaction_logging(rec, kStatusHandshakeStart);
    return -9;
  }
  SSL_set_connect_state(s);
  if (handshake(rec, s, sock.get(), deadline) != 0) {
    ::shutdown(sock.get(), SHUT_WR);
    return -9;
  }
  if (created != nullptr) *ssl = created.release();
  *fd = sock.release();
  return 0;
}

int SSLv3_client_conn(tctl* rec, SSL** ssl, int* fd) {
  if (rec->iap_version == 3) {
    *ssl = nullptr;
    return SSLv3_client(rec, ssl, fd);
  }
  if (rec->iap_version != 2) return bad_version(rec, true);
  if (rec->tp_index < 0 || rec->tp_index >= kTpTableSize) {
    ia_assert_failed("ia_ssl_client", __LINE__);
    return -1;
  }

  ia_log(kTraceSsl, "CACHED SESSION lookup ========================\n");
  Claim claim;
  bool claimed = false;
  try {
    claimed = claim_slot(rec->tp_index, &claim);
  } catch (const std::system_error&) {
    ia_log(-1, "SSLv3_client_conn: Mutex access failure\n");
    transaction_logging(rec, kStatusMutex);
    return -1;
  }
  if (!claimed) {
    ia_log(-1,
           "ERROR: ran out of session cache space, cannot add new session at this time,  - "
           "skipping message to [%s]\n",
           endpoint_name(rec));
    transaction_logging(rec, kStatusNoCacheSlot);
    return -1;
  }
  ia_log(kTraceSsl,
         claim.fresh ? "GENERATING A NEW SESSION [%d] for tp_index %d\n"
                     : "REUSING OLD SESSION [%d] for tp_index %d\n",
         claim.slot, rec->tp_index);

  // The slot is ours until released: its SSL object is used outside the lock.
  SSL* s = claim.ssl;
  const int rc = SSLv3_client(rec, &s, fd);
  settle_claim(claim, s, rc == 0 ? *fd : -1);
  if (rc != 0) {
    ia_log(kTraceSsl, "DEBUG: rc of %d returned from SSLv3_client\n", rc);
    return -1;
  }
  rec->cache_slot = claim.slot;
  *ssl = s;
  return 0;
}

int SSLv3_write(tctl* rec, SSL* ssl) {
  char pending[velmor::kPathSize] = "";
  if (rec->tctl_type == kTctlSslClient) {
    const int stored = store_pending(rec, pending);
    if (stored != 0) {
      // Only the alert line: the caller still owns the record.
      rec->tctl_type = kTctlBlank;
      std::snprintf(rec->report_socaddr, sizeof rec->report_socaddr, "%s", ia_logger_socaddr);
      transaction_logging(rec, kStatusPendingNotStored);
      rec->tctl_type = kTctlSslClient;
      return stored;
    }
  }
  ia_log(kTraceSsl, "SSL Client write, sending %d bytes\n", rec->obuf_length);
  const char* data = rec->obufferp.get();
  int left = rec->obuf_length;
  // The whole item within the write limit: each send is bounded by what is
  // left of it; the socket rests at the close limit again afterwards.
  const int fd = SSL_get_fd(ssl);
  const limits::LimitClock::time_point deadline = limits::deadline_in(limits::write_limit());
  const SendBound at_rest(fd);
  while (left > 0) {
    if (fd >= 0) limits::bound_send(fd, deadline);
    ERR_clear_error();
    const int n = SSL_write(ssl, data, left);
    if (n > 0) {
      data += n;
      left -= n;
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    const bool waiting = err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
    if (waiting && !limits::passed(deadline)) continue;
    if (pending[0] != '\0' && iRemovePRDBentry(kPendingStore, pending) != 0) {
      ia_log(-1, "ERROR: Cannot remove a pending_receipt file [%s] please remove it manually\n",
             pending);
    }
    print_ssl_errors();
    if (waiting) {
      ia_log(-1, "ERROR: Write to server [%s:%d] not finished within %d seconds, %d bytes left\n",
             rec->dest_ip_port.ip, rec->dest_ip_port.port, limits::write_limit(), left);
    }
    ia_log(-1, "ERROR: Cannot write over SSL connection - skipping message\n");
    transaction_logging(rec, kStatusSslWrite);
    return -13;
  }
  ia_log(kTraceSsl, "SSL Client write completed\n");
  return 0;
}

int SSLv3_write_done(tctl* rec, SSL* ssl, int fd) {
  const int version = rec->iap_version;
  if (version != 2 && version != 3) return bad_version(rec, true);
  transaction_logging(rec, kStatusOk);
  if (version == 3) return 0;
  shutdown_twice(ssl);
  ERR_clear_error();
  ::shutdown(fd, SHUT_WR);
  release_exchange(ssl, fd);
  return -1;
}

int SSLv3_client_close(tctl* rec, SSL* ssl, int fd) {
  if (rec->iap_version == 3) {
    if (ssl != nullptr) shutdown_twice(ssl);
    ERR_clear_error();
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    SSL_free(ssl);
    return 0;
  }
  if (rec->iap_version != 2) return bad_version(rec, false);
  // An exchange that ends here without its write done gives its slot back.
  release_exchange(ssl, fd);
  ::close(fd);
  return 0;
}
