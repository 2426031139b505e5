// Tests of the IAP's TLS server side against an independent client (Python's
// ssl module, tests/support/tls_peer.py): a partner is accepted, identified
// and counted, its message read whole; every refusal (handshake, certificate,
// partner, limit, framing, a handshake that never ends) gives its status and
// line and leaves the partner's count as it was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/cert_text.h"
#include "common/error_catalogue.h"
#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/installation.h"
#include "common/tctl.h"
#include "iap/ia_ssl.h"
#include "iap/ia_ssl_internal.h"
#include "tests/common/common_test_support.h"
#include "tests/common/transport_test_util.h"
#include "tests/support/globals_guard.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peer.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"
#include "tpdir/tp_active.h"

namespace {

using velmor::testing::IssuedCert;
using velmor::testing::IssueOptions;
using velmor::testing::TestPki;
using velmor::testing::TlsPeer;
using velmor_test::ScratchDir;
using velmor_test::TestReceiver;

// Drives SSLv3_server_init, SSLv3_server_conn, SSLv3_read, SSLv3_read_done and SSLv3_server_close
// the way the accept thread does, against a tls_peer client process started for each case with
// certificates from a suite-wide TestPki. SetUp fills three entries of the partner and
// remote_certs tables and initialises the active-connection database before the server. It then
// opens a loopback listener, from which Accept takes one connection and builds the tctl that the
// server fills. Count reads per-partner counts from a snapshot of that database, so each test can
// check that a partner is counted at the accept and uncounted once, whether its message is read,
// refused or cut. kInbound is the last argument Close passes to SSLv3_server_close.
constexpr int kInbound = 1;
// Twenty seconds for a client to connect before Accept gives up and fails the test instead of
// blocking.
constexpr int kConnectWaitMs = 20000;

// Endpoints of the partner table.
constexpr int kAcme = 0;     // priority 0, CN partner1, at most 2 inbound, sessions 300 s
constexpr int kAcmeHi = 1;   // priority 1 only, CN partner_hi
constexpr int kNoCache = 2;  // priority 0, CN partner0, session_timeout 0

// A DER message of `total` bytes: a SEQUENCE whose content is a counting pattern.
std::string DerMessage(size_t total) {
  std::string m = "\x30";
  size_t field = 1;
  // Picks how many bytes the length field takes, counting its first byte: 1 when the content of
  // total − 2 fits in 127, else the long form with one, two or three length bytes. For total 504:
  // 502 is over 127, 501 is not under 256, and 500 is under 65536, so field = 3 and content = 504
  // − 1 − 3 = 500, written 82 01 F4.
  if (total - 2 >= 0x80) field = total - 3 < 0x100 ? 2 : total - 4 < 0x10000 ? 3 : 4;
  const size_t content = total - 1 - field;
  if (field == 1) {
    m += static_cast<char>(content);
  } else {
    m += static_cast<char>(0x80 | (field - 1));
    // Length bytes are written big-endian, most significant first.
    for (size_t i = field - 1; i-- > 0;) m += static_cast<char>((content >> (8 * i)) & 0xFF);
  }
  // Content is A–Z repeated, so a misplaced or lost chunk shows in the byte comparison.
  for (size_t i = 0; m.size() < total; ++i) m += static_cast<char>('A' + i % 26);
  return m;
}

class SslServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SIGPIPE is ignored so that a write to a peer that has gone fails the call instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = new ScratchDir;
    pki_ = new TestPki(dir_->path());
    receiver_ = new TestReceiver;
    // The receiver's address is registered as an installation address, and each Accept's tctl
    // names it as report_socaddr.
    ia_add_installation_address(receiver_->address().c_str());
    certs_ = new std::map<std::string, IssuedCert>;
    const auto issue = [](const std::string& stem, const std::string& cn,
                          const IssueOptions& options = {}) {
      certs_->emplace(stem, pki_->issue(stem, cn, options));
    };
    // Stems serve as map keys for Client. Several certificates reuse CN partner1, so their
    // refusals come from the self-signed, expired or too-deep chain rather than from the name.
    // deep has five intermediates, seven certificates counting the CA; deepest_accepted has three,
    // five with the CA.
    issue("iap", "iap1");
    issue("partner1", "partner1", {.subject_prefix = {{"C", "US"}, {"O", "Acme"}}});
    issue("partner_hi", "partner_hi");
    issue("partner0", "partner0");
    issue("nobody", "nobody");
    issue("self_signed", "partner1", {.self_signed = true});
    issue("expired", "partner1", {.not_before = -7200, .not_after = -3600});
    issue("deep", "partner1", {.intermediates = 5});
    issue("deepest_accepted", "partner1", {.intermediates = 3});
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete receiver_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    ia_log_init(nullptr, log_.file("velmor.err").c_str(), nullptr);
    debug_level = 0;
    ssl_version = 0;
    ia_iap_version = 2;
    ia_handshake_timeout = 60;
    // The CA file and the IAP's own certificate and key are set before SSLv3_server_init;
    // ia_own_x509 and ia_own_pkey point into certs_, which holds them for the whole suite.
    std::snprintf(CAfileName, sizeof CAfileName, "%s", pki_->ca_file().c_str());
    ia_own_x509 = certs_->at("iap").x509.get();
    ia_own_pkey = certs_->at("iap").pkey.get();
    // All four table entries are cleared and then three configured, matching num_endpoints and
    // num_remote_certs.
    for (int i = 0; i < 4; ++i) partner[i] = endpointRec{};
    AddEndpoint(kAcme, "ACME", 0, "partner1", 2, 300);
    AddEndpoint(kAcmeHi, "ACME_HI", 1, "partner_hi", 5, 300);
    AddEndpoint(kNoCache, "NOCACHE", 0, "partner0", 5, 0);
    num_endpoints = num_remote_certs = 3;
    // The active-connection database must exist before the server init and the accepts that count
    // partners; TearDown cleans it up.
    ASSERT_EQ(iInitTPActiveDB(), 0);
    tctl blank{};
    make_blank_tctl(&blank);
    ASSERT_EQ(SSLv3_server_init(&blank), 0) << Log();

    // Each test gets a fresh listener on a loopback port from bind_loopback, so connections left
    // by one test cannot reach the next.
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    port_ = velmor_test::bind_loopback(listener_.get());
    ASSERT_GT(port_, 0);
    ASSERT_EQ(::listen(listener_.get(), 16), 0);
  }
  void TearDown() override {
    iCleanupTPActiveDB();
    ia_log_init(nullptr, nullptr, nullptr);
  }

  static void AddEndpoint(int i, const char* name, int priority, const char* cn, int max_inbound,
                          int session_timeout) {
    // Entry i of partner and of remote_certs are paired through rcert_index = i; the CN and the
    // inbound limit sit on the certificate record, the priority and session timeout on the
    // endpoint.
    endpointRec& e = partner[i];
    std::snprintf(e.isaid, sizeof e.isaid, "%s", name);
    std::snprintf(e.ip_address, sizeof e.ip_address, "127.0.0.1");
    e.priority = priority;
    e.session_timeout = session_timeout;
    e.server_status = 1;
    e.rcert_index = i;
    remote_certs[i] = remoteCertRec{};
    std::snprintf(remote_certs[i].certificate_common_name, kCommonNameSize, "%s", cn);
    remote_certs[i].max_inbound_connections = max_inbound;
  }

  // A client presenting `cert` (none when empty) that runs `actions`.
  std::unique_ptr<TlsPeer> Client(const std::string& cert, const std::vector<std::string>& actions,
                                  const std::vector<std::string>& options = {}) {
    // Options go before actions on the command line; with an empty cert the client presents no
    // certificate.
    std::vector<std::string> args = {"client", "--connect", "127.0.0.1:" + std::to_string(port_),
                                     "--ca", pki_->ca_file().string()};
    if (!cert.empty()) {
      const IssuedCert& c = certs_->at(cert);
      args.insert(args.end(), {"--cert", c.chain.string(), "--key", c.key.string()});
    }
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), actions.begin(), actions.end());
    return TlsPeer::start(args);
  }

  // A message file for the client's send actions.
  std::string MessageFile(const std::string& bytes) {
    // The counter gives each message file its own name inside the per-test scratch directory.
    const std::string path = log_.file("msg" + std::to_string(++files_) + ".der");
    velmor_test::write_file(path, bytes);
    return path;
  }

  // One accepted partner connection as the frame holds it.
  struct Inbound {
    // Owns the accepted socket; ssl stays null when the accept refuses, which Close checks.
    velmor::Fd fd;
    tctl rec{};
    SSL* ssl = nullptr;
    int rc = 0;
    // The status a refusal reported, 0 when nothing was reported.
    int status() const { return rec.tctl_type == kTctlTransactionReport ? rec.status : 0; }
  };

  // Takes the next connection off the listener (blocking, as the frame leaves
  // it) and runs the accept at `priority`.
  std::unique_ptr<Inbound> Accept(int priority = 0) {
    auto in = std::make_unique<Inbound>();
    // On timeout the test fails, and rc -100 marks that no accept was run.
    pollfd pfd{listener_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, kConnectWaitMs) != 1) {
      ADD_FAILURE() << "no connection";
      in->rc = -100;
      return in;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    in->fd.reset(::accept(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len));
    make_blank_tctl(&in->rec);
    // The tctl type follows the port's priority, which is why partner_hi matches only when
    // accepted at priority 1.
    in->rec.tctl_type = priority == 0 ? kTctlSslStdServer : kTctlSslHipriServer;
    in->rec.iPriority = priority;
    in->rec.iap_version = ia_iap_version;
    std::snprintf(in->rec.report_socaddr, sizeof in->rec.report_socaddr, "%s",
                  receiver_->address().c_str());
    std::snprintf(in->rec.dest_ip_port.ip, sizeof in->rec.dest_ip_port.ip, "127.0.0.1");
    // The peer's source port, taken from the accepted address.
    in->rec.dest_ip_port.port = ntohs(sa.sin_port);
    // The server fills rec with tp_index and the remote certificate, or with a report status on
    // refusal, and sets ssl only on success.
    in->rc = SSLv3_server_conn(&in->rec, &in->ssl, in->fd.get());
    return in;
  }

  // The frame's close of an inbound connection.
  static void Close(Inbound* in) {
    // Only an accepted connection goes through SSLv3_server_close; a refused one only has its
    // socket closed.
    if (in->ssl != nullptr) SSLv3_server_close(&in->rec, in->ssl, in->fd.get(), kInbound);
    in->ssl = nullptr;
    in->fd.reset();
  }

  // Issue 2: read, end the message and close, as the accept thread does.
  // Returns the read's result.
  static int ReadOneAndClose(Inbound* in) {
    const int rc = SSLv3_read(&in->rec, in->ssl);
    // With issue 2, read_done returns -1 and ends the connection after one message; it is called
    // only when the read succeeded.
    if (rc >= 0) {
      EXPECT_EQ(SSLv3_read_done(&in->rec, in->ssl), -1);
    }
    Close(in);
    return rc;
  }

  static int Count(const char* name) {
    TpActiveRec recs[kTpActiveRecords];
    // -100 for a failed snapshot and -1 for a name no record carries, both distinct from any
    // count.
    if (iSnapshotTPActiveDB(recs) != 0) return -100;
    for (const TpActiveRec& r : recs) {
      if (std::strcmp(r.sTPid, name) == 0) return r.count;
    }
    return -1;
  }

  std::string Log() const { return velmor_test::read_file(log_.file("velmor.err")); }

  static inline ScratchDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline TestReceiver* receiver_ = nullptr;
  static inline std::map<std::string, IssuedCert>* certs_ = nullptr;

  velmor::testing::GlobalsGuard globals_;
  tpdir_test::PartnerTablesGuard tables_;
  ScratchDir log_;
  velmor::Fd listener_;
  int port_ = 0;
  int files_ = 0;
};

// ---- A partner's message ------------------------------------------------------------

TEST_F(SslServer, ReadsAPartnersMessageWholeWithItsCertificate) {
  struct Case {
    const char* name;
    size_t total;
  };
  // 65547 bytes leaves 65537 to read after the ten leading bytes, the case named for the buffer
  // growing; a megabyte covers a longer read.
  const Case cases[] = {
      {"short length form", 71},   {"two length bytes", 504},
      {"65537 bytes", 65537},      {"buffer grows: 65537 after the leading bytes", 65547},
      {"a megabyte", 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = DerMessage(c.total);
    ASSERT_EQ(message.size(), c.total);
    auto peer = Client("partner1", {"send:" + MessageFile(message), "wait-close:10000"});
    ASSERT_NE(peer, nullptr);
    auto in = Accept();
    ASSERT_EQ(in->rc, 0) << Log();
    EXPECT_EQ(in->rec.tp_index, kAcme);
    // The accept alone counts the partner, before any byte is read.
    EXPECT_EQ(Count("ACME"), 1);
    EXPECT_EQ(::fcntl(in->fd.get(), F_GETFL) & O_NONBLOCK, 0) << "reads wait on the socket";

    const int rc = SSLv3_read(&in->rec, in->ssl);
    EXPECT_GT(rc, 0);
    tctl& rec = in->rec;
    EXPECT_EQ(rec.status, 0);
    ASSERT_EQ(rec.imsg_length, static_cast<int>(c.total));
    EXPECT_EQ(std::string(rec.ibufferp.get(), c.total), message);
    // The buffer keeps one byte past the message for a terminating NUL, hence ibuf_alloc_length of
    // total + 1.
    EXPECT_EQ(rec.ibufferp[c.total], '\0');
    EXPECT_EQ(rec.ibuf_alloc_length, static_cast<int>(c.total) + 1);
    // ibuf_length is a fixed recorded size, not the message size, while obuf_alloc_length equals
    // the message length and omsg_length stays 0.
    EXPECT_EQ(rec.ibuf_length, velmor::iap::kRecordedBufferSize);
    EXPECT_EQ(rec.omsg_length, 0);
    EXPECT_EQ(rec.obuf_alloc_length, static_cast<int>(c.total));
    ASSERT_NE(rec.remote_x509, nullptr);
    EXPECT_EQ(velmor::certificate_common_name(rec.remote_x509.get()).value, "partner1");

    // In issue 2, read_done ends the exchange with -1 and already uncounts the partner, so the
    // later Close must leave the count at 0.
    EXPECT_EQ(SSLv3_read_done(&rec, in->ssl), -1);
    EXPECT_EQ(Count("ACME"), 0);
    Close(in.get());
    EXPECT_EQ(Count("ACME"), 0);
    EXPECT_TRUE(peer->wait_event("peer_closed").has_value()) << peer->describe();
  }
  // Over all the cases, the log must show no uncount of a partner already at 0.
  EXPECT_EQ(Log().find("already 0"), std::string::npos) << "uncounted twice";
}

TEST_F(SslServer, AcceptsAChainOfFiveCertificatesAndThePartnerOfTheHighPriorityPort) {
  const std::string file = MessageFile(DerMessage(504));
  struct Case {
    const char* cert;
    int priority;
    int tp_index;
  };
  // deepest_accepted is five certificates with the CA, the deepest the callback lets through;
  // partner_hi is accepted at priority 1 and maps to ACME_HI's entry.
  const Case cases[] = {{"deepest_accepted", 0, kAcme}, {"partner_hi", 1, kAcmeHi}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    auto peer = Client(c.cert, {"send:" + file, "wait-close:10000"});
    auto in = Accept(c.priority);
    ASSERT_EQ(in->rc, 0) << Log();
    EXPECT_EQ(in->rec.tp_index, c.tp_index);
    EXPECT_GT(ReadOneAndClose(in.get()), 0);
  }
}

// ---- Refused at the accept ------------------------------------------------------------

TEST_F(SslServer, RefusesAtTheAcceptWithStatusAndLineAndNoCount) {
  struct Case {
    const char* name;
    const char* cert;  // "" for none
    int status;
    const char* line;
  };
  // partner_hi is configured only on the priority-1 endpoint, so at priority 0 it is an unknown
  // CN. The self-signed, expired and seven-deep certificates all carry CN partner1, so they are
  // refused for the certificate and not the name.
  const Case cases[] = {
      {"no client certificate", "", kStatusNoClientCert, "Client does not have certificate.\n"},
      {"unknown CN", "nobody", kStatusUnknownCn,
       "WARNING: Unknown CommonName (CN) of [/CN=nobody] found in client certificate - skipping "
       "message\n"},
      {"CN configured only for the other priority", "partner_hi", kStatusUnknownCn,
       "Unknown CommonName (CN) of [/CN=partner_hi]"},
      {"self-signed with a configured CN", "self_signed", kStatusCertNotVerified,
       "ERROR: verify error: self-signed certificate\n"},
      {"expired", "expired", kStatusCertNotVerified, "ERROR: Cert has expired, notAfter= "},
      {"chain seven certificates deep", "deep", kStatusCertNotVerified,
       "Certificate Chain too long (chain has 6 certificates, but maximum allowed are only 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case searches only the log written after this offset, so an earlier case's lines cannot
    // satisfy it.
    const size_t log_before = Log().size();
    auto peer = Client(c.cert, {"wait-close:10000"});
    ASSERT_NE(peer, nullptr);
    auto in = Accept();
    EXPECT_EQ(in->rc, -1);
    EXPECT_EQ(in->ssl, nullptr);
    EXPECT_EQ(in->status(), c.status);
    const std::string log = Log().substr(log_before);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Closing the server's socket lets the client see the end and exit.
    in->fd.reset();
    EXPECT_EQ(Count("ACME"), 0);
    EXPECT_EQ(Count("ACME_HI"), 0);
    EXPECT_TRUE(peer->wait_exit().has_value()) << peer->describe();
  }
}

TEST_F(SslServer, ThirdConnectionOfAPartnerLimitedToTwoIsRefusedUntilOneCloses) {
  // ACME allows two inbound connections, so the first two partner1 accepts must both succeed.
  auto first_peer = Client("partner1", {"wait-close:20000"});
  auto first = Accept();
  auto second_peer = Client("partner1", {"wait-close:20000"});
  auto second = Accept();
  ASSERT_EQ(first->rc, 0) << Log();
  ASSERT_EQ(second->rc, 0) << Log();
  EXPECT_EQ(Count("ACME"), 2);

  auto third_peer = Client("partner1", {"wait-close:20000"});
  auto third = Accept();
  // The limit refusal returns -9, apart from the -1 of other refusals, and leaves the count at 2.
  EXPECT_EQ(third->rc, -9);
  EXPECT_EQ(third->ssl, nullptr);
  EXPECT_EQ(third->status(), kStatusTooManyConnections);
  EXPECT_NE(Log().find("Too many open connections from [127.0.0.1], - skipping message\n"),
            std::string::npos);
  EXPECT_EQ(Count("ACME"), 2);
  EXPECT_TRUE(third_peer->wait_event("peer_closed").has_value()) << third_peer->describe();

  // Closing one connection frees a slot, so a fourth is accepted and the count is back at 2.
  Close(first.get());
  EXPECT_EQ(Count("ACME"), 1);
  auto fourth_peer = Client("partner1", {"wait-close:20000"});
  auto fourth = Accept();
  EXPECT_EQ(fourth->rc, 0) << Log();
  EXPECT_EQ(Count("ACME"), 2);
  Close(second.get());
  Close(fourth.get());
  EXPECT_EQ(Count("ACME"), 0);
}

TEST_F(SslServer, HandshakeNotFinishedWithinTheLimitIsRefusedWith11) {
  // The handshake limit is one second here, against SetUp's 60.
  ia_handshake_timeout = 1;
  struct Case {
    const char* name;
    std::string sent;  // by a plain TCP client that then waits
  };
  // Neither a silent client nor a partial record header lets the handshake finish, so both must
  // run into the limit.
  const Case cases[] = {
      {"nothing sent", ""},
      {"part of a ClientHello", std::string("\x16\x03\x01\x00\xa0\x01", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t log_before = Log().size();
    velmor::Fd client = velmor_test::connect_loopback(port_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(velmor::write_all(client.get(), c.sent.data(), c.sent.size()));
    // Should the limit not hold, the client gives up and the test fails
    // instead of hanging.
    std::mutex mu;
    std::condition_variable_any cv;
    std::jthread give_up([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      // The predicate never holds, so wait_for returns false on the 20-second timeout or on a stop
      // request. Only a timeout without a stop shuts the socket down, making the server's
      // handshake fail instead of hanging.
      if (!cv.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; })) {
        if (!stop.stop_requested()) ::shutdown(client.get(), SHUT_RDWR);
      }
    });
    auto in = Accept();
    // Stopping wakes the waiter as soon as Accept returns, so a working limit costs no 20-second
    // wait.
    give_up.request_stop();
    give_up.join();
    EXPECT_EQ(in->rc, -1);
    EXPECT_EQ(in->status(), kStatusSslAccept);
    const std::string log = Log().substr(log_before);
    EXPECT_NE(log.find("ERROR: Cannot accept client handshake\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: Client handshake not finished within 1 seconds\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(::fcntl(in->fd.get(), F_GETFL) & O_NONBLOCK, 0) << "flags put back";
  }
}

// ---- Refused while reading ----------------------------------------------------------

TEST_F(SslServer, RefusesAMessageItCannotFrameOrThatEndsEarlyAndUncountsOnce) {
  const std::string five_hundred = DerMessage(500);
  struct Case {
    const char* name;
    std::string bytes;
    int sent;  // bytes the client sends before it cuts the connection
    int status;
    const char* line;
  };
  // Each client sends only `sent` bytes and then cuts. 5 of 500 stop inside the ten leading bytes
  // and give only the EOF status, with an empty line matching any log; 100 of 500 leave 400
  // missing. The 17 MiB and indefinite cases send their six- or two-byte header plus ten filler
  // bytes, 16 and 12 in all, enough to fill the ten leading bytes that are framed.
  const Case cases[] = {
      {"cut within the leading bytes", five_hundred, 5, kStatusSslEof, ""},
      {"cut after 100 of 500 bytes", five_hundred, 100, kStatusSslEof,
       "ended 400 bytes before the end of its message of 500 bytes"},
      {"17 MiB announced", std::string("\x30\x84\x01\x10\x00\x00", 6) + std::string(10, 'x'), 16,
       kStatusSslRead, "announces 17825792 bytes, above the limit of 16777216 bytes"},
      {"indefinite length", std::string("\x30\x80", 2) + std::string(10, 'x'), 12, kStatusSslRead,
       "has an indefinite length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t log_before = Log().size();
    auto peer = Client("partner1",
                       {"send-part:" + MessageFile(c.bytes) + ":" + std::to_string(c.sent), "cut"});
    auto in = Accept();
    ASSERT_EQ(in->rc, 0) << Log();
    EXPECT_LT(SSLv3_read(&in->rec, in->ssl), 0);
    EXPECT_EQ(in->status(), c.status);
    // A refused read leaves no message buffer or length in the tctl.
    EXPECT_EQ(in->rec.ibufferp, nullptr) << "nothing handed on";
    EXPECT_EQ(in->rec.imsg_length, 0);
    const std::string log = Log().substr(log_before);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // The connection stays counted after a failed read; only Close uncounts it.
    EXPECT_EQ(Count("ACME"), 1);
    Close(in.get());
    EXPECT_EQ(Count("ACME"), 0);
  }
  EXPECT_EQ(Log().find("already 0"), std::string::npos) << "uncounted twice";
}

// ---- Issue 3 and sessions ------------------------------------------------------------------

TEST_F(SslServer, Issue3ReadsMessagesUntilTheConnectionIsClosed) {
  // The server is initialised again for issue 3, on top of SetUp's issue-2 init.
  ia_iap_version = 3;
  tctl blank{};
  make_blank_tctl(&blank);
  ASSERT_EQ(SSLv3_server_init(&blank), 0) << Log();
  const std::string first = DerMessage(300);
  const std::string second = DerMessage(70000);
  auto peer = Client(
      "partner1", {"send:" + MessageFile(first), "send:" + MessageFile(second), "wait-close:10000"},
      {"--min-version", "TLSv1", "--max-version", "TLSv1"});
  auto in = Accept();
  ASSERT_EQ(in->rc, 0) << Log();
  for (const std::string& want : {first, second}) {
    ASSERT_GT(SSLv3_read(&in->rec, in->ssl), 0);
    EXPECT_EQ(std::string(in->rec.ibufferp.get(), in->rec.imsg_length), want);
    // In issue 3, read_done returns 0 and keeps the connection open, and the partner stays counted
    // once across both messages.
    EXPECT_EQ(SSLv3_read_done(&in->rec, in->ssl), 0);
    EXPECT_EQ(Count("ACME"), 1);
  }
  const auto connected = peer->wait_event("connected");
  ASSERT_TRUE(connected.has_value()) << peer->describe();
  EXPECT_EQ(connected->field("version"), "TLSv1");
  Close(in.get());
  EXPECT_EQ(Count("ACME"), 0);
  EXPECT_TRUE(peer->wait_event("peer_closed").has_value()) << peer->describe();
}

TEST_F(SslServer, SessionsResumeOnlyForEndpointsWithASessionTimeout) {
  const std::string file = MessageFile(DerMessage(200));
  struct Case {
    const char* cert;
    bool resumed;
  };
  // partner1's endpoint has a 300-second session timeout and partner0's has 0, so only the first
  // should let the reconnect resume.
  const Case cases[] = {{"partner1", true}, {"partner0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    // The client's own close_notify keeps its session resumable on its side.
    auto peer = Client(c.cert, {"send:" + file, "close"}, {"--reconnect", "1"});
    // With --reconnect 1 the client connects twice, so each case needs two accepts.
    for (int conn = 0; conn < 2; ++conn) {
      auto in = Accept();
      ASSERT_EQ(in->rc, 0) << Log();
      EXPECT_GT(ReadOneAndClose(in.get()), 0);
    }
    const auto first = peer->wait_event("connected");
    const auto again = peer->wait_event("connected");
    ASSERT_TRUE(first.has_value() && again.has_value()) << peer->describe();
    EXPECT_FALSE(first->flag("resumed"));
    // The first connection never resumes; the second must resume exactly when the endpoint has a
    // session timeout.
    EXPECT_EQ(again->flag("resumed"), c.resumed) << again->line;
  }
}

}  // namespace
