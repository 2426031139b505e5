// Closed-loop figures for the application interfaces, the socket interface
// (sockinter) and the SOAP interface (soapinter). The built logger, client hub
// and interface program run in a scratch installation; a stand-in IAP in this
// process takes each record the hub forwards and sends its Transaction Report
// (status 0) back to the record's report address, as the IAP does once the
// partner has the message. N applications here (N = 1 and 8) each keep one
// submission in flight: connect, send a 4 KB X12 text (framed, or as a SOAP
// 1.2 call over HTTP), read the answer the interface gives once that report is
// in (the report line, or the HTTP response with nvk1:status), close, repeat.
// Submissions per second and median latency, each beside a plain loopback TCP
// round trip (connect, 4 KB write, short reply, close) measured in runs
// interleaved with the interface's, and the 99th-percentile latency. A second
// pass with the interface and the hub at debug mask 8 counts their throttle
// sleeps.
// How to run: cmake --build <dir> --target iface_bench logger client sockinter soapinter &&
//   <dir>/bench/iface_bench [seconds per run, default 1] [runs per figure, default 5]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/fd.h"
#include "common/trans_packet.h"
#include "common/transport.h"
#include "tests/support/scratch_install.h"

namespace {

using velmor::Fd;
using velmor::bench::AckPeer;
using velmor::bench::Clock;
using velmor::bench::closed_loop;
using velmor::bench::Figure;
using velmor::bench::kReplyTimeout;
using velmor::bench::kTextSize;
using velmor::bench::loopback;
using velmor::bench::pool_run;
using velmor::bench::PooledRuns;
using velmor::bench::Run;
using velmor::bench::start_daemon;
using velmor::bench::summarise;
using velmor::bench::tcp_hop;
using velmor::bench::write_iap_identity;
using velmor::bench::x12_text;
using velmor::testing::InstallLayout;
using velmor::testing::ScratchInstall;

constexpr int kMaxApps = 8;
constexpr std::array<int, 2> kInFlight = {1, kMaxApps};
constexpr char kIfaceThrottleLine[] = "Throttleing client accept threads";
constexpr char kHubThrottleLine[] = "Throttleing client msg accept threads";

// Port offsets of the configuration walk below: the IAP, then the
// interface's three (the applications' input socket, their output socket,
// its own transport address).
constexpr int kIapSlot = 4;
constexpr int kInSlot = 5;

const char kTpartner[] = R"(trading_partners = rc
local_certificates = lc
local_interfaces = ni
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[lc]
iap_name = iap
endpoints = PART

[PART]
remote_partner_id = PPART
ip_address = 10.0.0.1
ip_port = 7101

[rc]
certificate_common_name = partner1
endpoints = PART

[ni]
int_name = %s
endpoints = PART
)";

// ---- The applications -----------------------------------------------------------------

// How one submission ended, as its application saw it: its report with
// status 0, a well-formed answer that says it failed, something else, or no
// answer (the stream reset, or silent until the time-out).
enum class Outcome { kDone, kOtherStatus, kMalformed, kNoAnswer };

// One interface program and its applications' side of the exchange.
struct Interface {
  const char* label;
  const char* program;
  const char* process_type;
  const char* process_name;  // its first letter picks the program's role
  // The bytes an application sends to submit `text`.
  std::string (*request)(const std::string& text, int port);
  // Whether `answer` is whole before the interface ends the stream; an
  // answer that is not is read to the end of the stream.
  bool (*complete)(const std::string& answer);
  // What a whole answer says.
  Outcome (*judge)(const std::string& answer, const std::string& text);
};

// The socket framing: little-endian length and priority (0), then the text.
std::string sock_request(const std::string& text, int /*port*/) {
  const auto n = static_cast<uint32_t>(text.size());
  std::string bytes = {static_cast<char>(n & 0xff),
                       static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>((n >> 16) & 0xff),
                       static_cast<char>(n >> 24),
                       '\0',
                       '\0'};
  return bytes + text;
}

// The interface closes the connection after its one line, and that end is
// part of the answer.
bool sock_complete(const std::string& /*answer*/) { return false; }

// One report line with status 0 and the text's ISA segment.
Outcome sock_judge(const std::string& answer, const std::string& text) {
  if (answer == "+00|" + text.substr(0, 105) + "\n") return Outcome::kDone;
  const bool line = answer.size() >= 4 && answer.back() == '\n' && answer[3] == '|' &&
                    (answer[0] == '+' || answer[0] == '-');
  return line ? Outcome::kOtherStatus : Outcome::kMalformed;
}

// The text as XML character data (an X12 text may use '>' as a separator).
std::string xml_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// A Velmor3Request_svc call as a plain client writes it: an HTTP POST of a
// SOAP 1.2 envelope whose Body holds the two parameters without a wrapper.
std::string soap_request(const std::string& text, int port) {
  const std::string envelope =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:nvk1=\"urn:velmor:Velmor3Request\"><SOAP-ENV:Body>"
      "<nvk1:hipriority>false</nvk1:hipriority><nvk1:request>" +
      xml_escaped(text) + "</nvk1:request></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

// Where the body of an HTTP answer starts and how long its header says it is;
// nothing until the whole header is in, length -1 when it names none.
struct HttpFrame {
  size_t body_at;
  long content_length;
};
std::optional<HttpFrame> http_frame(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpFrame frame{end + 4, -1};
  constexpr char kName[] = "\r\ncontent-length:";
  for (size_t at = answer.find("\r\n"); at < end; at = answer.find("\r\n", at + 2)) {
    if (::strncasecmp(answer.c_str() + at, kName, sizeof kName - 1) == 0) {
      frame.content_length = std::atol(answer.c_str() + at + sizeof kName - 1);
    }
  }
  return frame;
}

bool soap_complete(const std::string& answer) {
  const std::optional<HttpFrame> frame = http_frame(answer);
  return frame && frame->content_length >= 0 &&
         answer.size() - frame->body_at >= static_cast<size_t>(frame->content_length);
}

// HTTP 200 with nvk1:status 0. Another status, a SOAP fault or an HTTP error
// is an answer that the submission failed.
Outcome soap_judge(const std::string& answer, const std::string& /*text*/) {
  const std::optional<HttpFrame> frame = http_frame(answer);
  if (!frame || answer.compare(0, 9, "HTTP/1.1 ") != 0) return Outcome::kMalformed;
  // Without a Content-Length the end of the stream ends the body.
  if (frame->content_length >= 0 && !soap_complete(answer)) return Outcome::kMalformed;
  const std::string body = answer.substr(frame->body_at);
  if (answer.compare(9, 4, "200 ") == 0) {
    if (body.find("<nvk1:status>0</nvk1:status>") != std::string::npos) return Outcome::kDone;
    return body.find("<nvk1:status>") != std::string::npos ? Outcome::kOtherStatus
                                                           : Outcome::kMalformed;
  }
  return Outcome::kOtherStatus;
}

constexpr Interface kInterfaces[] = {
    {"sockinter", "sockinter", "SOCKET_INTER_PROCESS", "tsock", sock_request, sock_complete,
     sock_judge},
    {"soapinter", "soapinter", "SOAP_INTER_PROCESS", "tsoap", soap_request, soap_complete,
     soap_judge},
};

// What the applications and the stand-in IAP saw that no figure shows.
struct Oddities {
  std::atomic<long> iap_taken{0};
  std::atomic<long> iap_unreported{0};
  std::atomic<long> other_status{0};
  std::atomic<long> malformed{0};
  std::atomic<long> no_answer{0};
  std::mutex mutex;   // guards the three below
  std::string first;  // the first odd answer, cut short
  long logged = 0;    // ERROR and WARNING lines of the installations
  std::vector<std::string> first_logged;

  void note(Outcome outcome, const std::string& answer, const char* how) {
    if (outcome == Outcome::kOtherStatus) other_status.fetch_add(1);
    if (outcome == Outcome::kMalformed) malformed.fetch_add(1);
    if (outcome == Outcome::kNoAnswer) no_answer.fetch_add(1);
    std::lock_guard lock(mutex);
    if (first.empty()) {
      first = (answer.empty() ? std::string("(nothing)") : answer.substr(0, 80)) + " [" + how + "]";
    }
  }
};

// What an application read: the bytes, and how reading ended.
struct Answer {
  std::string bytes;
  const char* how = "whole";  // or "end of stream", or what failed
  bool failed = false;
};

// Reads until the answer is complete or the peer ends the stream. A reset or a
// silence until `deadline` fails it, keeping what came before.
Answer read_answer(int fd, Clock::time_point deadline, bool (*complete)(const std::string&)) {
  Answer answer;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      answer.how = "no end in time";
      answer.failed = true;
      return answer;
    }
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0) {
      answer.how = errno == ECONNRESET ? "reset" : "read failed";
      answer.failed = true;
      return answer;
    }
    if (got == 0) {
      answer.how = "end of stream";
      return answer;
    }
    answer.bytes.append(buf, static_cast<size_t>(got));
    if (complete(answer.bytes)) return answer;
  }
}

// One application's submission: connect, send, read the answer, close.
Answer submit_once(int port, const std::string& request, bool (*complete)(const std::string&)) {
  Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  const int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !velmor::write_all(sock.get(), request.data(), request.size())) {
    return {"", "connect or send failed", true};
  }
  return read_answer(sock.get(), Clock::now() + kReplyTimeout, complete);
}

// ---- The stand-in IAP -------------------------------------------------------------------

// Takes in each record the hub forwards (the transport acknowledges it) and,
// on one of its reply threads, sends it back to its report address as the
// Transaction Report with status 0, so that no report waits behind another.
class ReportingIap {
 public:
  explicit ReportingIap(const std::string& address) {
    prepare_addr(address.c_str(), host_, sizeof host_, &port_);
    listener_ =
        std::thread([this] { trans_listen(host_, port_, accept, this, transport_framing()); });
    for (int i = 0; i < kMaxApps; ++i) repliers_.emplace_back([this] { reply_loop(); });
  }
  ~ReportingIap() {
    taking_.store(false);
    velmor::bench::wake_listener(port_);
    listener_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : repliers_) t.join();
  }
  ReportingIap(const ReportingIap&) = delete;
  ReportingIap& operator=(const ReportingIap&) = delete;

  long received() const { return received_.load(); }
  long unreported() const { return unreported_.load(); }

 private:
  static int accept(int fd, int, const char*, void* arg) {
    auto* self = static_cast<ReportingIap*>(arg);
    if (!self->taking_.load()) return -1;
    tctl rec{};
    if (receive_transport_msg(&rec, fd) != 0) return 0;
    self->received_.fetch_add(1);
    {
      std::lock_guard lock(self->mutex_);
      self->queue_.push_back(std::move(rec));
    }
    self->cv_.notify_one();
    return 0;
  }

  void reply_loop() {
    for (;;) {
      tctl rec;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        rec = std::move(queue_.front());
        queue_.pop_front();
      }
      const std::string to = rec.report_socaddr;
      rec.report_tctl_type = rec.tctl_type;
      rec.tctl_type = kTctlTransactionReport;
      rec.status = 0;
      rec.tp_index = -1;
      rec.local_x509.reset();
      rec.remote_x509.reset();
      rec.digest[0] = '\0';
      rec.digest_length = 0;
      if (send_transport_msg(&rec, to.c_str()) != 0) unreported_.fetch_add(1);
    }
  }

  char host_[64] = {};
  int port_ = 0;
  std::atomic<bool> taking_{true};
  std::atomic<long> received_{0};
  std::atomic<long> unreported_{0};
  std::thread listener_;
  std::vector<std::thread> repliers_;
  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<tctl> queue_;
  bool stopping_ = false;
};

// ---- The interface under test -------------------------------------------------------------

// A logger, a client hub and the interface (both started with `args`), the
// IAP a stand-in in this process.
class Site {
 public:
  static std::unique_ptr<Site> start(const Interface& iface, const std::vector<std::string>& args,
                                     Oddities* odd) {
    InstallLayout layout;
    layout.processes = {
        {"logger", "LOGGER_PROCESS", "logger", {}},
        {"client", "CLIENT_PROCESS", "", {}},
        {"iap", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
        {iface.process_name, iface.process_type, iface.process_name, {}},
    };
    std::unique_ptr<Site> site(new Site(iface, odd));
    site->install_ = ScratchInstall::create(layout);
    if (site->install_ == nullptr) return nullptr;
    ScratchInstall& install = *site->install_;
    char tpartner[sizeof kTpartner + 64];
    std::snprintf(tpartner, sizeof tpartner, kTpartner, iface.process_name);
    install.write_file(install.core() / "tpartner.conf", tpartner);
    if (!write_iap_identity(install)) return nullptr;
    site->iap_ = std::make_unique<ReportingIap>(install.address(kIapSlot));
    site->request_ = iface.request(site->text_, install.port(kInSlot));
    if (!start_daemon(install, "logger", "logger", {}, &site->pids_) ||
        !start_daemon(install, "client", "", args, &site->pids_)) {
      return nullptr;
    }
    // Under its section's name, whose first letter picks the program's role.
    const std::optional<pid_t> pid =
        install.start(iface.program, iface.process_name, iface.process_name, args);
    if (!pid) {
      std::fprintf(stderr, "%s did not start:\n%s%s", iface.program,
                   install.stdout_of(iface.process_name).c_str(),
                   install.stderr_of(iface.process_name).c_str());
      return nullptr;
    }
    site->pids_.push_back(*pid);
    return site;
  }
  ~Site() {
    // Daemons first, so that nothing is forwarded to a stand-in that is gone.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) install_->stop(*it);
    if (iap_ != nullptr) {
      odd_->iap_taken.fetch_add(iap_->received());
      odd_->iap_unreported.fetch_add(iap_->unreported());
    }
    iap_.reset();
    if (install_ != nullptr) note_logged();
  }

  // One closed-loop run with `apps` submissions in flight.
  Run measure(int apps, double seconds) {
    const int port = install_->port(kInSlot);
    return closed_loop(apps, seconds, [&](int, int) -> std::optional<Clock::duration> {
      const auto start = Clock::now();
      const Answer answer = submit_once(port, request_, iface_.complete);
      const Clock::duration latency = Clock::now() - start;
      const Outcome outcome =
          answer.failed ? Outcome::kNoAnswer : iface_.judge(answer.bytes, text_);
      if (outcome == Outcome::kDone) return latency;
      odd_->note(outcome, answer.bytes, answer.how);
      return std::nullopt;
    });
  }

  long lines_with(const char* text) const {
    return static_cast<long>(velmor::testing::lines_with(install_->err_file(), text).size());
  }

  // Keeps the daemons' ERROR and WARNING lines for the summary.
  void note_logged() {
    std::lock_guard lock(odd_->mutex);
    for (const char* kind : {"ERROR", "WARNING"}) {
      for (const std::string& line : velmor::testing::lines_with(install_->err_file(), kind)) {
        ++odd_->logged;
        if (odd_->first_logged.size() < 5) odd_->first_logged.push_back(line);
      }
    }
  }

 private:
  Site(const Interface& iface, Oddities* odd)
      : iface_(iface), odd_(odd), text_(x12_text("OURID", "PPART")) {}

  const Interface& iface_;
  Oddities* odd_;
  std::string text_, request_;
  std::unique_ptr<ScratchInstall> install_;
  std::unique_ptr<ReportingIap> iap_;
  std::vector<pid_t> pids_;
};

// ---- Bound: one plain TCP round trip ----------------------------------------------------

// Runs of the bound, one at a time beside the interface's so that both see
// the same load on this shared machine.
class BoundMeter {
 public:
  BoundMeter() : text_(x12_text("OURID", "PPART")) {}
  bool ready() const { return peer_.port() != 0; }

  static std::string long_name(int apps) {
    return "TCP round trip 4K, " + std::to_string(apps) + " in flight";
  }
  Run run(int apps, double seconds) {
    const Run result = closed_loop(apps, seconds, [&](int, int) {
      const auto start = Clock::now();
      return tcp_hop(peer_.port(), text_) ? std::optional(Clock::now() - start) : std::nullopt;
    });
    pool_run(&pooled_, long_name(apps), result);
    return result;
  }
  const PooledRuns& pooled() const { return pooled_; }

 private:
  std::string text_;
  AckPeer peer_;
  PooledRuns pooled_;
};

// ---- Report -----------------------------------------------------------------------------

struct Row {
  const Interface* iface;
  int apps;
  Figure figure;
  Figure bound;               // of the bound's runs made beside this figure's
  long iface_throttles = -1;  // in the pass at debug mask 8; -1 when it did not run
  long hub_throttles = -1;
};

// Every N on one interface, each run beside a run of its bound; false when
// the installation did not start.
bool measure_interface(const Interface& iface, BoundMeter* meter, double seconds, int runs,
                       Oddities* odd, std::vector<Row>* rows) {
  std::unique_ptr<Site> site = Site::start(iface, {}, odd);
  if (site == nullptr) return false;
  for (const int apps : kInFlight) {
    site->measure(apps, std::min(seconds, 0.2));  // warm-up
    std::vector<Run> figure_runs, bound_runs;
    for (int r = 0; r < runs; ++r) {
      bound_runs.push_back(meter->run(apps, seconds));
      figure_runs.push_back(site->measure(apps, seconds));
    }
    rows->push_back({&iface, apps, summarise(figure_runs), summarise(bound_runs)});
  }
  return true;
}

// The throttle lines are logged at debug mask 8 only, which the figures run
// without: the same loops again, one run each, with the mask on.
void count_throttles(const Interface& iface, double seconds, Oddities* odd,
                     std::vector<Row>* rows) {
  std::unique_ptr<Site> site = Site::start(iface, {"-d", "8"}, odd);
  if (site == nullptr) return;
  for (Row& row : *rows) {
    if (row.iface != &iface) continue;
    const long iface_before = site->lines_with(kIfaceThrottleLine);
    const long hub_before = site->lines_with(kHubThrottleLine);
    site->measure(row.apps, seconds);
    row.iface_throttles = site->lines_with(kIfaceThrottleLine) - iface_before;
    row.hub_throttles = site->lines_with(kHubThrottleLine) - hub_before;
  }
}

// `part` of `whole` in percent; 0 without a whole.
double percent(double part, double whole) { return whole > 0 ? 100 * part / whole : 0; }

// Rates as a fraction of the bound's rate; latencies as the bound's latency
// over the figure's, so that 100% is as fast as the bound in both.
void print_rows(const std::vector<Row>& rows) {
  std::printf("%-10s %2s %9s %9s %8s  %10s %9s %8s  %10s  %s\n", "interface", "N", "subm/s",
              "bound/s", "fraction", "median us", "bound us", "fraction", "p99 us",
              "throttle lines at -d 8 (interface, hub)");
  for (const Row& row : rows) {
    const std::string throttles =
        row.iface_throttles < 0
            ? "n/a"
            : std::to_string(row.iface_throttles) + ", " + std::to_string(row.hub_throttles);
    const bool bound_ok = row.bound.ok;
    std::printf("%-10s %2d %9.1f %9.1f %7.1f%%  %10.1f %9.1f %7.1f%%  %10.1f  %s%s%s\n",
                row.iface->label, row.apps, row.figure.rate, row.bound.rate,
                bound_ok ? percent(row.figure.rate, row.bound.rate) : 0, row.figure.median_us,
                row.bound.median_us,
                bound_ok ? percent(row.bound.median_us, row.figure.median_us) : 0,
                row.figure.p99_us, throttles.c_str(),
                row.figure.ok ? "" : "  (some submissions failed or timed out)",
                bound_ok ? "" : "  (some bound runs failed)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, runs, load_before] = velmor::bench::begin_bench(argc, argv, 5);

  BoundMeter meter;
  if (!meter.ready()) {
    std::fprintf(stderr, "no loopback peer for the bound\n");
    return 1;
  }
  Oddities odd;
  std::vector<Row> rows;
  std::vector<std::string> not_started;
  for (const Interface& iface : kInterfaces) {
    std::fprintf(stderr, "measuring %s and its bound...\n", iface.label);
    if (!measure_interface(iface, &meter, seconds, runs, &odd, &rows)) {
      not_started.push_back(iface.label);
      continue;
    }
    std::fprintf(stderr, "counting %s's throttle sleeps at -d 8...\n", iface.label);
    count_throttles(iface, seconds, &odd, &rows);
  }

  std::printf(
      "application interfaces, %d-byte X12 texts, closed loop of applications (N = "
      "submissions in flight); %d run(s) of %.1f s per figure, rate = median run\n",
      kTextSize, runs, seconds);
  velmor::bench::print_load(load_before);
  velmor::bench::print_bounds(meter.pooled(), 32);
  print_rows(rows);
  for (const std::string& label : not_started) {
    std::printf("%s: not measured, its installation did not start\n", label.c_str());
  }
  std::printf("applications: %ld answers with another status, %ld malformed, %ld missing%s%s\n",
              odd.other_status.load(), odd.malformed.load(), odd.no_answer.load(),
              odd.first.empty() ? "" : "; first: ", odd.first.c_str());
  std::printf("stand-in IAP: %ld records taken, %ld reports it could not send\n",
              odd.iap_taken.load(), odd.iap_unreported.load());
  std::printf("ERROR and WARNING lines logged: %ld\n", odd.logged);
  for (const std::string& line : odd.first_logged) std::printf("  %s\n", line.c_str());
  return not_started.empty() ? 0 : 1;
}
