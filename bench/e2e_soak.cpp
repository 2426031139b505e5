// A soak of two sites trading: both sites of scripts/sites run every process
// while documents go from A's socket interface to B's application at a steady
// rate, the three profiles of e2e_bench in turn (basic EDI at Issue 2, signed
// EDI with a signed receipt at Issue 2, basic EDI at Issue 3). Every minute
// the resident size and the open descriptors of every process of both sites
// are sampled; at the end both are printed as tables, with what each document
// came to (answered, delivered byte for byte, receipt back) and the latency
// per minute. Memory that keeps growing or descriptors that pile up show as
// a rising row. Not part of any test run: it takes its minutes.
// How to run: cmake --build <dir> --target e2e_soak logger client server iap dirinter sockinter
//   && <dir>/bench/e2e_soak [minutes, default 10] [documents per second, default 20] [--keep]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/e2e_support.h"
#include "tests/support/scratch_install.h"

namespace {

namespace fs = std::filesystem;
using velmor::bench::Clock;
using velmor::bench::percentile;
using velmor::bench::e2e::kProfiles;
using velmor::bench::e2e::Profile;
using velmor::bench::e2e::SitePair;
using velmor::bench::e2e::Trader;

constexpr int kSubmitters = 8;  // submissions waiting for their answer at once, at most
constexpr auto kDrain = std::chrono::seconds(30);

// Set by SIGINT and SIGTERM: the soak ends early, and the sites are stopped.
std::atomic<bool> interrupted{false};
void on_signal(int) { interrupted.store(true); }

// ---- Samples -------------------------------------------------------------------------------

// One process's resident size (kB) and open descriptors; -1 when it is gone.
struct Usage {
  long rss_kb = -1;
  long fds = -1;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string status = velmor::testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return u;
  u.rss_kb = std::atol(status.c_str() + at + 6);
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  u.fds = ec ? -1 : n;
  return u;
}

// What one minute brought.
struct Minute {
  std::string label;                    // "0" before the traffic, then the minute
  std::vector<Usage> usage;             // by process, as in the soak's list
  long submitted = 0, answered_ok = 0;  // in this minute
  long delivered = 0;
  std::vector<double> latencies_us;  // submission to delivery, of deliveries in this minute
};

// ---- The traffic -----------------------------------------------------------------------------

// Submits documents at a steady rate, the profiles in turn, from a few
// threads so that a slow answer does not hold up the next submission.
class Traffic {
 public:
  Traffic(Trader& trader, double rate) : trader_(trader), rate_(rate) {
    for (int i = 0; i < kSubmitters; ++i) workers_.emplace_back([this] { submit_loop(); });
    pacer_ = std::thread([this] { pace(); });
  }
  ~Traffic() { stop(); }
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  void stop() {
    if (stopping_.exchange(true)) return;
    pacer_.join();
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  long submitted() const { return submitted_.load(); }
  long answered_ok() const { return answered_ok_.load(); }
  long receipts_asked() const { return receipts_asked_.load(); }
  long late() const { return late_.load(); }  // ticks that found every submitter busy

 private:
  void pace() {
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_));
    auto next = Clock::now();
    for (size_t tick = 0; !stopping_.load(); ++tick) {
      next += period;
      std::this_thread::sleep_until(next);
      std::lock_guard lock(mutex_);
      if (queue_.size() >= static_cast<size_t>(kSubmitters)) late_.fetch_add(1);
      queue_.push_back(&kProfiles[tick % std::size(kProfiles)]);
      cv_.notify_one();
    }
  }

  void submit_loop() {
    for (;;) {
      const Profile* profile = nullptr;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
        if (queue_.empty()) return;
        profile = queue_.front();
        queue_.pop_front();
      }
      submitted_.fetch_add(1);
      if (trader_.send(*profile, 0, Clock::now())) {
        answered_ok_.fetch_add(1);
        if (profile->receipt) receipts_asked_.fetch_add(1);
      }
    }
  }

  Trader& trader_;
  const double rate_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> submitted_{0}, answered_ok_{0}, receipts_asked_{0}, late_{0};
  std::mutex mutex_;  // guards queue_
  std::condition_variable cv_;
  std::deque<const Profile*> queue_;
  std::vector<std::thread> workers_;
  std::thread pacer_;
};

// ---- Report ------------------------------------------------------------------------------------

// A table with a row per process and a column per sample; `value` picks the
// figure. The last column is the change from the first minute of traffic to
// the end, so that the warm-up of the first minute does not count.
void print_table(const char* title, const std::vector<SitePair::Process>& processes,
                 const std::vector<Minute>& minutes, long Usage::*value) {
  std::printf("\n%s\n%-14s", title, "process");
  for (const Minute& m : minutes) std::printf(" %6s", m.label.c_str());
  std::printf(" %9s\n", "1 to end");
  const size_t first = minutes.size() > 1 ? 1 : 0;
  for (size_t p = 0; p < processes.size(); ++p) {
    std::printf("%-14s", processes[p].label.c_str());
    for (const Minute& m : minutes) {
      const long v = m.usage[p].*value;
      if (v < 0) {
        std::printf(" %6s", "gone");
      } else {
        std::printf(" %6ld", v);
      }
    }
    const long from = minutes[first].usage[p].*value;
    const long to = minutes.back().usage[p].*value;
    if (from < 0 || to < 0) {
      std::printf(" %9s\n", "-");
    } else {
      std::printf(" %+9ld\n", to - from);
    }
  }
}

void print_traffic(const std::vector<Minute>& minutes) {
  std::printf("\n%-7s %9s %9s %9s %12s %12s\n", "minute", "submitted", "sent (+00)", "delivered",
              "median us", "p99 us");
  for (const Minute& m : minutes) {
    if (m.label == "0") continue;
    std::printf("%-7s %9ld %9ld %9ld %12.0f %12.0f\n", m.label.c_str(), m.submitted, m.answered_ok,
                m.delivered, percentile(m.latencies_us, 0.5), percentile(m.latencies_us, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool keep = std::erase(args, "--keep") > 0;
  const double minutes = !args.empty() ? std::atof(args[0].c_str()) : 10.0;
  const double rate = args.size() > 1 ? std::atof(args[1].c_str()) : 20.0;
  if (minutes <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: e2e_soak [minutes] [documents per second] [--keep]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  std::fprintf(stderr, "laying out and starting sites A and B...\n");
  std::unique_ptr<SitePair> pair = SitePair::start(keep);
  if (pair == nullptr) return 1;
  Trader trader(*pair);
  if (!trader.ok()) {
    std::fprintf(stderr, "B's application listener or the receipt watch did not start\n");
    return 1;
  }
  const std::vector<SitePair::Process> processes = pair->processes();
  const auto sample = [&](const std::string& label) {
    Minute m;
    m.label = label;
    for (const SitePair::Process& p : processes) m.usage.push_back(usage_of(p.pid));
    return m;
  };

  std::vector<Minute> samples = {sample("0")};
  long submitted_before = 0, answered_before = 0, delivered_before = 0;
  const auto take_minute = [&](Minute m, const Traffic& traffic) {
    size_t still_out = 0;
    m.latencies_us = trader.receiver().take_latencies_us(&still_out);
    trader.receipts().forget();  // counted, never waited for one by one
    m.submitted = traffic.submitted() - submitted_before;
    m.answered_ok = traffic.answered_ok() - answered_before;
    m.delivered = trader.receiver().delivered() - delivered_before;
    submitted_before = traffic.submitted();
    answered_before = traffic.answered_ok();
    delivered_before = trader.receiver().delivered();
    std::fprintf(stderr, "minute %s: %ld submitted, %ld delivered, %zu out\n", m.label.c_str(),
                 m.submitted, m.delivered, still_out);
    samples.push_back(std::move(m));
  };

  std::fprintf(stderr, "soaking for %.1f minutes at %.1f documents/s...\n", minutes, rate);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(60 * minutes));
  Traffic traffic(trader, rate);
  for (int minute = 1; !interrupted.load(); ++minute) {
    const auto at = std::min(end, start + std::chrono::minutes(minute));
    while (!interrupted.load() && Clock::now() < at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (Clock::now() >= end || interrupted.load()) break;
    take_minute(sample(std::to_string(minute)), traffic);
  }
  traffic.stop();
  // What is still on its way: deliveries and receipts.
  const auto drain_until = Clock::now() + kDrain;
  const auto all_in = [&] {
    return trader.receiver().delivered() >= traffic.answered_ok() &&
           velmor::bench::e2e::pending_at_a(*pair) == 0;
  };
  while (!all_in() && Clock::now() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  take_minute(sample("end"), traffic);

  const double soaked = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "two sites soaked for %.0f s at %.1f documents/s (profiles a, b, c in turn), resident size "
      "and open descriptors of every process sampled before the traffic (0), each minute, and "
      "after the last deliveries and receipts (end)\n",
      soaked, rate);
  std::printf("sites: %s (clusters %s and %s)%s\n", pair->root().c_str(),
              pair->env(0, "CLUSTER").c_str(), pair->env(1, "CLUSTER").c_str(),
              keep ? ", kept" : "");
  print_table("resident size, kB", processes, samples, &Usage::rss_kb);
  print_table("open descriptors", processes, samples, &Usage::fds);
  print_traffic(samples);

  const velmor::bench::e2e::Receiver& r = trader.receiver();
  velmor::bench::e2e::Trouble& t = trader.trouble();
  std::printf(
      "\ndocuments: %ld submitted, %ld answered +00 (%ld other answers%s%s), %ld delivered (%ld "
      "with other bytes, %ld not expected or twice, %ld frames cut short); ticks with every "
      "submitter busy: %ld\n",
      traffic.submitted(), traffic.answered_ok(), t.bad_answers.load(),
      t.first.empty() ? "" : ", first: ", t.first.c_str(), r.delivered(), r.mismatched(),
      r.unexpected(), r.unframed(), traffic.late());
  std::printf("receipts: %ld asked for, %ld cleared A's pending store, %zu still pending\n",
              traffic.receipts_asked(), trader.receipts().cleared(),
              velmor::bench::e2e::pending_at_a(*pair));
  velmor::bench::e2e::print_site_health(*pair);
  return interrupted.load() ? 1 : 0;
}
