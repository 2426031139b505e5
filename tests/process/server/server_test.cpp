// The standard server started for real beside a logger and a client hub in a
// scratch installation, fed by a stand-in IAP the way the IAP process feeds
// it: an EDI message reaches the stand-in interface as text with its IA
// message, the receipt request goes through the real hub to the stand-in
// IAP, and a status message leaves its status file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/ia_message.h"
#include "tests/process/server/server_fixture.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// Port slots of the walk: IAP and interface sections from 8004 + cluster.
enum Slot { kServer = 1, kHub = 3, kIap = 4, kInter = 5 };

constexpr char kPartners[] = R"(trading_partners = rc
local_certificates = l2
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[l2]
iap_name = iap2
endpoints = ACME

[ACME]
remote_partner_id = ACME
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1
ia_receipt_from_tp = BASIC_RECEIPT

[rc]
certificate_common_name = partner1
endpoints = ACME

[n1]
int_name = inter1
endpoints = ACME
)";

// The partner's EDI text: ACME sends, we receive.
std::string inbound_text() {
  return isa("ACME", "OURID") + "~GS*PO*ACME*OURID*20010101*0101*905*X*004010~ST*850*1~";
}

class Server : public ServerInstallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Install({{"server", "STD_SERVER_PROCESS", "", {}},
                                     iap_section("iap2", 2),
                                     {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}}},
                                    kPartners));
    iap_ = std::make_unique<StandIn>(install_->address(kIap), false);
    inter_ = std::make_unique<StandIn>(install_->address(kInter), false);
    ASSERT_NO_FATAL_FAILURE(StartDaemons());
    partner_cert_ = partner_cert("partner1");
  }

  // A record as the IAP hands one over: type 2, the DER, the partner's
  // certificate and address.
  bool deliver(const std::string& der, int seq) {
    return HandOver(der, seq, partner_cert_.get(), kTctlStdServer, 2, kServer);
  }
  std::string logs() const { return daemon_logs(*install_); }

  std::unique_ptr<StandIn> iap_, inter_;
  X509Ptr partner_cert_;
};

TEST_F(Server, EdiGoesToTheInterfaceAndItsReceiptRequestThroughTheHub) {
  const std::string text = inbound_text();
  const std::string der = built(AsciiEDI_2_BasicEDI, text);
  ASSERT_FALSE(der.empty());
  ASSERT_TRUE(deliver(der, 9));

  std::optional<tctl> got = inter_->take(9);
  ASSERT_TRUE(got.has_value()) << logs();
  EXPECT_EQ(got->tctl_type, kTctlStdIncoming);
  EXPECT_EQ(got->tp_index, -1);
  EXPECT_EQ(got->msg_type, 0);
  EXPECT_EQ(input_of(*got), text);
  EXPECT_EQ(output_of(*got), der);

  // The first connection's receipt triple ends in 1; the hub builds the basic
  // receipt this endpoint asks for and hands it to the IAP.
  std::optional<tctl> receipt = iap_->take(1);
  ASSERT_TRUE(receipt.has_value()) << logs();
  EXPECT_EQ(receipt->tctl_type, kTctlSslReceiptClient);
  EXPECT_EQ(receipt->msg_type, kMsgBasicReceipt);
  EXPECT_EQ(receipt->seq_id[0], server_);
  EXPECT_EQ(input_of(*receipt).substr(0, velmor::kIsaLength), isa("ACME", "OURID"));
  EXPECT_TRUE(install_->alive(server_));
}

TEST_F(Server, StopAndRestartRequestsLeaveTheirStatusFiles) {
  const struct {
    int kind;
    const char* file;
    std::string bytes;
  } cases[] = {
      {kIaStatusStopWan, "ACME.stop", std::string("Received an IA Status STOP request") + '\0'},
      {kIaStatusRestart, "ACME.start", std::string("Received an IA Status RESTART request") + '\0'},
  };
  int seq = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<unsigned char> out(kIaOutBufferSize);
    const int len = Generate_IA_Status(c.kind, "", out.data());
    ASSERT_GT(len, 0);
    ASSERT_TRUE(deliver(std::string(reinterpret_cast<char*>(out.data()), len), ++seq));
    const fs::path file = install_->core() / c.file;
    ASSERT_TRUE(wait_until([&] { return fs::exists(file); }, milliseconds(10000))) << logs();
    EXPECT_EQ(read_file(file), c.bytes);
  }
  EXPECT_TRUE(install_->alive(server_));
}

// A partner's STOP is recorded, not enforced: its documents still arrive.
// Whichever of NAME.stop and NAME.start was written last is the newer, even
// when the requests follow each other within one clock tick.
TEST_F(Server, AStoppedPartnerIsStillServedAndTheLastRequestHasTheNewerFile) {
  const std::string der = built(AsciiEDI_2_BasicEDI, inbound_text());
  std::vector<unsigned char> status(kIaOutBufferSize);
  const auto status_der = [&](int kind) {
    const int len = Generate_IA_Status(kind, "", status.data());
    return std::string(reinterpret_cast<char*>(status.data()), static_cast<size_t>(len));
  };
  const fs::path stop = install_->core() / "ACME.stop";
  const fs::path start = install_->core() / "ACME.start";
  const auto reported = [&](int seq) {
    return wait_until(
        [&] {
          return read_file(install_->dir("logger") / "rec_inc_trans.log")
                     .find("|" + triple(seq) + "|0|") != std::string::npos;
        },
        milliseconds(10000));
  };
  ASSERT_TRUE(deliver(status_der(kIaStatusStopWan), 30));
  ASSERT_TRUE(reported(30)) << logs();
  ASSERT_TRUE(fs::exists(stop));
  ASSERT_TRUE(deliver(der, 31));
  EXPECT_TRUE(inter_->take(31).has_value()) << logs();

  int seq = 31;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(deliver(status_der(kIaStatusRestart), ++seq));
    ASSERT_TRUE(reported(seq)) << logs();
    EXPECT_GT(fs::last_write_time(start), fs::last_write_time(stop)) << "round " << round;
    ASSERT_TRUE(deliver(status_der(kIaStatusStopWan), ++seq));
    ASSERT_TRUE(reported(seq)) << logs();
    EXPECT_GT(fs::last_write_time(stop), fs::last_write_time(start)) << "round " << round;
  }
  ASSERT_TRUE(deliver(der, ++seq));
  EXPECT_TRUE(inter_->take(seq).has_value()) << logs();
  EXPECT_TRUE(install_->alive(server_));
}

// The receipt for a message we sent (ISA line ours to ACME) matches the
// pending file the sending side wrote, which the server then removes.
TEST_F(Server, AReceiptMatchesItsPendingFileAndRemovesIt) {
  const std::string sent_isa = isa("OURID", "ACME");
  const fs::path path =
      write_pending(install_->core() / "pending_receipts", sent_isa, kMsgBasicReceipt);
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(fs::exists(path));

  const std::string der = built(AsciiEDI_2_BasicReceipt, sent_isa + ":" + kReceiptTime);
  ASSERT_FALSE(der.empty());
  ASSERT_TRUE(deliver(der, 50));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(path); }, milliseconds(10000))) << logs();
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(install_->dir("logger") / "rec_inc_trans.log").find("|50-50-50|0|") !=
               std::string::npos;
      },
      milliseconds(10000)))
      << logs() << read_file(install_->dir("logger") / "rec_inc_trans.log");
  EXPECT_TRUE(install_->alive(server_));
}

TEST_F(Server, AnUnknownIssueIsRefusedWithoutDecoding) {
  tctl rec{};
  rec.tctl_type = kTctlStdServer;
  rec.iap_version = 4;
  rec.seq_id[2] = 40;
  std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                install_->logger_address().c_str());
  set_input(&rec, built(AsciiEDI_2_BasicEDI, inbound_text()));
  ASSERT_TRUE(install_->send(std::move(rec), install_->address(kServer)));
  EXPECT_TRUE(wait_until(
      [&] {
        return logs().find("ERROR: Bad version in transaction, iap_version = 4") !=
               std::string::npos;
      },
      milliseconds(10000)))
      << logs();
  EXPECT_FALSE(inter_->holds(40));
  EXPECT_TRUE(install_->alive(server_));
}

}  // namespace
}  // namespace velmor::testing
