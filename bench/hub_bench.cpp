// Closed-loop figures for a running client hub. The built logger and client
// programs run in a scratch installation; N sender threads here (N = 1 and 4)
// each keep exactly one 4 KB Issue 2 EDI record in flight, sending the next
// only once a lean stand-in IAP in this process has received the forwarded
// record. Basic, digest and signed endpoints; messages per second, median and
// 99th-percentile latency, each beside a bound measured in runs interleaved
// with the hub's: RSA-2048 signing on 1 and 2 cores, and two plain loopback
// TCP exchanges in sequence. A second pass with the hub at debug mask 8 counts
// its throttle sleeps. Goals are printed, not enforced.
// How to run: cmake --build <dir> --target hub_bench client logger &&
//   <dir>/bench/hub_bench [seconds per run, default 1] [runs per figure, default 5]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/fd.h"
#include "common/ossl_ptr.h"
#include "common/transport.h"
#include "formats/ia_digest.h"
#include "tests/support/scratch_install.h"
#include "tests/support/test_cert.h"

namespace {

using velmor::bench::AckPeer;
using velmor::bench::Clock;
using velmor::bench::closed_loop;
using velmor::bench::Figure;
using velmor::bench::kTextSize;
using velmor::bench::LeanListener;
using velmor::bench::Mailbox;
using velmor::bench::pool_run;
using velmor::bench::PooledRuns;
using velmor::bench::Run;
using velmor::bench::SenderBoard;
using velmor::bench::start_daemon;
using velmor::bench::summarise;
using velmor::bench::two_hop_run;
using velmor::bench::write_iap_identity;
using velmor::bench::x12_text;
using velmor::testing::InstallLayout;
using velmor::testing::ScratchInstall;

constexpr int kMaxSenders = 4;
constexpr std::array<int, 2> kInFlight = {1, 4};
constexpr char kThrottleLine[] = "Throttleing client msg accept threads";

// Port offsets of the configuration walk below: the hub, the IAP, the interface.
constexpr int kHubSlot = 3;
constexpr int kIapSlot = 4;
constexpr int kInterSlot = 5;

struct Kind {
  const char* name;
  const char* remote;  // partner ID in the ISA line, which picks the endpoint
  int msg_type;        // what the forwarded record must say it carries
};
constexpr Kind kKinds[] = {
    {"basic", "PBASIC", 1}, {"digest", "PINTEG", 2}, {"signed", "PSIGNED", 3}};

const char kTpartner[] = R"(trading_partners = rc
local_certificates = l2
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[l2]
iap_name = iap2
endpoints = BASIC INTEG SIGNED

[BASIC]
remote_partner_id = PBASIC
ip_address = 10.0.0.1
ip_port = 7101
[INTEG]
remote_partner_id = PINTEG
ip_address = 10.0.0.2
ip_port = 7102
ia_message_to_tp = INTEGRITY_EDI
[SIGNED]
remote_partner_id = PSIGNED
ip_address = 10.0.0.3
ip_port = 7103
ia_message_to_tp = SIGNED_EDI

[rc]
certificate_common_name = partner1
endpoints = BASIC

[n1]
int_name = inter1
endpoints = BASIC INTEG SIGNED
)";

// An EDI text from us to `remote` of exactly kTextSize bytes.
std::string edi_text(const std::string& remote) { return x12_text("OURID", remote); }

// ---- Bound: RSA-2048 signing ----------------------------------------------------------

// The hub's signature over a text: PKCS #1 v1.5 over a SHA-1 DigestInfo whose
// OCTET STRING holds the digest as 40 hex characters.
bool sign_as_hub(EVP_PKEY* key, const std::string& text, std::vector<unsigned char>* sig) {
  static const unsigned char kPrefix[] = {0x30, 0x35, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                          0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x28};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &md_len, EVP_sha1(), nullptr) != 1) return false;
  if (md_len != 20) return false;
  static const char kHex[] = "0123456789abcdef";
  unsigned char info[sizeof kPrefix + 40];
  std::memcpy(info, kPrefix, sizeof kPrefix);
  for (unsigned i = 0; i < md_len; ++i) {
    info[sizeof kPrefix + 2 * i] = static_cast<unsigned char>(kHex[md[i] >> 4]);
    info[sizeof kPrefix + 2 * i + 1] = static_cast<unsigned char>(kHex[md[i] & 0xf]);
  }
  velmor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = sig->size();
  return ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_sign(ctx.get(), sig->data(), &len, info, sizeof info) > 0;
}

// Whether sign_as_hub makes, byte for byte, the signature the hub's signer
// makes (PKCS #1 v1.5 is deterministic), so that the bound does the hub's work.
bool signs_as_hub(EVP_PKEY* key, const std::string& text) {
  std::vector<unsigned char> ours(static_cast<size_t>(EVP_PKEY_get_size(key)));
  std::vector<unsigned char> hubs(ours.size());
  unsigned int hub_len = 0;
  return sign_as_hub(key, text, &ours) &&
         hex_RSAsign(key, reinterpret_cast<const unsigned char*>(text.data()),
                     static_cast<int>(text.size()), &hub_len, hubs.data()) != nullptr &&
         ours == hubs;
}

// Measures the bounds, one run at a time so that each run of the hub can sit
// next to a run of its bound and see the same load on this shared machine.
class BoundMeter {
 public:
  BoundMeter() : key_(EVP_RSA_gen(2048)), text_(edi_text("PSIGNED")) {}

  // False (after saying why) when the bound cannot be measured as meant.
  bool ready() const {
    if (key_ == nullptr || hub_.port() == 0 || iap_.port() == 0) {
      std::fprintf(stderr, "no RSA key or no loopback peers for the bounds\n");
      return false;
    }
    if (!signs_as_hub(key_.get(), text_)) {
      std::fprintf(stderr, "the bound's signature differs from the hub's\n");
      return false;
    }
    return true;
  }

  // The bound of `kind` with `senders` in flight: RSA-2048 signing on one core
  // for one record in flight and on two for more, else two plain TCP hops in
  // sequence per message (sender to hub, hub to IAP), `senders` in flight.
  static bool is_signing(const Kind& kind) { return kind.msg_type == 3; }
  static std::string name(const Kind& kind, int senders) {
    if (is_signing(kind)) return senders == 1 ? "1-core sign" : "2-core sign";
    return "two-hop TCP";
  }
  static std::string long_name(const Kind& kind, int senders) {
    if (is_signing(kind)) return senders == 1 ? "RSA-2048 sign, 1 core" : "RSA-2048 sign, 2 cores";
    return "two-hop TCP, " + std::to_string(senders) + " in flight";
  }

  // One run of that bound; also kept under its long name for the summary.
  Run run(const Kind& kind, int senders, double seconds) {
    Run result;
    if (is_signing(kind)) {
      EVP_PKEY* key = key_.get();
      const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
      result = closed_loop(senders == 1 ? 1 : 2, seconds, [&](int, int) {
        thread_local std::vector<unsigned char> sig(size);
        const auto start = Clock::now();
        return sign_as_hub(key, text_, &sig) ? std::optional(Clock::now() - start) : std::nullopt;
      });
    } else {
      result = two_hop_run(senders, seconds, hub_, iap_, text_);
    }
    pool_run(&pooled_, long_name(kind, senders), result);
    return result;
  }

  // Every run of every bound, by long name, in the order first measured.
  const PooledRuns& pooled() const { return pooled_; }

 private:
  velmor::EvpPkeyPtr key_;
  std::string text_;
  AckPeer hub_, iap_;
  PooledRuns pooled_;
};

// ---- The hub and its lean stand-ins ---------------------------------------------------

// The senders' mailboxes and what the running figure expects.
struct Board : SenderBoard<kMaxSenders> {
  std::atomic<int> msg_type{0};
  std::atomic<long> wrong_kind{0};

  // A record a lean stand-in received. As the IAP it posts arrivals; as the
  // interface it posts the Transaction Reports of refused records.
  void take(bool is_iap, const tctl& rec, Clock::time_point at) {
    Mailbox* mailbox = mailbox_of(rec.seq_id[0], rec.seq_id[1]);
    if (mailbox == nullptr) {
      strays.fetch_add(1);
    } else if (!is_iap) {
      refused.fetch_add(1);
      mailbox->post(rec.seq_id[0], rec.seq_id[2], true, at);
    } else if (rec.msg_type != msg_type.load()) {
      wrong_kind.fetch_add(1);
      mailbox->post(rec.seq_id[0], rec.seq_id[2], true, at);
    } else {
      mailbox->post(rec.seq_id[0], rec.seq_id[2], false, at);
    }
  }
};

// A logger and a client hub (started with `hub_args`) whose IAP and directory
// interface are lean listeners in this process.
class HubUnderTest {
 public:
  static std::unique_ptr<HubUnderTest> start(const std::vector<std::string>& hub_args) {
    InstallLayout layout;
    layout.processes = {
        {"logger", "LOGGER_PROCESS", "logger", {}},
        {"client", "CLIENT_PROCESS", "", {}},
        {"iap2", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
        {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}},
    };
    std::unique_ptr<HubUnderTest> hub(new HubUnderTest);
    hub->install_ = ScratchInstall::create(layout);
    if (hub->install_ == nullptr) return nullptr;
    ScratchInstall& install = *hub->install_;
    install.write_file(install.core() / "tpartner.conf", kTpartner);
    if (!write_iap_identity(install)) return nullptr;
    Board* board = &hub->board_;
    hub->iap_ = std::make_unique<LeanListener>(
        install.address(kIapSlot),
        [board](const tctl& rec, Clock::time_point at) { board->take(true, rec, at); });
    hub->inter_ = std::make_unique<LeanListener>(
        install.address(kInterSlot),
        [board](const tctl& rec, Clock::time_point at) { board->take(false, rec, at); });
    if (!start_daemon(install, "logger", "logger", {}, &hub->pids_) ||
        !start_daemon(install, "client", "", hub_args, &hub->pids_)) {
      return nullptr;
    }
    return hub;
  }
  ~HubUnderTest() {
    // Daemons first, so that nothing is forwarded to listeners that are gone.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) install_->stop(*it);
    iap_.reset();
    inter_.reset();
  }

  // One closed-loop run of `kind` with `senders` records in flight.
  Run measure(const Kind& kind, int senders, double seconds) {
    const std::string text = edi_text(kind.remote);
    board_.msg_type.store(kind.msg_type);
    const int figure = board_.figure.fetch_add(1) + 1;
    return closed_loop(senders, seconds,
                       [&](int s, int seq) { return send_one(text, figure, s, seq); });
  }

  long throttle_lines() const {
    return static_cast<long>(
        velmor::testing::lines_with(install_->err_file(), kThrottleLine).size());
  }
  const Board& board() const { return board_; }

 private:
  HubUnderTest() = default;

  // Sends one record as the directory interface would and waits for the IAP
  // to have it; its latency, or nothing when it failed.
  std::optional<Clock::duration> send_one(const std::string& text, int figure, int sender,
                                          int seq) {
    tctl rec{};
    rec.tctl_type = kTctlStdClient;
    rec.tp_index = -1;
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  install_->address(kInterSlot).c_str());
    velmor::testing::set_input(&rec, text);
    return board_.send_and_wait(&rec, install_->address(kHubSlot), figure, sender, seq);
  }

  std::unique_ptr<ScratchInstall> install_;
  Board board_;
  std::unique_ptr<LeanListener> iap_, inter_;
  std::vector<pid_t> pids_;
};

// ---- Report -----------------------------------------------------------------------------

struct Row {
  const Kind* kind;
  int senders;
  Figure figure;
  double bound = 0;  // median of the bound's runs made beside this figure's
  std::string bound_name;
  long throttles = -1;  // in the pass at debug mask 8; -1 when it did not run
};

// What the stand-ins saw that no figure shows.
struct Oddities {
  long refused = 0;
  long wrong_kind = 0;
  long strays = 0;
};

// Every kind at every N on a hub at its default debug level, each run beside
// a run of its bound; empty when the hub did not start.
std::vector<Row> measure_hub(BoundMeter* meter, double seconds, int runs, Oddities* odd) {
  std::vector<Row> rows;
  std::unique_ptr<HubUnderTest> hub = HubUnderTest::start({});
  if (hub == nullptr) return rows;
  for (const int senders : kInFlight) {
    for (const Kind& kind : kKinds) {
      hub->measure(kind, senders, std::min(seconds, 0.2));  // warm-up
      std::vector<Run> figure_runs, bound_runs;
      for (int r = 0; r < runs; ++r) {
        bound_runs.push_back(meter->run(kind, senders, seconds));
        figure_runs.push_back(hub->measure(kind, senders, seconds));
      }
      const Figure bound = summarise(bound_runs);
      rows.push_back({&kind, senders, summarise(figure_runs), bound.ok ? bound.rate : 0,
                      BoundMeter::name(kind, senders)});
    }
  }
  const Board& board = hub->board();
  *odd = {board.refused.load(), board.wrong_kind.load(), board.strays.load()};
  return rows;
}

// The throttle line is logged at debug mask 8 only, which the figures run
// without: the same loops again, one run each, on a hub with the mask on.
void count_throttles(double seconds, std::vector<Row>* rows) {
  std::unique_ptr<HubUnderTest> hub = HubUnderTest::start({"-d", "8"});
  if (hub == nullptr) return;
  for (Row& row : *rows) {
    const long before = hub->throttle_lines();
    hub->measure(*row.kind, row.senders, seconds);
    row.throttles = hub->throttle_lines() - before;
  }
}

// The goal that `kind` with `senders` in flight reaches `want` of its bound.
void print_goal(const std::vector<Row>& rows, const char* kind, int senders, double want,
                const char* what) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
    return std::strcmp(r.kind->name, kind) == 0 && r.senders == senders;
  });
  if (it == rows.end()) return;
  const double got = it->bound > 0 ? it->figure.rate / it->bound : 0;
  std::printf("  %-48s %5.1f%% of %-12s -> %s\n", what, 100 * got, it->bound_name.c_str(),
              got >= want ? "met" : "NOT met");
}

void print_bounds(const BoundMeter& meter) { velmor::bench::print_bounds(meter.pooled(), 26); }

void print_rows(const std::vector<Row>& rows, const Oddities& odd) {
  std::printf("%-7s %2s %10s %11s %11s  %-12s %10s %8s  %s\n", "kind", "N", "msg/s", "median us",
              "p99 us", "bound", "bound/s", "fraction", "throttle lines at -d 8");
  for (const Row& row : rows) {
    const std::string throttles = row.throttles < 0 ? "n/a" : std::to_string(row.throttles);
    std::printf("%-7s %2d %10.1f %11.1f %11.1f  %-12s %10.1f %7.1f%%  %s%s\n", row.kind->name,
                row.senders, row.figure.rate, row.figure.median_us, row.figure.p99_us,
                row.bound_name.c_str(), row.bound,
                row.bound > 0 ? 100 * row.figure.rate / row.bound : 0, throttles.c_str(),
                row.figure.ok ? "" : "  (some records failed or timed out)");
  }
  std::printf("stand-ins: %ld refused, %ld of the wrong kind, %ld stray records\n", odd.refused,
              odd.wrong_kind, odd.strays);
}

void print_goals(const std::vector<Row>& rows) {
  std::printf("goals (reported, not enforced):\n");
  print_goal(rows, "basic", 1, 0.5, "N=1 basic >= 50% of the two-hop TCP bound");
  print_goal(rows, "signed", 1, 0.8, "N=1 signed >= 80% of the 1-core signing bound");
  print_goal(rows, "signed", 4, 0.8, "N=4 signed >= 80% of the 2-core signing bound");
  long throttles = 0;
  bool counted = true;
  for (const Row& row : rows) {
    throttles += std::max(0L, row.throttles);
    counted = counted && row.throttles >= 0;
  }
  const char* verdict = !counted ? "not counted everywhere" : throttles > 0 ? "yes" : "no";
  std::printf("  hub throttle sleeps logged: %s (%ld lines)\n", verdict, throttles);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, runs, load_before] = velmor::bench::begin_bench(argc, argv, 5);

  BoundMeter meter;
  if (!meter.ready()) return 1;
  std::fprintf(stderr, "measuring the hub and its bounds...\n");
  Oddities odd;
  std::vector<Row> rows = measure_hub(&meter, seconds, runs, &odd);
  if (rows.empty()) return 1;
  std::fprintf(stderr, "counting throttle sleeps at -d 8...\n");
  count_throttles(seconds, &rows);

  std::printf(
      "client hub, Issue 2, %d-byte EDI texts, closed loop; %d run(s) of %.1f s per "
      "figure, rate = median run\n",
      kTextSize, runs, seconds);
  velmor::bench::print_load(load_before);
  print_bounds(meter);
  print_rows(rows, odd);
  print_goals(rows);
  return 0;
}
