// Tests of the IAP tests' own tools: the test CA's chains as the library
// verifies them, and the Python TLS peer talking to itself (versions,
// framing into message files, resumption, failures it must report).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peer.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using velmor::Fd;
using velmor::X509Ptr;
using velmor::testing::IssuedCert;
using velmor::testing::IssueOptions;
using velmor::testing::PeerEvent;
using velmor::testing::TestPki;
using velmor::testing::TlsPeer;

using X509StorePtr = std::unique_ptr<X509_STORE, velmor::OsslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, velmor::OsslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Gives each test its own directory from mkdtemp, which replaces the six X's in the writable
// pattern in place. If creation fails, path_ stays empty. The destructor removes the whole tree
// and ignores errors through the error_code overload, so it never throws.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "velmor-pki-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads every PEM certificate in file order and stops at the first one that fails to parse. A file
// that cannot be opened leaves bio null, so the loop never runs and the result is empty.
std::vector<X509Ptr> read_pem_certs(const fs::path& path) {
  std::vector<X509Ptr> certs;
  velmor::BioPtr bio(BIO_new_file(path.c_str(), "r"));
  // The condition only covers a file that could not be opened; the break below is what ends the
  // loop once the last certificate has been read.
  while (bio != nullptr) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert == nullptr) break;
    certs.push_back(std::move(cert));
  }
  return certs;
}

// The library's verdict on `chain_file` (leaf first, then untrusted
// intermediates when `with_intermediates`) against the CA file alone.
int verify_error(const fs::path& ca_file, const fs::path& chain_file, bool with_intermediates) {
  // Setup failures return -1, which no verification result can be, since X509_V_OK is 0 and the
  // X509_V_ERR codes are positive. The CA file is the only trust anchor.
  X509StorePtr store(X509_STORE_new());
  if (X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) return -1;
  std::vector<X509Ptr> certs = read_pem_certs(chain_file);
  if (certs.empty()) return -1;
  // The stack only borrows the certificates; the certs vector still owns them, so sk_X509_free
  // below frees just the stack.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // When with_intermediates is false the stack stays empty and only the leaf is offered. A leaf
  // under five intermediates then fails with X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY.
  for (size_t i = 1; with_intermediates && i < certs.size(); ++i) {
    sk_X509_push(untrusted, certs[i].get());
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted);
  // X509_verify_cert returns 1 on success. Any other result is turned into the context's specific
  // error code, so cases can tell expiry from an unknown issuer.
  int result = X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
  sk_X509_free(untrusted);
  return result;
}

// Gives the one-line "/K=V/K=V" form of the subject, which SubjectsAndSerials compares as plain
// strings. Longer subjects are cut to fit the 256-byte buffer.
std::string subject_of(X509* cert) {
  char text[256];
  X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
  return text;
}

// ---- The test CA ----------------------------------------------------------------

struct ChainCase {
  const char* name;
  IssueOptions options;
  bool with_intermediates;
  // The value verify_error must return for this case's chain.
  int expected;
};

// Each case issues a fresh leaf with its options. It checks the library's verdict, that the leaf
// is not a CA, that the key matches, and how many certificates the chain file holds.
TEST(TestPki, ChainsVerifyAsTheLibraryJudgesThem) {
  ScratchDir dir;
  TestPki pki(dir.path());
  // In the expired case both validity offsets fall before now, and in the not-yet-valid case both
  // fall after it. This matches the error each case expects.
  const std::vector<ChainCase> cases = {
      {"issued by the root", {}, true, X509_V_OK},
      {"expired", {.not_before = -7200, .not_after = -60}, true, X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid",
       {.not_before = 3600, .not_after = 7200},
       true,
       X509_V_ERR_CERT_NOT_YET_VALID},
      {"self-signed", {.self_signed = true}, true, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"one intermediate", {.intermediates = 1}, true, X509_V_OK},
      {"five intermediates", {.intermediates = 5}, true, X509_V_OK},
      {"five intermediates, not given",
       {.intermediates = 5},
       false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  // Counts cases so each leaf gets its own name: leaf0, leaf1, and so on.
  int n = 0;
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    IssuedCert issued = pki.issue("leaf" + std::to_string(n++), "partner", c.options);
    ASSERT_NE(issued.x509, nullptr);
    EXPECT_EQ(verify_error(pki.ca_file(), issued.chain, c.with_intermediates), c.expected);
    // X509_check_ca returns 0 for a certificate that cannot act as a CA. This holds for every
    // leaf, the self-signed one included.
    EXPECT_EQ(X509_check_ca(issued.x509.get()), 0);
    EXPECT_EQ(X509_check_private_key(issued.x509.get(), issued.pkey.get()), 1);
    // The chain file holds the leaf plus its intermediates but never the root. For example, five
    // intermediates give 6 certificates, and a self-signed leaf gives 1.
    EXPECT_EQ(read_pem_certs(issued.chain).size(),
              1u + (c.options.self_signed ? 0 : c.options.intermediates));
  }
}

TEST(TestPki, ChainFileRunsFromTheLeafUpAndFilesMatch) {
  ScratchDir dir;
  TestPki pki(dir.path());
  IssuedCert issued = pki.issue("deep", "partner", {.intermediates = 3});
  std::vector<X509Ptr> chain = read_pem_certs(issued.chain);
  // Three intermediates plus the leaf make four entries.
  ASSERT_EQ(chain.size(), 4u);
  for (size_t i = 1; i < chain.size(); ++i) {
    // X509_check_issued(issuer, subject) returns X509_V_OK when chain[i] signed chain[i-1].
    // Passing for each i proves the file runs from the leaf upward, and each certificate above the
    // leaf must be a CA.
    EXPECT_EQ(X509_check_issued(chain[i].get(), chain[i - 1].get()), X509_V_OK) << i;
    EXPECT_GE(X509_check_ca(chain[i].get()), 1);
  }
  // The topmost intermediate must be signed by the root, which the chain file leaves out.
  EXPECT_EQ(X509_check_issued(pki.ca_cert(), chain.back().get()), X509_V_OK);
  EXPECT_EQ(X509_cmp(chain[0].get(), issued.x509.get()), 0);
  ASSERT_EQ(read_pem_certs(issued.cert).size(), 1u);
  EXPECT_EQ(X509_cmp(read_pem_certs(issued.cert)[0].get(), issued.x509.get()), 0);
  velmor::BioPtr key_file(BIO_new_file(issued.key.c_str(), "r"));
  velmor::EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(X509_check_private_key(issued.x509.get(), key.get()), 1);
  // The first entry of intermediate_certs(3) is the leaf's direct issuer, chain[1].
  EXPECT_EQ(pki.intermediate_certs(3).size(), 3u);
  EXPECT_EQ(X509_cmp(pki.intermediate_certs(3)[0], chain[1].get()), 0);
}

TEST(TestPki, SubjectsAndSerials) {
  ScratchDir dir;
  TestPki pki(dir.path());
  // The subject_prefix entries come first, in the given order, and the CN is placed after them.
  IssuedCert named = pki.issue("named", "acme", {.subject_prefix = {{"C", "US"}, {"O", "Acme"}}});
  EXPECT_EQ(subject_of(named.x509.get()), "/C=US/O=Acme/CN=acme");
  // An empty common name leaves the CN out of the subject altogether.
  IssuedCert no_cn = pki.issue("nocn", "", {.subject_prefix = {{"O", "Acme"}}});
  EXPECT_EQ(subject_of(no_cn.x509.get()), "/O=Acme");
  EXPECT_EQ(subject_of(pki.ca_cert()), "/CN=Velmor Test CA");

  // The set removes duplicates, so a size of 6 means all six serials differ: the root, two leaves,
  // two intermediates, and the last leaf.
  std::set<std::string> serials;
  // The serial goes from ASN1_INTEGER to BIGNUM to hex text, so serials of any length compare as
  // strings.
  auto serial_of = [](X509* cert) {
    velmor::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    velmor::OsslTextPtr hex(BN_bn2hex(bn.get()));
    return std::string(hex.get());
  };
  serials.insert(serial_of(pki.ca_cert()));
  serials.insert(serial_of(named.x509.get()));
  serials.insert(serial_of(no_cn.x509.get()));
  for (X509* cert : pki.intermediate_certs(2)) serials.insert(serial_of(cert));
  // Only this leaf's serial is added; its own chain's intermediates are not.
  serials.insert(serial_of(pki.issue("again", "acme", {.intermediates = 2}).x509.get()));
  EXPECT_EQ(serials.size(), 6u);
}

// Two CAs alive together, even under the same name, never vouch for each
// other's certificates (their keys come from a shared pool).
TEST(TestPki, AnotherCaWithTheSameNameIsNotTrusted) {
  ScratchDir dir;
  TestPki ours(dir.path() / "ours");
  TestPki theirs(dir.path() / "theirs");
  IssuedCert stranger = theirs.issue("stranger", "partner", {.intermediates = 1});
  EXPECT_NE(verify_error(ours.ca_file(), stranger.chain, true), X509_V_OK);
  // The same chain passes against its own CA, so the rejection above comes only from the trust
  // anchor.
  EXPECT_EQ(verify_error(theirs.ca_file(), stranger.chain, true), X509_V_OK);
}

// ---- The field extractor --------------------------------------------------------

TEST(TlsPeerField, ReadsFlatJsonValues) {
  struct Case {
    const char* line;
    const char* key;
    // Empty when the key is absent or the line cannot be read up to the value.
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {R"({"event":"listening","port":40123})", "port", "40123"},
      {R"({"event":"listening","port":40123})", "event", "listening"},
      {R"({"event":"x","resumed":true,"peer_cn":null})", "resumed", "true"},
      {R"({"event":"x","resumed":true,"peer_cn":null})", "peer_cn", "null"},
      {R"({"event":"x","port":1})", "missing", std::nullopt},
      {R"({"a":"say \"port\":7","port":8})", "port", "8"},
      {R"({"reason":"a\\b\nc\u00e9"})", "reason", "a\\b\nc\xc3\xa9"},
      {R"({ "event" : "spaced" , "n" : 3 })", "n", "3"},
      {R"({"event":"unterminated)", "event", std::nullopt},
      {"not json", "event", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmor::testing::field(c.line, c.key), c.value) << c.line << " [" << c.key << "]";
  }
}

// ---- The Python peer --------------------------------------------------------------

class TlsPeerTest : public ::testing::Test {
 protected:
  // Both certificates come from the same CA, so each side trusts the other through --ca. The CNs
  // server.partner and iap.client are what the tests later read back as peer_cn.
  void SetUp() override {
    pki_ = std::make_unique<TestPki>(dir_.path());
    server_cert_ = pki_->issue("server", "server.partner");
    client_cert_ = pki_->issue("client", "iap.client");
  }

  // Setting the minimum and maximum version to the same value pins the handshake to one version.
  // Received messages are filed under out/.
  std::vector<std::string> server_args(const std::string& version) const {
    return {"server",
            "--cert",
            server_cert_.cert.string(),
            "--key",
            server_cert_.key.string(),
            "--ca",
            pki_->ca_file().string(),
            "--require-client-cert",
            "--min-version",
            version,
            "--max-version",
            version,
            "--out-dir",
            (dir_.path() / "out").string()};
  }
  // Needs a server that has already started, because it reads the server's listening port. Tests
  // append the client's actions after these arguments.
  std::vector<std::string> client_args(const TlsPeer& server, const std::string& version) const {
    return {"client",
            "--connect",
            "127.0.0.1:" + std::to_string(server.port()),
            "--cert",
            client_cert_.cert.string(),
            "--key",
            client_cert_.key.string(),
            "--ca",
            pki_->ca_file().string(),
            "--min-version",
            version,
            "--max-version",
            version};
  }
  // The temporary ofstream flushes and closes at the end of the statement, so the file is complete
  // before its path is returned.
  fs::path write(const std::string& name, const std::string& bytes) const {
    fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Reads the whole file as bytes. A missing file yields an empty string.
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // dir_ is declared before pki_, so pki_ is destroyed first and the directory is removed last.
  ScratchDir dir_;
  std::unique_ptr<TestPki> pki_;
  IssuedCert server_cert_;
  IssuedCert client_cert_;
};

struct ExchangeCase {
  const char* version;
  const char* version_name;  // as the peers report it
  // One of the client's action words, appended after its send and sleep.
  const char* ending;        // the client's last action
  // The value the server's closed event must report for this ending.
  bool clean;
};

// Two whole messages (short and long-form lengths, one of 300 bytes) and the
// start of a third: the server files the two and counts the rest as left over.
TEST_F(TlsPeerTest, ExchangesAndFramesMessagesAtEachVersion) {
  // The 0x03 length is in short form: 2 header bytes plus 3 content bytes make 5.
  const std::string first("\x30\x03\x02\x01\x05", 5);
  // The length is in long form: 0x82 says two length bytes follow, and 0x0128 is 296. With the
  // 4-byte header that makes 300 bytes.
  const std::string second = std::string("\x30\x82\x01\x28", 4) + std::string(296, 'x');
  // Declares 0x40 = 64 content bytes but sends only its 4 header bytes, so the server counts 4
  // bytes as left over.
  const std::string third_start("\x30\x81\x40\x04", 4);
  fs::path stream = write("stream.bin", first + second + third_start);
  fs::path start = write("start.bin", first.substr(0, 3));
  const std::vector<ExchangeCase> cases = {
      {"TLSv1", "TLSv1", "close", true},
      {"TLSv1_2", "TLSv1.2", "cut", false},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.version);
    auto server = TlsPeer::start(server_args(c.version));
    ASSERT_NE(server, nullptr);
    std::vector<std::string> args = client_args(*server, c.version);
    // The client sends the whole stream, pauses 50 ms, and then ends with the case's action.
    args.insert(args.end(), {"send:" + stream.string(), "sleep:50", c.ending});
    auto client = TlsPeer::start(args);
    ASSERT_NE(client, nullptr);
    // The client has exited before its events are read, so every event it wrote is already
    // available.
    EXPECT_EQ(client->wait_exit(), 0) << client->describe();

    std::optional<PeerEvent> connected = client->wait_event("connected");
    ASSERT_TRUE(connected) << client->describe();
    EXPECT_EQ(connected->field("version"), c.version_name);
    EXPECT_EQ(connected->field("peer_cn"), "server.partner");
    std::optional<PeerEvent> accepted = server->wait_event("accepted");
    ASSERT_TRUE(accepted) << server->describe();
    EXPECT_EQ(accepted->field("version"), c.version_name);
    EXPECT_EQ(accepted->field("peer_cn"), "iap.client");
    EXPECT_FALSE(accepted->flag("resumed"));

    // The two message events arrive in stream order: the 5-byte message first, then the 300-byte
    // one.
    std::optional<PeerEvent> m1 = server->wait_event("message");
    std::optional<PeerEvent> m2 = server->wait_event("message");
    ASSERT_TRUE(m1 && m2) << server->describe();
    EXPECT_EQ(m1->number("length"), 5);
    EXPECT_EQ(m2->number("length"), 300);
    // The event's n field names the file msg-<n>.bin that holds exactly that message's bytes.
    EXPECT_EQ(read(dir_.path() / "out" / ("msg-" + *m1->field("n") + ".bin")), first);
    EXPECT_EQ(read(dir_.path() / "out" / ("msg-" + *m2->field("n") + ".bin")), second);
    std::optional<PeerEvent> closed = server->wait_event("closed");
    ASSERT_TRUE(closed) << server->describe();
    EXPECT_EQ(closed->number("leftover"), 4);
    // A close ending is reported as clean and a cut ending as not clean, as each case lists.
    EXPECT_EQ(closed->flag("clean"), c.clean) << server->describe();
    // A zero timeout checks, without waiting, that the incomplete third message was never filed.
    EXPECT_FALSE(server->wait_event("message", milliseconds(0)));
  }
}

struct ResumeCase {
  const char* version;
  bool tickets;
};

TEST_F(TlsPeerTest, ReconnectionsResumeTheFirstSession) {
  // TLSv1 is tried only with session ids; TLSv1_2 is tried both ways.
  const std::vector<ResumeCase> cases = {{"TLSv1", false}, {"TLSv1_2", false}, {"TLSv1_2", true}};
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.tickets ? " with tickets" : " by session id"));
    std::vector<std::string> args = server_args(c.version);
    // Without tickets, resumption has to go through the server's session id.
    if (!c.tickets) args.push_back("--no-tickets");
    auto server = TlsPeer::start(args);
    ASSERT_NE(server, nullptr);
    std::vector<std::string> cargs = client_args(*server, c.version);
    // Two reconnects make three connections in total, and the loop below expects all three.
    cargs.insert(cargs.end(), {"--reconnect", "2", "close"});
    auto client = TlsPeer::start(cargs);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->wait_exit(), 0) << client->describe();
    // Only the first connection does a full handshake; connections 2 and 3 must report themselves
    // as resumed on both sides.
    for (int conn = 1; conn <= 3; ++conn) {
      std::optional<PeerEvent> connected = client->wait_event("connected");
      std::optional<PeerEvent> accepted = server->wait_event("accepted");
      ASSERT_TRUE(connected && accepted) << client->describe() << server->describe();
      EXPECT_EQ(connected->number("conn"), conn);
      EXPECT_EQ(connected->flag("resumed"), conn > 1) << conn;
      EXPECT_EQ(accepted->flag("resumed"), conn > 1) << conn;
      // A resumed session still names the client it was made for.
      EXPECT_EQ(accepted->field("peer_cn"), "iap.client");
    }
  }
}

TEST_F(TlsPeerTest, HandshakeFailuresAreReportedOnBothSides) {
  ScratchDir other_dir;
  // A second CA, under its own name, whose certificates the server's CA does not vouch for.
  TestPki other(other_dir.path(), "other", "Other CA");
  struct Case {
    const char* name;
    std::vector<std::string> client_changes;
    // When null, only the server's failure event is checked.
    const char* client_code;
    const char* server_reason;
  };
  const std::vector<Case> cases = {
      {"client trusts another CA",
       {"--ca", other.ca_file().string()},
       "CERTIFICATE_VERIFY_FAILED",
       "unknown ca"},
      {"client without a certificate", {"--cert", "", "--key", ""}, nullptr, "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = TlsPeer::start(server_args("TLSv1_2"));
    ASSERT_NE(server, nullptr);
    std::vector<std::string> args = client_args(*server, "TLSv1_2");
    args.insert(args.end(), c.client_changes.begin(), c.client_changes.end());
    auto client = TlsPeer::start(args);
    ASSERT_NE(client, nullptr);
    // Both kinds of failure make the client exit with a nonzero status.
    EXPECT_NE(client->wait_exit(), 0);
    std::optional<PeerEvent> server_failed = server->wait_event("handshake_failed");
    ASSERT_TRUE(server_failed) << server->describe();
    // Matched as a substring, because the server's reason is longer text that contains it.
    EXPECT_NE(server_failed->field("reason")->find(c.server_reason), std::string::npos)
        << server_failed->line;
    if (c.client_code != nullptr) {
      std::optional<PeerEvent> client_failed = client->wait_event("handshake_failed");
      ASSERT_TRUE(client_failed) << client->describe();
      EXPECT_EQ(client_failed->field("code"), c.client_code);
    }
    // A zero timeout checks that no accepted event exists at all.
    EXPECT_FALSE(server->wait_event("accepted", milliseconds(0)));
  }
}

TEST_F(TlsPeerTest, ServerCanDropTheClientHello) {
  std::vector<std::string> args = server_args("TLSv1_2");
  args.push_back("--close-during-handshake");
  auto server = TlsPeer::start(args);
  ASSERT_NE(server, nullptr);
  auto client = TlsPeer::start(client_args(*server, "TLSv1_2"));
  ASSERT_NE(client, nullptr);
  // The exit status here is exactly 1, not just any failure.
  EXPECT_EQ(client->wait_exit(), 1);
  std::optional<PeerEvent> dropped = server->wait_event("dropped_hello");
  ASSERT_TRUE(dropped) << server->describe();
  // More than 5 bytes means the server saw more than just a TLS record header before it dropped
  // the connection.
  EXPECT_GT(dropped->number("bytes"), 5);
  EXPECT_TRUE(client->wait_event("handshake_failed")) << client->describe();
}

// The client notices a peer that goes away: here the server process is killed
// while the client waits, so the kernel closes without a TLS close_notify.
TEST_F(TlsPeerTest, ClientReportsWhetherThePeerClosed) {
  auto server = TlsPeer::start(server_args("TLSv1_2"));
  ASSERT_NE(server, nullptr);
  std::vector<std::string> args = client_args(*server, "TLSv1_2");
  // The first wait-close must still find the connection open after 100 ms. The second waits up to
  // 10 s, which gives the server time to be killed.
  args.insert(args.end(), {"--no-verify", "wait-close:100", "wait-close:10000"});
  auto client = TlsPeer::start(args);
  ASSERT_NE(client, nullptr);
  std::optional<PeerEvent> connected = client->wait_event("connected");
  ASSERT_TRUE(connected) << client->describe();
  // Named even when not verified.
  EXPECT_EQ(connected->field("peer_cn"), "server.partner");
  EXPECT_TRUE(client->wait_event("still_open")) << client->describe();
  // Destroying the server's TlsPeer is what ends the server process in this test.
  server.reset();
  std::optional<PeerEvent> closed = client->wait_event("peer_closed");
  ASSERT_TRUE(closed) << client->describe();
  EXPECT_FALSE(closed->flag("clean"));
  // The client still exits with 0 after reporting a peer that closed without a close_notify.
  EXPECT_EQ(client->wait_exit(), 0);
}

// The listener is plain TCP and never speaks TLS, so both client handshakes stall.
TEST(TlsPeerStall, ReportsWhenAListenerGivesUp) {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With the zeroed port the kernel picks a free one, and getsockname reads it back below.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The first stalled connection is left waiting; the second is closed.
  auto patient = TlsPeer::start({"client", "--connect", target, "--stall-handshake", "200"});
  ASSERT_NE(patient, nullptr);
  std::optional<PeerEvent> open = patient->wait_event("still_open");
  ASSERT_TRUE(open) << patient->describe();
  EXPECT_GE(open->number("after_ms"), 200);
  // The kernel completed the TCP connection from the backlog before accept, so still_open can come
  // first. Keeping first open leaves that client waiting until the test ends.
  Fd first(::accept(listener.get(), nullptr, nullptr));

  auto cut_off = TlsPeer::start({"client", "--connect", target, "--stall-handshake", "10000"});
  ASSERT_NE(cut_off, nullptr);
  Fd second(::accept(listener.get(), nullptr, nullptr));
  // Closing the accepted socket at once is what the second client must report.
  second.reset();
  std::optional<PeerEvent> closed = cut_off->wait_event("peer_closed");
  ASSERT_TRUE(closed) << cut_off->describe();
  // The close must be noticed before the 10 s stall would end by itself.
  EXPECT_LT(closed->number("after_ms"), 10000);
}

}  // namespace
