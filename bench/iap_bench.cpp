// Closed-loop figures for running IAPs, Issue 2 and Issue 3, against TLS peers
// that are not our code. The built logger and iap programs run in a scratch
// installation with a test CA; every endpoint's partner is an `openssl
// s_server`. N sender threads here (N = 1 and 4, each on an endpoint of its
// own) keep exactly one 4 KB item in flight:
//  - out: a type 4 record handed to the IAP's transport address as the hub
//    hands it, done when the IAP's Transaction Report (sent once the item is
//    written to the partner) reaches a lean stand-in interface here. Issue 2
//    connects per item, offering the endpoint's session; Issue 3 writes on its
//    pooled connection.
//  - in: a 4 KB DER message from an in-bench OpenSSL client to the IAP's
//    partner port, done when a lean stand-in server here has the record the
//    IAP hands on. Issue 2: one connection per message (resumed, and new
//    sessions); Issue 3: one kept connection per sender.
// Bounds are measured in runs interleaved with each figure's: the same
// in-bench client's exchange with twin s_servers (same program and arguments,
// other ports) on a new or resumed session with one 4 KB write, 4 KB writes on
// a kept TLS 1.0 connection, two plain loopback TCP exchanges in sequence, and
// RSA-2048 signing with the IAP's key. No receipts (NO_RECEIPT): no pending
// files are written.
// How to run: cmake --build <dir> --target iap_bench iap logger &&
//   <dir>/bench/iap_bench [seconds per run, default 1] [runs per figure, default 3]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/byte_io.h"
#include "common/fd.h"
#include "common/ia_hooks.h"
#include "common/ossl_ptr.h"
#include "common/transport.h"
#include "tests/support/scratch_install.h"
#include "tests/support/test_pki.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

namespace fs = std::filesystem;
using velmor::Fd;
using velmor::SslCtxPtr;
using velmor::SslPtr;
using velmor::bench::AckPeer;
using velmor::bench::Clock;
using velmor::bench::closed_loop;
using velmor::bench::Figure;
using velmor::bench::kTextSize;
using velmor::bench::LeanListener;
using velmor::bench::loopback;
using velmor::bench::Mailbox;
using velmor::bench::pool_run;
using velmor::bench::PooledRuns;
using velmor::bench::Run;
using velmor::bench::SenderBoard;
using velmor::bench::summarise;
using velmor::bench::two_hop_run;
using velmor::testing::InstallLayout;
using velmor::testing::IssuedCert;
using velmor::testing::ScratchInstall;
using velmor::testing::TestPki;
using SessionPtr = std::unique_ptr<SSL_SESSION, velmor::OsslDeleter<SSL_SESSION, SSL_SESSION_free>>;
using Latency = std::optional<Clock::duration>;

constexpr int kMaxSenders = 4;  // also the endpoints per issue: one per sender
constexpr int kPortSpan = 25;
// Port offsets: the standard server and the interface (both stand-ins here);
// each issue's IAP slot, partner port, partners and their twins below.
constexpr int kServerSlot = 1;
constexpr int kInterSlot = 6;

struct Issue {
  int version;
  const char* iap;         // its section in velmor.conf, and its program name
  const char* partner_cn;  // of the partners' certificates, ours and theirs
  int transport_slot;      // the IAP's slot in the configuration walk
  int partner_slot;        // its partner listener (stdport)
  int peer_slot;           // s_servers: one per endpoint, then a twin of each
};
constexpr Issue kIssue2 = {2, "iap2", "partner2", 4, 7, 9};
constexpr Issue kIssue3 = {3, "iap3", "partner3", 5, 8, 17};
constexpr const Issue* kIssues[] = {&kIssue2, &kIssue3};

std::string endpoint_name(const Issue& issue, int k) {
  return "E" + std::to_string(issue.version) + "_" + std::to_string(k);
}

// ---- Messages ---------------------------------------------------------------------------

// A 4 KB DER message (one OCTET STRING in a SEQUENCE) whose content starts with
// the tag (figure, sender, seq) that tells whose it is; the rest is filler.
constexpr size_t kHeaderSize = 8;
std::string der_message(int figure, int sender, int seq) {
  std::string message(kTextSize, 'x');
  velmor::ByteWriter w(reinterpret_cast<uint8_t*>(message.data()), message.size());
  w.u8(0x30);  // SEQUENCE, two length octets
  w.u8(0x82);
  w.u16_be(kTextSize - 4);
  w.u8(0x04);  // OCTET STRING, two length octets
  w.u8(0x82);
  w.u16_be(kTextSize - kHeaderSize);
  w.i32_le(figure);
  w.i32_le(sender);
  w.i32_le(seq);
  return message;
}

std::optional<std::array<int, 3>> message_tag(const char* data, int length) {
  if (data == nullptr || length < kTextSize) return std::nullopt;
  velmor::ByteReader r(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  std::array<int32_t, 3> tag{};
  if (!r.skip(kHeaderSize) || !r.i32_le(&tag[0]) || !r.i32_le(&tag[1]) || !r.i32_le(&tag[2])) {
    return std::nullopt;
  }
  return std::array<int, 3>{tag[0], tag[1], tag[2]};
}

// ---- The partners: openssl s_server -------------------------------------------------------

// One `openssl s_server` on a loopback port, verbose so that its output says
// which handshakes resumed a session; its standard input is a pipe that never
// speaks, so it only reads and prints what it is sent.
class PeerServer {
 public:
  static std::unique_ptr<PeerServer> start(const std::vector<std::string>& args) {
    std::unique_ptr<PeerServer> peer(new PeerServer);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    peer->stdin_.reset(in[1]);
    Fd in_read(in[0]);
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    Fd out_write(out[1]);
    peer->stdout_.reset(out[0]);
    std::vector<std::string> words = {"openssl", "s_server"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    peer->pid_ = ::fork();
    if (peer->pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the bench
      const int null_err = ::open("/dev/null", O_WRONLY);
      if (::dup2(in_read.get(), STDIN_FILENO) < 0 || ::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
          ::dup2(null_err, STDERR_FILENO) < 0) {
        ::_exit(127);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (peer->pid_ < 0) return nullptr;
    out_write.reset();
    peer->reader_ = std::thread([p = peer.get()] { p->read_output(); });
    std::unique_lock lock(peer->mutex_);
    if (!peer->ready_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return peer->ready_; })) {
      return nullptr;
    }
    return peer;
  }
  ~PeerServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();  // ends at the end of its output
  }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  long handshakes() const { return handshakes_.load(); }
  long resumed() const { return resumed_.load(); }

 private:
  PeerServer() = default;

  // Counts the lines s_server prints per finished handshake ("CIPHER is")
  // and per resumed one, across reads that split them.
  void read_output() {
    static constexpr std::string_view kReady = "ACCEPT";
    static constexpr std::string_view kHandshake = "CIPHER is ";
    static constexpr std::string_view kResumed = "Reused session-id";
    std::string window;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n <= 0) break;
      const size_t kept = window.size();
      window.append(buf, static_cast<size_t>(n));
      const auto count = [&](std::string_view needle) {
        long found = 0;
        for (size_t at = window.find(needle); at != std::string::npos;
             at = window.find(needle, at + 1)) {
          if (at + needle.size() > kept) ++found;  // not wholly in the kept tail
        }
        return found;
      };
      if (!ready_ && count(kReady) > 0) {
        std::lock_guard lock(mutex_);
        ready_ = true;
        ready_cv_.notify_all();
      }
      handshakes_.fetch_add(count(kHandshake));
      resumed_.fetch_add(count(kResumed));
      window.erase(0, window.size() - std::min(window.size(), kResumed.size() - 1));
    }
  }

  pid_t pid_ = -1;
  Fd stdin_;  // held open and silent for the server's life
  Fd stdout_;
  std::thread reader_;
  std::atomic<long> handshakes_{0};
  std::atomic<long> resumed_{0};
  std::mutex mutex_;  // guards ready_
  std::condition_variable ready_cv_;
  bool ready_ = false;
};

// ---- The in-bench TLS client --------------------------------------------------------------

// One TLS connection of the in-bench client.
struct TlsConn {
  Fd sock;
  SslPtr ssl;  // declared after the socket it uses, so freed before it

  bool write(const std::string& bytes) {
    ERR_clear_error();
    const bool ok = SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                    static_cast<int>(bytes.size());
    if (!ok) ERR_clear_error();
    return ok;
  }
  bool resumed() const { return SSL_session_reused(ssl.get()) == 1; }
  // close_notify, then the socket; with `two_way`, after the peer's
  // close_notify or end of stream, as the IAP's Issue 2 sides close.
  void close(bool two_way = false) {
    if (SSL_shutdown(ssl.get()) == 0 && two_way) SSL_shutdown(ssl.get());
    ERR_clear_error();
    ssl.reset();
    sock.reset();
  }
};

// A minimal OpenSSL client with the IAP's own settings for an issue (TLS 1.0
// to 1.2 at Issue 2, TLS 1.0 only at Issue 3, security level 0, no tickets),
// presenting a partner's certificate and verifying the server against the CA.
class TlsClient {
 public:
  TlsClient(const Issue& issue, const IssuedCert& identity, const fs::path& ca_file)
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    const int high = issue.version == 2 ? TLS1_2_VERSION : TLS1_VERSION;
    ok_ = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION) == 1 &&
          SSL_CTX_set_max_proto_version(ctx_.get(), high) == 1 &&
          SSL_CTX_set_cipher_list(ctx_.get(), "DEFAULT:@SECLEVEL=0") == 1 &&
          SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr) == 1 &&
          SSL_CTX_use_certificate_file(ctx_.get(), identity.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_.get(), identity.key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (ok_) {
      SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    }
  }
  bool ok() const { return ok_; }

  // A connection to `port` with its handshake done, offering `offer` when given.
  std::optional<TlsConn> open(int port, SSL_SESSION* offer) const {
    TlsConn conn;
    conn.sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    const sockaddr_in addr = loopback(port);
    if (!conn.sock ||
        ::setsockopt(conn.sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        ::connect(conn.sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return std::nullopt;
    }
    conn.ssl.reset(SSL_new(ctx_.get()));
    ERR_clear_error();
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl.get(), conn.sock.get()) != 1 ||
        (offer != nullptr && SSL_set_session(conn.ssl.get(), offer) != 1) ||
        SSL_connect(conn.ssl.get()) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    return conn;
  }

 private:
  SslCtxPtr ctx_;
  bool ok_ = false;
};

// Handshakes a client made, and how many of them resumed a session.
struct HandshakeCount {
  std::atomic<long> all{0};
  std::atomic<long> resumed{0};

  void add(const TlsConn& conn) {
    all.fetch_add(1);
    if (conn.resumed()) resumed.fetch_add(1);
  }
};

// A connection per item, as the Issue 2 sides make it: offering the session
// of `*session` when `resume` (and keeping a new one there), then one write.
std::optional<TlsConn> open_and_write(const TlsClient& client, int port, SessionPtr* session,
                                      bool resume, const std::string& message,
                                      HandshakeCount* count) {
  std::optional<TlsConn> conn = client.open(port, resume ? session->get() : nullptr);
  if (!conn) return std::nullopt;
  count->add(*conn);
  if (resume && !conn->resumed()) session->reset(SSL_get1_session(conn->ssl.get()));
  if (!conn->write(message)) return std::nullopt;
  return conn;
}

// ---- Bounds -------------------------------------------------------------------------------

enum class Bound { kNone, kNewConn, kResumedConn, kPooledWrites, kTwoHop, kRsaSign };
// Each bound's name in a row, and in the summary.
struct BoundText {
  Bound bound;
  const char* name;
  const char* long_name;
};
constexpr BoundText kBoundTexts[] = {
    {Bound::kNone, "", ""},
    {Bound::kNewConn, "new TLS+4K", "TLS 1.2 new session + 4 KB write"},
    {Bound::kResumedConn, "resumed TLS+4K", "TLS 1.2 resumed session + 4 KB write"},
    {Bound::kPooledWrites, "kept TLS 4K", "4 KB writes on kept TLS 1.0 conns"},
    {Bound::kTwoHop, "two-hop TCP", "two-hop TCP"},
    {Bound::kRsaSign, "RSA sign", "RSA-2048 sign, 1 thread"},
};
const BoundText& text_of(Bound bound) {
  for (const BoundText& text : kBoundTexts) {
    if (text.bound == bound) return text;
  }
  return kBoundTexts[0];
}

// The bounds' runs, one at a time, so that each run of a figure sits next to
// a run of its bounds and sees the same load on this shared machine.
class BoundMeter {
 public:
  BoundMeter(const TlsClient& tls12, const TlsClient& tls10, std::array<int, kMaxSenders> twins2,
             std::array<int, kMaxSenders> twins3, EVP_PKEY* iap_key)
      : tls12_(tls12), tls10_(tls10), twins2_(twins2), twins3_(twins3), key_(iap_key) {}

  bool ready() const { return first_.port() != 0 && second_.port() != 0 && sign(); }

  static std::string name(Bound bound) { return text_of(bound).name; }
  static std::string long_name(Bound bound, int senders) {
    const std::string text = text_of(bound).long_name;
    if (bound == Bound::kRsaSign) return text;
    return text + ", " + std::to_string(senders) + " in flight";
  }

  // One run of that bound; also kept under its long name for the summary.
  Run run(Bound bound, int senders, double seconds) {
    Run result;
    switch (bound) {
      case Bound::kNewConn:
      case Bound::kResumedConn:
        result = conn_run(bound == Bound::kResumedConn, senders, seconds);
        break;
      case Bound::kPooledWrites:
        result = pooled_run(senders, seconds);
        break;
      case Bound::kTwoHop:
        result = two_hop_run(senders, seconds, first_, second_, der_message(0, 0, 0));
        break;
      case Bound::kRsaSign:
        result = closed_loop(1, seconds, [&](int, int) -> Latency {
          const auto start = Clock::now();
          return sign() ? Latency(Clock::now() - start) : std::nullopt;
        });
        break;
      case Bound::kNone:
        return result;
    }
    pool_run(&pooled_, long_name(bound, senders), result);
    return result;
  }

  const PooledRuns& pooled() const { return pooled_; }

 private:
  // Sender s talks to twin s: a connection per exchange, closed at once.
  Run conn_run(bool resume, int senders, double seconds) {
    const std::string message = der_message(0, 0, 0);
    HandshakeCount count;
    return closed_loop(senders, seconds, [&](int s, int) -> Latency {
      const auto start = Clock::now();
      std::optional<TlsConn> conn =
          open_and_write(tls12_, twins2_[static_cast<size_t>(s)],
                         &sessions_[static_cast<size_t>(s)], resume, message, &count);
      if (!conn) return std::nullopt;
      conn->close(true);
      return Clock::now() - start;
    });
  }

  // One kept connection per sender for the run: writes only, so the rate is
  // what the twin takes in.
  Run pooled_run(int senders, double seconds) {
    const std::string message = der_message(0, 0, 0);
    std::vector<std::optional<TlsConn>> conns;
    for (int s = 0; s < senders; ++s) {
      conns.push_back(tls10_.open(twins3_[static_cast<size_t>(s)], nullptr));
      if (!conns.back()) return Run{0, 0, {}, false};
    }
    Run run = closed_loop(senders, seconds, [&](int s, int) -> Latency {
      const auto start = Clock::now();
      if (!conns[static_cast<size_t>(s)]->write(message)) return std::nullopt;
      return Clock::now() - start;
    });
    for (auto& conn : conns) conn->close();
    return run;
  }

  // What a full handshake costs the side that proves its key.
  bool sign() const {
    velmor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
    unsigned char digest[32] = {1};
    unsigned char sig[512];
    size_t len = sizeof sig;
    return ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_sign(ctx.get(), sig, &len, digest, sizeof digest) == 1;
  }

  const TlsClient& tls12_;
  const TlsClient& tls10_;
  std::array<int, kMaxSenders> twins2_, twins3_;
  EVP_PKEY* key_;
  std::array<SessionPtr, kMaxSenders> sessions_;
  AckPeer first_, second_;
  PooledRuns pooled_;
};

// ---- The installation -------------------------------------------------------------------

// Items carry (figure, sender, seq): in seq_id going out, in the message's tag
// coming in. Anything else is a stray.
struct Board : SenderBoard<kMaxSenders> {
  std::atomic<int> last_refusal{0};

  // What the stand-in interface receives: the IAP's reports on outbound items.
  void take_report(const tctl& rec, Clock::time_point at) {
    if (rec.tctl_type != kTctlTransactionReport || rec.report_tctl_type != kTctlSslClient) {
      strays.fetch_add(1);
      return;
    }
    if (rec.status != 0) {
      refused.fetch_add(1);
      last_refusal.store(rec.status);
    }
    post(rec.seq_id[0], rec.seq_id[1], rec.seq_id[2], rec.status != 0, at);
  }
  // What the stand-in server receives: inbound messages the IAP hands on.
  void take_handover(const tctl& rec, Clock::time_point at) {
    const auto tag = message_tag(rec.ibufferp.get(), rec.imsg_length);
    if (rec.tctl_type != kTctlStdServer || !tag) {
      strays.fetch_add(1);
      return;
    }
    post((*tag)[0], (*tag)[1], (*tag)[2], false, at);
  }
};

enum class Way { kOut, kIn };
enum class Linking { kPerItem, kPerItemNew, kPooled };

// A logger and the two IAPs, whose standard server and interface are lean
// listeners here and whose partners are s_servers.
class Installation {
 public:
  static std::unique_ptr<Installation> start();
  ~Installation() {
    // Daemons first, so that nothing is sent to a listener that is gone.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) install_->stop(*it);
    for (auto& peers : peers_) peers.clear();
    server_.reset();
    inter_.reset();
  }

  const TlsClient& client(const Issue& issue) const {
    return issue.version == 2 ? *tls12_ : *tls10_;
  }
  BoundMeter make_meter() const {
    return BoundMeter(*tls12_, *tls10_, ports(kIssue2.peer_slot + kMaxSenders),
                      ports(kIssue3.peer_slot + kMaxSenders), iap_id_.pkey.get());
  }
  // Handshakes the IAP's partners of `issue` saw, and how many resumed.
  std::pair<long, long> peer_handshakes(const Issue& issue) const {
    std::pair<long, long> seen{0, 0};
    for (int k = 0; k < kMaxSenders; ++k) {
      seen.first += peers_[issue.version - 2][static_cast<size_t>(k)]->handshakes();
      seen.second += peers_[issue.version - 2][static_cast<size_t>(k)]->resumed();
    }
    return seen;
  }
  HandshakeCount& client_handshakes() { return client_count_; }

  // One closed-loop run of `senders` items in flight.
  Run measure(Way way, const Issue& issue, Linking linking, int senders, double seconds) {
    const int figure = board_.figure.fetch_add(1) + 1;
    return closed_loop(senders, seconds, [&](int s, int seq) {
      return way == Way::kOut ? send_out(issue, figure, s, seq)
                              : send_in(issue, linking, figure, s, seq);
    });
  }
  // Ends the kept inbound connections of a figure.
  void close_kept() {
    for (auto& conn : kept_) {
      if (conn) conn->close();
      conn.reset();
    }
  }

  const Board& board() const { return board_; }
  const ScratchInstall& install() const { return *install_; }

 private:
  Installation() = default;
  bool write_files();
  bool start_peers();
  bool start_daemons();

  std::array<int, kMaxSenders> ports(int first_slot) const {
    std::array<int, kMaxSenders> result{};
    for (int k = 0; k < kMaxSenders; ++k)
      result[static_cast<size_t>(k)] = install_->port(first_slot + k);
    return result;
  }

  // Hands one outbound item to the IAP as the hub does and waits for its
  // report.
  Latency send_out(const Issue& issue, int figure, int sender, int seq) {
    tctl rec{};
    rec.tctl_type = kTctlSslClient;
    rec.msg_type = kMsgBasicEdi;
    rec.iap_version = issue.version;
    rec.tp_index = tp_index_[issue.version - 2][static_cast<size_t>(sender)];
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
    rec.dest_ip_port.port = install_->port(issue.peer_slot + sender);
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  install_->address(kInterSlot).c_str());
    // The interface's text and the encoded message, as the hub forwards them.
    velmor::testing::set_input(&rec, std::string(kTextSize - 1, 'x'));
    velmor::testing::set_output(&rec, der_message(figure, sender, seq));
    rec.obuf_length = rec.omsg_length = rec.obuf_alloc_length = kTextSize;
    X509_up_ref(iap_id_.x509.get());
    rec.local_x509.reset(iap_id_.x509.get());
    return board_.send_and_wait(&rec, install_->address(issue.transport_slot), figure, sender, seq);
  }

  // Sends one message to the IAP's partner port as partner `sender` and waits
  // for the stand-in server to have it.
  Latency send_in(const Issue& issue, Linking linking, int figure, int sender, int seq) {
    const std::string message = der_message(figure, sender, seq);
    const int port = install_->port(issue.partner_slot);
    const TlsClient& tls = client(issue);
    const size_t s = static_cast<size_t>(sender);
    const auto start = Clock::now();
    std::optional<TlsConn> conn;
    if (linking == Linking::kPooled) {
      if (!kept_[s]) {
        kept_[s] = tls.open(port, nullptr);
        if (!kept_[s]) return std::nullopt;
        client_count_.add(*kept_[s]);
      }
      if (!kept_[s]->write(message)) return std::nullopt;
    } else {
      conn = open_and_write(tls, port, &sessions_[s], linking == Linking::kPerItem, message,
                            &client_count_);
      if (!conn) return std::nullopt;
    }
    const auto arrived = board_.mailboxes[s].wait(figure, seq);
    if (conn) conn->close();
    if (!arrived) return std::nullopt;
    return *arrived - start;
  }

  std::unique_ptr<ScratchInstall> install_;
  std::unique_ptr<TestPki> pki_;
  IssuedCert iap_id_;
  IssuedCert partner_id_[2];
  std::unique_ptr<TlsClient> tls12_, tls10_;
  std::array<int, kMaxSenders> tp_index_[2] = {};
  // Per issue: one s_server per endpoint for the IAP, then a twin of each for
  // the bounds (same program, arguments and certificate).
  std::vector<std::unique_ptr<PeerServer>> peers_[2];
  Board board_;
  std::unique_ptr<LeanListener> server_, inter_;
  std::vector<pid_t> pids_;
  std::array<SessionPtr, kMaxSenders> sessions_;
  std::array<std::optional<TlsConn>, kMaxSenders> kept_;
  HandshakeCount client_count_;
};

// velmor.conf: the logger, the roles the IAP names, both IAPs with their
// partner ports and the test CA, and the interface whose address the reports
// go to. tpartner.conf: per issue four endpoints, one per sender, each on its
// own s_server, the partners sharing one certificate CN per issue.
bool Installation::write_files() {
  ScratchInstall& install = *install_;
  const std::string ca = pki_->ca_file().string();
  InstallLayout layout;
  layout.port_span = kPortSpan;
  layout.processes = {{"logger", "LOGGER_PROCESS", "logger", {}},
                      {"client", "CLIENT_PROCESS", "", {}},
                      {"server", "STD_SERVER_PROCESS", "", {}}};
  std::string tp =
      "trading_partners = rc2 rc3\nlocal_certificates = l2 l3\n"
      "local_interfaces = n1\nlocal_partner_id = OURID\n"
      "ia_message_to_tp = BASIC_EDI\nia_message_from_tp = BASIC_EDI\n"
      "ia_receipt_from_tp = NO_RECEIPT\nia_receipt_to_tp = NO_RECEIPT\n";
  std::string all_endpoints;
  for (const Issue* issue : kIssues) {
    const std::string v = std::to_string(issue->version);
    layout.processes.push_back({issue->iap,
                                "IAP_PROCESS",
                                "",
                                {{"cert", iap_id_.cert.string()},
                                 {"key", iap_id_.key.string()},
                                 {"iaversion", v},
                                 {"CAfile", ca},
                                 {"stdport", install.address(issue->partner_slot)},
                                 {"hipriport", "127.0.0.1:0"}}});
    std::string endpoints;
    for (int k = 0; k < kMaxSenders; ++k) {
      const std::string e = endpoint_name(*issue, k);
      endpoints += (k == 0 ? "" : " ") + e;
      tp += "\n[" + e + "]\nremote_partner_id = P" + e + "\nip_address = 127.0.0.1\nip_port = " +
            std::to_string(install.port(issue->peer_slot + k)) +
            "\nserver_status = 1\nsession_timeout = 3600\n";
    }
    all_endpoints += (all_endpoints.empty() ? "" : " ") + endpoints;
    tp += "\n[l" + v + "]\niap_name = " + issue->iap + "\nendpoints = " + endpoints + "\n";
    tp += "\n[rc" + v + "]\ncertificate_common_name = " + issue->partner_cn +
          "\nendpoints = " + endpoints + "\n";
  }
  tp += "\n[n1]\nint_name = inter1\nendpoints = " + all_endpoints + "\n";
  layout.processes.push_back({"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}});
  install.write_config(layout);
  const fs::path tp_file = install.core() / "tpartner.conf";
  install.write_file(tp_file, tp);
  // The records name their endpoint as the hub's do; its index comes from the
  // same table the IAP reads.
  if (read_TPfile(tp_file.c_str()) != 0) return false;
  for (const Issue* issue : kIssues) {
    for (int k = 0; k < kMaxSenders; ++k) {
      const int index = tpLookup(endpoint_name(*issue, k).c_str(), nullptr, 0, kLookupName);
      if (index < 0) return false;
      tp_index_[issue->version - 2][static_cast<size_t>(k)] = index;
    }
  }
  return true;
}

// Same arguments for every partner and twin: verbose, a client certificate
// required, no tickets (as at our own server side), TLS 1.0 allowed.
bool Installation::start_peers() {
  for (const Issue* issue : kIssues) {
    const IssuedCert& id = partner_id_[issue->version - 2];
    for (int k = 0; k < 2 * kMaxSenders; ++k) {
      const int port = install_->port(issue->peer_slot + k);
      auto peer = PeerServer::start({"-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     id.cert.string(), "-key", id.key.string(), "-CAfile",
                                     pki_->ca_file().string(), "-Verify", "1", "-no_ticket",
                                     "-cipher", "DEFAULT:@SECLEVEL=0"});
      if (peer == nullptr) {
        std::fprintf(stderr, "openssl s_server did not start on port %d\n", port);
        return false;
      }
      peers_[issue->version - 2].push_back(std::move(peer));
    }
  }
  return true;
}

bool Installation::start_daemons() {
  const std::pair<const char*, const char*> daemons[] = {
      {"logger", "logger"}, {kIssue2.iap, ""}, {kIssue3.iap, ""}};
  for (const auto& [name, subdir] : daemons) {
    const std::string binary = std::strcmp(subdir, "logger") == 0 ? "logger" : "iap";
    const std::optional<pid_t> pid = install_->start(binary, name, subdir);
    if (!pid) {
      std::fprintf(stderr, "%s did not start:\n%s%s", name, install_->stdout_of(name).c_str(),
                   install_->stderr_of(name).c_str());
      return false;
    }
    pids_.push_back(*pid);
  }
  return true;
}

std::unique_ptr<Installation> Installation::start() {
  std::unique_ptr<Installation> inst(new Installation);
  inst->install_ = ScratchInstall::create(InstallLayout{{}, {}, kPortSpan});
  if (inst->install_ == nullptr) return nullptr;
  ScratchInstall& install = *inst->install_;
  const fs::path pki_dir = install.root() / "pki";
  fs::create_directories(pki_dir);
  inst->pki_ = std::make_unique<TestPki>(pki_dir);
  inst->iap_id_ = inst->pki_->issue("iap", "Velmor IAP");
  inst->partner_id_[0] = inst->pki_->issue("partner2", kIssue2.partner_cn);
  inst->partner_id_[1] = inst->pki_->issue("partner3", kIssue3.partner_cn);
  if (inst->iap_id_.x509 == nullptr || inst->partner_id_[0].x509 == nullptr ||
      inst->partner_id_[1].x509 == nullptr) {
    std::fprintf(stderr, "the test CA did not issue the certificates\n");
    return nullptr;
  }
  inst->tls12_ = std::make_unique<TlsClient>(kIssue2, inst->partner_id_[0], inst->pki_->ca_file());
  inst->tls10_ = std::make_unique<TlsClient>(kIssue3, inst->partner_id_[1], inst->pki_->ca_file());
  if (!inst->tls12_->ok() || !inst->tls10_->ok()) {
    std::fprintf(stderr, "the in-bench TLS client could not be set up\n");
    return nullptr;
  }
  if (!inst->write_files()) {
    std::fprintf(stderr, "the partner tables could not be written or read back\n");
    return nullptr;
  }
  if (!inst->start_peers()) return nullptr;
  Board* board = &inst->board_;
  inst->server_ = std::make_unique<LeanListener>(
      install.address(kServerSlot),
      [board](const tctl& rec, Clock::time_point at) { board->take_handover(rec, at); });
  inst->inter_ = std::make_unique<LeanListener>(
      install.address(kInterSlot),
      [board](const tctl& rec, Clock::time_point at) { board->take_report(rec, at); });
  if (!inst->start_daemons()) return nullptr;
  return inst;
}

// ---- Figures and report ---------------------------------------------------------------------

struct Spec {
  Way way;
  const Issue* issue;
  Linking linking;
  int senders;
  Bound bound;                 // beside the figure in its row
  Bound extra = Bound::kNone;  // also measured beside it, listed with the bounds
};
const Spec kSpecs[] = {
    {Way::kOut, &kIssue2, Linking::kPerItem, 1, Bound::kResumedConn},
    {Way::kOut, &kIssue2, Linking::kPerItem, 4, Bound::kResumedConn},
    {Way::kOut, &kIssue3, Linking::kPooled, 1, Bound::kTwoHop, Bound::kPooledWrites},
    {Way::kOut, &kIssue3, Linking::kPooled, 4, Bound::kTwoHop, Bound::kPooledWrites},
    {Way::kIn, &kIssue2, Linking::kPerItem, 1, Bound::kResumedConn},
    {Way::kIn, &kIssue2, Linking::kPerItem, 4, Bound::kResumedConn},
    {Way::kIn, &kIssue2, Linking::kPerItemNew, 1, Bound::kNewConn, Bound::kRsaSign},
    {Way::kIn, &kIssue3, Linking::kPooled, 1, Bound::kTwoHop},
    {Way::kIn, &kIssue3, Linking::kPooled, 4, Bound::kTwoHop},
};

constexpr const char* kLinkingWords[] = {"conn/item", "conn/item,new", "kept conn"};

struct Row {
  const Spec* spec;
  Figure figure;
  double bound = 0;  // median of the bound's runs made beside this figure's
  long handshakes = 0;
  long resumed = 0;
};

// Handshakes behind a figure: the partners' count going out, the client's
// coming in.
std::pair<long, long> handshakes_now(Installation& inst, const Spec& spec) {
  if (spec.way == Way::kOut) return inst.peer_handshakes(*spec.issue);
  return {inst.client_handshakes().all.load(), inst.client_handshakes().resumed.load()};
}

Row measure_figure(Installation& inst, BoundMeter& meter, const Spec& spec, double seconds,
                   int runs) {
  inst.measure(spec.way, *spec.issue, spec.linking, spec.senders, std::min(seconds, 0.2));
  // The partners print a little after the IAP reports: let them catch up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = handshakes_now(inst, spec);
  std::vector<Run> figure_runs, bound_runs;
  for (int r = 0; r < runs; ++r) {
    bound_runs.push_back(meter.run(spec.bound, spec.senders, seconds));
    if (spec.extra != Bound::kNone) meter.run(spec.extra, spec.senders, seconds);
    figure_runs.push_back(inst.measure(spec.way, *spec.issue, spec.linking, spec.senders, seconds));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto after = handshakes_now(inst, spec);
  inst.close_kept();
  const Figure bound = summarise(bound_runs);
  return {&spec, summarise(figure_runs), bound.ok ? bound.rate : 0, after.first - before.first,
          after.second - before.second};
}

void print_rows(const std::vector<Row>& rows, const Board& board) {
  std::printf("%-3s %5s %-13s %2s %9s %10s %10s %15s  %-14s %9s %8s\n", "way", "issue", "linking",
              "N", "items/s", "median us", "p99 us", "TLS hs (resum.)", "bound", "bound/s",
              "fraction");
  for (const Row& row : rows) {
    const Spec& spec = *row.spec;
    const std::string hs =
        std::to_string(row.handshakes) + " (" + std::to_string(row.resumed) + ")";
    std::printf("%-3s %5d %-13s %2d %9.1f %10.1f %10.1f %15s  %-14s %9.1f %7.1f%%%s\n",
                spec.way == Way::kOut ? "out" : "in", spec.issue->version,
                kLinkingWords[static_cast<int>(spec.linking)], spec.senders, row.figure.rate,
                row.figure.median_us, row.figure.p99_us, hs.c_str(),
                BoundMeter::name(spec.bound).c_str(), row.bound,
                row.bound > 0 ? 100 * row.figure.rate / row.bound : 0,
                row.figure.ok ? "" : "  (some items failed or timed out)");
  }
  std::printf("stand-ins: %ld items reported refused (last status %d), %ld stray records\n",
              board.refused.load(), board.last_refusal.load(), board.strays.load());
}

// What the daemons reported going wrong (alerts and ERROR lines), which says
// why items failed.
void print_daemon_errors(const ScratchInstall& install) {
  const auto print = [](const char* what, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::printf("%s: %zu line(s), the first ones:\n", what, lines.size());
    for (size_t i = 0; i < lines.size() && i < 6; ++i) std::printf("  %s\n", lines[i].c_str());
  };
  print("alerts", velmor::testing::lines_with(install.alert_file(), "|"));
  print("ERROR lines", velmor::testing::lines_with(install.err_file(), "ERROR"));
}

std::string peer_version() {
  std::string version;
  if (FILE* p = ::popen("openssl version", "r")) {
    char line[256] = "";
    if (std::fgets(line, sizeof line, p) != nullptr) version = line;
    ::pclose(p);
  }
  while (!version.empty() && version.back() == '\n') version.pop_back();
  return version;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, runs, load_before] = velmor::bench::begin_bench(argc, argv, 3);
  std::unique_ptr<Installation> inst = Installation::start();
  if (inst == nullptr) return 1;
  BoundMeter meter = inst->make_meter();
  if (!meter.ready()) {
    std::fprintf(stderr,
                 "no loopback peers for the two-hop bound, or the IAP's key does not sign\n");
    return 1;
  }

  std::fprintf(stderr, "measuring the IAPs and their bounds...\n");
  std::vector<Row> rows;
  for (const Spec& spec : kSpecs) rows.push_back(measure_figure(*inst, meter, spec, seconds, runs));

  std::printf(
      "IAP, %d-byte items, closed loop; %d run(s) of %.1f s per figure, rate = median run; "
      "N = items in flight (one sender each, each on an endpoint and partner of its own)\n",
      kTextSize, runs, seconds);
  std::printf(
      "partners: %s s_server per endpoint (and a twin of each for the bounds); "
      "in-bench client: %s\n",
      peer_version().c_str(), OpenSSL_version(OPENSSL_VERSION));
  velmor::bench::print_load(load_before);
  velmor::bench::print_bounds(meter.pooled(), 44);
  print_rows(rows, inst->board());
  print_daemon_errors(inst->install());
  return 0;
}
