// Closed-loop figures for a running standard server. The built logger and
// server programs run in a scratch installation; N sender threads here (N = 1
// and 4) each keep exactly one 4 KB Issue 2 EDI record in flight, handing it
// to the server as the IAP does and sending the next only once a lean stand-in
// interface in this process has received the forwarded text. Basic and signed
// partner messages (the signed one built with the hub's builder under the
// partner's key); records per second, median and 99th-percentile latency, each
// beside a bound measured in runs interleaved with the server's: RSA-2048
// verification in this process on 1 and 2 threads, and two plain loopback TCP
// exchanges in sequence. No receipt goes back (NO_RECEIPT), so no hub runs.
// How to run: cmake --build <dir> --target server_bench server logger &&
//   <dir>/bench/server_bench [seconds per run, default 1] [runs per figure, default 5]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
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
#include "client/ia_message.h"
#include "common/fd.h"
#include "common/ossl_ptr.h"
#include "common/transport.h"
#include "formats/ia_digest.h"
#include "formats/ia_oids.h"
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

// Port offsets of the configuration walk below: the server, the interface.
constexpr int kServerSlot = 1;
constexpr int kInterSlot = 5;

struct Kind {
  const char* name;
  const char* remote;  // the partner's ID in the ISA line, which picks the endpoint
  int port;            // the partner's port, as the IAP reports it
  bool is_signed;
};
constexpr Kind kKinds[] = {{"basic", "PBASIC", 7101, false}, {"signed", "PSIGNED", 7102, true}};

const char kTpartner[] = R"(trading_partners = rc
local_certificates = l2
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = NO_RECEIPT

[l2]
iap_name = iap2
endpoints = BASIC SIGNED

[BASIC]
remote_partner_id = PBASIC
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1
[SIGNED]
remote_partner_id = PSIGNED
ip_address = 127.0.0.1
ip_port = 7102
server_status = 1
ia_message_from_tp = SIGNED_EDI

[rc]
certificate_common_name = partner1
endpoints = BASIC SIGNED

[n1]
int_name = inter1
endpoints = BASIC SIGNED
)";

// An EDI text from `remote` to us of exactly kTextSize bytes.
std::string edi_text(const std::string& remote) { return x12_text(remote, "OURID"); }

// ---- The partner's messages ---------------------------------------------------------------

// The partner's certificate (CN partner1 over the test key) and the DER of
// each kind, built once.
struct Messages {
  velmor::X509Ptr cert;
  std::string basic, signed_edi;
  std::string text_basic, text_signed;

  bool build() {
    cert = velmor::testing::self_signed_cert(velmor::testing::test_key(),
                                             {{"C", "US"}, {"O", "P"}, {"CN", "partner1"}}, 7);
    if (cert == nullptr) return false;
    text_basic = edi_text("PBASIC");
    text_signed = edi_text("PSIGNED");
    std::vector<unsigned char> out(kIaOutBufferSize);
    int len = AsciiEDI_2_BasicEDI(text_basic.c_str(), out.data());
    if (len <= 0) return false;
    basic.assign(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
    tctl builder{};
    builder.local_x509.reset(X509_dup(cert.get()));
    std::fill(out.begin(), out.end(), 0);
    len = AsciiEDI_2_EDIwNR(&builder, text_signed.c_str(), out.data(), velmor::testing::test_key());
    if (len <= 0) return false;
    signed_edi.assign(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
    return true;
  }
  const std::string& der(const Kind& kind) const { return kind.is_signed ? signed_edi : basic; }
};

// ---- Bound: RSA-2048 verification -----------------------------------------------------------

// Measures the bounds, one run at a time so that each run of the server can
// sit next to a run of its bound and see the same load on this shared machine.
class BoundMeter {
 public:
  explicit BoundMeter(const Messages& msgs)
      : key_(X509_get0_pubkey(msgs.cert.get())), text_(msgs.text_signed) {
    sig_.resize(static_cast<size_t>(EVP_PKEY_get_size(velmor::testing::test_key())));
    unsigned int len = 0;
    if (hex_RSAsign(velmor::testing::test_key(),
                    reinterpret_cast<const unsigned char*>(text_.data()),
                    static_cast<int>(text_.size()), &len, sig_.data()) == nullptr) {
      sig_.clear();
    } else {
      sig_.resize(len);
    }
  }

  // False (after saying why) when the bound cannot be measured as meant.
  bool ready() const {
    if (key_ == nullptr || sig_.empty() || server_.port() == 0 || inter_.port() == 0) {
      std::fprintf(stderr, "no signature or no loopback peers for the bounds\n");
      return false;
    }
    if (!verify()) {
      std::fprintf(stderr, "the bound's signature does not verify\n");
      return false;
    }
    return true;
  }

  // Signed: the server's verification of the partner's signature on one
  // thread for one record in flight and on two for more. Basic: two plain TCP
  // hops in sequence per record (IAP to server, server to interface).
  static std::string name(const Kind& kind, int senders) {
    if (kind.is_signed) return senders == 1 ? "1-thr verify" : "2-thr verify";
    return "two-hop TCP";
  }
  static std::string long_name(const Kind& kind, int senders) {
    if (kind.is_signed) {
      return senders == 1 ? "RSA-2048 verify, 1 thread" : "RSA-2048 verify, 2 threads";
    }
    return "two-hop TCP, " + std::to_string(senders) + " in flight";
  }

  // One run of that bound; also kept under its long name for the summary.
  Run run(const Kind& kind, int senders, double seconds) {
    Run result;
    if (kind.is_signed) {
      result = closed_loop(senders == 1 ? 1 : 2, seconds, [&](int, int) {
        const auto start = Clock::now();
        return verify() ? std::optional(Clock::now() - start) : std::nullopt;
      });
    } else {
      result = two_hop_run(senders, seconds, server_, inter_, text_);
    }
    pool_run(&pooled_, long_name(kind, senders), result);
    return result;
  }

  const PooledRuns& pooled() const { return pooled_; }

 private:
  // The server's own check of a signed message's text.
  bool verify() const {
    return hex_RSAverify(key_, reinterpret_cast<const unsigned char*>(text_.data()),
                         static_cast<int>(text_.size()), sig_.data(),
                         static_cast<int>(sig_.size())) == 1;
  }

  EVP_PKEY* key_;  // owned by the partner certificate
  std::string text_;
  std::vector<unsigned char> sig_;
  AckPeer server_, inter_;
  PooledRuns pooled_;
};

// ---- The server and its lean stand-in interface --------------------------------------------

struct Board : SenderBoard<kMaxSenders> {
  // A record the lean stand-in interface received. Transaction Reports of
  // refused records come there too (the senders name it as their report
  // address).
  void take(const tctl& rec, Clock::time_point at) {
    Mailbox* mailbox = mailbox_of(rec.seq_id[0], rec.seq_id[1]);
    if (mailbox == nullptr) {
      strays.fetch_add(1);
    } else if (rec.tctl_type == kTctlTransactionReport) {
      refused.fetch_add(1);
      mailbox->post(rec.seq_id[0], rec.seq_id[2], true, at);
    } else {
      mailbox->post(rec.seq_id[0], rec.seq_id[2], false, at);
    }
  }
};

// A logger and a standard server whose interface is a lean listener here.
class ServerUnderTest {
 public:
  static std::unique_ptr<ServerUnderTest> start(const Messages* msgs) {
    InstallLayout layout;
    layout.processes = {
        {"logger", "LOGGER_PROCESS", "logger", {}},
        {"client", "CLIENT_PROCESS", "", {}},
        {"server", "STD_SERVER_PROCESS", "", {}},
        {"iap2", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
        {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}},
    };
    std::unique_ptr<ServerUnderTest> server(new ServerUnderTest);
    server->msgs_ = msgs;
    server->install_ = ScratchInstall::create(layout);
    if (server->install_ == nullptr) return nullptr;
    ScratchInstall& install = *server->install_;
    install.write_file(install.core() / "tpartner.conf", kTpartner);
    if (!write_iap_identity(install)) return nullptr;
    Board* board = &server->board_;
    server->inter_ = std::make_unique<LeanListener>(
        install.address(kInterSlot),
        [board](const tctl& rec, Clock::time_point at) { board->take(rec, at); });
    if (!start_daemon(install, "logger", "logger", {}, &server->pids_) ||
        !start_daemon(install, "server", "", {}, &server->pids_)) {
      return nullptr;
    }
    return server;
  }
  ~ServerUnderTest() {
    // Daemons first, so that nothing is forwarded to a listener that is gone.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) install_->stop(*it);
    inter_.reset();
  }

  // One closed-loop run of `kind` with `senders` records in flight.
  Run measure(const Kind& kind, int senders, double seconds) {
    const int figure = board_.figure.fetch_add(1) + 1;
    return closed_loop(senders, seconds,
                       [&](int s, int seq) { return send_one(kind, figure, s, seq); });
  }

  const Board& board() const { return board_; }

 private:
  ServerUnderTest() = default;

  // Hands one record to the server as the IAP does and waits for the
  // interface to have it; its latency, or nothing when it failed.
  std::optional<Clock::duration> send_one(const Kind& kind, int figure, int sender, int seq) {
    tctl rec{};
    rec.tctl_type = kTctlStdServer;
    rec.iap_version = 2;
    rec.tp_index = -1;
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
    rec.dest_ip_port.port = kind.port;
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  install_->address(kInterSlot).c_str());
    velmor::testing::set_input(&rec, msgs_->der(kind));
    // The IAP hands on its TLS session's certificate by reference; a copy made
    // here would take the cores the server runs on.
    X509_up_ref(msgs_->cert.get());
    rec.remote_x509.reset(msgs_->cert.get());
    return board_.send_and_wait(&rec, install_->address(kServerSlot), figure, sender, seq);
  }

  const Messages* msgs_ = nullptr;
  std::unique_ptr<ScratchInstall> install_;
  Board board_;
  std::unique_ptr<LeanListener> inter_;
  std::vector<pid_t> pids_;
};

// ---- Report -----------------------------------------------------------------------------

struct Row {
  const Kind* kind;
  int senders;
  Figure figure;
  double bound = 0;  // median of the bound's runs made beside this figure's
  std::string bound_name;
};

void print_bounds(const BoundMeter& meter) { velmor::bench::print_bounds(meter.pooled(), 28); }

void print_rows(const std::vector<Row>& rows, const Board& board) {
  std::printf("%-7s %2s %10s %11s %11s  %-12s %10s %8s\n", "kind", "N", "records/s", "median us",
              "p99 us", "bound", "bound/s", "fraction");
  for (const Row& row : rows) {
    std::printf("%-7s %2d %10.1f %11.1f %11.1f  %-12s %10.1f %7.1f%%%s\n", row.kind->name,
                row.senders, row.figure.rate, row.figure.median_us, row.figure.p99_us,
                row.bound_name.c_str(), row.bound,
                row.bound > 0 ? 100 * row.figure.rate / row.bound : 0,
                row.figure.ok ? "" : "  (some records failed or timed out)");
  }
  std::printf("stand-in interface: %ld refused, %ld stray records\n", board.refused.load(),
              board.strays.load());
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, runs, load_before] = velmor::bench::begin_bench(argc, argv, 5);
  load_iaObjectIdentifiers();

  Messages msgs;
  if (!msgs.build()) {
    std::fprintf(stderr, "the partner's messages could not be built\n");
    return 1;
  }
  BoundMeter meter(msgs);
  if (!meter.ready()) return 1;
  std::unique_ptr<ServerUnderTest> server = ServerUnderTest::start(&msgs);
  if (server == nullptr) return 1;
  std::fprintf(stderr, "measuring the server and its bounds...\n");
  std::vector<Row> rows;
  for (const int senders : kInFlight) {
    for (const Kind& kind : kKinds) {
      server->measure(kind, senders, std::min(seconds, 0.2));  // warm-up
      std::vector<Run> figure_runs, bound_runs;
      for (int r = 0; r < runs; ++r) {
        bound_runs.push_back(meter.run(kind, senders, seconds));
        figure_runs.push_back(server->measure(kind, senders, seconds));
      }
      const Figure bound = summarise(bound_runs);
      rows.push_back({&kind, senders, summarise(figure_runs), bound.ok ? bound.rate : 0,
                      BoundMeter::name(kind, senders)});
    }
  }

  std::printf(
      "standard server, Issue 2, %d-byte EDI texts in, closed loop; %d run(s) of %.1f s per "
      "figure, rate = median run\n",
      kTextSize, runs, seconds);
  velmor::bench::print_load(load_before);
  print_bounds(meter);
  print_rows(rows, server->board());
  return 0;
}
