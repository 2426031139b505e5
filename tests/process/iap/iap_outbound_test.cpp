// Outbound through real IAP processes: items handed to an IAP's transport
// address the way the hub hands them reach a partner's TLS server (Python's
// ssl module, asking for the IAP's certificate) byte for byte, and the
// transaction is reported to the logger. Issue 2 opens a connection per item
// and resumes its session; Issue 3 keeps one. A partner that cannot be
// reached or is not who the endpoint names gets nothing (vhack connects
// anyway); a pending receipt is filed before the partner can read the item
// and dropped when the write fails; a duplicate pending receipt or an item of
// the other issue keeps the item from the partner.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ia_message.h"
#include "client/ia_message_v3.h"
#include "server/ia_receipt.h"
#include "tests/process/iap/iap_fixture.h"

namespace velmor::testing::iap_test {
namespace {

// The partner behind every endpoint presents CN partner-out; the *PEND
// endpoints expect a receipt for each EDI message, so the IAP files a pending
// receipt before writing one.
constexpr char kPartners[] = R"(trading_partners = rout
local_certificates = l2 l3 lv
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = NO_RECEIPT
ip_address = 127.0.0.1
ip_port = 7000
server_status = 1

[l2]
iap_name = iap2
endpoints = TWOPLAIN TWOPEND
[l3]
iap_name = iap3
endpoints = THREEPLAIN THREEPEND
[lv]
iap_name = iapv
endpoints = VHACKED

[TWOPLAIN]
remote_partner_id = PTWOPLAIN
[TWOPEND]
remote_partner_id = PTWOPEND
ia_receipt_from_tp = BASIC_RECEIPT
[THREEPLAIN]
remote_partner_id = PTHREEPLAIN
[THREEPEND]
remote_partner_id = PTHREEPEND
ia_receipt_from_tp = BASIC_RECEIPT
[VHACKED]
remote_partner_id = PVHACKED

[rout]
certificate_common_name = partner-out
endpoints = TWOPLAIN TWOPEND THREEPLAIN THREEPEND VHACKED

[n1]
int_name = nosuch
endpoints = TWOPLAIN
)";

constexpr int kSeqMark = 4242;  // first number of every item's triple

// One item as the hub hands it over: its record type and kind, its IA
// message and the ISA line it carries.
struct Item {
  int type;
  int msg_type;
  std::string der;
  std::string isa;
};

std::string bytes_of(const std::vector<unsigned char>& out, int len) {
  EXPECT_GT(len, 0);
  return std::string(reinterpret_cast<const char*>(out.data()), len > 0 ? len : 0);
}

Item edi_item(int issue, const std::string& receiver, int control) {
  const std::string isa = isa_to(receiver, control);
  const std::string text =
      isa + "~GS*PO*OURID*" + receiver + "*20010101*0101*905*X*004010~ST*850*1~";
  std::vector<unsigned char> out(kIaOutBufferSize);
  const int len = issue == 3 ? AsciiEDI_2_BasicEDI_v3(text.c_str(), out.data())
                             : AsciiEDI_2_BasicEDI(text.c_str(), out.data());
  return {kTctlSslClient, kMsgBasicEdi, bytes_of(out, len), isa};
}

Item receipt_item(int issue, const std::string& partner, int control) {
  // The partner's interchange that the receipt acknowledges.
  std::string isa = isa_to("OURID", control);
  isa.replace(35, 15, partner + std::string(15 - partner.size(), ' '));
  std::string request = isa + ":20011231235959Z";
  request.resize(request.size() + 200, '\0');
  std::vector<unsigned char> out(kIaOutBufferSize);
  const int len = issue == 3 ? AsciiEDI_2_BasicReceipt_v3(request.data(), out.data())
                             : AsciiEDI_2_BasicReceipt(request.data(), out.data());
  return {kTctlSslReceiptClient, kMsgBasicReceipt, bytes_of(out, len), isa};
}

Item status_item(int issue) {
  std::vector<unsigned char> out(kIaOutBufferSize);
  const int len = issue == 3 ? Generate_IA_StatusV3(kIaStatusTest, "TEST", out.data())
                             : Generate_IA_Status(kIaStatusTest, "TEST", out.data());
  return {kTctlSslStatusClient, kMsgIaStatus, bytes_of(out, len), ""};
}

// An EDI item of exactly `size` bytes (the IAP writes what it is given).
Item sized_item(const std::string& receiver, int control, size_t size) {
  return {kTctlSslClient, kMsgBasicEdi, der_message(size, "sized " + std::to_string(control)),
          isa_to(receiver, control)};
}

class IapOutbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = IapSite::start(
                {{"iap2", 2, false}, {"iap3", 3, false}, {"iapv", 2, false, {{"vhack", "yes"}}}},
                kPartners)
                .release();
    if (site_ == nullptr) return;
    site_->cert("partner-out");
    site_->cert("impostor");
  }
  static void TearDownTestSuite() {
    if (site_ != nullptr) site_->stop_iaps();
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_, nullptr) << "the installation did not start"; }

  // The transaction log of a record type's class.
  static std::string LogOf(int type) {
    return type == kTctlSslClient ? "client_trans.log" : "receipt_trans.log";
  }

  // Hands `item` to `iap` for `endpoint`, to be written to the partner at
  // `port`; the item's triple.
  static std::string Send(const std::string& iap, const Item& item, const char* endpoint, int port,
                          int issue = 0) {
    const RunningIap& target = site_->iap(iap);
    tctl rec{};
    rec.tctl_type = item.type;
    rec.msg_type = item.msg_type;
    rec.iPriority = 0;
    rec.iap_version = issue != 0 ? issue : target.spec.issue;
    rec.tp_index = iap_test::endpoint(endpoint);
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
    rec.dest_ip_port.port = port;
    std::snprintf(rec.isa_line, sizeof rec.isa_line, "%s", item.isa.c_str());
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  site_->install().logger_address().c_str());
    rec.seq_id[0] = kSeqMark;
    rec.seq_id[1] = target.index;
    rec.seq_id[2] = ++items_;
    set_output(&rec, item.der);
    EXPECT_TRUE(site_->install().send(std::move(rec), target.transport));
    return triple(kSeqMark, target.index, items_);
  }

  // The one report of the item with `triple`, waited for.
  static std::optional<Report> ReportOf(const Item& item, const std::string& item_triple) {
    std::vector<Report> found;
    wait_until(
        [&] {
          return !(found = reports_in(site_->trans_log(LogOf(item.type)), item_triple)).empty();
        },
        kWait);
    if (found.empty()) {
      ADD_FAILURE() << "no report of " << item_triple << site_->trans_logs() << site_->logs();
      return std::nullopt;
    }
    EXPECT_EQ(found.size(), 1u) << site_->trans_logs();
    return found.front();
  }

  // The next message the partner server read: its connection and bytes.
  struct Received {
    long conn = -1;
    std::string bytes;
  };
  static std::optional<Received> NextMessage(TlsPeer& server, const fs::path& out_dir) {
    std::optional<PeerEvent> message = server.wait_event("message");
    if (!message) {
      ADD_FAILURE() << "the partner read no message\n" << server.describe() << site_->logs();
      return std::nullopt;
    }
    return Received{message->number("conn"),
                    read_file(out_dir / ("msg-" + std::to_string(message->number("n")) + ".bin"))};
  }

  // Sends `item` and expects it at the partner whole, reported with 0.
  static std::optional<Received> ExpectDelivered(TlsPeer& server, const fs::path& out_dir,
                                                 const std::string& iap, const Item& item,
                                                 const char* endpoint) {
    const std::string sent = Send(iap, item, endpoint, server.port());
    std::optional<Report> report = ReportOf(item, sent);
    if (report) {
      EXPECT_EQ(report->status, 0) << report->line << site_->logs();
      EXPECT_EQ(report->msg_type, item.msg_type) << report->line;
    }
    std::optional<Received> got = NextMessage(server, out_dir);
    if (got) {
      EXPECT_TRUE(got->bytes == item.der) << "the partner read other bytes";
    }
    return got;
  }

  static fs::path PendingFile(const std::string& isa) {
    char path[velmor::kPathSize] = {};
    const std::string dir = (site_->install().core() / "pending_receipts").string();
    EXPECT_EQ(iGenerateFilename(path, isa.c_str(), kReceiptExtension, dir.c_str()), 0);
    return path;
  }

  static inline IapSite* site_ = nullptr;
  static inline int items_ = 0;
  static inline int control_ = 0;
};

TEST_F(IapOutbound, EveryKindReachesThePartnerByteForByteAndIsReportedDone) {
  for (int issue : {2, 3}) {
    SCOPED_TRACE("Issue " + std::to_string(issue));
    const std::string iap = issue == 2 ? "iap2" : "iap3";
    const char* endpoint = issue == 2 ? "TWOPLAIN" : "THREEPLAIN";
    const std::string receiver = issue == 2 ? "PTWOPLAIN" : "PTHREEPLAIN";
    fs::path out_dir;
    auto server = site_->partner_server(issue, site_->cert("partner-out"), &out_dir);
    ASSERT_NE(server, nullptr);
    const struct {
      const char* name;
      Item item;
    } cases[] = {
        {"EDI message", edi_item(issue, receiver, ++control_)},
        {"receipt", receipt_item(issue, receiver, ++control_)},
        {"status message", status_item(issue)},
        // One byte past a whole TLS record.
        {"16,385 bytes", sized_item(receiver, ++control_, 16385)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ExpectDelivered(*server, out_dir, iap, c.item, endpoint);
    }
  }
}

TEST_F(IapOutbound, Issue2WritesEachItemOnAConnectionOfItsOwnAndResumesTheSession) {
  fs::path out_dir;
  auto server = site_->partner_server(2, site_->cert("partner-out"), &out_dir);
  ASSERT_NE(server, nullptr);
  std::optional<Received> first =
      ExpectDelivered(*server, out_dir, "iap2", edi_item(2, "PTWOPLAIN", ++control_), "TWOPLAIN");
  std::optional<Received> second =
      ExpectDelivered(*server, out_dir, "iap2", edi_item(2, "PTWOPLAIN", ++control_), "TWOPLAIN");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->conn, second->conn);
  std::optional<PeerEvent> accepted = server->wait_event(
      "accepted", kWait, [&](const PeerEvent& e) { return e.number("conn") == second->conn; });
  ASSERT_TRUE(accepted.has_value()) << server->describe();
  EXPECT_TRUE(accepted->flag("resumed")) << accepted->line;
  EXPECT_EQ(accepted->field("version"), "TLSv1.2");
  // Each connection is ended by the IAP with a close_notify.
  std::optional<PeerEvent> closed = server->wait_event(
      "closed", kWait, [&](const PeerEvent& e) { return e.number("conn") == first->conn; });
  ASSERT_TRUE(closed.has_value()) << server->describe();
  EXPECT_TRUE(closed->flag("clean")) << closed->line;
}

TEST_F(IapOutbound, Issue3WritesConsecutiveItemsOnOneConnection) {
  fs::path out_dir;
  auto server = site_->partner_server(3, site_->cert("partner-out"), &out_dir);
  ASSERT_NE(server, nullptr);
  std::vector<long> conns;
  for (int i = 0; i < 3; ++i) {
    std::optional<Received> got = ExpectDelivered(
        *server, out_dir, "iap3", edi_item(3, "PTHREEPLAIN", ++control_), "THREEPLAIN");
    ASSERT_TRUE(got.has_value());
    conns.push_back(got->conn);
  }
  EXPECT_EQ(conns, std::vector<long>(3, conns.front()));
  std::optional<PeerEvent> accepted = server->wait_event("accepted");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->field("version"), "TLSv1");
  EXPECT_FALSE(server->wait_event("accepted", milliseconds(0))) << server->describe();
}

TEST_F(IapOutbound, APartnerThatCannotBeReachedOrIsNotTheEndpointsGetsNothing) {
  TestPki other(site_->install().root() / "other-pki", "other", "Other Test CA");
  const IssuedCert foreign = other.issue("foreign", "partner-out");
  const struct {
    const char* name;
    const IssuedCert* cert;  // null: nobody listens
    std::vector<std::string> options;
    int status;
    std::string line;
    bool vhack_connects;
  } cases[] = {
      {"partner down",
       nullptr,
       {},
       5,
       "ERROR: Failed to connect to server [127.0.0.1:" +
           std::to_string(site_->install().port(kUnusedSlot)) + "] - skipping message",
       false},
      {"partner closes during the handshake",
       &site_->cert("partner-out"),
       {"--close-during-handshake"},
       6,
       "ERROR: Cannot complete handshake (client hello) as clean shutdown from remote trading "
       "partner detected - skipping message",
       false},
      {"certificate of another CA",
       &foreign,
       {},
       6,
       "ERROR: Server certificate not verified: ",
       true},
      {"certificate of another partner",
       &site_->cert("impostor"),
       {},
       6,
       "ERROR: Server certificate CN [impostor] is not the partner's CN [partner-out]",
       true},
      {"the partner's common name inside another entry",
       &site_->cert("forged", "mallory",
                    {.subject_prefix = {{"C", "US"}, {"O", "x/CN=partner-out"}}}),
       {},
       6,
       "ERROR: Server certificate CN [mallory] is not the partner's CN [partner-out]",
       true},
      {"two common names",
       &site_->cert("two-names", "mallory", {.subject_prefix = {{"CN", "partner-out"}}}),
       {},
       6,
       "ERROR: Server certificate names no partner (more than one common name) for [TWOPLAIN]",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out_dir;
    std::unique_ptr<TlsPeer> server;
    int port = site_->install().port(kUnusedSlot);
    if (c.cert != nullptr) {
      server = site_->partner_server(2, *c.cert, &out_dir, c.options);
      ASSERT_NE(server, nullptr);
      port = server->port();
    }
    const Item item = edi_item(2, "PTWOPLAIN", ++control_);
    std::optional<Report> report = ReportOf(item, Send("iap2", item, "TWOPLAIN", port));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->status, c.status) << report->line;
    EXPECT_NE(site_->logs().find(c.line), std::string::npos) << site_->logs();
    if (server == nullptr) continue;
    // The connection ended without a message.
    EXPECT_TRUE(wait_until(
        [&] {
          for (const PeerEvent& e : server->events()) {
            if (e.name() == "closed" || e.name() == "handshake_failed" ||
                e.name() == "dropped_hello") {
              return true;
            }
          }
          return false;
        },
        kWait))
        << server->describe();
    EXPECT_FALSE(server->wait_event("message", milliseconds(0))) << server->describe();

    if (c.vhack_connects) {
      SCOPED_TRACE("with vhack");
      ExpectDelivered(*server, out_dir, "iapv", edi_item(2, "PVHACKED", ++control_), "VHACKED");
    }
  }
  EXPECT_TRUE(site_->install().alive(site_->iap("iap2").pid));
  EXPECT_TRUE(site_->install().alive(site_->iap("iapv").pid));
  // Only the IAP with vhack warned of it, at start-up.
  const std::vector<std::string> warned =
      lines_with(site_->install().err_file(), "WARNING: vhack is set");
  ASSERT_EQ(warned.size(), 1u) << site_->logs();
  EXPECT_NE(warned[0].find("iapv("), std::string::npos) << warned[0];
}

TEST_F(IapOutbound, APendingReceiptIsFiledBeforeThePartnerReadsAndDroppedWhenTheWriteFails) {
  // Issue 3 keeps its connection, so the partner can be held still between
  // items while the IAP writes to it.
  fs::path out_dir;
  auto server = site_->partner_server(3, site_->cert("partner-out"), &out_dir);
  ASSERT_NE(server, nullptr);
  ExpectDelivered(*server, out_dir, "iap3", status_item(3), "THREEPEND");

  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  const Item held = edi_item(3, "PTHREEPEND", ++control_);
  const std::string held_triple = Send("iap3", held, "THREEPEND", server->port());
  const fs::path held_file = PendingFile(held.isa);
  EXPECT_TRUE(wait_until([&] { return fs::exists(held_file); }, kWait)) << site_->logs();
  EXPECT_FALSE(server->wait_event("message", milliseconds(0)));
  ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
  std::optional<Received> got = NextMessage(*server, out_dir);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->bytes == held.der);
  std::optional<Report> report = ReportOf(held, held_triple);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->status, 0) << report->line;
  // It waits for the partner's receipt.
  EXPECT_TRUE(fs::exists(held_file));

  // An item far larger than the socket buffers cannot be written to a
  // stopped partner; the partner then goes away.
  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  const Item lost = sized_item("PTHREEPEND", ++control_, 12 * 1024 * 1024);
  const std::string lost_triple = Send("iap3", lost, "THREEPEND", server->port());
  const fs::path lost_file = PendingFile(lost.isa);
  ASSERT_TRUE(wait_until([&] { return fs::exists(lost_file); }, kWait)) << site_->logs();
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  report = ReportOf(lost, lost_triple);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->status, 7) << report->line;
  EXPECT_FALSE(fs::exists(lost_file));
  EXPECT_NE(site_->logs().find("ERROR: Cannot write over SSL connection - skipping message"),
            std::string::npos)
      << site_->logs();
  EXPECT_TRUE(site_->install().alive(site_->iap("iap3").pid));
}

TEST_F(IapOutbound, ADuplicatePendingReceiptKeepsTheItemFromThePartner) {
  fs::path out_dir;
  auto server = site_->partner_server(2, site_->cert("partner-out"), &out_dir);
  ASSERT_NE(server, nullptr);
  const Item first = edi_item(2, "PTWOPEND", ++control_);
  ASSERT_TRUE(ExpectDelivered(*server, out_dir, "iap2", first, "TWOPEND").has_value());
  ASSERT_TRUE(fs::exists(PendingFile(first.isa)));

  // The same interchange again: its pending receipt is already filed.
  Item again = first;
  again.der = der_message(300, "the same interchange again");
  const std::string again_triple = Send("iap2", again, "TWOPEND", server->port());
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(site_->install().alert_file()).find("|" + again_triple + "|-33|") !=
               std::string::npos;
      },
      kWait))
      << site_->logs();
  // Connected, then closed with nothing written; no report goes out.
  std::optional<PeerEvent> closed =
      server->wait_event("closed", kWait, [](const PeerEvent& e) { return e.number("conn") == 2; });
  ASSERT_TRUE(closed.has_value()) << server->describe();
  EXPECT_EQ(closed->number("leftover"), 0);
  EXPECT_FALSE(server->wait_event("message", milliseconds(0))) << server->describe();
  EXPECT_TRUE(reports_in(site_->trans_log(LogOf(again.type)), again_triple).empty())
      << site_->trans_logs();
  EXPECT_TRUE(fs::exists(PendingFile(first.isa)));
  EXPECT_TRUE(site_->install().alive(site_->iap("iap2").pid));
}

TEST_F(IapOutbound, AnItemForTheOtherIssueIsNotSent) {
  fs::path out_dir;
  auto server = site_->partner_server(2, site_->cert("partner-out"), &out_dir);
  ASSERT_NE(server, nullptr);
  const Item item = edi_item(3, "PTWOPLAIN", ++control_);
  std::optional<Report> report = ReportOf(item, Send("iap2", item, "TWOPLAIN", server->port(), 3));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->status, -39) << report->line;
  EXPECT_FALSE(server->wait_event("accepted", milliseconds(0))) << server->describe();
  // The IAP goes on with the next item.
  ExpectDelivered(*server, out_dir, "iap2", edi_item(2, "PTWOPLAIN", ++control_), "TWOPLAIN");
}

}  // namespace
}  // namespace velmor::testing::iap_test
