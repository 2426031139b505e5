// What the end-to-end bench and soak share: the two sites of scripts/sites
// (laid out by pair.sh, run by start.sh and stop.sh) on two cluster numbers
// held for the whole run, the three ways of trading they measure, X12
// documents told apart by their control number, and the application at each
// end: submitting framed documents at A's socket interface and taking B's
// deliveries on its outsocket_port.
#ifndef VELMOR_BENCH_E2E_SUPPORT_H_
#define VELMOR_BENCH_E2E_SUPPORT_H_

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "common/byte_io.h"
#include "common/fd.h"
#include "tests/support/scratch_install.h"
#include "tests/support/site_env.h"

namespace velmor::bench::e2e {

namespace fs = std::filesystem;

// ---- Profiles ----------------------------------------------------------------------

// A way of trading: roads of the pair (scripts/sites/README.md) that the
// socket interface serves at both sites; application k of the figure sends on
// roads[k % roads.size()].
struct Profile {
  const char* key;
  const char* label;
  bool receipt;  // a document is done once its receipt has cleared A's pending store
  std::vector<std::string> roads;
};
inline const Profile kProfiles[] = {
    {"a", "basic EDI, Issue 2, no receipt", false, {"2SOCKPLAIN"}},
    {"b", "signed EDI + signed receipt, Issue 2", true, {"2SOCKSIGNED"}},
    {"c", "basic EDI, Issue 3 (pooled connection)", false, {"3SOCKPLAIN"}},
};

// ---- Documents --------------------------------------------------------------------

inline constexpr int kIsaLineSize = 105;
inline constexpr size_t kControlAt = 90;  // ISA13, 9 digits
inline constexpr size_t kControlSize = 9;

// A purchase order of about kTextSize bytes from `sender` to `receiver` in a
// full ISA/GS/ST/SE/GE/IEA envelope, its interchange, group and transaction
// numbered after `control` (a pending receipt is keyed by it).
inline std::string x12_document(const std::string& sender, const std::string& receiver,
                                long control) {
  char isa[kIsaLineSize + 8];
  std::snprintf(isa, sizeof isa,
                "ISA*00*          *00*          *ZZ*%-15s*ZZ*%-15s*240315*0930*U*00401*%09ld*0*P*>",
                sender.c_str(), receiver.c_str(), control % 1000000000);
  const std::string group = std::to_string(control % 1000000000);
  std::string doc = std::string(isa) + "~\nGS*PO*" + sender + "*" + receiver + "*20240315*0930*" +
                    group + "*X*004010~\n";
  doc += "ST*850*0001~\nBEG*00*SA*PO-" + group + "**20240315~\n";
  const char* const heading[] = {
      "REF*DP*038~\n",         "PER*BD*Dana Reyes*TE*5555550100~\n",
      "DTM*002*20240329~\n",   "N1*ST*Site A Distribution Center*92*0042~\n",
      "N3*100 Harbor Road~\n", "N4*Springfield*IL*62701*US~\n"};
  for (const char* segment : heading) doc += segment;
  // Line items (two segments each) until the document is about kTextSize long.
  int items = 0;
  while (doc.size() < static_cast<size_t>(kTextSize) - 120) {
    ++items;
    doc += "PO1*" + std::to_string(items) + "*120*EA*4.25**VP*WID-" + std::to_string(100 + items) +
           "~\nPID*F****Widget, steel~\n";
  }
  const size_t segments = 2 + std::size(heading) + 2 * static_cast<size_t>(items) + 2;  // ST to SE
  doc += "CTT*" + std::to_string(items) + "~\nSE*" + std::to_string(segments) + "*0001~\nGE*1*" +
         group + "~\nIEA*1*" + std::string(isa + kControlAt, kControlSize) + "~\n";
  return doc;
}

// The control number of a delivered text; -1 when it has no ISA segment.
inline long control_of(const std::string& text) {
  if (text.size() <= kIsaLineSize || text.compare(0, 4, "ISA*") != 0) return -1;
  long control = 0;
  for (size_t i = kControlAt; i < kControlAt + kControlSize; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    control = control * 10 + (text[i] - '0');
  }
  return control;
}

// The socket interface's framing: little-endian length and priority, then the text.
inline std::string framed(const std::string& text, int priority) {
  std::string frame(6 + text.size(), '\0');
  ByteWriter w(reinterpret_cast<uint8_t*>(frame.data()), frame.size());
  w.i32_le(static_cast<int32_t>(text.size()));
  w.u16_le(static_cast<uint16_t>(priority));
  w.bytes(text.data(), text.size());
  return frame;
}

// ---- The pair of sites ------------------------------------------------------------------

using velmor::testing::read_site_env;
using velmor::testing::SiteEnv;

// Runs a script of scripts/sites with `args`, its output on ours; its exit status.
inline int run_site_script(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> words = {std::string(VELMOR_SOURCE_DIR) + "/scripts/sites/" + script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sites A and B made by pair.sh in a fresh directory and started by start.sh;
// stopped by stop.sh (logger last) and removed when the object goes.
class SitePair {
 public:
  struct Process {
    std::string label;  // "A iap2"
    pid_t pid;
  };

  // Nothing, after saying why on standard error, when the pair did not start.
  // `adjust`, when given, may change the sites' files before they start.
  static std::unique_ptr<SitePair> start(
      bool keep_files, const std::function<bool(const SitePair&)>& adjust = nullptr) {
    std::unique_ptr<SitePair> pair(new SitePair);
    pair->keep_ = keep_files;
    // Blocks of ports held under the lock the process tests take theirs
    // with, so that the sites' 32 ports each are nobody else's.
    for (auto& block : pair->blocks_) {
      block = velmor::testing::reserve_cluster(32);
      if (!block) {
        std::fprintf(stderr, "no free block of ports for a site\n");
        return nullptr;
      }
    }
    char root[] = "/tmp/velmor-e2e-bench-XXXXXX";
    if (::mkdtemp(root) == nullptr) return nullptr;
    pair->root_ = root;
    if (run_site_script("pair.sh", {pair->root_.string(), VELMOR_BIN_DIR,
                                    std::to_string(pair->blocks_[0]->cluster),
                                    std::to_string(pair->blocks_[1]->cluster)}) != 0) {
      return nullptr;
    }
    for (int s = 0; s < 2; ++s) {
      const std::optional<SiteEnv> env = read_site_env(pair->site_dir(s) / "site.env");
      if (!env) return nullptr;
      pair->env_[s] = *env;
    }
    if (adjust && !adjust(*pair)) return nullptr;
    for (int s = 0; s < 2; ++s) {
      pair->started_[s] = true;  // stop.sh is harmless on what start.sh stopped itself
      if (run_site_script("start.sh", {pair->site_dir(s).string()}) != 0) return nullptr;
    }
    return pair;
  }

  ~SitePair() {
    for (int s = 1; s >= 0; --s) {
      if (started_[s]) run_site_script("stop.sh", {site_dir(s).string()});
    }
    std::error_code ec;
    if (!keep_ && !root_.empty()) fs::remove_all(root_, ec);
  }
  SitePair(const SitePair&) = delete;
  SitePair& operator=(const SitePair&) = delete;

  // Site 0 is A, 1 is B.
  fs::path site_dir(int site) const { return root_ / (site == 0 ? "A" : "B"); }
  const fs::path& root() const { return root_; }
  std::string env(int site, const std::string& key) const {
    const auto it = env_[site].find(key);
    return it == env_[site].end() ? std::string() : it->second;
  }
  int port(int site, const std::string& key) const { return std::atoi(env(site, key).c_str()); }

  // Every process of both sites that runs now, by its pid file.
  std::vector<Process> processes() const {
    std::vector<Process> found;
    for (int s = 0; s < 2; ++s) {
      for (const std::string& entry : words(env(s, "PROCESSES"))) {
        const size_t colon = entry.find(':');
        const std::string name = entry.substr(0, colon);
        const std::string sub = entry.substr(colon + 1);
        const fs::path dir = sub == "." ? site_dir(s) : site_dir(s) / sub;
        const long pid = std::atol(velmor::testing::read_file(dir / (name + ".pid")).c_str());
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) {
          found.push_back({std::string(s == 0 ? "A " : "B ") + name, static_cast<pid_t>(pid)});
        }
      }
    }
    return found;
  }
  size_t process_count() const {
    return words(env(0, "PROCESSES")).size() + words(env(1, "PROCESSES")).size();
  }

  static std::vector<std::string> words(const std::string& list) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < list.size()) {
      const size_t end = std::min(list.find(' ', at), list.size());
      if (end > at) out.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

 private:
  SitePair() = default;

  std::optional<velmor::testing::ReservedCluster> blocks_[2];
  fs::path root_;
  SiteEnv env_[2];
  bool started_[2] = {false, false};
  bool keep_ = false;
};

// CPU seconds process `pid` has used so far (its threads that ended
// included), by /proc/PID/stat; 0 once it is gone.
inline double cpu_seconds_of(pid_t pid) {
  const std::string stat = velmor::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 > stat.size()) return 0;
  // After the name: the state, ten more fields, then utime and stime in ticks.
  const std::vector<std::string> fields = SitePair::words(stat.substr(paren + 2));
  if (fields.size() <= 12) return 0;
  const double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- A's application: submitting -------------------------------------------------------

// How a submission ended at A's socket interface.
struct Answer {
  std::string line;    // everything read until the interface closed
  bool ended = false;  // false: refused, reset or silent until the deadline
};

// Connects to `port`, sends `frame` and reads the answer until the interface
// ends the stream.
inline Answer submit(int port, const std::string& frame, Clock::time_point deadline) {
  Answer answer;
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !write_all(sock.get(), frame.data(), frame.size())) {
    return answer;
  }
  char buf[512];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{sock.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return answer;
    const ssize_t got = ::recv(sock.get(), buf, sizeof buf, 0);
    if (got < 0) return answer;
    if (got == 0) break;
    answer.line.append(buf, static_cast<size_t>(got));
  }
  answer.ended = true;
  return answer;
}

// The line a sent document is answered with.
inline std::string sent_line(const std::string& text) {
  return "+00|" + text.substr(0, kIsaLineSize) + "\n";
}

// ---- Loopback listeners ---------------------------------------------------------------

// A listener on a loopback port (0: any free one) whose threads each accept
// a connection and hand it to `serve`, one at a time; stopped and joined with
// the object.
class AcceptPool {
 public:
  AcceptPool(int port, int threads, std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 128) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      listener_.reset();
      return;
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { accept_loop(); });
  }
  ~AcceptPool() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends the accepts below
    for (std::thread& t : threads_) t.join();
  }
  AcceptPool(const AcceptPool&) = delete;
  AcceptPool& operator=(const AcceptPool&) = delete;

  int port() const { return port_; }  // 0 when it does not listen

 private:
  void accept_loop() {
    for (;;) {
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      serve_(conn.get());
    }
  }

  std::function<void(int fd)> serve_;
  Fd listener_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

// ---- B's application: receiving -------------------------------------------------------

// A listener on B's outsocket_port. Each delivery (one framed text per
// connection) is matched by its control number against the documents
// expected, compared byte for byte, and timed when its last byte is in.
class Receiver {
 public:
  static constexpr int kThreads = 8;

  explicit Receiver(int port) : pool_(port, kThreads, [this](int fd) { take(fd); }) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool ok() const { return pool_.port() != 0; }

  // Registers a document before it is submitted, its clock started at `start`.
  void expect(long control, std::string text, Clock::time_point start) {
    std::lock_guard lock(mutex_);
    waiting_[control] = Entry{std::move(text), start, std::nullopt};
  }

  // When document `control` was delivered (and forgets it); nothing when it
  // has not come by `deadline`.
  std::optional<Clock::time_point> wait(long control, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto it = waiting_.find(control);
    if (it == waiting_.end()) return std::nullopt;
    const Entry* entry = &it->second;  // stays put while others are added
    arrived_.wait_until(lock, deadline, [&] { return entry->at.has_value(); });
    const std::optional<Clock::time_point> at = entry->at;
    waiting_.erase(control);
    return at;
  }

  // Latencies of the documents delivered since the last call (forgotten
  // now), and how many registered ones are still out.
  std::vector<double> take_latencies_us(size_t* still_out) {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!it->second.at) {
        ++it;
        continue;
      }
      out.push_back(
          std::chrono::duration<double, std::micro>(*it->second.at - it->second.start).count());
      it = waiting_.erase(it);
    }
    *still_out = waiting_.size();
    return out;
  }

  long delivered() const { return delivered_.load(); }
  long mismatched() const { return mismatched_.load(); }  // bytes not those submitted
  long unexpected() const { return unexpected_.load(); }  // not expected, or twice
  long unframed() const { return unframed_.load(); }      // frame cut short or malformed

 private:
  struct Entry {
    std::string text;  // dropped once delivered
    Clock::time_point start;
    std::optional<Clock::time_point> at;
  };

  void take(int fd) {
    uint8_t header[6];
    if (!read_full(fd, reinterpret_cast<char*>(header), sizeof header)) {
      unframed_.fetch_add(1);
      return;
    }
    ByteReader r(header, sizeof header);
    int32_t length = 0;
    uint16_t priority = 0;
    r.i32_le(&length);
    r.u16_le(&priority);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    if (length < 0 || !read_full(fd, text.data(), text.size())) {
      unframed_.fetch_add(1);
      return;
    }
    const Clock::time_point at = Clock::now();
    delivered_.fetch_add(1);
    std::lock_guard lock(mutex_);
    const auto it = waiting_.find(control_of(text));
    if (it == waiting_.end() || it->second.at) {
      unexpected_.fetch_add(1);
      return;
    }
    if (text != it->second.text || priority != 0) mismatched_.fetch_add(1);
    it->second.at = at;
    it->second.text = std::string();
    arrived_.notify_all();
  }

  std::mutex mutex_;  // guards waiting_
  std::condition_variable arrived_;
  std::unordered_map<long, Entry> waiting_;
  std::atomic<long> delivered_{0}, mismatched_{0}, unexpected_{0}, unframed_{0};
  AcceptPool pool_;  // last: its threads stop before the rest goes
};

// ---- A's pending-receipt store ------------------------------------------------------------

// The control number of a pending-receipt file name, "<receiver>_<control>.recpt";
// -1 for any other name.
inline long pending_control(const std::string& name) {
  static const std::string kSuffix = ".recpt";
  if (name.size() < kSuffix.size() + kControlSize + 1 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return -1;
  }
  const size_t at = name.size() - kSuffix.size() - kControlSize;
  if (name[at - 1] != '_') return -1;
  long control = 0;
  for (size_t i = at; i < at + kControlSize; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    control = control * 10 + (name[i] - '0');
  }
  return control;
}

// Site A's pending-receipt store under inotify: when each pending file went,
// which is when A's server matched its receipt.
class ReceiptWatch {
 public:
  explicit ReceiptWatch(const std::string& dir) {
    fd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd_ || ::inotify_add_watch(fd_.get(), dir.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
      fd_.reset();
      return;
    }
    thread_ = std::thread([this] { watch(); });
  }
  ~ReceiptWatch() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ReceiptWatch(const ReceiptWatch&) = delete;
  ReceiptWatch& operator=(const ReceiptWatch&) = delete;

  bool ok() const { return fd_.valid(); }
  long cleared() const { return cleared_.load(); }

  // When the receipt of `control` cleared (and forgets it); nothing when not
  // by `deadline`.
  std::optional<Clock::time_point> wait(long control, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cleared_cv_.wait_until(lock, deadline, [&] { return at_.count(control) != 0; });
    const auto it = at_.find(control);
    if (it == at_.end()) return std::nullopt;
    const Clock::time_point at = it->second;
    at_.erase(it);
    return at;
  }
  // Forgets every clearing not waited for.
  void forget() {
    std::lock_guard lock(mutex_);
    at_.clear();
  }

 private:
  void watch() {
    alignas(inotify_event) char buf[16384];
    while (!stopping_.load()) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      const Clock::time_point at = Clock::now();
      // The kernel's records: a fixed header, then the name padded to len.
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const long control = event->len > 0 ? pending_control(event->name) : -1;
        if (control < 0) continue;
        cleared_.fetch_add(1);
        std::lock_guard lock(mutex_);
        at_[control] = at;
        cleared_cv_.notify_all();
      }
    }
  }

  Fd fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> cleared_{0};
  std::mutex mutex_;  // guards at_
  std::condition_variable cleared_cv_;
  std::unordered_map<long, Clock::time_point> at_;
  std::thread thread_;
};

// ---- Both applications --------------------------------------------------------------------

// What a document's trip ended in, when it did not end in a delivery.
struct Trouble {
  std::atomic<long> bad_answers{0};  // not "+00|<ISA line>", or none
  std::atomic<long> undelivered{0};  // not at B within the time-out
  std::atomic<long> no_receipt{0};   // its pending receipt at A not cleared in time
  std::mutex mutex;                  // guards first
  std::string first;                 // the first odd answer, cut short

  void note_answer(const Answer& answer) {
    bad_answers.fetch_add(1);
    std::lock_guard lock(mutex);
    if (first.empty()) {
      first = answer.ended ? answer.line.substr(0, 60) : std::string("(no answer line)");
    }
  }
};

// Times within a trip besides the delivery: until A's answer line, and until
// the receipt cleared A's pending store.
struct SideTimes {
  std::vector<double> answer_us, receipt_us;
};

// The application at A and the one at B, sending documents of a profile
// across the pair: submitted framed at A's socket interface, answered there
// once sent, delivered by B's socket interface to the receiver here, and
// with a receipt, done when that has cleared A's pending store.
class Trader {
 public:
  explicit Trader(const SitePair& pair)
      : in_port_(pair.port(0, "SOCK_IN_PORT")),
        receiver_(pair.port(1, "SOCK_OUT_PORT")),
        receipts_(pair.env(0, "PENDING_DIR")) {}

  bool ok() const { return receiver_.ok() && receipts_.ok() && in_port_ > 0; }
  Receiver& receiver() { return receiver_; }
  ReceiptWatch& receipts() { return receipts_; }
  Trouble& trouble() { return trouble_; }

  // Submits one document of `profile`, its clock started at `start`, and
  // returns its control number once A's interface has answered; nothing when
  // that answer was not the sent line.
  std::optional<long> send(const Profile& profile, size_t app, Clock::time_point start) {
    const long control = next_control_.fetch_add(1);
    // On road KEY site A's ISA identifier is A+KEY, B's is B+KEY.
    const std::string& road = profile.roads[app % profile.roads.size()];
    std::string text = x12_document("A" + road, "B" + road, control);
    const std::string frame = framed(text, 0);
    const std::string expected = sent_line(text);
    receiver_.expect(control, std::move(text), start);
    const Answer answer = submit(in_port_, frame, start + kReplyTimeout);
    if (!answer.ended || answer.line != expected) {
      trouble_.note_answer(answer);
      return std::nullopt;
    }
    return control;
  }

  // One document of application `app`, submission to delivery (and receipt,
  // if the profile has one); its latency to delivery, or nothing.
  std::optional<Clock::duration> trip(const Profile& profile, size_t app) {
    const Clock::time_point start = Clock::now();
    const std::optional<long> control = send(profile, app, start);
    if (!control) return std::nullopt;
    const Clock::time_point answered = Clock::now();
    const std::optional<Clock::time_point> at = receiver_.wait(*control, start + kReplyTimeout);
    if (!at) {
      trouble_.undelivered.fetch_add(1);
      return std::nullopt;
    }
    std::optional<Clock::time_point> cleared;
    if (profile.receipt) {
      cleared = receipts_.wait(*control, start + kReplyTimeout);
      if (!cleared) {
        trouble_.no_receipt.fetch_add(1);
        return std::nullopt;
      }
    }
    std::lock_guard lock(side_mutex_);
    side_.answer_us.push_back(micros(answered - start));
    if (cleared) side_.receipt_us.push_back(micros(*cleared - start));
    return *at - start;
  }

  // The side times since the last call.
  SideTimes take_side_times() {
    std::lock_guard lock(side_mutex_);
    return std::exchange(side_, SideTimes{});
  }

  static double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  }

 private:
  const int in_port_;
  Receiver receiver_;
  ReceiptWatch receipts_;
  Trouble trouble_;
  std::atomic<long> next_control_{1};
  std::mutex side_mutex_;  // guards side_
  SideTimes side_;
};

// ---- What the sites logged ------------------------------------------------------------------

// Lines of both sites' `file_key` file holding `what`; the first few of all
// are kept in `first`.
inline long site_lines(const SitePair& pair, const char* file_key, const char* what,
                       std::vector<std::string>* first, size_t keep) {
  long count = 0;
  for (int s = 0; s < 2; ++s) {
    for (const std::string& line : velmor::testing::lines_with(pair.env(s, file_key), what)) {
      ++count;
      if (first->size() < keep) first->push_back((s == 0 ? "A: " : "B: ") + line);
    }
  }
  return count;
}

// What both sites logged going wrong, and whether all their processes still run.
inline void print_site_health(const SitePair& pair) {
  std::vector<std::string> first;
  const long errors = site_lines(pair, "ERR_FILE", "ERROR", &first, 5);
  const long warnings = site_lines(pair, "ERR_FILE", "WARNING", &first, 8);
  const long alerts = site_lines(pair, "ALERT_FILE", "|", &first, 10);
  std::printf("ERROR lines: %ld, WARNING lines: %ld, alerts: %ld; processes running: %zu of %zu\n",
              errors, warnings, alerts, pair.processes().size(), pair.process_count());
  for (const std::string& line : first) std::printf("  %s\n", line.c_str());
}

// Pending receipts site A still waits for.
inline size_t pending_at_a(const SitePair& pair) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(pair.env(0, "PENDING_DIR"), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace velmor::bench::e2e

#endif  // VELMOR_BENCH_E2E_SUPPORT_H_
