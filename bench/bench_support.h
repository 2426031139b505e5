// What the closed-loop daemon benches share: their command line, the run and
// figure arithmetic, the closed loop of sender threads, the X12 text they
// send, the senders' mailboxes and the board that routes arrivals to them, the
// lean stand-in listener, the daemons' start in a scratch installation, and
// the plain loopback TCP hops that make their two-hop bound.
#ifndef VELMOR_BENCH_BENCH_SUPPORT_H_
#define VELMOR_BENCH_BENCH_SUPPORT_H_

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/ossl_ptr.h"
#include "common/transport.h"
#include "tests/support/scratch_install.h"
#include "tests/support/test_cert.h"

namespace velmor::bench {

using Clock = std::chrono::steady_clock;

// Every EDI text the benches send, and what an AckPeer reads per connection.
inline constexpr int kTextSize = 4096;
// A record not through by then ends its run as failed.
inline constexpr auto kReplyTimeout = std::chrono::seconds(10);

inline std::string pad15(const std::string& id) { return id + std::string(15 - id.size(), ' '); }

// An X12 purchase order from partner ID `from` to `to` of exactly kTextSize bytes.
inline std::string x12_text(const std::string& from, const std::string& to) {
  std::string text = "ISA*00*          *00*          *ZZ*" + pad15(from) + "*ZZ*" + pad15(to) +
                     "*010101*0101*U*00401*000000905*0*P*>~GS*PO*" + from + "*" + to +
                     "*20010101*0101*905*X*004010~ST*850*1~";
  while (text.size() < kTextSize) text += "PO1*1*10*EA*9.95**VP*0123456789~";
  text.resize(kTextSize - 1);
  return text + "~";
}

// ---- Figures ------------------------------------------------------------------------

// Messages per second (median of the runs) and latencies of every message.
struct Figure {
  double rate = 0;
  double median_us = 0;
  double p99_us = 0;
  bool ok = true;
};

struct Run {
  long done = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
  bool ok = true;
};

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(p * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

inline Figure summarise(const std::vector<Run>& runs) {
  Figure f;
  std::vector<double> rates, latencies;
  for (const Run& run : runs) {
    f.ok = f.ok && run.ok;
    rates.push_back(run.seconds > 0 ? static_cast<double>(run.done) / run.seconds : 0);
    latencies.insert(latencies.end(), run.latencies_us.begin(), run.latencies_us.end());
  }
  f.rate = percentile(rates, 0.5);
  f.median_us = percentile(latencies, 0.5);
  f.p99_us = percentile(latencies, 0.99);
  return f;
}

// Runs `senders` threads, each calling `one(sender, seq)` in a loop until
// `seconds` have passed; `one` returns the message's latency, or nothing when
// it failed, which ends that sender and marks the run.
template <typename One>
Run closed_loop(int senders, double seconds, One one) {
  struct Lane {
    std::vector<double> latencies_us;
    Clock::time_point last;
    bool ok = true;
  };
  std::vector<Lane> lanes(static_cast<size_t>(senders));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      Lane& lane = lanes[static_cast<size_t>(s)];
      lane.last = start;
      for (int seq = 1; Clock::now() < deadline; ++seq) {
        const std::optional<Clock::duration> latency = one(s, seq);
        if (!latency) {
          lane.ok = false;
          return;
        }
        lane.latencies_us.push_back(std::chrono::duration<double, std::micro>(*latency).count());
        lane.last = Clock::now();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Run run;
  Clock::time_point last = start;
  for (const Lane& lane : lanes) {
    run.ok = run.ok && lane.ok;
    run.done += static_cast<long>(lane.latencies_us.size());
    run.latencies_us.insert(run.latencies_us.end(), lane.latencies_us.begin(),
                            lane.latencies_us.end());
    last = std::max(last, lane.last);
  }
  run.seconds = std::chrono::duration<double>(last - start).count();
  return run;
}

// Every run of every bound, by long name, in the order first measured.
using PooledRuns = std::vector<std::pair<std::string, std::vector<Run>>>;

inline void pool_run(PooledRuns* pooled, const std::string& name, const Run& run) {
  auto it = std::find_if(pooled->begin(), pooled->end(),
                         [&](const auto& entry) { return entry.first == name; });
  if (it == pooled->end()) it = pooled->insert(pooled->end(), {name, {}});
  it->second.push_back(run);
}

// The pooled bounds, their names in a column `name_width` wide.
inline void print_bounds(const PooledRuns& pooled, int name_width) {
  std::printf("bounds measured in this run (all their runs pooled):\n");
  for (const auto& [name, runs] : pooled) {
    const Figure f = summarise(runs);
    std::printf("  %-*s %9.1f /s  median %7.1f us  p99 %7.1f us%s\n", name_width, name.c_str(),
                f.rate, f.median_us, f.p99_us, f.ok ? "" : "  (some runs failed)");
  }
}

inline void print_load(double load_before) {
  std::printf(
      "1-minute load average before the run: %.2f (other work on this machine skews "
      "every figure)\n",
      load_before);
}

// ---- Start of a bench ------------------------------------------------------------------

// What a closed-loop bench's command line asks for, and the load it began under.
struct Setup {
  double seconds = 1.0;  // per run
  int runs = 1;          // per figure
  double load_before = -1;
};

// Reads [seconds per run, default 1] [runs per figure, default `default_runs`],
// ignores SIGPIPE so that a peer closing early fails one exchange rather than
// the bench, and notes the load average for print_load.
inline Setup begin_bench(int argc, char** argv, int default_runs) {
  Setup setup;
  setup.seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  setup.runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : default_runs;
  ::signal(SIGPIPE, SIG_IGN);
  ::getloadavg(&setup.load_before, 1);
  return setup;
}

// ---- Daemons under test ----------------------------------------------------------------

// The certificate and key that the installation's IAP entry names (iap.pem,
// iap.key in the core folder).
inline bool write_iap_identity(velmor::testing::ScratchInstall& install) {
  EVP_PKEY* key = velmor::testing::test_key();
  const velmor::X509Ptr cert = velmor::testing::self_signed_cert(
      key, {{"C", "US"}, {"O", "Velmor Bench"}, {"CN", "iap"}}, 1);
  return cert != nullptr &&
         velmor::testing::write_cert_pem(install.core() / "iap.pem", cert.get()) &&
         velmor::testing::write_key_pem(install.core() / "iap.key", key);
}

// Starts daemon `name` and adds its pid to `pids`; false, after printing its
// output, when it did not start.
inline bool start_daemon(velmor::testing::ScratchInstall& install, const std::string& name,
                         const std::string& subdir, const std::vector<std::string>& args,
                         std::vector<pid_t>* pids) {
  const std::optional<pid_t> pid = install.start(name, name, subdir, args);
  if (!pid) {
    std::fprintf(stderr, "%s did not start:\n%s%s", name.c_str(), install.stdout_of(name).c_str(),
                 install.stderr_of(name).c_str());
    return false;
  }
  pids->push_back(*pid);
  return true;
}

// ---- Loopback ----------------------------------------------------------------------

inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// One connection to a stand-in listener waiting in accept, so that it sees
// its stop flag.
inline void wake_listener(int port) {
  Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in addr = loopback(port);
  ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// ---- Senders' mailboxes ---------------------------------------------------------------

// Where a sender waits for its record (figure, seq) to reach the stand-in, or
// to come back refused in a Transaction Report.
class Mailbox {
 public:
  void post(int figure, int seq, bool refused, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    figure_ = figure;
    seq_ = seq;
    refused_ = refused;
    at_ = at;
    cv_.notify_one();
  }
  // When that record arrived; nothing when refused or late.
  std::optional<Clock::time_point> wait(int figure, int seq) {
    std::unique_lock lock(mutex_);
    const bool posted =
        cv_.wait_for(lock, kReplyTimeout, [&] { return figure_ == figure && seq_ == seq; });
    if (!posted || refused_) return std::nullopt;
    return at_;
  }

 private:
  std::mutex mutex_;  // guards the four below
  std::condition_variable cv_;
  int figure_ = 0;
  int seq_ = 0;
  bool refused_ = false;
  Clock::time_point at_;
};

// The senders' mailboxes and the running figure. Records carry
// seq_id = {figure, sender, sequence}; anything else is a stray.
template <int kSenders>
struct SenderBoard {
  std::array<Mailbox, static_cast<size_t>(kSenders)> mailboxes;
  std::atomic<int> figure{0};
  std::atomic<long> strays{0};
  std::atomic<long> refused{0};

  // The mailbox of `sender` when `of_figure` is the running figure, else nullptr.
  Mailbox* mailbox_of(int of_figure, int sender) {
    if (of_figure != figure.load() || sender < 0 || sender >= kSenders) return nullptr;
    return &mailboxes[static_cast<size_t>(sender)];
  }

  // Hands (figure, seq) to its sender's mailbox, or counts a stray.
  void post(int of_figure, int sender, int seq, bool is_refusal, Clock::time_point at) {
    Mailbox* mailbox = mailbox_of(of_figure, sender);
    if (mailbox == nullptr) {
      strays.fetch_add(1);
      return;
    }
    mailbox->post(of_figure, seq, is_refusal, at);
  }

  // Tags `rec` as (of_figure, sender, seq), sends it to the daemon at
  // `address` and waits for it to reach the stand-in; its latency, or nothing
  // when it failed.
  std::optional<Clock::duration> send_and_wait(tctl* rec, const std::string& address, int of_figure,
                                               int sender, int seq) {
    rec->seq_id[0] = of_figure;
    rec->seq_id[1] = sender;
    rec->seq_id[2] = seq;
    const auto start = Clock::now();
    if (send_transport_msg(rec, address.c_str()) != 0) return std::nullopt;
    const std::optional<Clock::time_point> arrived =
        mailboxes[static_cast<size_t>(sender)].wait(of_figure, seq);
    if (!arrived) return std::nullopt;
    return *arrived - start;
  }
};

// A transport listener that keeps nothing: each record is read, handed with
// its arrival time to `on_record` and dropped at once.
class LeanListener {
 public:
  using OnRecord = std::function<void(const tctl&, Clock::time_point)>;

  LeanListener(const std::string& address, OnRecord on_record) : on_record_(std::move(on_record)) {
    prepare_addr(address.c_str(), host_, sizeof host_, &port_);
    thread_ =
        std::thread([this] { trans_listen(host_, port_, accept, this, transport_framing()); });
  }
  ~LeanListener() {
    stopping_.store(true);
    wake_listener(port_);
    thread_.join();
  }
  LeanListener(const LeanListener&) = delete;
  LeanListener& operator=(const LeanListener&) = delete;

 private:
  static int accept(int fd, int, const char*, void* arg) {
    auto* self = static_cast<LeanListener*>(arg);
    if (self->stopping_.load()) return -1;
    tctl rec{};
    if (receive_transport_msg(&rec, fd) != 0) return 0;
    self->on_record_(rec, Clock::now());
    return 0;
  }

  OnRecord on_record_;
  char host_[64] = {};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// ---- Bound: two plain TCP hops ----------------------------------------------------------

inline bool read_full(int fd, char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::read(fd, data + done, len - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A loopback peer that reads one kTextSize message per connection, answers
// with a 4-byte ack and closes, as a daemon and its next hop answer a sender.
class AckPeer {
 public:
  AckPeer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AckPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accept below
    if (thread_.joinable()) thread_.join();
  }
  AckPeer(const AckPeer&) = delete;
  AckPeer& operator=(const AckPeer&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buffer(kTextSize);
    for (;;) {
      Fd conn(::accept(listener_.get(), nullptr, nullptr));
      if (!conn) return;
      if (read_full(conn.get(), buffer.data(), buffer.size())) {
        velmor::write_all(conn.get(), "ACK\n", 4);
      }
    }
  }

  Fd listener_;
  int port_ = 0;
  std::thread thread_;
};

// One hop: connect, send the text, wait for the ack, close.
inline bool tcp_hop(int port, const std::string& text) {
  Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  const int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  char ack[4];
  return ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
         velmor::write_all(sock.get(), text.data(), text.size()) &&
         read_full(sock.get(), ack, sizeof ack);
}

// The two-hop bound: both hops in sequence per message, `senders` in flight.
inline Run two_hop_run(int senders, double seconds, const AckPeer& first, const AckPeer& second,
                       const std::string& text) {
  return closed_loop(senders, seconds, [&](int, int) {
    const auto start = Clock::now();
    const bool ok = tcp_hop(first.port(), text) && tcp_hop(second.port(), text);
    return ok ? std::optional(Clock::now() - start) : std::nullopt;
  });
}

}  // namespace velmor::bench

#endif  // VELMOR_BENCH_BENCH_SUPPORT_H_
