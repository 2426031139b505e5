// The message level of the transport: one tctl record with its certificates,
// buffers and digest sent over a connection of its own and acknowledged, the
// bounded receiving side, and the listener that hands out connections.
#include "common/transport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/ia_hooks.h"
#include "common/ia_log.h"

namespace {

// Sends and receives one tctl record as a message on a connection of its own. send_transport_msg
// splits a "host:port" address, refuses a record whose announced parts are absent, connects,
// flattens the certificates and writes the header, certificates, buffers and digest in that order,
// then waits for an acknowledgement. receive_transport_msg reads the same parts in the same order,
// checking the announced lengths before allocating anything, and answers with the acknowledgement
// only once every part is in. Both sides must skip exactly the same parts, or the receiver waits
// for a tag that never comes. Certificates received by any thread are shared through one CertCache
// keyed by their DER bytes.
constexpr int kHostSize = 64;
// Idle limit passed to every read_trans on the receiving side; it is counted from the last whole
// packet, so a slow but steady peer is not cut off.
constexpr int kReceiveLimitMs = kTransportReceiveLimitSeconds * 1000;

using DerBuffer = velmor::OsslBytesPtr;

// Closes a connection exactly once, however sending or receiving ends.
class CloseOnExit {
 public:
  explicit CloseOnExit(int fd) : fd_(fd) {}
  // Runs on every return path, including early failures, so the caller never closes the descriptor
  // itself.
  ~CloseOnExit() { trans_close(fd_); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  int fd_;
};

// ---- Sending ----------------------------------------------------------------

// The log texts of one part of a message, as operators know them.
struct SendTexts {
  const char* sending;
  const char* failed;
};
constexpr SendTexts kSendHeader = {"Sending trans_tctl, length = %d\n",
                                   "Sending trans_tctl failed, errno = %d\n"};
constexpr SendTexts kSendLocalCert = {"Sending local cert, length = %d\n",
                                      "Sending local cert failed, errno = %d\n"};
constexpr SendTexts kSendRemoteCert = {"Sending remote cert, length = %d\n",
                                       "Sending remote cert failed, errno = %d\n"};
constexpr SendTexts kSendIBuffer = {"Sending ibuffer, length = %d\n",
                                    "Sending ibuffer failed, errno = %d\n"};
constexpr SendTexts kSendOBuffer = {"Sending obuffer, length = %d\n",
                                    "Sending obuffer failed, errno = %d\n"};
constexpr SendTexts kSendDigest = {"Sending digest, length = %d\n",
                                   "Sending digest failed, errno = %d\n"};

struct DerCert {
  DerBuffer der;
  int length = 0;
};

// A null certificate succeeds with length 0, so its part is neither announced nor sent. `der`
// takes the buffer even on failure, and a success that yields no bytes also leaves length 0.
bool flatten_cert(X509* cert, const char* failed_text, DerCert* out) {
  if (cert == nullptr) return true;
  uint8_t* buf = nullptr;
  int len = 0;
  const int ret = flatten_cert_struct(cert, &buf, &len);
  out->der.reset(buf);
  out->length = (ret == 0 && buf != nullptr && len > 0) ? len : 0;
  if (ret != 0) ia_log(8, failed_text, ret);
  return ret == 0;
}

// A record whose announced parts are not there would leave the receiver
// waiting for bytes that never come: refuse it before connecting.
bool record_is_sendable(const tctl& rec) {
  // These conditions mirror the ones send_parts uses to decide whether a part is written; a part
  // skipped there must be skipped here too.
  if (rec.ibuf_alloc_length > 0 && rec.imsg_length > 0 && rec.ibufferp == nullptr) {
    ia_log(8, kSendIBuffer.failed, EINVAL);
    return false;
  }
  if (rec.obuf_alloc_length > 0 && rec.omsg_length > 0 && rec.obufferp == nullptr) {
    ia_log(8, kSendOBuffer.failed, EINVAL);
    return false;
  }
  // The receiver stores a NUL at digest[digest_length] and refuses this same length, so it is
  // stopped here before connecting.
  if (rec.digest_length >= kDigestSize) {
    ia_log(8, kSendDigest.failed, EINVAL);
    return false;
  }
  return true;
}

// Writes one part with its log lines; false after a failed write.
bool send_part(int fd, int tag, const void* data, int length, const SendTexts& texts) {
  ia_log(8, texts.sending, length);
  if (write_trans(fd, tag, data, length) == 0) return true;
  ia_log(8, texts.failed, errno);
  return false;
}

bool send_parts(int fd, const tctl& rec, const DerCert& local, const DerCert& remote) {
  // The header carries the certificate lengths, so the receiver knows which certificate parts
  // follow.
  uint8_t header[kTransTctlSize];
  if (!encode_trans_tctl(rec, local.length, remote.length, header)) {
    ia_log(8, kSendHeader.failed, EINVAL);
    return false;
  }
  if (!send_part(fd, kTagHeader, header, kTransTctlSize, kSendHeader)) return false;
  if (local.length > 0 &&
      !send_part(fd, kTagLocalCert, local.der.get(), local.length, kSendLocalCert)) {
    return false;
  }
  if (remote.length > 0 &&
      !send_part(fd, kTagRemoteCert, remote.der.get(), remote.length, kSendRemoteCert)) {
    return false;
  }
  // The whole allocated buffer is sent, not just imsg_length bytes; the receiver reads
  // ibuf_alloc_length bytes to match.
  if (rec.ibuf_alloc_length > 0 && rec.imsg_length > 0 &&
      !send_part(fd, kTagIBuffer, rec.ibufferp.get(), rec.ibuf_alloc_length, kSendIBuffer)) {
    return false;
  }
  if (rec.obuf_alloc_length > 0 && rec.omsg_length > 0 &&
      !send_part(fd, kTagOBuffer, rec.obufferp.get(), rec.obuf_alloc_length, kSendOBuffer)) {
    return false;
  }
  if (rec.digest_length > 0 &&
      !send_part(fd, kTagDigest, rec.digest, rec.digest_length, kSendDigest)) {
    return false;
  }
  // Only the acknowledgement proves that the receiver read every part; a write that succeeded
  // locally is not enough.
  if (read_ack(fd, kTagAck) != 0) {
    ia_log(8, "Waiting for acknowledgement failed, errno = %d\n", errno);
    return false;
  }
  return true;
}

// ---- Receiving --------------------------------------------------------------

// Checks what a header announces before anything is allocated or read; logs
// what was wrong and returns false for a message that must be refused.
bool announced_lengths_ok(int fd, const tctl& rec, const trans_tctl_lengths& lens) {
  // Every announced length is checked to be non-negative and at most kTransportMaxPart, so no
  // negative or huge allocation follows from a peer's header.
  const struct {
    const char* name;
    int value;
  } parts[] = {
      {"local cert", lens.local_cert_length},
      {"remote cert", lens.remote_cert_length},
      {"imsg", rec.imsg_length},
      {"ibuffer", rec.ibuf_alloc_length},
      {"omsg", rec.omsg_length},
      {"obuffer", rec.obuf_alloc_length},
      {"digest", rec.digest_length},
  };
  for (const auto& p : parts) {
    if (p.value < 0) {
      ia_log(-1, "ERROR: transport message on socket = %d announces a negative %s length (%d)\n",
             fd, p.name, p.value);
      return false;
    }
    if (p.value > kTransportMaxPart) {
      ia_log(-1,
             "ERROR: transport message on socket = %d announces a %s of %d bytes, above the "
             "limit of %d\n",
             fd, p.name, p.value, kTransportMaxPart);
      return false;
    }
  }
  // The digest field needs one byte for the NUL that receive_parts writes after it; for example,
  // kDigestSize 64 allows at most 63 bytes.
  if (rec.digest_length >= kDigestSize) {
    ia_log(-1,
           "ERROR: transport message on socket = %d announces a digest of %d bytes, the field "
           "holds %d\n",
           fd, rec.digest_length, kDigestSize - 1);
    return false;
  }
  // Consumers use the message length to read the buffer: it must lie inside.
  if ((rec.ibuf_alloc_length > 0 && rec.imsg_length > rec.ibuf_alloc_length) ||
      (rec.obuf_alloc_length > 0 && rec.omsg_length > rec.obuf_alloc_length)) {
    ia_log(-1,
           "ERROR: transport message on socket = %d announces a message longer than its buffer "
           "(ibuffer %d of %d, obuffer %d of %d)\n",
           fd, rec.imsg_length, rec.ibuf_alloc_length, rec.omsg_length, rec.obuf_alloc_length);
    return false;
  }
  return true;
}

struct CertTexts {
  const char* none;
  const char* alloc_failed;
  const char* reading;
  const char* read_failed;
  const char* create_failed;
};
constexpr CertTexts kLocalCertTexts = {
    "No local cert to read\n", "Allocation for local cert buffer failed\n",
    "Reading local cert, length = %d\n", "Reading local cert failed, errno = %d\n",
    "Creation of local X509 failed, ret_val = %d\n"};
constexpr CertTexts kRemoteCertTexts = {
    "No remote cert to read\n", "Allocation for remote cert buffer failed\n",
    "Reading remote cert, length = %d\n", "Reading remote cert failed, errno = %d\n",
    "Creation of remote X509 failed, ret_val = %d\n"};

// Never destroyed: detached workers may still be receiving while the process
// exits.
CertCache& received_certs() {
  static CertCache* const cache = new CertCache;
  return *cache;
}

// Length 0 means no certificate was sent and leaves `out` as clear_tctl left it. Otherwise the DER
// is read into a temporary, and the cache either shares an existing certificate or parses a new
// one.
bool receive_cert(int fd, int tag, int length, const CertTexts& texts, velmor::X509Ptr* out) {
  if (length <= 0) {
    ia_log(8, "%s", texts.none);
    return true;
  }
  std::unique_ptr<uint8_t[]> der(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
  if (der == nullptr) {
    ia_log(8, "%s", texts.alloc_failed);
    return false;
  }
  ia_log(8, texts.reading, length);
  if (read_trans(fd, tag, der.get(), length, kReceiveLimitMs) != 0) {
    ia_log(8, texts.read_failed, errno);
    return false;
  }
  const int ret = received_certs().get(der.get(), length, create_cert_struct, out);
  if (ret != 0) {
    ia_log(8, texts.create_failed, ret);
    out->reset();
    return false;
  }
  return true;
}

struct BufferTexts {
  const char* none;
  const char* alloc_failed;
  const char* no_data;
  const char* reading;
  const char* read_failed;
};
constexpr BufferTexts kIBufferTexts = {
    "No ibuffer allocation needed\n", "Allocation for ibuffer failed\n",
    "Allocating ibuffer, length = %d, no data\n", "Reading ibuffer, length = %d\n",
    "Reading of ibuffer failed, errno = %d\n"};
constexpr BufferTexts kOBufferTexts = {
    "No obuffer allocation needed\n", "Allocation for obuffer failed\n",
    "Allocating obuffer, length = %d, no data\n", "Reading obuffer, length = %d\n",
    "Reading of obuffer failed, errno = %d\n"};

// Attaches a buffer of `alloc_length` bytes and reads it when a message is
// announced. One byte more is allocated and left NUL, so that consumers that
// treat the buffer as text never run past it.
bool receive_buffer(int fd, int tag, int alloc_length, int msg_length, const BufferTexts& texts,
                    std::unique_ptr<char[]>* out) {
  if (alloc_length <= 0) {
    ia_log(8, "%s", texts.none);
    return true;
  }
  out->reset(new (std::nothrow) char[static_cast<size_t>(alloc_length) + 1]());
  if (*out == nullptr) {
    ia_log(8, "%s", texts.alloc_failed);
    return false;
  }
  // The sender skips this part when the message length is 0, so only the zeroed buffer is attached
  // and nothing is read.
  if (msg_length <= 0) {
    ia_log(8, texts.no_data, alloc_length);
    return true;
  }
  ia_log(8, texts.reading, alloc_length);
  if (read_trans(fd, tag, out->get(), alloc_length, kReceiveLimitMs) != 0) {
    ia_log(8, texts.read_failed, errno);
    return false;
  }
  return true;
}

bool receive_parts(int fd, tctl* rec) {
  ia_log(8, "Reading transport message from socket = %d\n", fd);
  ia_log(8, "Reading trans_tctl, length = %d\n", static_cast<int>(kTransTctlSize));
  uint8_t header[kTransTctlSize];
  // The fixed-size header always comes first, since it announces which parts follow and how long
  // each is.
  if (read_trans(fd, kTagHeader, header, kTransTctlSize, kReceiveLimitMs) != 0) {
    ia_log(8, "Reading trans_tctl failed, errno = %d\n", errno);
    return false;
  }
  trans_tctl_lengths lens{};
  if (!decode_trans_tctl(header, rec, &lens) || !announced_lengths_ok(fd, *rec, lens)) {
    return false;
  }

  // Stays -1 unless a partner name was sent and its lookup succeeds.
  rec->tp_index = -1;
  if (lens.tpartner_id[0] != '\0') {
    // Programs without partner tables answer every name with -1 and success;
    // a failed lookup logs its own error line.
    int tp_index = -1;
    if (create_partner_index(lens.tpartner_id, &tp_index) != 0) tp_index = -1;
    rec->tp_index = tp_index;
  }

  if (!receive_cert(fd, kTagLocalCert, lens.local_cert_length, kLocalCertTexts, &rec->local_x509) ||
      !receive_cert(fd, kTagRemoteCert, lens.remote_cert_length, kRemoteCertTexts,
                    &rec->remote_x509) ||
      !receive_buffer(fd, kTagIBuffer, rec->ibuf_alloc_length, rec->imsg_length, kIBufferTexts,
                      &rec->ibufferp) ||
      !receive_buffer(fd, kTagOBuffer, rec->obuf_alloc_length, rec->omsg_length, kOBufferTexts,
                      &rec->obufferp)) {
    return false;
  }
  if (rec->digest_length > 0) {
    ia_log(8, "Reading digest, length = %d\n", rec->digest_length);
    if (read_trans(fd, kTagDigest, rec->digest, rec->digest_length, kReceiveLimitMs) != 0) {
      ia_log(8, "Reading of digest failed, errno = %d\n", errno);
      return false;
    }
  }
  // In range because announced_lengths_ok refused any digest_length of kDigestSize or more.
  rec->digest[rec->digest_length] = '\0';

  // Sent last, so the sender learns of success only after every part has been read whole.
  if (write_ack(fd, kTagAck) != 0) {
    ia_log(8, "Sending of acknowledgement failed, errno = %d\n", errno);
    return false;
  }
  return true;
}

}  // namespace

// Looks up the exact DER bytes under mu_; a hit bumps the use counter and hands out a new
// reference. On a miss, parsing runs outside the lock so other threads are not held up, and the
// result goes to `out` whatever happens to the cache. It is kept only when parsing succeeds and
// the bytes are at most kMaxKeptDer.
int CertCache::get(const uint8_t* der, int length, Parse parse, velmor::X509Ptr* out) {
  out->reset();
  const auto size = static_cast<size_t>(std::max(length, 0));
  auto same = [&](const Entry& e) {
    return e.der.size() == size && std::memcmp(e.der.data(), der, size) == 0;
  };
  if (der != nullptr && size > 0) {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (same(e)) {
        e.last_use = ++uses_;
        // Under the lock, before an eviction could free it.
        X509_up_ref(e.cert.get());
        out->reset(e.cert.get());
        return 0;
      }
    }
  }

  X509* parsed = nullptr;
  const int ret = parse(&parsed, der, length);
  out->reset(parsed);
  if (ret != 0 || parsed == nullptr || der == nullptr || size == 0 || length > kMaxKeptDer) {
    return ret;
  }
  std::vector<uint8_t> kept(der, der + size);
  // The second reference belongs to the cache entry, the first to `out`.
  X509_up_ref(parsed);
  velmor::X509Ptr kept_cert(parsed);
  {
    std::lock_guard lock(mu_);
    // Replaces the entry with the smallest last_use, the first such entry on a tie.
    Entry* slot = &entries_[0];
    for (Entry& e : entries_) {
      // The lock was released while parsing, so the same bytes are checked for again; `kept` and
      // `kept_cert` are then freed on return.
      if (same(e)) return ret;  // another thread kept the same bytes meanwhile
      if (e.last_use < slot->last_use) slot = &e;
    }
    // The evicted bytes and certificate are freed below, outside the lock.
    slot->der.swap(kept);
    slot->cert.swap(kept_cert);
    slot->last_use = ++uses_;
  }
  return ret;
}

// Splits at the first colon. The host with its NUL must fit host_size, and the port must be
// decimal digits from 1 to 65535: "loghost:8080" gives "loghost" and 8080, while "h:", "h:0",
// "h:70000" and "h:8a" fail. Checking after each digit stops `value` from growing large, and
// outputs are written only on success.
int prepare_addr(const char* text, char* host, size_t host_size, int* port) {
  if (text == nullptr || host == nullptr || host_size == 0 || port == nullptr) return -1;
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return -1;
  const size_t host_len = static_cast<size_t>(colon - text);
  if (host_len >= host_size) return -1;
  long value = 0;
  const char* p = colon + 1;
  if (*p == '\0') return -1;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > 65535) return -1;
  }
  if (value == 0) return -1;
  std::memcpy(host, text, host_len);
  host[host_len] = '\0';
  *port = static_cast<int>(value);
  return 0;
}

// The address is parsed and the record checked before connecting, because trans_connect may retry
// for as long as the process runs.
int send_transport_msg(tctl* rec, const char* address) {
  if (rec == nullptr || address == nullptr) return -1;
  ia_log(8, "Sending transport message to %s\n", address);
  dump_tctlp(8, rec);

  char host[kHostSize];
  int port = 0;
  if (prepare_addr(address, host, sizeof(host), &port) != 0) {
    ia_log(8, "Cannot determine proper addr, port in (%s) - message not sent\n", address);
    return -1;
  }
  if (!record_is_sendable(*rec)) return -1;
  const int fd = trans_connect(host, port, transport_framing());
  if (fd < 0) {
    ia_log(8, "Connect to local transport target at address (%s) failed - message not sent\n",
           address);
    return -1;
  }
  // Created only after a successful connect, so failed flattening or sending still closes the
  // connection.
  CloseOnExit closer(fd);
  DerCert local;
  DerCert remote;
  if (!flatten_cert(rec->local_x509.get(), "Flattening of local X509 failed, ret_val = %d\n",
                    &local) ||
      !flatten_cert(rec->remote_x509.get(), "Flattening of remote X509 failed, ret_val = %d\n",
                    &remote)) {
    return -1;
  }
  return send_parts(fd, *rec, local, remote) ? 0 : -1;
}

// The closer is made before the null check because the descriptor comes from the listener's accept
// function and is owned here in every case. On failure `rec` may hold the parts read so far.
int receive_transport_msg(tctl* rec, int fd) {
  CloseOnExit closer(fd);
  if (rec == nullptr) return -1;
  clear_tctl(rec);
  if (!receive_parts(fd, rec)) return -1;
  dump_tctlp(8, rec);
  return 0;
}

// trans_listen returns only once listening has stopped, so reaching the log line always means the
// listener has ended, and -1 is returned every time.
int listen_transport(const char* address, trans_accept_fn accept_fn, void* arg) {
  char host[kHostSize];
  int port = 0;
  if (address == nullptr || prepare_addr(address, host, sizeof(host), &port) != 0) {
    ia_log(8, "Cannot determine proper port in (%s) - listen terminated\n",
           address != nullptr ? address : "");
    return -1;
  }
  trans_listen(host, port, accept_fn, arg, transport_framing());
  ia_log(8, "listen on local transport socket at address (%s) failed - listen terminated\n",
         address);
  return -1;
}
