// Tests of the IAP's TLS client side against Python's ssl module as the
// partner's server: items arrive byte for byte, each issue speaks its
// protocols, Issue 2 offers an endpoint's previous session and waits for a
// busy one, the client refuses a server that is not the endpoint's partner
// (unless vhack), and the pending-receipt file is written before the send and
// removed when the send fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error_catalogue.h"
#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/installation.h"
#include "common/ossl_ptr.h"
#include "iap/ia_ssl.h"
#include "server/ia_receipt.h"
#include "tests/common/common_test_support.h"
#include "tests/common/transport_test_util.h"
#include "tests/support/globals_guard.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peer.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using velmor::testing::IssuedCert;
using velmor::testing::PeerEvent;
using velmor::testing::TestPki;
using velmor::testing::TlsPeer;
using velmor_test::read_file;
using velmor_test::ScratchDir;
using velmor_test::TestReceiver;

constexpr int kAcme = 0;  // the endpoint every item goes to
constexpr char kPartnerCn[] = "partner1";

// Certificates a partner's server can present.
enum class ServerCert {
  kPartner,   // the endpoint's CN, from our CA
  kIntruder,  // another CN, from our CA
  kStranger,  // the endpoint's CN, from another CA
};

// An interchange to receiver PARTNER with control number `control` (9 digits).
std::string isa_line(const std::string& control) {
  return "ISA*00*          *00*          *ZZ*OURID          *ZZ*PARTNER        *240102*0304*U*"
         "00401*" +
         control + "*0*P*>";
}

// A DER value of `size` bytes in all (SEQUENCE, long-form length) whose
// content bytes count up, so a lost or moved byte shows.
std::string der_item(int size) {
  const int content = size - 4;
  std::string der = {'\x30', '\x82', static_cast<char>(content >> 8),
                     static_cast<char>(content & 0xff)};
  for (int i = 0; i < content; ++i) der.push_back(static_cast<char>(i * 7 + 3));
  return der;
}

// The stages of one send as the process frame runs them.
struct Sent {
  int conn = 0;   // SSLv3_client_conn
  int write = 0;  // SSLv3_write (when connected)
  int done = 0;   // SSLv3_write_done (when written)
};

class ClientSide : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // as the process does: a dead partner is a failed write
    receiver_ = new TestReceiver;
    ia_add_installation_address(receiver_->address().c_str());
    pki_dir_ = new ScratchDir;
    pki_ = new TestPki(pki_dir_->path());
    other_pki_ = new TestPki(pki_dir_->file("other"), "other-ca", "Other Test CA");
    iap_ = new IssuedCert(pki_->issue("iap", "iap"));
    partner_ = new IssuedCert(pki_->issue("partner", kPartnerCn));
    intruder_ = new IssuedCert(pki_->issue("intruder", "intruder"));
    stranger_ = new IssuedCert(other_pki_->issue("stranger", kPartnerCn));
  }
  static void TearDownTestSuite() {
    delete stranger_;
    delete intruder_;
    delete partner_;
    delete iap_;
    delete other_pki_;
    delete pki_;
    delete pki_dir_;
    delete receiver_;
  }

  void SetUp() override {
    ia_log_init(dir_.file("velmor.log").c_str(), dir_.file("velmor.err").c_str(),
                dir_.file("velmor.alert").c_str());
    debug_level = 2;
    verbose_flag = 0;
    verify_hack_flag = 0;
    ssl_version = 0;
    ia_ignoreDupeReceipts_flag = 0;
    std::snprintf(CAfileName, sizeof CAfileName, "%s", pki_->ca_file().c_str());
    ia_own_x509 = iap_->x509.get();
    ia_own_pkey = iap_->pkey.get();
    std::filesystem::create_directory(dir_.file("pending_receipts"));
    std::snprintf(ia_pending_dir, sizeof ia_pending_dir, "%s",
                  dir_.file("pending_receipts").c_str());

    for (int i = 0; i < 2; ++i) partner[i] = endpointRec{};
    endpointRec& e = partner[kAcme];
    std::snprintf(e.isaid, sizeof e.isaid, "ACME");
    std::snprintf(e.local_partner_id, sizeof e.local_partner_id, "OURID");
    std::snprintf(e.remote_partner_id, sizeof e.remote_partner_id, "PARTNER");
    std::snprintf(e.ip_address, sizeof e.ip_address, "127.0.0.1");
    e.ia_receipt_from_tp = kSignedReceipt;
    e.rcert_index = 0;
    remote_certs[0] = remoteCertRec{};
    std::snprintf(remote_certs[0].certificate_common_name, kCommonNameSize, "%s", kPartnerCn);
    num_endpoints = 1;
    num_remote_certs = 1;
  }
  void TearDown() override { ia_log_close(); }

  // Builds the client context for `issue`.
  void init(int issue) {
    ia_iap_version = issue;
    tctl blank{};
    make_blank_tctl(&blank);
    ASSERT_EQ(SSLv3_client_init(&blank), 0) << log();
  }

  // A partner's server presenting `which`, requiring our client certificate;
  // the endpoint's port is set to it.
  std::unique_ptr<TlsPeer> serve(ServerCert which, std::vector<std::string> extra = {}) {
    const IssuedCert& cert = which == ServerCert::kPartner    ? *partner_
                             : which == ServerCert::kIntruder ? *intruder_
                                                              : *stranger_;
    // A partner of either issue: TLS 1.0 to 1.2 unless `extra` says otherwise.
    std::vector<std::string> args = {
        "server",          "--cert",        cert.cert.string(),       "--key",
        cert.key.string(), "--ca",          pki_->ca_file().string(), "--require-client-cert",
        "--out-dir",       dir_.file("in"), "--min-version",          "TLSv1",
        "--max-version",   "TLSv1_2"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = TlsPeer::start(args);
    if (peer != nullptr) partner[kAcme].ip_port = peer->port();
    return peer;
  }

  // An outbound item of `tctl_type` as the hub hands it over.
  tctl item(int tctl_type, int msg_type, const std::string& payload,
            const std::string& control = "000000123") {
    tctl rec{};
    rec.tctl_type = tctl_type;
    rec.msg_type = msg_type;
    rec.tp_index = kAcme;
    rec.iPriority = 0;
    rec.iap_version = ia_iap_version;
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
    rec.dest_ip_port.port = partner[kAcme].ip_port;
    const std::string isa = isa_line(control);
    std::memcpy(rec.isa_line, isa.data(), isa.size());
    const std::string digest(40, 'a');
    std::memcpy(rec.digest, digest.data(), digest.size());
    rec.digest_length = static_cast<int>(digest.size());
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  receiver_->address().c_str());
    rec.obufferp = std::make_unique<char[]>(payload.size());
    std::memcpy(rec.obufferp.get(), payload.data(), payload.size());
    rec.obuf_length = rec.obuf_alloc_length = static_cast<int>(payload.size());
    return rec;
  }

  // One send through connect, write and finish, closing as the frame does.
  // `before_write` runs between the connect and the write.
  static Sent send(tctl* rec, const std::function<void(int fd)>& before_write = {}) {
    Sent sent;
    SSL* ssl = nullptr;
    int fd = -1;
    sent.conn = SSLv3_client_conn(rec, &ssl, &fd);
    if (sent.conn != 0) return sent;
    if (before_write) before_write(fd);
    sent.write = SSLv3_write(rec, ssl);
    if (sent.write == 0) sent.done = SSLv3_write_done(rec, ssl, fd);
    // Issue 3 would keep the connection in the table; the test ends it here.
    SSLv3_client_close(rec, ssl, fd);
    return sent;
  }

  // The status of the next Transaction Report, or nothing when none came.
  std::optional<int> next_report() {
    if (!receiver_->wait_for(reports_seen_ + 1)) return std::nullopt;
    return receiver_->record(reports_seen_++).status;
  }
  // No report arrived beyond those already taken.
  bool no_report() { return receiver_->count() == reports_seen_; }

  // The bytes of the server's n-th message.
  std::string received(const PeerEvent& message) {
    return read_file(dir_.file("in/msg-" + std::to_string(message.number("n")) + ".bin"));
  }
  std::string log() { return read_file(dir_.file("velmor.err")); }
  std::string pending_file() const { return dir_.file("pending_receipts/PARTNER_000000123.recpt"); }

  // Waits (as a guard against hangs) until the log holds `text`.
  bool log_shows(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static TestReceiver* receiver_;
  static ScratchDir* pki_dir_;
  static TestPki* pki_;
  static TestPki* other_pki_;
  static IssuedCert* iap_;
  static IssuedCert* partner_;
  static IssuedCert* intruder_;
  static IssuedCert* stranger_;

  velmor::testing::GlobalsGuard globals_;
  tpdir_test::PartnerTablesGuard tables_;
  ScratchDir dir_;
  size_t reports_seen_ = receiver_->count();
};

TestReceiver* ClientSide::receiver_ = nullptr;
ScratchDir* ClientSide::pki_dir_ = nullptr;
TestPki* ClientSide::pki_ = nullptr;
TestPki* ClientSide::other_pki_ = nullptr;
IssuedCert* ClientSide::iap_ = nullptr;
IssuedCert* ClientSide::partner_ = nullptr;
IssuedCert* ClientSide::intruder_ = nullptr;
IssuedCert* ClientSide::stranger_ = nullptr;

// ---- What arrives -------------------------------------------------------------------

struct ItemCase {
  const char* name;
  int issue;
  int tctl_type;
  int msg_type;
  int size;
};

class ItemsArrive : public ClientSide, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(ItemsArrive, ByteForByteAndReportedWithZero) {
  const ItemCase& c = GetParam();
  init(c.issue);
  auto server = serve(ServerCert::kPartner);
  ASSERT_NE(server, nullptr);
  const std::string payload = der_item(c.size);
  tctl rec = item(c.tctl_type, c.msg_type, payload);

  const Sent sent = send(&rec);
  EXPECT_EQ(sent.conn, 0) << log();
  EXPECT_EQ(sent.write, 0) << log();
  EXPECT_EQ(sent.done, c.issue == 2 ? -1 : 0);
  EXPECT_EQ(next_report(), kStatusOk);

  auto message = server->wait_event("message");
  ASSERT_TRUE(message) << server->describe();
  EXPECT_TRUE(received(*message) == payload) << "length " << message->number("length");
  auto closed = server->wait_event("closed");
  ASSERT_TRUE(closed) << server->describe();
  EXPECT_EQ(closed->number("leftover"), 0);
  // The exchange (or here the test, at Issue 3) ends with a two-way close.
  EXPECT_TRUE(closed->flag("clean")) << closed->line;
}

INSTANTIATE_TEST_SUITE_P(
    Items, ItemsArrive,
    ::testing::Values(
        ItemCase{"Issue2Edi", 2, kTctlSslClient, kMsgSignedEdi, 600},
        ItemCase{"Issue2Receipt", 2, kTctlSslReceiptClient, kMsgSignedReceipt, 300},
        ItemCase{"Issue2Status", 2, kTctlSslStatusClient, kMsgIaStatus, 120},
        ItemCase{"Issue3Edi", 3, kTctlSslClient, kMsgBasicEdi, 600},
        ItemCase{"Issue3Receipt", 3, kTctlSslReceiptClient, kMsgBasicReceipt, 200},
        ItemCase{"Issue3Status", 3, kTctlSslStatusClient, kMsgIaStatus, 120},
        // One byte past a whole TLS record.
        ItemCase{"Issue2OneByteOverARecord", 2, kTctlSslReceiptClient, kMsgBasicReceipt, 16385},
        ItemCase{"Issue3OneByteOverARecord", 3, kTctlSslReceiptClient, kMsgBasicReceipt, 16385}),
    [](const ::testing::TestParamInfo<ItemCase>& info) { return info.param.name; });

// ---- Protocols ----------------------------------------------------------------------

struct ProtocolCase {
  const char* name;
  int issue;
  int sslversion;
  const char* server_min;
  const char* server_max;
  const char* spoken;  // null: no common protocol
};

class Protocols : public ClientSide, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(Protocols, SpokenByIssue) {
  const ProtocolCase& c = GetParam();
  ssl_version = c.sslversion;
  init(c.issue);
  auto server =
      serve(ServerCert::kPartner, {"--min-version", c.server_min, "--max-version", c.server_max});
  ASSERT_NE(server, nullptr);
  tctl rec = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(100));

  const Sent sent = send(&rec);
  if (c.spoken == nullptr) {
    EXPECT_EQ(sent.conn, c.issue == 2 ? -1 : -9);
    EXPECT_EQ(next_report(), kStatusHandshakeStart);
    EXPECT_TRUE(server->wait_event("handshake_failed")) << server->describe();
    return;
  }
  EXPECT_EQ(sent.conn, 0) << log();
  EXPECT_EQ(next_report(), kStatusOk);
  auto accepted = server->wait_event("accepted");
  ASSERT_TRUE(accepted) << server->describe();
  EXPECT_EQ(accepted->field("version"), c.spoken);
  EXPECT_TRUE(server->wait_event("message")) << server->describe();
}

INSTANTIATE_TEST_SUITE_P(
    ByIssue, Protocols,
    ::testing::Values(
        ProtocolCase{"Issue2TakesTls12", 2, 0, "TLSv1", "TLSv1_2", "TLSv1.2"},
        ProtocolCase{"Issue2NeverTls13", 2, 0, "TLSv1_2", "TLSv1_3", "TLSv1.2"},
        ProtocolCase{"Issue2FallsBackToTls10", 2, 0, "TLSv1", "TLSv1", "TLSv1"},
        ProtocolCase{"Issue2Sslversion12RefusesTls11", 2, 12, "TLSv1", "TLSv1_1", nullptr},
        ProtocolCase{"Issue2Sslversion12SpeaksTls12", 2, 12, "TLSv1", "TLSv1_2", "TLSv1.2"},
        ProtocolCase{"Issue3SpeaksTls10Only", 3, 0, "TLSv1", "TLSv1_2", "TLSv1"},
        ProtocolCase{"Issue3IgnoresSslversion12", 3, 12, "TLSv1", "TLSv1_2", "TLSv1"},
        ProtocolCase{"Issue3RefusesTls12OnlyPartner", 3, 0, "TLSv1_2", "TLSv1_2", nullptr}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

// ---- Issue 2 session cache ----------------------------------------------------------

struct ResumeCase {
  const char* name;
  std::vector<std::string> server_args;
};

class Resumption : public ClientSide, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resumption, SecondConnectionResumesTheFirstSession) {
  debug_level = 2 | 0x80;  // the peer certificates' summary says New or Reused
  init(2);
  auto server = serve(ServerCert::kPartner, GetParam().server_args);
  ASSERT_NE(server, nullptr);
  for (int i = 0; i < 3; ++i) {
    tctl rec = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(200));
    EXPECT_EQ(send(&rec).done, -1) << log();
    EXPECT_EQ(next_report(), kStatusOk);
    auto accepted = server->wait_event("accepted");
    ASSERT_TRUE(accepted) << server->describe();
    EXPECT_EQ(accepted->flag("resumed"), i > 0) << "connection " << i << ": " << accepted->line;
    EXPECT_TRUE(server->wait_event("message")) << server->describe();
  }
  EXPECT_NE(log().find("GENERATING A NEW SESSION [0] for tp_index 0"), std::string::npos);
  EXPECT_NE(log().find("REUSING OLD SESSION [0] for tp_index 0"), std::string::npos);
  EXPECT_NE(log().find("--- New, TLSv1.2"), std::string::npos);
  EXPECT_NE(log().find("--- Reused, TLSv1.2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sessions, Resumption,
                         ::testing::Values(ResumeCase{"ByTicket", {}},
                                           ResumeCase{"BySessionId", {"--no-tickets"}}),
                         [](const ::testing::TestParamInfo<ResumeCase>& info) {
                           return std::string(info.param.name);
                         });

// A partner that no longer knows the offered session gets a full handshake.
TEST_F(ClientSide, Issue2SessionUnknownToPartnerFallsBackToFullHandshake) {
  init(2);
  {
    auto first = serve(ServerCert::kPartner);
    ASSERT_NE(first, nullptr);
    tctl rec = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(200));
    EXPECT_EQ(send(&rec).done, -1) << log();
    EXPECT_EQ(next_report(), kStatusOk);
    ASSERT_TRUE(first->wait_event("message")) << first->describe();
  }
  auto restarted = serve(ServerCert::kPartner);
  ASSERT_NE(restarted, nullptr);
  tctl rec = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(200));
  EXPECT_EQ(send(&rec).done, -1) << log();
  EXPECT_EQ(next_report(), kStatusOk);
  auto accepted = restarted->wait_event("accepted");
  ASSERT_TRUE(accepted) << restarted->describe();
  EXPECT_FALSE(accepted->flag("resumed"));
  EXPECT_TRUE(restarted->wait_event("message")) << restarted->describe();
}

// The second of two items for one endpoint waits for the first exchange to
// end, then goes out on a new connection that resumes the first's session.
TEST_F(ClientSide, Issue2SecondItemWaitsForTheBusySession) {
  init(2);
  auto server = serve(ServerCert::kPartner);
  ASSERT_NE(server, nullptr);
  tctl first = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(300));
  tctl second = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(400));

  SSL* ssl = nullptr;
  int fd = -1;
  ASSERT_EQ(SSLv3_client_conn(&first, &ssl, &fd), 0) << log();
  std::atomic<bool> first_ended{false};
  bool second_after_first = false;
  Sent second_sent;
  std::thread other(
      [&] { second_sent = send(&second, [&](int) { second_after_first = first_ended.load(); }); });
  EXPECT_TRUE(log_shows("waiting for old session [0] for tp_index 0")) << log();
  EXPECT_EQ(SSLv3_write(&first, ssl), 0);
  first_ended = true;
  EXPECT_EQ(SSLv3_write_done(&first, ssl, fd), -1);
  SSLv3_client_close(&first, ssl, fd);
  other.join();

  EXPECT_EQ(second_sent.conn, 0);
  EXPECT_EQ(second_sent.done, -1);
  EXPECT_TRUE(second_after_first);
  auto one = server->wait_event("message");
  auto two = server->wait_event("message");
  ASSERT_TRUE(one && two) << server->describe();
  EXPECT_EQ(one->number("length"), 300);
  EXPECT_EQ(two->number("length"), 400);
  EXPECT_LT(one->number("conn"), two->number("conn"));
  auto accepted_first = server->wait_event("accepted");
  auto accepted_second = server->wait_event("accepted");
  ASSERT_TRUE(accepted_first && accepted_second) << server->describe();
  EXPECT_TRUE(accepted_second->flag("resumed")) << accepted_second->line;
}

// A close that comes after its exchange gave the slot back leaves alone the
// slot of the sender who has claimed it since.
TEST_F(ClientSide, Issue2LateCloseLeavesTheNextSendersSlotAlone) {
  init(2);
  auto server = serve(ServerCert::kPartner);
  ASSERT_NE(server, nullptr);
  tctl first = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(300));
  tctl second = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(400));
  tctl third = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(500));

  SSL* ssl = nullptr;
  int fd = -1;
  ASSERT_EQ(SSLv3_client_conn(&first, &ssl, &fd), 0) << log();
  ASSERT_EQ(SSLv3_write(&first, ssl), 0);
  ASSERT_EQ(SSLv3_write_done(&first, ssl, fd), -1);
  SSL* ssl2 = nullptr;
  int fd2 = -1;
  ASSERT_EQ(SSLv3_client_conn(&second, &ssl2, &fd2), 0) << log();
  SSLv3_client_close(&first, ssl, fd);  // the first exchange's late close

  std::atomic<bool> second_ended{false};
  bool third_after_second = false;
  Sent third_sent;
  std::thread other(
      [&] { third_sent = send(&third, [&](int) { third_after_second = second_ended.load(); }); });
  EXPECT_TRUE(log_shows("waiting for old session [0] for tp_index 0")) << log();
  EXPECT_EQ(SSLv3_write(&second, ssl2), 0);
  second_ended = true;
  EXPECT_EQ(SSLv3_write_done(&second, ssl2, fd2), -1);
  SSLv3_client_close(&second, ssl2, fd2);
  other.join();

  EXPECT_EQ(third_sent.done, -1);
  EXPECT_TRUE(third_after_second);
  for (int length : {300, 400, 500}) {
    auto message = server->wait_event("message");
    ASSERT_TRUE(message) << server->describe();
    EXPECT_EQ(message->number("length"), length);
  }
}

// ---- Failures before anything is written ----------------------------------------------

TEST_F(ClientSide, PartnerDownIsStatus5AndFreesTheSlot) {
  init(2);
  partner[kAcme].ip_port = velmor_test::free_port();
  tctl rec = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(100));
  EXPECT_EQ(send(&rec).conn, -1);
  EXPECT_EQ(next_report(), kStatusCannotConnect);
  EXPECT_NE(log().find("ERROR: Failed to connect to server [127.0.0.1:"), std::string::npos);

  // The endpoint's slot is free again: the next item goes out.
  auto server = serve(ServerCert::kPartner);
  ASSERT_NE(server, nullptr);
  tctl next = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(100));
  EXPECT_EQ(send(&next).done, -1) << log();
  EXPECT_EQ(next_report(), kStatusOk);
}

TEST_F(ClientSide, PartnerClosingDuringHandshakeIsACleanShutdown) {
  for (int issue : {2, 3}) {
    SCOPED_TRACE(issue);
    init(issue);
    auto server = serve(ServerCert::kPartner, {"--close-during-handshake"});
    ASSERT_NE(server, nullptr);
    tctl rec = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(100));
    EXPECT_EQ(send(&rec).conn, issue == 2 ? -1 : -9);
    EXPECT_EQ(next_report(), kStatusHandshakeStart);
    EXPECT_TRUE(server->wait_event("dropped_hello")) << server->describe();
    EXPECT_NE(log().find("ERROR: Cannot complete handshake (client hello) as clean shutdown from "
                         "remote trading partner detected - skipping message"),
              std::string::npos)
        << log();
  }
}

// Whom the client reached: a chain the library refuses, or a partner
// certificate of another CN, ends the exchange before anything is written,
// unless vhack is set.
struct PeerCase {
  const char* name;
  ServerCert cert;
  int vhack;
  const char* logged;       // null: the item goes out
  const char* server_sees;  // the server's last event when refused
};

class WhomWeReached : public ClientSide, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(WhomWeReached, RefusedUnlessVhack) {
  const PeerCase& c = GetParam();
  verify_hack_flag = c.vhack;
  init(2);
  auto server = serve(c.cert);
  ASSERT_NE(server, nullptr);
  const std::string payload = der_item(150);
  tctl rec = item(kTctlSslClient, kMsgBasicEdi, payload);

  const Sent sent = send(&rec);
  EXPECT_EQ(log().find("WARNING: vhack is set") != std::string::npos, c.vhack != 0);
  if (c.logged == nullptr) {
    EXPECT_EQ(sent.done, -1) << log();
    EXPECT_EQ(next_report(), kStatusOk);
    auto message = server->wait_event("message");
    ASSERT_TRUE(message) << server->describe();
    EXPECT_TRUE(received(*message) == payload);
    return;
  }
  EXPECT_EQ(sent.conn, -1);
  EXPECT_EQ(next_report(), kStatusHandshakeStart);
  EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  // Closed before writing: no message, no pending receipt.
  auto last = server->wait_event(c.server_sees);
  ASSERT_TRUE(last) << server->describe();
  EXPECT_EQ(last->number("leftover", 0), 0);
  EXPECT_FALSE(server->wait_event("message", std::chrono::milliseconds(0)));
  EXPECT_FALSE(std::filesystem::exists(pending_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, WhomWeReached,
    ::testing::Values(
        PeerCase{"OtherCaRefused", ServerCert::kStranger, 0,
                 "ERROR: Server certificate not verified: unable to get local issuer certificate",
                 "handshake_failed"},
        PeerCase{"OtherCnRefused", ServerCert::kIntruder, 0,
                 "ERROR: Server certificate CN [intruder] is not the partner's CN [partner1] for "
                 "[ACME]",
                 "closed"},
        PeerCase{"OtherCaWithVhack", ServerCert::kStranger, 1, nullptr, nullptr},
        PeerCase{"OtherCnWithVhack", ServerCert::kIntruder, 1, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// ---- The pending receipt around the write ----------------------------------------------

TEST_F(ClientSide, PendingReceiptAwaitsThePartnersReceipt) {
  init(2);
  auto server = serve(ServerCert::kPartner);
  ASSERT_NE(server, nullptr);
  tctl rec = item(kTctlSslClient, kMsgSignedEdi, der_item(500));
  EXPECT_EQ(send(&rec).done, -1) << log();
  ASSERT_TRUE(server->wait_event("message")) << server->describe();
  // The partner has the message and the file is still there for its receipt.
  pending_rec stored{};
  ASSERT_EQ(iFile2Pend(&stored, pending_file().c_str()), 0);
  EXPECT_EQ(stored.tctl_type, kTctlSslClient);
  EXPECT_EQ(stored.msg_type, kSignedReceipt + 2);
  EXPECT_EQ(std::string(stored.digest, stored.digest_length), std::string(40, 'a'));
  EXPECT_EQ(stored.port, partner[kAcme].ip_port);
}

TEST_F(ClientSide, FailedWriteRemovesItsPendingReceipt) {
  for (int issue : {2, 3}) {
    SCOPED_TRACE(issue);
    init(issue);
    auto server = serve(ServerCert::kPartner);
    ASSERT_NE(server, nullptr);
    tctl rec = item(kTctlSslClient, kMsgSignedEdi, der_item(500));
    // The socket cannot send any more: the write fails after the store.
    const Sent sent = send(&rec, [](int fd) { ::shutdown(fd, SHUT_WR); });
    EXPECT_EQ(sent.conn, 0);
    EXPECT_EQ(sent.write, -13);
    EXPECT_EQ(next_report(), kStatusSslWrite);
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
    EXPECT_NE(log().find("ERROR: Cannot write over SSL connection - skipping message"),
              std::string::npos);
    EXPECT_TRUE(server->wait_event("closed")) << server->describe();
    EXPECT_FALSE(server->wait_event("message", std::chrono::milliseconds(0)));
  }
}

// A pending receipt already recorded for the interchange: the store comes
// first, so its refusal (-33) sends nothing; with duplicates ignored the item
// goes out and the earlier record stays.
struct DuplicateCase {
  const char* name;
  int ignore;
  int write;
};

class DuplicatePending : public ClientSide, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicatePending, RefusedUnlessIgnored) {
  const DuplicateCase& c = GetParam();
  ia_ignoreDupeReceipts_flag = c.ignore;
  init(2);
  auto server = serve(ServerCert::kPartner);
  ASSERT_NE(server, nullptr);
  velmor_test::write_file(pending_file(), "earlier record\n");
  tctl rec = item(kTctlSslClient, kMsgSignedEdi, der_item(500));

  const Sent sent = send(&rec);
  EXPECT_EQ(sent.write, c.write);
  EXPECT_EQ(read_file(pending_file()), "earlier record\n");
  if (c.write == 0) {
    EXPECT_EQ(next_report(), kStatusOk);
    EXPECT_TRUE(server->wait_event("message")) << server->describe();
    return;
  }
  // Only the alert line: the record was not reported.
  EXPECT_EQ(rec.tctl_type, kTctlSslClient);
  EXPECT_NE(read_file(dir_.file("velmor.alert")).find("|-33|"), std::string::npos);
  EXPECT_TRUE(server->wait_event("closed")) << server->describe();
  EXPECT_FALSE(server->wait_event("message", std::chrono::milliseconds(0)));
  EXPECT_TRUE(no_report());
}

INSTANTIATE_TEST_SUITE_P(Store, DuplicatePending,
                         ::testing::Values(DuplicateCase{"Refused", 0, -1},
                                           DuplicateCase{"Ignored", 1, 0}),
                         [](const ::testing::TestParamInfo<DuplicateCase>& info) {
                           return info.param.name;
                         });

}  // namespace

namespace {

// A partner's server that asks, right after the handshake, to renegotiate:
// the client refuses (OpenSSL then fails the server's renegotiation with
// "no renegotiation"), so the certificate checked at the handshake stays the
// one the connection talks to.
TEST_F(ClientSide, APartnersRenegotiationIsRefused) {
  init(2);
  velmor::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), partner_->x509.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), partner_->pkey.get()), 1);
  velmor::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  partner[kAcme].ip_port = ntohs(addr.sin_port);

  // Neither side waits long for the other: each read gives up after 5 s.
  const timeval limit{5, 0};
  std::atomic<int> renegotiated{-1};  // 1 done, 0 refused by the client
  std::thread server([&] {
    velmor::Fd conn(::accept(listener.get(), nullptr, nullptr));
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    velmor::SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), conn.get());
    if (SSL_accept(ssl.get()) != 1 || SSL_renegotiate(ssl.get()) != 1 ||
        SSL_do_handshake(ssl.get()) != 1) {
      return;
    }
    // The client answers the request when it next reads: a refusal fails this
    // read with "no renegotiation"; a new handshake runs inside it.
    char byte;
    SSL_read(ssl.get(), &byte, 1);
    const bool refused = ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_NO_RENEGOTIATION;
    renegotiated = refused ? 0 : (SSL_renegotiate_pending(ssl.get()) == 0 ? 1 : -1);
    ERR_clear_error();
  });

  tctl rec = item(kTctlSslReceiptClient, kMsgBasicReceipt, der_item(100));
  SSL* ssl = nullptr;
  int fd = -1;
  const int connected = SSLv3_client(&rec, &ssl, &fd);
  const velmor::SslPtr owned_ssl(ssl);
  const velmor::Fd owned_fd(fd);
  int read = 0;
  if (connected == 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    read = SSL_read(ssl, &byte, 1);
  }
  server.join();
  ASSERT_EQ(connected, 0) << log();
  EXPECT_EQ(renegotiated.load(), 0);
  EXPECT_LE(read, 0);
}

}  // namespace
