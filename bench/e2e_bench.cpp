// End-to-end figures of two sites trading: both sites of scripts/sites run
// every process (pair.sh, start.sh); N applications at A (N = 1 and 4) each
// keep one document in flight: submit a 4 KB X12 purchase order framed at A's
// socket interface, read its answer line, and wait for B's socket interface
// to deliver the same bytes to the application listening here on B's
// outsocket_port. Latency runs from the submission's connect to the
// delivery's last byte. Three profiles, each a road of the pair:
//  (a) basic EDI at Issue 2, no receipt (a resumed TLS session per document);
//  (b) signed EDI at Issue 2 with a signed receipt back from B;
//  (c) basic EDI at Issue 3 on the IAPs' pooled connection.
// Beside every run of a figure, runs of its bounds: this machine doing only
// the work a document of that profile needs (the local TCP hops, TLS
// exchanges and RSA operations counted in kCosts) in a closed loop with the
// same N, against loopback peers in this process, and each of those
// primitives alone. A profile's path cost is the sum of the medians of the
// primitives on its way from A's application to B's, each timed alone at 1
// in flight. Goals: at 4 in flight at least 50 % of the bound's rate; at 1
// in flight a median latency of at most twice the path cost.
// How to run: cmake --build <dir> --target e2e_bench logger client server iap dirinter sockinter
//   && <dir>/bench/e2e_bench [seconds per run, default 1] [runs per figure, default 3]
//      [--profile a|b|c] [--keep]
// (--profile measures that one only; --keep leaves the sites' directory, logs and all).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/e2e_support.h"
#include "common/fd.h"
#include "common/ossl_ptr.h"

namespace {

using velmor::Fd;
using velmor::bench::AckPeer;
using velmor::bench::Clock;
using velmor::bench::closed_loop;
using velmor::bench::Figure;
using velmor::bench::kTextSize;
using velmor::bench::loopback;
using velmor::bench::pool_run;
using velmor::bench::PooledRuns;
using velmor::bench::Run;
using velmor::bench::summarise;
using velmor::bench::tcp_hop;
namespace fs = std::filesystem;
using velmor::bench::e2e::kProfiles;
using velmor::bench::e2e::Profile;
using velmor::bench::e2e::SitePair;
using velmor::bench::e2e::Trader;
using SessionPtr = std::unique_ptr<SSL_SESSION, velmor::OsslDeleter<SSL_SESSION, SSL_SESSION_free>>;
using Latency = std::optional<Clock::duration>;

constexpr int kMaxLanes = 4;
constexpr double kRateGoal = 0.5;     // of the bound's rate, at 4 in flight
constexpr double kLatencyGoal = 2.0;  // times the path cost, at 1 in flight

// Set by SIGINT and SIGTERM: the runs left are skipped and the sites stopped.
std::atomic<bool> interrupted{false};
void on_signal(int) { interrupted.store(true); }

// ---- Primitives and what a document costs ----------------------------------------------

enum class Op { kTcpHop, kTlsNew, kTlsResumed, kTlsKept, kRsaSign, kRsaVerify };
struct OpText {
  Op op;
  const char* name;
};
constexpr OpText kOpTexts[] = {
    {Op::kTcpHop, "TCP hop (connect, 4 KB, ack, close)"},
    {Op::kTlsNew, "TLS 1.2 new session, 4 KB, close"},
    {Op::kTlsResumed, "TLS 1.2 resumed session, 4 KB, close"},
    {Op::kTlsKept, "4 KB and ack on a kept TLS 1.0 conn"},
    {Op::kRsaSign, "RSA-2048 sign"},
    {Op::kRsaVerify, "RSA-2048 verify"},
};
std::string op_name(Op op, int lanes) {
  for (const OpText& t : kOpTexts) {
    if (t.op == op) return std::string(t.name) + ", " + std::to_string(lanes) + " in flight";
  }
  return "";
}

struct Cost {
  Op op;
  int count;
};

// What one document of a profile costs. `path`: from A's application to B's
// (the application's connection to A's interface, interface to hub, hub to
// IAP, the partner link, IAP to server, server to interface, interface to the
// application; for signed EDI the hub signs and B's server verifies). `all`:
// everything the pair does for it, as counted with strace (the connect calls
// of every process of both sites): besides the path, A's IAP reports to A's
// interface and B's interface to B's logger; a signed receipt adds B's server
// to B's hub, B's hub to B's IAP, the link back, A's IAP to A's server and a
// report to each logger.
struct ProfileCosts {
  const char* key;
  std::vector<Cost> path;
  std::vector<Cost> all;
};
const ProfileCosts kCosts[] = {
    {"a", {{Op::kTcpHop, 6}, {Op::kTlsResumed, 1}}, {{Op::kTcpHop, 8}, {Op::kTlsResumed, 1}}},
    {"b",
     {{Op::kTcpHop, 6}, {Op::kTlsResumed, 1}, {Op::kRsaSign, 1}, {Op::kRsaVerify, 1}},
     {{Op::kTcpHop, 13}, {Op::kTlsResumed, 2}, {Op::kRsaSign, 1}, {Op::kRsaVerify, 1}}},
    {"c", {{Op::kTcpHop, 6}, {Op::kTlsKept, 1}}, {{Op::kTcpHop, 8}, {Op::kTlsKept, 1}}},
};
const ProfileCosts& costs_of(const Profile& profile) {
  for (const ProfileCosts& c : kCosts) {
    if (profile.key[0] == c.key[0]) return c;  // a spread variant costs what its profile does
  }
  return kCosts[0];
}

// ---- Profiles (a) and (b) spread over endpoints --------------------------------------

// At Issue 2 an IAP sends one item at a time per endpoint. Profiles (a) and
// (b) again with each application on a road of its own show what that rule
// costs at 4 in flight: the pair gets three more roads like each profile's
// (copies of its endpoint under other names) in this bench's own copy of the
// sites. No road key may be the start of another: lookups match by prefix.
const Profile kSpreads[] = {
    {"a4",
     "(a) with a road per application",
     false,
     {"2SOCKPLAIN", "2PLAINW", "2PLAINX", "2PLAINY"}},
    {"b4",
     "(b) with a road per application",
     true,
     {"2SOCKSIGNED", "2SIGNEDW", "2SIGNEDX", "2SIGNEDY"}},
};

// Adds a spread profile's roads to one site's tpartner.conf as pair.sh wrote
// it: endpoint sections copied from the first road's, their names added to
// the Issue 2 certificate, the partner and the socket interface.
bool add_spread_roads(const fs::path& site_dir, char partner, const Profile& spread) {
  const fs::path file = site_dir / "tpartner.conf";
  std::string text = velmor::testing::read_file(file);
  const std::string& model = spread.roads[0];
  const size_t from = text.find(std::string("[") + partner + model + "]\n");
  if (from == std::string::npos) return false;
  const std::string section = text.substr(from, text.find("\n[", from) - from);
  std::string sections, names;
  for (size_t k = 1; k < spread.roads.size(); ++k) {
    std::string copy = section;
    for (size_t at = copy.find(model); at != std::string::npos; at = copy.find(model, at)) {
      copy.replace(at, model.size(), spread.roads[k]);
    }
    sections += "\n" + copy + "\n";
    names += std::string(" ") + partner + spread.roads[k];
  }
  for (const std::string& list : {std::string("[lissue2]"), std::string("[r") + partner + "]",
                                  std::string("[ntsockorders]")}) {
    const size_t head = text.find(list + "\n");
    const size_t key = text.find("\nendpoints = ", head);
    if (head == std::string::npos || key == std::string::npos) return false;
    text.insert(text.find('\n', key + 1), names);
  }
  std::ofstream(file, std::ios::trunc) << text << sections;
  return true;
}

// ---- TLS on loopback ------------------------------------------------------------------------

struct Identity {
  std::string cert, key, ca;
};

// The IAP's protocol settings: TLS 1.0 up to `max_version`, security level 0,
// no tickets (sessions resume by id), the peer verified against the CA, and
// on the server side the client's certificate required.
velmor::SslCtxPtr tls_context(bool server, int max_version, const Identity& id) {
  velmor::SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  static const unsigned char kSessionContext[] = "e2e_bench";
  const bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx.get(), max_version) == 1 &&
                  SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0") == 1 &&
                  SSL_CTX_load_verify_locations(ctx.get(), id.ca.c_str(), nullptr) == 1 &&
                  SSL_CTX_use_certificate_file(ctx.get(), id.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx.get(), id.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  (!server || SSL_CTX_set_session_id_context(ctx.get(), kSessionContext,
                                                             sizeof kSessionContext - 1) == 1);
  if (!ok) return nullptr;
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx.get(),
                     server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);
  return ctx;
}

bool ssl_read_full(SSL* ssl, char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const int n = SSL_read(ssl, data + done, static_cast<int>(len - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A TLS server on a loopback port that takes 4 KB messages as a partner's IAP
// does, until the client closes; with `ack` it answers each with one byte, so
// that a client on a kept connection knows the message is in. Its threads
// accept on one listener, a connection each at a time.
class TlsPeer {
 public:
  TlsPeer(velmor::SslCtxPtr ctx, bool ack)
      : ctx_(std::move(ctx)), ack_(ack), pool_(0, kMaxLanes, [this](int fd) { take(fd); }) {}
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int port() const { return ctx_ != nullptr ? pool_.port() : 0; }

 private:
  void take(int fd) {
    velmor::SslPtr ssl(SSL_new(ctx_.get()));
    if (ssl != nullptr && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
      std::vector<char> message(kTextSize);
      while (ssl_read_full(ssl.get(), message.data(), message.size())) {
        if (ack_ && SSL_write(ssl.get(), "+", 1) != 1) break;
      }
      SSL_shutdown(ssl.get());  // answers the client's close_notify
    }
    ERR_clear_error();
  }

  velmor::SslCtxPtr ctx_;
  const bool ack_;
  velmor::bench::e2e::AcceptPool pool_;  // last: its threads stop before the rest goes
};

// A client connection, its handshake done.
struct TlsConn {
  Fd sock;
  velmor::SslPtr ssl;  // after the socket it uses, so freed first
};

std::optional<TlsConn> tls_open(SSL_CTX* ctx, int port, SSL_SESSION* offer) {
  TlsConn conn;
  conn.sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(conn.sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (::connect(conn.sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  conn.ssl.reset(SSL_new(ctx));
  const bool ok = conn.ssl != nullptr && SSL_set_fd(conn.ssl.get(), conn.sock.get()) == 1 &&
                  (offer == nullptr || SSL_set_session(conn.ssl.get(), offer) == 1) &&
                  SSL_connect(conn.ssl.get()) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return conn;
}

bool tls_write(const TlsConn& conn, const std::string& bytes) {
  const bool ok = SSL_write(conn.ssl.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                  static_cast<int>(bytes.size());
  ERR_clear_error();
  return ok;
}

// close_notify, then waits for the peer's, as the IAP closes an Issue 2 link.
void tls_close(TlsConn* conn) {
  if (SSL_shutdown(conn->ssl.get()) == 0) SSL_shutdown(conn->ssl.get());
  ERR_clear_error();
}

// ---- The machine's bounds ------------------------------------------------------------------

// The primitives on loopback: plain TCP exchanges (a peer per lane, so lanes
// never wait for each other's peer), TLS with site A's certificate as client
// and site B's as server, RSA with site A's key. Every run is kept under its
// name for the bounds block.
class Machine {
 public:
  static std::unique_ptr<Machine> create(const SitePair& pair) {
    std::unique_ptr<Machine> m(new Machine);
    const Identity a{pair.env(0, "CERT_FILE"), pair.env(0, "KEY_FILE"), pair.env(0, "CA_FILE")};
    const Identity b{pair.env(1, "CERT_FILE"), pair.env(1, "KEY_FILE"), pair.env(1, "CA_FILE")};
    m->peer12_ = std::make_unique<TlsPeer>(tls_context(true, TLS1_2_VERSION, b), false);
    m->peer10_ = std::make_unique<TlsPeer>(tls_context(true, TLS1_VERSION, b), true);
    m->client12_ = tls_context(false, TLS1_2_VERSION, a);
    m->client10_ = tls_context(false, TLS1_VERSION, a);
    if (FILE* f = std::fopen(a.key.c_str(), "r")) {
      m->key_.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      std::fclose(f);
    }
    bool hops_up = true;
    for (const AckPeer& peer : m->hops_) hops_up = hops_up && peer.port() != 0;
    if (!hops_up || m->peer12_->port() == 0 || m->peer10_->port() == 0 || m->client12_ == nullptr ||
        m->client10_ == nullptr || m->key_ == nullptr || !m->sign(&m->signature_)) {
      std::fprintf(stderr, "the loopback peers or site A's key could not be set up\n");
      return nullptr;
    }
    return m;
  }

  Run run(Op op, int lanes, double seconds) {
    const Run result = closed_loop(lanes, seconds, [&](int lane, int) -> Latency {
      const auto start = Clock::now();
      return once(op, lane) ? Latency(Clock::now() - start) : std::nullopt;
    });
    pool_run(&pooled_, op_name(op, lanes), result);
    return result;
  }

  // Every primitive of `costs` in turn per document.
  Run composite(const std::string& name, const std::vector<Cost>& costs, int lanes,
                double seconds) {
    const Run result = closed_loop(lanes, seconds, [&](int lane, int) -> Latency {
      const auto start = Clock::now();
      for (const Cost& cost : costs) {
        for (int i = 0; i < cost.count; ++i) {
          if (!once(cost.op, lane)) return std::nullopt;
        }
      }
      return Clock::now() - start;
    });
    pool_run(&pooled_, name, result);
    return result;
  }

  const PooledRuns& pooled() const { return pooled_; }

 private:
  Machine() : text_(kTextSize, 'x') {}

  bool once(Op op, int lane) {
    const size_t l = static_cast<size_t>(lane);
    switch (op) {
      case Op::kTcpHop:
        return tcp_hop(hops_[l].port(), text_);
      case Op::kTlsNew:
      case Op::kTlsResumed:
        return link(l, op == Op::kTlsResumed);
      case Op::kTlsKept:
        return kept_exchange(l);
      case Op::kRsaSign: {
        std::vector<unsigned char> sig;
        return sign(&sig);
      }
      case Op::kRsaVerify:
        return verify();
    }
    return false;
  }

  // A connection per message, as the Issue 2 IAP makes it: offering the
  // lane's session when `resume`, one write, the two-way close.
  bool link(size_t lane, bool resume) {
    std::optional<TlsConn> conn =
        tls_open(client12_.get(), peer12_->port(), resume ? sessions_[lane].get() : nullptr);
    if (!conn) return false;
    if (resume && SSL_session_reused(conn->ssl.get()) != 1) {
      sessions_[lane].reset(SSL_get1_session(conn->ssl.get()));
    }
    const bool ok = tls_write(*conn, text_);
    tls_close(&*conn);
    return ok;
  }

  // One message on the lane's kept connection, and the peer's one-byte ack.
  bool kept_exchange(size_t lane) {
    if (!kept_[lane]) kept_[lane] = tls_open(client10_.get(), peer10_->port(), nullptr);
    char ack = 0;
    const bool ok = kept_[lane] && tls_write(*kept_[lane], text_) &&
                    SSL_read(kept_[lane]->ssl.get(), &ack, 1) == 1;
    if (!ok) kept_[lane].reset();
    return ok;
  }

  // PKCS #1 v1.5 over a SHA-1 digest, as signed EDI is signed.
  bool sign(std::vector<unsigned char>* sig) const {
    velmor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    const unsigned char digest[20] = {1};
    size_t len = 512;
    sig->resize(len);
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
                    EVP_PKEY_sign(ctx.get(), sig->data(), &len, digest, sizeof digest) == 1;
    sig->resize(ok ? len : 0);
    return ok;
  }
  bool verify() const {
    velmor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    const unsigned char digest[20] = {1};
    return ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature_.data(), signature_.size(), digest,
                           sizeof digest) == 1;
  }

  const std::string text_;
  std::array<AckPeer, kMaxLanes> hops_;
  std::unique_ptr<TlsPeer> peer12_, peer10_;
  velmor::SslCtxPtr client12_, client10_;
  std::array<SessionPtr, kMaxLanes> sessions_;
  // After the peers, so closed before them: a peer thread waits on each.
  std::array<std::optional<TlsConn>, kMaxLanes> kept_;
  velmor::EvpPkeyPtr key_;
  std::vector<unsigned char> signature_;
  PooledRuns pooled_;
};

// ---- Figures -----------------------------------------------------------------------------

struct Row {
  const Profile* profile = nullptr;
  int lanes = 0;
  Figure figure;
  Figure bound;        // the profile's work alone, runs made beside the figure's
  double path_us = 0;  // the profile's path cost from the primitives at 1 in flight
  // CPU per document in the figure's runs: each process of both sites, then
  // this one (the applications at both ends), as a last element.
  std::vector<double> cpu_us;
  double bound_cpu_us = 0;  // CPU per document of the bound's runs
  double answer_us = 0;     // median, submission to A's answer line
  double receipt_us = 0;    // median, submission to the receipt clearing A's store

  double all_cpu_us() const {
    double sum = 0;
    for (const double us : cpu_us) sum += us;
    return sum;
  }
};

// CPU time of this process (the bound's peers and the applications).
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds used so far by each of `processes`, then by this one.
std::vector<double> cpu_now(const std::vector<SitePair::Process>& processes) {
  std::vector<double> now;
  for (const SitePair::Process& p : processes) {
    now.push_back(velmor::bench::e2e::cpu_seconds_of(p.pid));
  }
  now.push_back(own_cpu_seconds());
  return now;
}

long documents(const std::vector<Run>& runs) {
  long done = 0;
  for (const Run& run : runs) done += run.done;
  return done;
}

std::string bound_name(const Profile& profile, int lanes) {
  return std::string("(") + profile.key + ") all work per document, " + std::to_string(lanes) +
         " in flight";
}

// Rows of one profile: for each N, runs of the figure each beside a run of
// its bound and of each of its primitives.
void measure_profile(const Profile& profile, const std::vector<int>& in_flight,
                     const std::vector<SitePair::Process>& processes, Trader& trader,
                     Machine& machine, double seconds, int runs, std::vector<Row>* rows) {
  const ProfileCosts& costs = costs_of(profile);
  const auto figure_run = [&](int lanes, double s) {
    return closed_loop(
        lanes, s, [&](int lane, int) { return trader.trip(profile, static_cast<size_t>(lane)); });
  };
  std::map<Op, std::vector<Run>> alone;  // each primitive at 1 in flight
  for (const int lanes : in_flight) {
    figure_run(lanes, std::min(seconds, 0.3));  // warm-up: sessions, pooled links
    trader.take_side_times();
    std::vector<Run> figure_runs, bound_runs;
    std::vector<double> figure_cpu(processes.size() + 1, 0.0);
    double bound_cpu = 0;
    for (int r = 0; r < runs && !interrupted.load(); ++r) {
      const double own_before = own_cpu_seconds();
      bound_runs.push_back(
          machine.composite(bound_name(profile, lanes), costs.all, lanes, seconds));
      bound_cpu += own_cpu_seconds() - own_before;
      for (const Cost& cost : costs.all) {
        const Run run = machine.run(cost.op, lanes, seconds / 2);
        if (lanes == 1) alone[cost.op].push_back(run);
      }
      if (std::strcmp(profile.key, "a") == 0) machine.run(Op::kTlsNew, lanes, seconds / 2);
      const std::vector<double> before = cpu_now(processes);
      figure_runs.push_back(figure_run(lanes, seconds));
      const std::vector<double> after = cpu_now(processes);
      for (size_t p = 0; p < figure_cpu.size(); ++p) figure_cpu[p] += after[p] - before[p];
    }
    const velmor::bench::e2e::SideTimes side = trader.take_side_times();
    Row row;
    row.profile = &profile;
    row.lanes = lanes;
    row.figure = summarise(figure_runs);
    row.bound = summarise(bound_runs);
    const double docs = static_cast<double>(std::max(1L, documents(figure_runs)));
    for (const double cpu : figure_cpu) row.cpu_us.push_back(1e6 * cpu / docs);
    row.bound_cpu_us = 1e6 * bound_cpu / static_cast<double>(std::max(1L, documents(bound_runs)));
    row.answer_us = velmor::bench::percentile(side.answer_us, 0.5);
    row.receipt_us = velmor::bench::percentile(side.receipt_us, 0.5);
    rows->push_back(row);
  }
  if (alone.empty()) return;  // not measured at 1 in flight
  double path_us = 0;
  for (const Cost& cost : costs.path) path_us += cost.count * summarise(alone[cost.op]).median_us;
  for (Row& row : *rows) {
    if (row.profile == &profile) row.path_us = path_us;
  }
}

double percent(double part, double whole) { return whole > 0 ? 100 * part / whole : 0; }

std::string tag(const Row& row) { return std::string("(") + row.profile->key + ")"; }

void print_rows(const std::vector<Row>& rows) {
  std::printf("\n%-4s %-38s %2s %8s %8s %8s  %9s %9s %9s %7s  %s\n", "", "profile", "N", "docs/s",
              "bound/s", "fraction", "median us", "p99 us", "path us", "x path", "goal");
  for (const Row& row : rows) {
    const double times_path = row.path_us > 0 ? row.figure.median_us / row.path_us : 0;
    std::string goal;
    if (row.lanes == 1) {
      goal = std::string(times_path <= kLatencyGoal ? "met" : "MISSED") +
             ": median <= " + std::to_string(static_cast<int>(kLatencyGoal)) + " x path";
    } else {
      const bool met = row.figure.rate >= kRateGoal * row.bound.rate;
      goal = std::string(met ? "met" : "MISSED") +
             ": rate >= " + std::to_string(static_cast<int>(100 * kRateGoal)) + " % of bound";
    }
    std::printf("%-4s %-38s %2d %8.1f %8.1f %7.1f%%  %9.0f %9.0f %9.0f %6.2fx  %s%s%s\n",
                tag(row).c_str(), row.profile->label, row.lanes, row.figure.rate, row.bound.rate,
                percent(row.figure.rate, row.bound.rate), row.figure.median_us, row.figure.p99_us,
                row.path_us, times_path, goal.c_str(),
                row.figure.ok ? "" : "  (some documents failed or timed out)",
                row.bound.ok ? "" : "  (some bound runs failed)");
  }
  // Where the time goes: A's answer comes once A's IAP has written the
  // document to B; the rest of the way is B's.
  std::printf("\n%-4s %2s %15s %16s %16s %17s %8s\n", "", "N", "answer at A us", "receipt back us",
              "CPU us/doc", "bound CPU us/doc", "ratio");
  for (const Row& row : rows) {
    const std::string receipt =
        row.profile->receipt ? std::to_string(static_cast<long>(row.receipt_us)) : "-";
    std::printf("%-4s %2d %15.0f %16s %16.0f %17.0f %7.2fx\n", tag(row).c_str(), row.lanes,
                row.answer_us, receipt.c_str(), row.all_cpu_us(), row.bound_cpu_us,
                row.bound_cpu_us > 0 ? row.all_cpu_us() / row.bound_cpu_us : 0);
  }
}

// Where the CPU goes: per document, each process's share in the figures' runs.
void print_cpu(const std::vector<Row>& rows, const std::vector<SitePair::Process>& processes) {
  std::printf("\nCPU us per document in the figures' runs, by process (ticks of %ld Hz)\n%-16s",
              ::sysconf(_SC_CLK_TCK), "process");
  for (const Row& row : rows) {
    std::printf(" %5s/%d", tag(row).c_str(), row.lanes);
  }
  std::printf("\n");
  for (size_t p = 0; p <= processes.size(); ++p) {
    std::printf("%-16s", p < processes.size() ? processes[p].label.c_str() : "applications");
    for (const Row& row : rows) std::printf(" %7.0f", p < row.cpu_us.size() ? row.cpu_us[p] : 0);
    std::printf("\n");
  }
}

// What went wrong on the way, which the figures do not show.
void print_trouble(const SitePair& pair, Trader& trader) {
  velmor::bench::e2e::Trouble& t = trader.trouble();
  const velmor::bench::e2e::Receiver& r = trader.receiver();
  std::printf(
      "\nanswers at A not '+00|<ISA line>': %ld%s%s; not delivered in time: %ld; receipts not "
      "back in time: %ld\n",
      t.bad_answers.load(), t.first.empty() ? "" : ", first: ", t.first.c_str(),
      t.undelivered.load(), t.no_receipt.load());
  std::printf(
      "deliveries at B: %ld (%ld with other bytes or priority, %ld not expected or twice, "
      "%ld frames cut short)\n",
      r.delivered(), r.mismatched(), r.unexpected(), r.unframed());
  std::printf("pending receipts left at A: %zu\n", velmor::bench::e2e::pending_at_a(pair));
  velmor::bench::e2e::print_site_health(pair);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool keep = std::erase(args, "--keep") > 0;
  std::string only;  // one profile's key, or all
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == "--profile" && it + 1 != args.end()) {
      only = *(it + 1);
      args.erase(it, it + 2);
      break;
    }
  }
  const double seconds = !args.empty() ? std::atof(args[0].c_str()) : 1.0;
  const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 3;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  double load_before = -1;
  ::getloadavg(&load_before, 1);

  std::fprintf(stderr, "laying out and starting sites A and B...\n");
  std::unique_ptr<SitePair> pair = SitePair::start(keep, [](const SitePair& p) {
    for (const Profile& spread : kSpreads) {
      if (!add_spread_roads(p.site_dir(0), 'B', spread) ||
          !add_spread_roads(p.site_dir(1), 'A', spread)) {
        std::fprintf(stderr, "the sites' tpartner.conf is not laid out as this bench expects\n");
        return false;
      }
    }
    return true;
  });
  if (pair == nullptr) return 1;
  std::unique_ptr<Machine> machine = Machine::create(*pair);
  Trader trader(*pair);
  if (machine == nullptr || !trader.ok()) {
    std::fprintf(stderr, "the bench's own peers or B's application listener did not start\n");
    return 1;
  }
  const std::vector<SitePair::Process> processes = pair->processes();
  std::vector<Row> rows;
  const std::vector<std::pair<const Profile*, std::vector<int>>> plan = {
      {&kProfiles[0], {1, kMaxLanes}}, {&kSpreads[0], {kMaxLanes}},
      {&kProfiles[1], {1, kMaxLanes}}, {&kSpreads[1], {kMaxLanes}},
      {&kProfiles[2], {1, kMaxLanes}},
  };
  for (const auto& [profile, in_flight] : plan) {
    if (interrupted.load()) break;
    if (!only.empty() && only != profile->key) continue;
    std::fprintf(stderr, "measuring profile (%s) %s and its bounds...\n", profile->key,
                 profile->label);
    measure_profile(*profile, in_flight, processes, trader, *machine, seconds, runs, &rows);
  }
  // A spread variant is not measured at 1 in flight: its path is its profile's.
  for (Row& row : rows) {
    for (const Row& other : rows) {
      if (row.path_us == 0 && other.profile->key[0] == row.profile->key[0]) {
        row.path_us = other.path_us;
      }
    }
  }

  std::printf(
      "two sites end to end: ~%d-byte X12 documents submitted at A's socket interface, "
      "delivered by B's; N = documents in flight; %d run(s) of %.1f s per figure, rate = "
      "median run\n",
      kTextSize, runs, seconds);
  std::printf("sites: %s (clusters %s and %s)%s\n", pair->root().c_str(),
              pair->env(0, "CLUSTER").c_str(), pair->env(1, "CLUSTER").c_str(),
              keep ? ", kept" : "");
  velmor::bench::print_load(load_before);
  velmor::bench::print_bounds(machine->pooled(), 48);
  print_rows(rows);
  print_cpu(rows, processes);
  print_trouble(*pair, trader);
  if (keep) std::fprintf(stderr, "the sites' files stay in %s\n", pair->root().c_str());
  return interrupted.load() ? 1 : 0;
}
