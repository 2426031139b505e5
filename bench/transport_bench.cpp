// Cost of one transport message: records with a 4 KB input buffer sent with
// send_transport_msg to a listen_transport thread of this process, which
// receives each with receive_transport_msg. Records per second and CPU time
// per record (both threads, user and system) are printed beside a bound
// measured in the same run: the same bytes over a plain loopback TCP
// connection of their own, written at once and answered with a 4-byte ack,
// without packets or the connection table.
// How to run: cmake --build <dir> --target transport_bench &&
//   <dir>/bench/transport_bench [records per run, default 5000] [runs, default 5]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/transport.h"
#include "tests/common/transport_test_util.h"

namespace {

using velmor::Fd;
using Clock = std::chrono::steady_clock;

constexpr int kBufferSize = 4096;

// Bytes of one record on the wire: the header part and the input buffer, each
// cut into packets of at most kPacketMaxData bytes with a header of their own.
constexpr int wire_bytes(int part) {
  return part + (part + kPacketMaxData - 1) / kPacketMaxData * kPacketHeaderSize;
}
constexpr int kWireBytes = wire_bytes(static_cast<int>(kTransTctlSize)) + wire_bytes(kBufferSize);

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Run {
  double per_second = 0;
  double cpu_us = 0;  // CPU time of the whole process per record
  bool ok = false;
};

// Runs `send_one` n times; the receiving side counts what it took in `received`.
Run measure(int n, const std::function<bool()>& send_one, const std::atomic<long>& received) {
  const long before = received.load();
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) ok = send_one();
  // A sender is done once acknowledged; the receiver may still be closing.
  while (ok && received.load() - before < n) std::this_thread::yield();
  const std::chrono::duration<double> wall = Clock::now() - t0;
  const double cpu = process_cpu_seconds() - cpu0;
  return {n / wall.count(), cpu / n * 1e6, ok};
}

// ---- The transport ------------------------------------------------------------------

class TransportPeer {
 public:
  TransportPeer() : port_(velmor_test::free_port()) {
    address_ = velmor_test::loopback_address(port_);
    thread_ = std::thread([this] { listen_transport(address_.c_str(), &accept, this); });
    velmor_test::connect_loopback(port_);  // the probe: returns once the listener accepts
  }
  ~TransportPeer() {
    stopping_ = true;
    velmor_test::connect_loopback(port_);  // refused, which ends the listener
    thread_.join();
  }
  TransportPeer(const TransportPeer&) = delete;
  TransportPeer& operator=(const TransportPeer&) = delete;

  const char* address() const { return address_.c_str(); }
  const std::atomic<long>& received() const { return received_; }
  long failures() const { return failures_.load(); }

 private:
  static int accept(int fd, int, const char*, void* arg) {
    auto* self = static_cast<TransportPeer*>(arg);
    if (self->stopping_) return 1;
    if (self->probe_pending_) {
      self->probe_pending_ = false;
      trans_close(fd);
      return 0;
    }
    tctl rec{};
    if (receive_transport_msg(&rec, fd) != 0 || rec.imsg_length != kBufferSize ||
        rec.ibufferp[kBufferSize - 1] != 'z') {
      ++self->failures_;
    }
    ++self->received_;
    return 0;
  }

  int port_;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool probe_pending_ = true;  // touched by the listener thread only
  std::atomic<long> received_{0};
  std::atomic<long> failures_{0};
};

void fill_record(tctl* rec) {
  rec->tctl_type = kTctlStdClient;
  rec->msg_type = kMsgBasicEdi;
  rec->tp_index = -1;
  rec->ibufferp.reset(new char[kBufferSize + 1]());
  std::memset(rec->ibufferp.get(), 'e', kBufferSize);
  rec->ibufferp[kBufferSize - 1] = 'z';
  rec->ibuf_length = rec->imsg_length = rec->ibuf_alloc_length = kBufferSize;
}

// ---- The bound: the same bytes, one write, an ack -----------------------------------

bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void set_nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class PlainPeer {
 public:
  PlainPeer() : sock_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = velmor_test::bind_loopback(sock_.get());
    ::listen(sock_.get(), 10);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainPeer() {
    stopping_ = true;
    velmor_test::connect_loopback(port_);
    thread_.join();
  }
  PlainPeer(const PlainPeer&) = delete;
  PlainPeer& operator=(const PlainPeer&) = delete;

  int port() const { return port_; }
  const std::atomic<long>& received() const { return received_; }

 private:
  void serve() {
    std::vector<char> buf(kWireBytes);
    const char ack[4] = {6, 0, 0, 0};
    for (;;) {
      Fd conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (stopping_ || !conn) return;
      set_nodelay(conn.get());
      if (read_full(conn.get(), buf.data(), buf.size())) {
        velmor::write_all(conn.get(), ack, sizeof ack);
      }
      ::shutdown(conn.get(), SHUT_RDWR);
      ++received_;
    }
  }

  Fd sock_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> received_{0};
};

bool plain_exchange(int port, const std::vector<char>& wire) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  set_nodelay(sock.get());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char ack[4];
  return ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
         velmor::write_all(sock.get(), wire.data(), wire.size()) &&
         read_full(sock.get(), ack, sizeof ack);
}

Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.per_second < b.per_second; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (records <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: transport_bench [records per run] [runs]\n");
    return 2;
  }
  TransportPeer transport;
  PlainPeer plain;
  tctl rec{};
  fill_record(&rec);
  const std::vector<char> wire(kWireBytes, 'e');

  // Runs alternate so that each sees the same load on a shared machine.
  std::vector<Run> sent, bound;
  for (int r = 0; r < runs; ++r) {
    sent.push_back(measure(
        records, [&] { return send_transport_msg(&rec, transport.address()) == 0; },
        transport.received()));
    bound.push_back(measure(
        records, [&] { return plain_exchange(plain.port(), wire); }, plain.received()));
    if (!sent.back().ok || !bound.back().ok) {
      std::fprintf(stderr, "run %d: a send failed\n", r + 1);
      return 1;
    }
  }
  if (transport.failures() != 0) {
    std::fprintf(stderr, "%ld records arrived damaged or not at all\n", transport.failures());
    return 1;
  }
  const Run t = median(sent);
  const Run b = median(bound);
  std::printf("%d records of %d buffer bytes (%d bytes on the wire) per run, median of %d runs\n",
              records, kBufferSize, kWireBytes, runs);
  std::printf("%-28s %12s %14s\n", "", "records/s", "CPU us/record");
  std::printf("%-28s %12.0f %14.1f\n", "transport", t.per_second, t.cpu_us);
  std::printf("%-28s %12.0f %14.1f\n", "bound: plain TCP with ack", b.per_second, b.cpu_us);
  std::printf("%-28s %12.2f %14.2f\n", "fraction of the bound", t.per_second / b.per_second,
              b.cpu_us / t.cpu_us);
  return 0;
}
