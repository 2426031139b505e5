// Helpers for the transport's tests: free loopback ports, a receiver that runs
// listen_transport in a thread and keeps what arrives, connected socket pairs
// with one end in io_table, record text fields and hand-made packets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/transport.h"

namespace velmor_test {

using Bytes = std::vector<uint8_t>;

// Binds `sock` to a port of the loopback address chosen by the system; the
// port, or -1.
inline int bind_loopback(int sock) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return -1;
  }
  return ntohs(sa.sin_port);
}

// A port nothing listens on right now (bound, read back, released).
inline int free_port() {
  velmor::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  return bind_loopback(s.get());
}

inline std::string loopback_address(int port) { return "127.0.0.1:" + std::to_string(port); }

// A plain connection to a loopback port, tried for a while; invalid if none.
inline velmor::Fd connect_loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 250; ++i) {
    velmor::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return velmor::Fd();
}

// Runs listen_transport on a loopback port and receives every message into a
// list; stops when destroyed. Unless told not to, the constructor returns once
// the listener accepts (a first probe connection, which it drops), so that
// senders are not slowed by connection retries.
class TestReceiver {
 public:
  explicit TestReceiver(int port = free_port(), bool wait_ready = true)
      : port_(port), probe_pending_(wait_ready) {
    address_ = loopback_address(port_);
    thread_ =
        std::thread([this] { listen_transport(address_.c_str(), &TestReceiver::accept, this); });
    if (wait_ready) connect_loopback(port_);
  }
  ~TestReceiver() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Wake the listener with one last connection, which it refuses.
    connect_loopback(port_);
    thread_.join();
  }
  TestReceiver(const TestReceiver&) = delete;
  TestReceiver& operator=(const TestReceiver&) = delete;

  const std::string& address() const { return address_; }

  // Waits (as a guard against hangs, not a measure of speed) until `n`
  // messages have arrived; false if they did not.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return records_.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  tctl& record(size_t i) {
    std::lock_guard lock(mu_);
    return records_.at(i);
  }
  int failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  static int accept(int fd, int, const char*, void* arg) {
    auto* self = static_cast<TestReceiver*>(arg);
    {
      std::lock_guard lock(self->mu_);
      if (self->stopping_) return 1;
      if (self->probe_pending_) {
        self->probe_pending_ = false;
        trans_close(fd);
        return 0;
      }
    }
    tctl rec{};
    const int rc = receive_transport_msg(&rec, fd);
    std::lock_guard lock(self->mu_);
    if (rc == 0) {
      self->records_.push_back(std::move(rec));
    } else {
      ++self->failures_;
    }
    self->cv_.notify_all();
    return 0;
  }

  int port_;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool stopping_ = false;
  bool probe_pending_;
  std::vector<tctl> records_;
  int failures_ = 0;
};

// A connected pair: `peer` is a plain socket of the test, `conn` the other end,
// entered in io_table as an accepted connection would be.
struct SocketPair {
  SocketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      peer.reset(sv[0]);
      conn = sv[1];
      opened = trans_complete_open(conn, transport_framing()) == 0;
    }
  }
  velmor::Fd peer;
  int conn = -1;
  bool opened = false;
};

// Fills a fixed-width text field of a record, NUL-padded.
inline void set_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

inline void put_u16_le(Bytes* b, unsigned v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

// One packet; `announced` overrides the data length written in its header.
inline Bytes make_packet(int tag, const Bytes& data, int announced = -1) {
  const unsigned len = announced >= 0 ? static_cast<unsigned>(announced) : data.size();
  Bytes p;
  put_u16_le(&p, static_cast<unsigned>(tag));
  p.push_back(static_cast<uint8_t>(len >> 8));
  p.push_back(static_cast<uint8_t>(len & 0xff));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

inline bool write_all(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes (blocking); fewer when the stream ends first.
inline Bytes read_exact(int fd, size_t n) {
  Bytes b(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd, b.data() + done, n - done, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  b.resize(done);
  return b;
}

// Everything until the peer closes.
inline Bytes read_to_end(int fd) {
  Bytes all;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    if (got <= 0) break;
    all.insert(all.end(), buf, buf + got);
  }
  return all;
}

struct RawPacket {
  int tag = -1;
  Bytes data;
};

// Reads one packet off a plain socket; tag -1 when the stream ended.
inline RawPacket read_raw_packet(int fd) {
  RawPacket p;
  const Bytes h = read_exact(fd, 4);
  if (h.size() != 4) return p;
  p.tag = h[0] | (h[1] << 8);
  p.data = read_exact(fd, static_cast<size_t>((h[2] << 8) | h[3]));
  return p;
}

}  // namespace velmor_test
