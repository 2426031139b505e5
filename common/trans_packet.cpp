// The connection level of the transport: io_table (one entry per open
// connection, indexed by descriptor), the per-entry packet reader, connecting
// and listening, and writing or reading whole parts as tagged packets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/byte_io.h"
#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/transport.h"

using velmor::ByteReader;
using velmor::ByteWriter;
using velmor::Fd;

namespace {

enum ReadState : int { kIdle = 0, kReadingHeader = 1, kReadingData = 2 };

struct IoEntry {
  std::mutex mu;  // guards the fields below; held for one packet's I/O at a time
  bool in_use = false;
  Fd sock;
  int state = kIdle;
  int count = 0;        // bytes of the current packet read so far
  int data_length = 0;  // data length of the current packet
  // Set when the connection failed: the socket is shut down at once so the
  // peer sees the end, but the descriptor stays ours until trans_close, so a
  // number freed by a failure can never be closed twice.
  int failed_errno = 0;
  trans_framing framing{};
  uint8_t packet[kPacketBufferSize];
};

std::mutex g_table_mu;  // guards the in_use flags of g_io_table
IoEntry g_io_table[kIoTableSize];

int length_from_header_be(const uint8_t* header) {
  ByteReader r(header + 2, 2);
  uint16_t len = 0;
  r.u16_be(&len);
  return len;
}

void length_to_header_be(uint8_t* header, int length) {
  ByteWriter w(header + 2, 2);
  w.u16_be(static_cast<uint16_t>(length));
}

constexpr trans_framing kTransportFraming{kPacketHeaderSize, 0, kPacketMaxData,
                                          length_from_header_be, length_to_header_be};

// Finds the entry of `fd` and returns it locked (table lock, then entry lock,
// table lock released); null with errno 1003 when there is none.
IoEntry* lock_entry(int fd, std::unique_lock<std::mutex>* lock) {
  if (fd < 0 || fd >= kIoTableSize) {
    errno = kTransFdNotInTable;
    return nullptr;
  }
  std::lock_guard table(g_table_mu);
  IoEntry& e = g_io_table[fd];
  if (!e.in_use) {
    errno = kTransFdNotInTable;
    return nullptr;
  }
  *lock = std::unique_lock(e.mu);
  return &e;
}

// Ends the connection of a locked entry after a failure (see failed_errno);
// returns -1 with errno = err.
int fail_entry(IoEntry& e, int err) {
  if (e.failed_errno == 0) {
    e.failed_errno = err;
    ::shutdown(e.sock.get(), SHUT_RDWR);
  }
  errno = err;
  return -1;
}

int not_complete() {
  errno = kTransNotComplete;
  return -1;
}

void fail_connection(int fd, int err) {
  std::unique_lock<std::mutex> lock;
  if (IoEntry* e = lock_entry(fd, &lock)) fail_entry(*e, err);
  errno = err;
}

// Reads what is available, up to n bytes: bytes read, 0 when nothing is there
// yet, -1 on failure (a peer that closed gives EPIPE).
int read_some(int fd, uint8_t* p, int n) {
  const ssize_t got = ::recv(fd, p, static_cast<size_t>(n), 0);
  if (got > 0) return static_cast<int>(got);
  if (got == 0) {
    errno = EPIPE;
    return -1;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return -1;
}

// One step of an entry's packet reader: the packet's data length once it is
// complete (copied to `out`), else -1 with errno 1001 (not yet) or the failure.
int read_packet_step(IoEntry& e, uint8_t* out, int size) {
  if (e.failed_errno != 0) {
    errno = e.failed_errno;
    return -1;
  }
  const trans_framing& f = e.framing;
  const int fd = e.sock.get();
  if (e.state == kIdle) {
    e.count = 0;
    e.state = kReadingHeader;
  }
  if (e.state == kReadingHeader) {
    const int n = read_some(fd, e.packet + e.count, f.header_length - e.count);
    if (n < 0) return fail_entry(e, errno);
    e.count += n;
    if (e.count < f.header_length) return not_complete();
    e.data_length = f.length_from_header(e.packet);
    if (e.data_length < 0 || e.data_length > f.max_data_length) {
      ia_log(-1, "ERROR: transport packet on socket = %d announces %d data bytes, limit %d\n", fd,
             e.data_length, f.max_data_length);
      return fail_entry(e, kTransBadLength);
    }
    e.state = kReadingData;
  }
  if (e.state != kReadingData) return fail_entry(e, kTransBadState);
  const int want = f.header_length + e.data_length + f.trailer_length;
  if (e.count < want) {
    const int n = read_some(fd, e.packet + e.count, want - e.count);
    if (n < 0) return fail_entry(e, errno);
    e.count += n;
    if (e.count < want) return not_complete();
  }
  e.state = kIdle;
  if (size < want) return fail_entry(e, EMSGSIZE);
  std::memcpy(out, e.packet, static_cast<size_t>(want));
  return e.data_length;
}

bool framing_fits(const trans_framing& f) {
  return f.header_length > 0 && f.trailer_length >= 0 && f.max_data_length >= 0 &&
         f.header_length + f.trailer_length + f.max_data_length <= kPacketBufferSize &&
         f.length_from_header != nullptr && f.length_to_header != nullptr;
}

// Host text to an IPv4 address: empty means `empty_addr`, a leading digit a
// dotted address, anything else a name to resolve. False with errno 1007.
bool resolve_host(const char* host, in_addr_t empty_addr, in_addr* out) {
  if (host == nullptr || host[0] == '\0') {
    out->s_addr = empty_addr;
    return true;
  }
  if (std::isdigit(static_cast<unsigned char>(host[0]))) {
    if (inet_pton(AF_INET, host, out) == 1) return true;
    errno = kTransHostNotFound;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
    errno = kTransHostNotFound;
    return false;
  }
  *out = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

bool make_sockaddr(const char* host, int port, in_addr_t empty_addr, sockaddr_in* sa) {
  if (port <= 0 || port > 65535) {
    errno = EINVAL;
    return false;
  }
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  return resolve_host(host, empty_addr, &sa->sin_addr);
}

bool set_nodelay(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

bool connect_error_is_transient(int err) {
  return err == ECONNREFUSED || err == EINTR || err == ETIMEDOUT || err == EAGAIN ||
         err == ENOENT || err == E2BIG;
}

// Waits about a second between connection attempts; false once shutdown has
// been requested, so a sender never keeps a stopping daemon alive.
bool wait_before_retry() {
  for (int i = 0; i < 10; ++i) {
    if (ia_shutdown.load() != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ia_shutdown.load() == 0;
}

bool accept_error_is_transient(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO;
}

bool accept_error_is_exhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

const trans_framing& transport_framing() { return kTransportFraming; }

int trans_complete_open(int fd, const trans_framing& framing) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  Fd sock(fd);
  auto refuse = [&sock](int err) {
    ::shutdown(sock.get(), SHUT_RDWR);
    sock.reset();
    errno = err;
    return -1;
  };
  if (fd >= kIoTableSize) {
    ia_log(-1, "ERROR: transport socket = %d does not fit the connection table of %d entries\n", fd,
           kIoTableSize);
    return refuse(EMFILE);
  }
  if (!framing_fits(framing)) return refuse(EINVAL);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return refuse(errno);

  std::lock_guard table(g_table_mu);
  IoEntry& e = g_io_table[fd];
  std::lock_guard entry(e.mu);
  if (e.in_use) {
    // A stale entry: its descriptor number is this new socket now, so the
    // entry is dropped without closing anything but the socket itself.
    e.sock.release();
    e.in_use = false;
    return refuse(kTransFdInTable);
  }
  e.in_use = true;
  e.sock = std::move(sock);
  e.state = kIdle;
  e.count = 0;
  e.data_length = 0;
  e.failed_errno = 0;
  e.framing = framing;
  return 0;
}

int trans_close(int fd) {
  if (fd < 0 || fd >= kIoTableSize) {
    errno = kTransFdNotInTable;
    return -1;
  }
  std::unique_lock table(g_table_mu);
  IoEntry& e = g_io_table[fd];
  if (!e.in_use) {
    errno = kTransFdNotInTable;
    return -1;
  }
  std::lock_guard entry(e.mu);
  e.in_use = false;
  table.unlock();
  ::shutdown(e.sock.get(), SHUT_RDWR);
  e.sock.reset();
  return 0;
}

int trans_put(int fd, uint8_t* packet, int data_length) {
  std::unique_lock<std::mutex> lock;
  IoEntry* e = lock_entry(fd, &lock);
  if (e == nullptr) return -1;
  if (e->failed_errno != 0) {
    errno = e->failed_errno;
    return -1;
  }
  const trans_framing& f = e->framing;
  if (packet == nullptr || data_length < 0 || data_length > f.max_data_length) {
    errno = kTransBadLength;
    return -1;
  }
  f.length_to_header(packet, data_length);
  const uint8_t* p = packet;
  size_t left = static_cast<size_t>(f.header_length + data_length + f.trailer_length);
  while (left > 0) {
    const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      fail_entry(*e, errno);
      return -1;
    }
    // The socket is full: pause up to a millisecond for room.
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 1);
  }
  return 0;
}

int trans_get(int fd, uint8_t* packet, int size, int timeout_ms) {
  if (packet == nullptr || size < kPacketHeaderSize) {
    errno = EINVAL;
    return -1;
  }
  bool waited = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock;
      IoEntry* e = lock_entry(fd, &lock);
      if (e == nullptr) return -1;
      const int n = read_packet_step(*e, packet, size);
      if (n >= 0 || errno != kTransNotComplete) return n;
    }
    if (timeout_ms == 0 || (timeout_ms > 0 && waited)) {
      errno = kTransNotComplete;
      return -1;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, timeout_ms > 0 ? timeout_ms : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_connection(fd, errno);
      return -1;
    }
    waited = true;
  }
}

int write_trans(int fd, int tag, const void* data, int length) {
  if (length < 0 || (length > 0 && data == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  const auto* src = static_cast<const uint8_t*>(data);
  uint8_t packet[kPacketBufferSize];
  for (int done = 0; done < length;) {
    const int n = std::min(length - done, kPacketMaxData);
    ByteWriter w(packet, sizeof(packet));
    w.u16_le(static_cast<uint16_t>(tag));
    w.zeros(2);  // the length, set by trans_put
    w.bytes(src + done, static_cast<size_t>(n));
    if (trans_put(fd, packet, n) < 0) return -1;
    done += n;
  }
  return 0;
}

int read_trans(int fd, int tag, void* buffer, int length) {
  if (length < 0 || (length > 0 && buffer == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  auto* dst = static_cast<uint8_t*>(buffer);
  uint8_t packet[kPacketBufferSize];
  for (int done = 0; done < length;) {
    const int n = trans_get(fd, packet, sizeof(packet), -1);
    if (n < 0) return -1;
    ByteReader r(packet, static_cast<size_t>(kPacketHeaderSize + n));
    uint16_t got_tag = 0;
    r.u16_le(&got_tag);
    r.skip(2);
    if (got_tag != tag) {
      ia_log(-1, "ERROR: transport packet on socket = %d has tag %d, expected tag %d\n", fd,
             got_tag, tag);
      fail_connection(fd, kTransBadTag);
      return -1;
    }
    if (n > length - done) {
      ia_log(-1,
             "ERROR: transport packet of tag %d on socket = %d carries %d bytes, only %d more "
             "announced\n",
             tag, fd, n, length - done);
      fail_connection(fd, kTransBadLength);
      return -1;
    }
    r.copy(dst + done, static_cast<size_t>(n));
    done += n;
  }
  return 0;
}

int write_ack(int fd, int tag) {
  uint8_t packet[kPacketHeaderSize];
  ByteWriter w(packet, sizeof(packet));
  w.u16_le(static_cast<uint16_t>(tag));
  w.zeros(2);
  return trans_put(fd, packet, 0);
}

int read_ack(int fd, int tag) {
  uint8_t packet[kPacketBufferSize];
  if (trans_get(fd, packet, sizeof(packet), -1) < 0) return -1;
  ByteReader r(packet, kPacketHeaderSize);
  uint16_t got_tag = 0;
  r.u16_le(&got_tag);
  if (got_tag != tag) {
    ia_log(-1, "ERROR: transport packet on socket = %d has tag %d, expected tag %d\n", fd, got_tag,
           tag);
    fail_connection(fd, kTransBadTag);
    return -1;
  }
  return 0;
}

int trans_connect(const char* host, int port, const trans_framing& framing) {
  sockaddr_in sa;
  if (!make_sockaddr(host, port, htonl(INADDR_LOOPBACK), &sa)) return -1;
  for (;;) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return -1;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) {
      if (!set_nodelay(sock.get())) return -1;
      const int fd = sock.release();
      return trans_complete_open(fd, framing) == 0 ? fd : -1;
    }
    const int err = errno;
    if (!connect_error_is_transient(err)) return -1;
    sock.reset();
    if (!wait_before_retry()) {
      errno = err;
      return -1;
    }
  }
}

int trans_listen(const char* host, int port, trans_accept_fn accept_fn, void* arg,
                 const trans_framing& framing) {
  sockaddr_in sa;
  if (accept_fn == nullptr || !make_sockaddr(host, port, htonl(INADDR_ANY), &sa)) return -1;
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return -1;
  const int one = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(listener.get(), 10) != 0) {
    return -1;
  }
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    Fd conn(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
    if (!conn) {
      const int err = errno;
      if (accept_error_is_transient(err)) continue;
      if (!accept_error_is_exhaustion(err)) break;
      // Out of descriptors or memory for now: a full process is no reason to
      // give up listening for good.
      ia_log(-1, "ERROR: accept on local transport socket failed, errno = %d\n", err);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!set_nodelay(conn.get())) break;
    const int fd = conn.release();
    if (trans_complete_open(fd, framing) != 0) {
      if (errno == EMFILE) continue;  // refused as too high for io_table; already closed
      break;
    }
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr);
    char peer_text[kDestIpSize];
    std::snprintf(peer_text, sizeof(peer_text), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    if (accept_fn(fd, ntohs(peer.sin_port), peer_text, arg) != 0) {
      trans_close(fd);
      break;
    }
  }
  return -1;
}
