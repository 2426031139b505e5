// The connection level of the transport: io_table (one entry per open
// connection, indexed by descriptor), the per-entry packet reader, connecting
// and listening, and writing or reading whole parts as tagged packets. Parts
// go out as gathered writes of headers and data and come in straight into the
// caller's buffer; each connection has a lock of its own and none other. A
// reader may be given a limit on how long a connection goes without a packet.
#include "common/trans_packet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

using velmor::ByteReader;
using velmor::ByteWriter;
using velmor::Fd;
using Clock = std::chrono::steady_clock;

namespace {

// kReadingInto: the data of the current packet goes straight into the buffer
// of the read_trans that read its header; no other reader may take it over.
enum ReadState : int { kIdle = 0, kReadingHeader = 1, kReadingData = 2, kReadingInto = 3 };

struct IoEntry {
  // Guards the fields below, whether the entry is in use included. Held for
  // one step of I/O on this connection (never across a wait), so that packets
  // of one connection never interleave and its socket is not closed under it.
  std::mutex mu;
  bool in_use = false;
  Fd sock;
  int state = kIdle;
  int count = 0;        // bytes of the current packet read so far
  int data_length = 0;  // data length of the current packet
  // Set when the connection failed: the socket is shut down at once so the
  // peer sees the end, but the descriptor stays ours until trans_close, so a
  // number freed by a failure can never be closed twice.
  int failed_errno = 0;
  // When the connection was entered or its last whole packet came in: a
  // reader's limit on silence counts from here.
  Clock::time_point last_packet{};
  trans_framing framing{};
  // The packet being read; while reading into a caller's buffer only its header.
  uint8_t packet[kPacketBufferSize];
};

// Entries sit at their descriptor number and never move: finding one needs no
// table-wide lock, and entering or removing one happens under its own.
IoEntry g_io_table[kIoTableSize];

// Packets gathered into one write of a part: 64 KB of data per system call.
constexpr int kPacketsPerWrite = 64;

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

// Parts travel as packets whose header starts with the tag.
bool framing_is_tagged(const trans_framing& f) { return f.header_length == kPacketHeaderSize; }

// Finds the entry of `fd` and returns it locked; null with errno 1003 when
// there is none.
IoEntry* lock_entry(int fd, std::unique_lock<std::mutex>* lock) {
  if (fd < 0 || fd >= kIoTableSize) {
    errno = kTransFdNotInTable;
    return nullptr;
  }
  IoEntry& e = g_io_table[fd];
  std::unique_lock entry(e.mu);
  if (!e.in_use) {
    errno = kTransFdNotInTable;
    return nullptr;
  }
  *lock = std::move(entry);
  return &e;
}

// lock_entry for a write: also null (errno that of the failure) when the
// connection has already failed.
IoEntry* lock_writable_entry(int fd, std::unique_lock<std::mutex>* lock) {
  IoEntry* e = lock_entry(fd, lock);
  if (e != nullptr && e->failed_errno != 0) {
    errno = e->failed_errno;
    return nullptr;
  }
  return e;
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

// ---- Writing --------------------------------------------------------------------

// Drops the first n bytes of an iovec list, and any empty entries after them.
void advance_iov(iovec** iov, int* count, size_t n) {
  while (*count > 0 && n >= (*iov)->iov_len) {
    n -= (*iov)->iov_len;
    ++*iov;
    --*count;
  }
  if (*count > 0) {
    (*iov)->iov_base = static_cast<uint8_t*>((*iov)->iov_base) + n;
    (*iov)->iov_len -= n;
  }
}

// Writes every byte of `iov` (no empty entries) on a locked entry's socket;
// after a short write it goes on, and while the socket is full it pauses up
// to a millisecond for room. Any other error fails the connection.
int send_all(IoEntry& e, iovec* iov, int count) {
  const int fd = e.sock.get();
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      advance_iov(&iov, &count, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail_entry(e, errno);
    }
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 1);
  }
  return 0;
}

// ---- Reading --------------------------------------------------------------------

// Reads what is available into `iov`: bytes read, 0 when nothing is there yet,
// -1 on failure (a peer that closed gives EPIPE).
int read_some(int fd, iovec* iov, int count) {
  const ssize_t got = ::readv(fd, iov, count);
  if (got > 0) return static_cast<int>(got);
  if (got == 0) {
    errno = EPIPE;
    return -1;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return -1;
}

int read_some(int fd, uint8_t* p, int n) {
  iovec iov{p, static_cast<size_t>(n)};
  return read_some(fd, &iov, 1);
}

// Reads the header of the entry's next packet: 0 once it is complete and its
// data length accepted (state kReadingData), else -1 with errno 1001 (not
// yet) or the failure.
int read_header_step(IoEntry& e) {
  const trans_framing& f = e.framing;
  const int fd = e.sock.get();
  if (e.state == kIdle) {
    e.count = 0;
    e.state = kReadingHeader;
  }
  if (e.state != kReadingHeader) return 0;
  if (e.count < f.header_length) {
    const int n = read_some(fd, e.packet + e.count, f.header_length - e.count);
    if (n < 0) return fail_entry(e, errno);
    e.count += n;
    if (e.count < f.header_length) return not_complete();
  }
  e.data_length = f.length_from_header(e.packet);
  if (e.data_length < 0 || e.data_length > f.max_data_length) {
    ia_log(-1, "ERROR: transport packet on socket = %d announces %d data bytes, limit %d\n", fd,
           e.data_length, f.max_data_length);
    return fail_entry(e, kTransBadLength);
  }
  e.state = kReadingData;
  return 0;
}

// Reads the rest of a packet whose header is in: its data length once the
// whole packet is in e.packet (state back to kIdle), else -1 as above.
int read_data_step(IoEntry& e) {
  if (e.state != kReadingData) return fail_entry(e, kTransBadState);
  const trans_framing& f = e.framing;
  const int want = f.header_length + e.data_length + f.trailer_length;
  if (e.count < want) {
    const int n = read_some(e.sock.get(), e.packet + e.count, want - e.count);
    if (n < 0) return fail_entry(e, errno);
    e.count += n;
    if (e.count < want) return not_complete();
  }
  e.state = kIdle;
  e.last_packet = Clock::now();
  return e.data_length;
}

// One step of an entry's packet reader: the packet's data length once it is
// complete (copied to `out`), else -1 with errno 1001 (not yet) or the failure.
int read_packet_step(IoEntry& e, uint8_t* out, int size) {
  if (e.failed_errno != 0) {
    errno = e.failed_errno;
    return -1;
  }
  if (read_header_step(e) < 0) return -1;
  const int n = read_data_step(e);
  if (n < 0) return -1;
  const int want = e.framing.header_length + n + e.framing.trailer_length;
  if (size < want) return fail_entry(e, EMSGSIZE);
  std::memcpy(out, e.packet, static_cast<size_t>(want));
  return n;
}

// A part being read by read_trans: where its bytes go and how many are in.
struct PartRead {
  int tag;
  uint8_t* dst;
  int length;
  int done = 0;
  bool owns_packet = false;  // the entry's kReadingInto packet is this part's
};

int packet_tag(const uint8_t* header) {
  ByteReader r(header, kPacketHeaderSize);
  uint16_t tag = 0;
  r.u16_le(&tag);
  return tag;
}

// Takes a whole packet out of e.packet for the part: the checks of a packet
// that could not be read in place (wrong tag, more data than the part still
// announces), else its data appended.
int take_packet(IoEntry& e, PartRead* part) {
  const int n = e.data_length;
  const int got_tag = packet_tag(e.packet);
  const int fd = e.sock.get();
  if (got_tag != part->tag) {
    ia_log(-1, "ERROR: transport packet on socket = %d has tag %d, expected tag %d\n", fd, got_tag,
           part->tag);
    return fail_entry(e, kTransBadTag);
  }
  if (n > part->length - part->done) {
    ia_log(-1,
           "ERROR: transport packet of tag %d on socket = %d carries %d bytes, only %d more "
           "announced\n",
           part->tag, fd, n, part->length - part->done);
    return fail_entry(e, kTransBadLength);
  }
  ByteReader r(e.packet, static_cast<size_t>(e.framing.header_length + n));
  r.skip(static_cast<size_t>(e.framing.header_length));
  r.copy(part->dst + part->done, static_cast<size_t>(n));
  part->done += n;
  return 0;
}

// Reads the data of the current packet straight into the part's buffer, and
// the next packet's header with it.
int read_into_step(IoEntry& e, PartRead* part) {
  const int hl = e.framing.header_length;
  const int have = e.count - hl;  // data already in place
  const int want = e.data_length - have;
  iovec iov[2];
  int count = 0;
  // In bounds: the data length was checked against what the part still
  // announces before the packet became kReadingInto.
  if (want > 0) iov[count++] = {part->dst + part->done + have, static_cast<size_t>(want)};
  iov[count++] = {e.packet, static_cast<size_t>(hl)};
  const int n = read_some(e.sock.get(), iov, count);
  if (n < 0) return fail_entry(e, errno);
  if (n < want) {
    e.count += n;
    return not_complete();
  }
  part->done += e.data_length;
  part->owns_packet = false;
  e.last_packet = Clock::now();
  e.count = n - want;  // bytes of the next header
  e.state = e.count > 0 ? kReadingHeader : kIdle;
  return 0;
}

// Reads as much of a part as has arrived: 0 once it is complete, else -1 with
// errno 1001 (not yet) or the failure.
int read_part_step(IoEntry& e, PartRead* part) {
  if (e.failed_errno != 0) {
    errno = e.failed_errno;
    return -1;
  }
  while (part->done < part->length) {
    if (e.state == kReadingInto && !part->owns_packet) return fail_entry(e, kTransBadState);
    if (e.state == kIdle || e.state == kReadingHeader) {
      if (read_header_step(e) < 0) return -1;
      // A packet that fits goes straight to the part; any other is read whole
      // first, so that it fails as a whole packet would.
      if (e.framing.trailer_length == 0 && packet_tag(e.packet) == part->tag &&
          e.data_length <= part->length - part->done) {
        e.state = kReadingInto;
        part->owns_packet = true;
      }
    }
    const int r = e.state == kReadingInto ? read_into_step(e, part)
                                          : (read_data_step(e) < 0 ? -1 : take_packet(e, part));
    if (r < 0) return -1;
  }
  return 0;
}

// The milliseconds (at least 1) a reader of a locked entry may still wait for
// its next packet; -1 once `idle_limit_ms` have passed since the last one (or
// since the opening), with the connection failed with ETIMEDOUT.
int check_idle_limit(IoEntry& e, int fd, int idle_limit_ms) {
  const auto deadline = e.last_packet + std::chrono::milliseconds(idle_limit_ms);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left > 0) return static_cast<int>(left);
  ia_log(-1,
         "ERROR: transport message on socket = %d incomplete after %d ms without a packet, "
         "connection dropped\n",
         fd, idle_limit_ms);
  return fail_entry(e, ETIMEDOUT);
}

// Runs `step` on fd's locked entry until it answers anything but 1001, waiting
// for the socket to become readable in between, without the entry lock:
// timeout -1 waits without limit, 0 not at all, > 0 once that long. An
// idle_limit_ms of 0 or more fails the connection with ETIMEDOUT once that
// long has passed since its last whole packet.
template <typename Step>
int read_until_complete(int fd, int timeout_ms, int idle_limit_ms, Step step) {
  bool waited = false;
  for (;;) {
    int wait_ms = timeout_ms > 0 ? timeout_ms : -1;
    {
      std::unique_lock<std::mutex> lock;
      IoEntry* e = lock_entry(fd, &lock);
      if (e == nullptr) return -1;
      const int n = step(*e);
      if (n >= 0 || errno != kTransNotComplete) return n;
      if (idle_limit_ms >= 0) {
        const int left = check_idle_limit(*e, fd, idle_limit_ms);
        if (left < 0) return -1;
        if (wait_ms < 0 || left < wait_ms) wait_ms = left;
      }
    }
    if (timeout_ms == 0 || (timeout_ms > 0 && waited)) {
      errno = kTransNotComplete;
      return -1;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_connection(fd, errno);
      return -1;
    }
    waited = true;
  }
}

// ---- Connections ----------------------------------------------------------------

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
  int nonblocking = 1;  // O_NONBLOCK in one call, without reading the flags first
  if (::ioctl(fd, FIONBIO, &nonblocking) < 0) return refuse(errno);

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
  e.last_packet = Clock::now();
  e.framing = framing;
  return 0;
}

int trans_close(int fd) {
  if (fd < 0 || fd >= kIoTableSize) {
    errno = kTransFdNotInTable;
    return -1;
  }
  IoEntry& e = g_io_table[fd];
  // Closed under the entry lock: a new connection that gets the number at
  // once waits for it before entering itself.
  std::lock_guard entry(e.mu);
  if (!e.in_use) {
    errno = kTransFdNotInTable;
    return -1;
  }
  e.in_use = false;
  ::shutdown(e.sock.get(), SHUT_RDWR);
  e.sock.reset();
  return 0;
}

int trans_put(int fd, uint8_t* packet, int data_length) {
  std::unique_lock<std::mutex> lock;
  IoEntry* e = lock_writable_entry(fd, &lock);
  if (e == nullptr) return -1;
  const trans_framing& f = e->framing;
  if (packet == nullptr || data_length < 0 || data_length > f.max_data_length) {
    errno = kTransBadLength;
    return -1;
  }
  f.length_to_header(packet, data_length);
  iovec iov{packet, static_cast<size_t>(f.header_length + data_length + f.trailer_length)};
  return send_all(*e, &iov, 1);
}

int trans_get(int fd, uint8_t* packet, int size, int timeout_ms) {
  if (packet == nullptr || size < kPacketHeaderSize) {
    errno = EINVAL;
    return -1;
  }
  return read_until_complete(fd, timeout_ms, -1,
                             [&](IoEntry& e) { return read_packet_step(e, packet, size); });
}

int write_trans(int fd, int tag, const void* data, int length) {
  if (length < 0 || (length > 0 && data == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  const auto* src = static_cast<const uint8_t*>(data);
  for (int done = 0; done < length;) {
    std::unique_lock<std::mutex> lock;
    IoEntry* e = lock_writable_entry(fd, &lock);
    if (e == nullptr) return -1;
    const trans_framing& f = e->framing;
    if (!framing_is_tagged(f) || f.trailer_length != 0) {
      errno = EINVAL;
      return -1;
    }
    // Headers here, data where it is: the packets on the wire are the same as
    // if each had been put together and sent on its own.
    uint8_t headers[kPacketsPerWrite][kPacketHeaderSize];
    iovec iov[2 * kPacketsPerWrite];
    int count = 0;
    int next = done;
    for (int k = 0; k < kPacketsPerWrite && next < length; ++k) {
      const int n = std::min(length - next, kPacketMaxData);
      if (n > f.max_data_length) break;
      ByteWriter w(headers[k], kPacketHeaderSize);
      w.u16_le(static_cast<uint16_t>(tag));
      w.zeros(2);
      f.length_to_header(headers[k], n);
      iov[count++] = {headers[k], kPacketHeaderSize};
      iov[count++] = {const_cast<uint8_t*>(src + next), static_cast<size_t>(n)};
      next += n;
    }
    if (next == done) {
      errno = kTransBadLength;
      return -1;
    }
    if (send_all(*e, iov, count) < 0) return -1;
    done = next;
  }
  return 0;
}

int read_trans(int fd, int tag, void* buffer, int length, int idle_limit_ms) {
  if (length < 0 || (length > 0 && buffer == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  PartRead part{tag, static_cast<uint8_t*>(buffer), length};
  return read_until_complete(fd, -1, idle_limit_ms, [&](IoEntry& e) {
    if (!framing_is_tagged(e.framing)) {
      errno = EINVAL;
      return -1;
    }
    return read_part_step(e, &part);
  });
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
    char peer_text[INET_ADDRSTRLEN];
    std::snprintf(peer_text, sizeof(peer_text), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    if (accept_fn(fd, ntohs(peer.sin_port), peer_text, arg) != 0) {
      trans_close(fd);
      break;
    }
  }
  return -1;
}
