// Every IA message the real hub builds, accepted by a real server of the same
// issue: two scratch sites, A (ALPHA) and B, each with its own key and
// certificate. A's hub builds each kind from an interface record, and the test
// hands the DER that reached A's IAP stand-in to B's server as B's IAP would,
// with A's certificate. Receipts also make the whole round trip: B's server
// asks B's hub for the receipt, and A's server matches it against the pending
// file A's IAP wrote when it sent the message.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "formats/isa_layout.h"
#include "tests/process/server/server_fixture.h"
#include "tests/support/test_cert.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// Port slots: the servers 1 and 2, the hub 3, then the IAP and interface
// sections in the order of the layout.
enum SiteSlot { kServer = 1, kHipriServer = 2, kHub = 3, kIap2 = 4, kIap3 = 5, kInter = 6 };

// Site A: one endpoint towards site B per kind and issue. Each endpoint sends
// and expects the same kinds, so a receipt either way is of that kind too.
constexpr char kSiteA[] = R"(trading_partners = rb
local_certificates = l2 l3
local_interfaces = n1
local_partner_id = ALPHA
ip_address = 127.0.0.1
ip_port = 7102
server_status = 1
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = BASIC_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[l2]
iap_name = iap2
endpoints = TOB2BASIC TOB2INTEG TOB2SIGNED TOBHIGH
[l3]
iap_name = iap3
endpoints = TOB3BASIC TOB3SIGNED

[TOB2BASIC]
remote_partner_id = B2BASIC
[TOB2INTEG]
remote_partner_id = B2INTEG
ia_message_to_tp = INTEGRITY_EDI
ia_message_from_tp = INTEGRITY_EDI
ia_receipt_from_tp = INTEGRITY_RECEIPT
ia_receipt_to_tp = INTEGRITY_RECEIPT
[TOB2SIGNED]
remote_partner_id = B2SIGNED
ia_message_to_tp = SIGNED_EDI
ia_message_from_tp = SIGNED_EDI
ia_receipt_from_tp = SIGNED_RECEIPT
ia_receipt_to_tp = SIGNED_RECEIPT
[TOBHIGH]
remote_partner_id = BHIGH
priority = 1
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = NO_RECEIPT
[TOB3BASIC]
remote_partner_id = B3BASIC
[TOB3SIGNED]
remote_partner_id = B3SIGNED
ia_message_to_tp = SIGNED_EDI
ia_message_from_tp = SIGNED_EDI
ia_receipt_from_tp = SIGNED_RECEIPT
ia_receipt_to_tp = SIGNED_RECEIPT

[rb]
certificate_common_name = siteB
endpoints = TOB2BASIC TOB2INTEG TOB2SIGNED TOBHIGH TOB3BASIC TOB3SIGNED

[n1]
int_name = inter1
endpoints = TOB2BASIC TOB2INTEG TOB2SIGNED TOBHIGH TOB3BASIC TOB3SIGNED
)";

// Site B: the mirror image, one local ID per endpoint. ASTAT comes first of
// the endpoints behind A's certificate, so A's status messages act on it and
// a STOP leaves the endpoints that carry EDI alone.
constexpr char kSiteB[] = R"(trading_partners = ra
local_certificates = l2 l3
local_interfaces = n1
remote_partner_id = ALPHA
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = BASIC_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[l2]
iap_name = iap2
endpoints = ASTAT A2BASIC A2INTEG A2SIGNED AHIGH
[l3]
iap_name = iap3
endpoints = A3BASIC A3SIGNED

[ASTAT]
local_partner_id = BSTAT
[A2BASIC]
local_partner_id = B2BASIC
[A2INTEG]
local_partner_id = B2INTEG
ia_message_to_tp = INTEGRITY_EDI
ia_message_from_tp = INTEGRITY_EDI
ia_receipt_from_tp = INTEGRITY_RECEIPT
ia_receipt_to_tp = INTEGRITY_RECEIPT
[A2SIGNED]
local_partner_id = B2SIGNED
ia_message_to_tp = SIGNED_EDI
ia_message_from_tp = SIGNED_EDI
ia_receipt_from_tp = SIGNED_RECEIPT
ia_receipt_to_tp = SIGNED_RECEIPT
[AHIGH]
local_partner_id = BHIGH
priority = 1
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = NO_RECEIPT
[A3BASIC]
local_partner_id = B3BASIC
[A3SIGNED]
local_partner_id = B3SIGNED
ia_message_to_tp = SIGNED_EDI
ia_message_from_tp = SIGNED_EDI
ia_receipt_from_tp = SIGNED_RECEIPT
ia_receipt_to_tp = SIGNED_RECEIPT

[ra]
certificate_common_name = siteA
endpoints = ASTAT A2BASIC A2INTEG A2SIGNED AHIGH A3BASIC A3SIGNED

[n1]
int_name = inter1
endpoints = ASTAT A2BASIC A2INTEG A2SIGNED AHIGH A3BASIC A3SIGNED
)";

constexpr char kOurs[] = "ALPHA";

std::string edi_to(const std::string& receiver, int control) {
  return isa_numbered(kOurs, receiver, control) + "~GS*PO*" + kOurs + "*" + receiver +
         "*20010101*0101*905*X*004010~ST*850*1~";
}
// Hex text as long as a 2048-bit signature's: the proof of a signed receipt.
std::string signature_hex() {
  std::string hex;
  char pair[3];
  for (int i = 0; i < 256; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", (i * 37 + 11) & 0xff);
    hex += pair;
  }
  return hex;
}

// One site: a logger, a hub and a standard server running (and, when asked,
// the high-priority server), with stand-ins for its IAPs and its interface.
struct Site {
  std::unique_ptr<ScratchInstall> install;
  X509Ptr cert;  // what this site's IAP presents to its partners
  std::unique_ptr<StandIn> iap2, iap3, inter;
  pid_t server = -1, hipri = -1;
  int server_connections = 0;  // counted by deliver(), as the server counts them

  StandIn& iap(int issue) const { return issue == 3 ? *iap3 : *iap2; }
  fs::path receipt_log() const { return install->dir("logger") / "rec_inc_trans.log"; }
  fs::path pending_dir() const { return install->core() / "pending_receipts"; }
  // The logs, with the transaction logs a refused or accepted record lands in.
  std::string logs() const { return logs_with_transactions(*install); }
};

std::unique_ptr<Site> start_site(const char* partners, EVP_PKEY* key, const std::string& cn,
                                 bool with_hipri) {
  SCOPED_TRACE(cn);  // both sites run daemons of the same names
  auto site = std::make_unique<Site>();
  site->install = server_install({{"server", "STD_SERVER_PROCESS", "", {}},
                                  {"Hserver", "HPR_SERVER_PROCESS", "", {}},
                                  iap_section("iap2", 2),
                                  iap_section("iap3", 3),
                                  {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}}},
                                 partners);
  if (site->install == nullptr) return nullptr;
  ScratchInstall& install = *site->install;
  site->cert = self_signed_cert(key, {{"C", "US"}, {"O", "Velmor Test"}, {"CN", cn}}, 99);
  if (site->cert == nullptr || !write_cert_pem(install.core() / "iap.pem", site->cert.get()) ||
      !write_key_pem(install.core() / "iap.key", key)) {
    ADD_FAILURE() << "cannot write the certificate and key of " << cn;
    return nullptr;
  }
  site->iap2 = std::make_unique<StandIn>(install.address(kIap2), false);
  site->iap3 = std::make_unique<StandIn>(install.address(kIap3), false);
  site->inter = std::make_unique<StandIn>(install.address(kInter), false);

  site->server = start_daemons(install, "server");
  if (site->server < 0) return nullptr;
  if (with_hipri) {
    site->hipri = start_daemon(install, "server", "Hserver", "");
    if (site->hipri < 0) return nullptr;
  }
  return site;
}

class ServerKinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    load_iaObjectIdentifiers();
    key_b_.reset(EVP_RSA_gen(2048));
    ASSERT_NE(key_b_, nullptr);
    a_ = start_site(kSiteA, test_key(), "siteA", false).release();
    b_ = start_site(kSiteB, key_b_.get(), "siteB", true).release();
    if (a_ == nullptr) return;
    // The pending files are written here as A's IAP writes them, from A's
    // partner table and into A's store; the records A's hub hands its IAP
    // stand-ins find their endpoints in the same table. Those of B's hub name
    // endpoints this table lacks: the transport says so on standard error and
    // leaves their tp_index -1, which nothing here reads.
    const std::string table = (a_->install->core() / "tpartner.conf").string();
    ASSERT_EQ(read_TPfile(table.c_str()), 0);
    std::snprintf(ia_pending_dir, sizeof ia_pending_dir, "%s", a_->pending_dir().c_str());
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(a_, nullptr) << "site A did not start";
    ASSERT_NE(b_, nullptr) << "site B did not start";
  }

  // Has A's hub build an IA message from an interface record; the record it
  // handed to the IAP of `issue`.
  static std::optional<tctl> a_builds(int type, int priority, const std::string& text, int issue,
                                      int seq) {
    tctl rec = record(type, priority, text, a_->install->address(kInter), seq);
    if (!a_->install->send(std::move(rec), a_->install->address(kHub))) return std::nullopt;
    return a_->iap(issue).take(seq);
  }

  // Hands `message` (as a hub gave it to its IAP) to `to`'s standard or
  // high-priority server the way the receiving IAP does: the DER, the
  // connection's priority and issue, the partner's certificate `cert`.
  static bool deliver(Site& to, bool hipri, const tctl& message, X509* cert, int seq) {
    tctl rec = iap_record(hipri ? kTctlHipriServer : kTctlStdServer, message.iPriority,
                          message.iap_version, seq, to.install->logger_address(),
                          output_of(message), cert);
    if (!hipri) ++to.server_connections;
    return to.install->send(std::move(rec), to.install->address(hipri ? kHipriServer : kServer));
  }

  // The logger's line for inbound receipt or status `seq` at `site`.
  static std::string reported(const Site& site, int seq) {
    return reported_line(site.receipt_log(), seq);
  }

  static inline Site* a_ = nullptr;
  static inline Site* b_ = nullptr;
  static inline EvpPkeyPtr key_b_;
  static inline int next_seq_ = 100;
};

TEST_F(ServerKinds, HubBuiltEdiOfEachKindReachesThePartnersInterface) {
  struct Row {
    const char* name;
    const char* receiver;  // B's local ID for the endpoint of the kind
    int issue;
    int msg_type;
    bool hipri;
  };
  const Row rows[] = {
      {"basic, Issue 2", "B2BASIC", 2, kMsgBasicEdi, false},
      {"integrity, Issue 2", "B2INTEG", 2, kMsgIntegrityEdi, false},
      {"signed, Issue 2", "B2SIGNED", 2, kMsgSignedEdi, false},
      {"basic, Issue 3", "B3BASIC", 3, kMsgBasicEdi, false},
      {"signed, Issue 3", "B3SIGNED", 3, kMsgSignedEdi, false},
      {"basic, high priority", "BHIGH", 2, kMsgBasicEdi, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int seq = ++next_seq_;
    const std::string text = edi_to(r.receiver, seq);
    std::optional<tctl> built = a_builds(kTctlStdClient, r.hipri ? 1 : 0, text, r.issue, seq);
    ASSERT_TRUE(built.has_value()) << a_->logs();
    ASSERT_EQ(built->msg_type, r.msg_type);
    ASSERT_EQ(built->iap_version, r.issue);

    ASSERT_TRUE(deliver(*b_, r.hipri, *built, a_->cert.get(), seq));
    std::optional<tctl> got = b_->inter->take(seq);
    ASSERT_TRUE(got.has_value()) << b_->logs();
    EXPECT_EQ(got->tctl_type, r.hipri ? kTctlHipriIncoming : kTctlStdIncoming);
    EXPECT_EQ(got->tp_index, -1);
    EXPECT_EQ(got->msg_type, 0);
    EXPECT_EQ(input_of(*got), text);
    EXPECT_EQ(output_of(*got), output_of(*built));
  }
  EXPECT_TRUE(b_->install->alive(b_->server));
  EXPECT_TRUE(b_->install->alive(b_->hipri));
}

// A's hub acknowledges interchanges B sent; B's pending file for each
// (written as B's IAP writes it) holds the proof the receipt must echo.
TEST_F(ServerKinds, HubBuiltReceiptsOfEachKindMatchThePendingFile) {
  const std::string digest = sha1_hex("the interchange B sent");
  const std::string signature = signature_hex();
  struct Row {
    const char* name;
    const char* sender;  // B's local ID for the endpoint of the kind
    int issue;
    int msg_type;
    std::string proof;  // the hex proof B's pending record holds
    std::string request_tail;
  };
  const Row rows[] = {
      {"basic, Issue 2", "B2BASIC", 2, kMsgBasicReceipt, "", ""},
      {"integrity, Issue 2", "B2INTEG", 2, kMsgIntegrityReceipt, digest, ":I:" + digest},
      {"signed, Issue 2", "B2SIGNED", 2, kMsgSignedReceipt, signature, ":S:" + signature},
      {"basic, Issue 3", "B3BASIC", 3, kMsgBasicReceipt, "", ""},
      {"signed, Issue 3", "B3SIGNED", 3, kMsgSignedReceipt, signature, ":S:" + signature},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int seq = ++next_seq_;
    const std::string sent_isa = isa_numbered(r.sender, kOurs, seq);
    const fs::path path =
        write_pending(b_->pending_dir(), sent_isa, r.msg_type, r.proof, std::time(nullptr));
    ASSERT_FALSE(path.empty());

    const std::string request = "IAR:" + sent_isa + ":" + kReceiptTime + r.request_tail;
    std::optional<tctl> built = a_builds(kTctlReceiptClient, 0, request, r.issue, seq);
    ASSERT_TRUE(built.has_value()) << a_->logs();
    ASSERT_EQ(built->msg_type, r.msg_type);

    ASSERT_TRUE(deliver(*b_, false, *built, a_->cert.get(), seq));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(path); }, milliseconds(10000))) << b_->logs();
    const std::string line = reported(*b_, seq);
    EXPECT_NE(line.find("|" + triple(seq) + "|0|"), std::string::npos) << line << b_->logs();
    EXPECT_EQ(line.find("|" + std::to_string(r.msg_type) + "|"), 15u) << line;
  }
  EXPECT_TRUE(b_->install->alive(b_->server));
}

// The status words of both issues, acted on for ASTAT. Each STOP is followed
// by a RESTART, so ASTAT ends active whatever the order of the tests.
TEST_F(ServerKinds, HubBuiltStatusWordsAreActedOnAndReported) {
  const std::string stop = std::string("Received an IA Status STOP request") + '\0';
  const std::string start = std::string("Received an IA Status RESTART request") + '\0';
  struct Row {
    const char* command;
    const char* endpoint;  // A's endpoint whose issue the hub builds for
    int issue;
    const char* file;
    const std::string& bytes;
    const char* summary;  // the status text's bytes in the logger's line
  };
  const Row rows[] = {
      {"STOP_WAN", "TOB2BASIC", 2, "ASTAT.stop", stop, "IA Status = 0x08 0x00 0x00 0x00"},
      {"RESTART", "TOB2BASIC", 2, "ASTAT.start", start, "IA Status = 0x00 0x00 0x01 0x00"},
      {"STOP_OSS", "TOB2BASIC", 2, "ASTAT.stop", stop, "IA Status = 0x00 0x08 0x00 0x00"},
      {"RESTART", "TOB2BASIC", 2, "ASTAT.start", start, "IA Status = 0x00 0x00 0x01 0x00"},
      {"STOP_WAN", "TOB3BASIC", 3, "ASTAT.stop", stop, "IA Status = 0x08 0x00 0x00 0x00"},
      {"RESTART", "TOB3BASIC", 3, "ASTAT.start", start, "IA Status = 0x00 0x00 0x01 0x00"},
      {"STOP_OSS", "TOB3BASIC", 3, "ASTAT.stop", stop, "IA Status = 0x00 0x08 0x00 0x00"},
      {"RESTART", "TOB3BASIC", 3, "ASTAT.start", start, "IA Status = 0x00 0x00 0x01 0x00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.command) + ", Issue " + std::to_string(r.issue));
    const fs::path file = b_->install->core() / r.file;
    fs::remove(file);
    const int seq = ++next_seq_;
    std::optional<tctl> built =
        a_builds(kTctlStatusClient, 0, status_request(r.endpoint, r.command), r.issue, seq);
    ASSERT_TRUE(built.has_value()) << a_->logs();
    ASSERT_EQ(built->msg_type, kMsgIaStatus);

    ASSERT_TRUE(deliver(*b_, false, *built, a_->cert.get(), seq));
    ASSERT_TRUE(wait_until([&] { return fs::exists(file); }, milliseconds(10000))) << b_->logs();
    EXPECT_EQ(read_file(file), r.bytes);
    const std::string line = reported(*b_, seq);
    EXPECT_NE(line.find("|" + triple(seq) + "|0|"), std::string::npos) << line << b_->logs();
    EXPECT_EQ(line.find("|9|"), 15u) << line;
    EXPECT_NE(line.find(r.summary), std::string::npos) << line;
  }
  EXPECT_TRUE(b_->install->alive(b_->server));
}

// A sends B an interchange and keeps its pending file; B's server passes the
// EDI on and asks B's hub for the receipt of its kind; that receipt, handed to
// A's server with B's certificate, consumes the pending file and is reported
// with 0. The proof an integrity or signed receipt carries is the one A's
// message carried, echoed by B.
TEST_F(ServerKinds, ReceiptsComeBackTheWholeWay) {
  struct Row {
    const char* name;
    const char* receiver;
    int issue;
    int receipt_type;
  };
  const Row rows[] = {
      {"basic, Issue 2", "B2BASIC", 2, kMsgBasicReceipt},
      {"integrity, Issue 2", "B2INTEG", 2, kMsgIntegrityReceipt},
      {"signed, Issue 2", "B2SIGNED", 2, kMsgSignedReceipt},
      {"basic, Issue 3", "B3BASIC", 3, kMsgBasicReceipt},
      {"signed, Issue 3", "B3SIGNED", 3, kMsgSignedReceipt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int seq = ++next_seq_;
    const std::string text = edi_to(r.receiver, seq);
    std::optional<tctl> sent = a_builds(kTctlStdClient, 0, text, r.issue, seq);
    ASSERT_TRUE(sent.has_value()) << a_->logs();
    char path[velmor::kPathSize];
    ASSERT_EQ(store_pending(&*sent, path), 0);
    ASSERT_TRUE(fs::exists(path)) << "no pending file for " << r.receiver;

    ASSERT_TRUE(deliver(*b_, false, *sent, a_->cert.get(), seq));
    std::optional<tctl> got = b_->inter->take(seq);
    ASSERT_TRUE(got.has_value()) << b_->logs();
    EXPECT_EQ(input_of(*got), text);

    // B's server numbers its receipt request by its connections.
    std::optional<tctl> receipt = b_->iap(r.issue).take(b_->server_connections);
    ASSERT_TRUE(receipt.has_value()) << b_->logs();
    EXPECT_EQ(receipt->tctl_type, kTctlSslReceiptClient);
    EXPECT_EQ(receipt->msg_type, r.receipt_type);
    EXPECT_EQ(receipt->seq_id[0], b_->server);
    EXPECT_EQ(receipt->iap_version, r.issue);

    const int back = ++next_seq_;
    ASSERT_TRUE(deliver(*a_, false, *receipt, b_->cert.get(), back));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(path); }, milliseconds(10000))) << a_->logs();
    const std::string line = reported(*a_, back);
    EXPECT_NE(line.find("|" + triple(back) + "|0|"), std::string::npos) << line << a_->logs();
    EXPECT_EQ(line.find("|" + std::to_string(r.receipt_type) + "|"), 15u) << line;
  }
  EXPECT_TRUE(a_->install->alive(a_->server));
  EXPECT_TRUE(b_->install->alive(b_->server));
}

}  // namespace
}  // namespace velmor::testing
