// The client hub started for real beside the logger in a scratch installation.
// Records sent to it must reach stand-in IAP processes as the right IA
// messages; every refused record must come back as a Transaction Report to a
// stand-in interface process.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/process/client/client_test_fixture.h"

namespace velmor::testing {
namespace {

TEST_F(ClientHub, ForwardsEachKindToTheIapOfItsLocalCertificate) {
  for (ForwardCase& c : forward_cases()) {
    SCOPED_TRACE(c.name);
    const int seq = send(c.tctl_type, c.priority, c.text, hub_->inter1_addr());
    std::optional<tctl> got = iap(c.iap_version).take(seq);
    ASSERT_TRUE(got.has_value()) << logs(*hub_);
    EXPECT_EQ(got->tctl_type, c.out_type);
    EXPECT_EQ(got->msg_type, c.msg_type);
    EXPECT_EQ(got->iap_version, c.iap_version);
    EXPECT_EQ(std::string(got->isa_line), c.isa_line);
    EXPECT_EQ(std::string(got->dest_ip_port.ip), c.ip);
    EXPECT_EQ(got->dest_ip_port.port, c.port);
    EXPECT_EQ(input_of(*got), c.forwarded_text);
    ASSERT_NE(got->local_x509, nullptr);
    EXPECT_EQ(X509_cmp(got->local_x509.get(), hub_->cert.get()), 0);

    tctl mine{};
    mine.local_x509.reset(X509_dup(hub_->cert.get()));
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    char* start = text.data() + (c.tctl_type == 1 ? 4 : 0);
    if (c.msg_type == 9) start = std::strrchr(text.data(), ':') + 1;
    std::vector<unsigned char> expected(kIaOutBufferSize);
    const int len = c.build(&mine, start, expected.data());
    ASSERT_GT(len, 0);
    EXPECT_EQ(output_of(*got), std::string(expected.begin(), expected.begin() + len));

    const std::string digest(got->digest, static_cast<size_t>(got->digest_length));
    switch (c.proof) {
      case Proof::kNone:
        EXPECT_EQ(got->digest_length, 0);
        break;
      case Proof::kDigest:
        EXPECT_EQ(digest, sha1_hex(c.text));
        break;
      case Proof::kSignature: {
        EXPECT_EQ(digest.size(), 512u);
        const std::string info = recovered_digest_info(digest);
        ASSERT_EQ(info.size(), 55u);
        EXPECT_EQ(info.substr(15), sha1_hex(c.text));
        break;
      }
    }
  }
  // Both issues' first bytes: an Issue 3 basic message is an IA5 string.
  const int seq = send(0, 0, edi("PBASIC3"), hub_->inter1_addr());
  std::optional<tctl> v3 = hub_->iap3->take(seq);
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(static_cast<unsigned char>(output_of(*v3)[0]), 0x16);
}

TEST_F(ClientHub, PassesAnEncodedMessageThroughUnchanged) {
  const std::string der("\x30\x06\x04\x00\x02\x02\x00\x07", 8);
  const std::string ids = pad15("OURID") + " " + pad15("PBASIC2");
  const int seq = send(0, 0, der, hub_->inter1_addr(), ids);
  std::optional<tctl> got = hub_->iap2->take(seq);
  ASSERT_TRUE(got.has_value()) << logs(*hub_);
  EXPECT_EQ(got->tctl_type, kTctlSslClient);
  EXPECT_EQ(got->msg_type, 4);
  EXPECT_EQ(output_of(*got), der);
  EXPECT_EQ(got->imsg_length, 0);
  EXPECT_EQ(std::string(got->dest_ip_port.ip), "10.0.0.1");
  EXPECT_EQ(got->iap_version, 2);
}

// ---- Refused records --------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  int tctl_type;
  int priority;
  std::string text;
  bool report_to_inter2;  // the record names the other interface for its reports
  int status;
  int report_type;   // type the report is about
  std::string line;  // expected in the logs, or empty
};

std::vector<RefusalCase> refusal_cases() {
  return {
      {"UnsupportedPrefix", 0, 0, "UNH+1+ORDERS:D:96A:UN'", false, 1, 0,
       "found EDIFACT Batch input message - Not supported\n"},
      {"UnknownIsaPair", 0, 0, edi("NOBODY"), false, 2, 0,
       "WARNING: Unknown pair of ISA_IDs [OURID          /NOBODY         ] found in input "
       "message - skipping message\n"},
      {"NoEndpointAtPriority", 0, 1, edi("PBASIC2"), false, 2, 0, ""},
      // The identifiers sit at their offsets, but the ISA segment is cut.
      {"IsaCutAfterTheReceiver", 0, 0, edi("PBASIC2").substr(0, 69), false, 1, 0,
       "ERROR: ISA segment too short (69 characters, 106 needed) in input message"},
      {"IsaCutBeforeItsSeparator", 0, 0, edi("PBASIC2").substr(0, 104), false, 1, 0,
       "ERROR: ISA segment too short (104 characters, 106 needed)"},
      {"IsaLineWithoutTerminator", 0, 0, edi("PBASIC2").substr(0, 105), false, 1, 0,
       "ERROR: ISA segment too short (105 characters, 106 needed)"},
      {"EndpointOfAnotherInterface", 0, 0, edi("POTHERIF"), false, 4, 0,
       "doesn't match interface socaddr"},
      {"ReportToAnotherInterface", 0, 0, edi("PBASIC2"), true, 4, 0, ""},
      {"StatusWithoutPartner", 17, 0, "IAS:NOPARTNER", false, -19, 17,
       "ERROR: Cannot find Trading Partner ID in IA Status input message - skipping message\n"},
      {"StatusForUnknownPartner", 17, 0, status_request("NOSUCH", "TEST"), false, 2, 17, ""},
      {"StatusAtWrongPriority", 17, 0, status_request("HIGH2", "TEST"), false, 2, 17, ""},
      {"ReceiptWithoutIsa", 1, 0, "IAR:XSA" + std::string(120, '*'), false, -18, 1,
       "ERROR: Cannot find ISA segment in receipt input message - skipping message\n"},
      {"NoLocalCertificate", 0, 0, edi("PNOCERT"), false, -40, 0,
       "ERROR: No local cert entry, tp_index = "},
      {"IapClosesWithoutAck", 0, 0, edi("PHANGUP"), false, -30, 4, ""},
      // With its NUL the text needs 65,536 bytes: more than the hub holds.
      {"TextTooLong", 0, 0, edi("PBASIC2") + std::string(65535 - edi("PBASIC2").size(), 'x'), false,
       1, 0, "does not fit the 65536-byte input buffer"},
      // Fits the input buffer, but its IA message would not fit the output.
      {"MessageTooLarge", 0, 0, edi("PBASIC2") + std::string(65534 - edi("PBASIC2").size(), 'x'),
       false, -9, 0, ""},
  };
}

TEST_F(ClientHub, ReportsEveryRefusalToTheSubmitter) {
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    const std::string to = c.report_to_inter2 ? hub_->inter2_addr() : hub_->inter1_addr();
    const int seq = send(c.tctl_type, c.priority, c.text, to);
    StandIn& inter = c.report_to_inter2 ? *hub_->inter2 : *hub_->inter1;
    std::optional<tctl> report = inter.take(seq);
    ASSERT_TRUE(report.has_value()) << logs(*hub_);
    EXPECT_EQ(report->tctl_type, kTctlTransactionReport);
    EXPECT_EQ(report->status, c.status);
    EXPECT_EQ(report->report_tctl_type, c.report_type);
    EXPECT_EQ(report->seq_id[0], 777);
    if (!c.line.empty()) {
      EXPECT_NE(logs(*hub_).find(c.line), std::string::npos) << logs(*hub_);
    }
    EXPECT_FALSE(hub_->iap2->holds(seq) || hub_->iap3->holds(seq));
  }
  EXPECT_TRUE(hub_->install->alive(hub_->client));
}

TEST_F(ClientHub, ReceiptForPartnerWithoutReceiptsIsRefusedAndHubGoesOn) {
  const int refused = send(1, 0, receipt("PNORCPT2"), hub_->inter1_addr());
  std::optional<tctl> report = hub_->inter1->take(refused);
  ASSERT_TRUE(report.has_value()) << logs(*hub_);
  EXPECT_EQ(report->status, -7);
  EXPECT_EQ(report->report_tctl_type, 1);
  EXPECT_NE(logs(*hub_).find("WARNING: Unknown Receipt message type of [1] found in Trading "
                             "Partner configuration for [NORCPT2]\n"),
            std::string::npos);

  // The alert says what happened without claiming the hub stops.
  const std::vector<std::string> alerts = lines_with(hub_->install->alert_file(), "|-7|");
  ASSERT_FALSE(alerts.empty());
  for (const std::string& line : alerts) EXPECT_EQ(line.find("Cannot continue"), std::string::npos);

  const int next = send(0, 0, edi("PNORCPT2"), hub_->inter1_addr());
  std::optional<tctl> got = hub_->iap2->take(next);
  ASSERT_TRUE(got.has_value()) << logs(*hub_);
  EXPECT_EQ(got->msg_type, 1);
  EXPECT_TRUE(hub_->install->alive(hub_->client));
}

// With the option raw nothing is built or forwarded: each record is
// refused with -7 and the hub keeps serving, at either issue.
TEST(ClientHubRaw, RefusesEveryRecordAndGoesOn) {
  load_iaObjectIdentifiers();
  std::unique_ptr<Hub> hub = start_hub({"-r"});
  ASSERT_NE(hub, nullptr);
  int seq = 0;
  for (const char* remote : {"PBASIC2", "PBASIC3", "PSIGNED2"}) {
    SCOPED_TRACE(remote);
    ASSERT_TRUE(hub->install->send(record(0, 0, edi(remote), hub->inter1_addr(), ++seq),
                                   hub->install->address(3)));
    std::optional<tctl> report = hub->inter1->take(seq);
    ASSERT_TRUE(report.has_value()) << logs(*hub);
    EXPECT_EQ(report->status, -7);
    EXPECT_FALSE(hub->iap2->holds(seq) || hub->iap3->holds(seq));
  }
  EXPECT_NE(logs(*hub).find("WARNING: sending RAW data message to server\n"), std::string::npos);
  // Still serving, and it stops the ordinary way.
  EXPECT_EQ(hub->install->stop(hub->client), 0);
  EXPECT_NE(hub->install->stderr_of("client").find("client process terminating\n"),
            std::string::npos);
}

// A partner configured with a kind its issue lacks is a broken installation:
// the record is reported and the hub stops (a hub of its own for this).
TEST(ClientHubConfiguration, IntegrityEdiAtIssue3EndsTheHub) {
  load_iaObjectIdentifiers();
  std::unique_ptr<Hub> hub = start_hub();
  ASSERT_NE(hub, nullptr);
  tctl rec = record(0, 0, edi("PINTEG3"), hub->inter1_addr(), 1);
  ASSERT_TRUE(hub->install->send(std::move(rec), hub->install->address(3)));
  std::optional<tctl> report = hub->inter1->take(1);
  ASSERT_TRUE(report.has_value()) << logs(*hub);
  EXPECT_EQ(report->status, -8);
  EXPECT_EQ(report->report_tctl_type, 0);
  EXPECT_NE(logs(*hub).find("WARNING: EDI message type of INTEGRITY_EDI [2] found (but not "
                            "supported in IAv3) in Trading Partner configuration for [INTEG3]\n"),
            std::string::npos);
  std::optional<int> status = hub->install->wait_exit(hub->client, milliseconds(15000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 256 - 8);
}

}  // namespace
}  // namespace velmor::testing
