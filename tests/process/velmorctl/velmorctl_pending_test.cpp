// velmorctl pending over receipts a real IAP filed: documents handed to the
// IAP for endpoints that expect a receipt go out to a partner that never
// answers, and the tool lists each pending receipt by the partner that owes it
// with the control number, the kind of receipt and the partner's address.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tests/process/iap/iap_fixture.h"

namespace velmor::testing::iap_test {
namespace {

// Trading-partner table for the test: one IAP section (l2, iap2) serving endpoints PENDA and
// PENDB, and the partner section rout whose certificate_common_name matches the partner server's
// certificate. The top-level ia_receipt_from_tp = BASIC_RECEIPT applies to PENDA, while PENDB
// overrides it with SIGNED_RECEIPT; the test later expects "basic" and "signed" from exactly this
// split.
constexpr char kPartners[] = R"(trading_partners = rout
local_certificates = l2
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = BASIC_RECEIPT
ia_receipt_to_tp = NO_RECEIPT
ip_address = 127.0.0.1
ip_port = 7000
server_status = 1

[l2]
iap_name = iap2
endpoints = PENDA PENDB

[PENDA]
remote_partner_id = PPENDA
[PENDB]
remote_partner_id = PPENDB
ia_receipt_from_tp = SIGNED_RECEIPT

[rout]
certificate_common_name = partner-out
endpoints = PENDA PENDB

[n1]
int_name = nosuch
endpoints = PENDA
)";

// Builds an ISA line from OURID to `receiver` with a nine-digit control number, e.g. control 101
// gives "000000101", so pending file names and the tool's "control" field come out zero-padded.
std::string isa_to(const std::string& receiver, int control) {
  // std::string::resize pads a short ID with blanks to 15 characters and cuts a longer one to 15,
  // matching the fixed width of the ISA ID element.
  auto pad = [](std::string id) {
    id.resize(15, ' ');
    return id;
  };
  // Nine digits plus the terminator; snprintf would cut a control above nine digits rather than
  // overflow.
  char number[10];
  std::snprintf(number, sizeof number, "%09d", control);
  return "ISA*00*          *00*          *ZZ*" + pad("OURID") + "*ZZ*" + pad(receiver) +
         "*010101*0101*U*00401*" + number + "*0*P*>";
}

TEST(VelmorctlPending, ListsTheReceiptsARealIapFiledByPartner) {
  std::unique_ptr<IapSite> site = IapSite::start({{"iap2", 2, false}}, kPartners);
  ASSERT_NE(site, nullptr);
  ScratchInstall& install = site->install();
  fs::path out_dir;
  // The partner's TLS server presents the partner-out certificate, the CN that the rout section
  // names. It takes messages and never sends a receipt back, so every receipt the IAP files stays
  // pending.
  std::unique_ptr<TlsPeer> partner = site->partner_server(2, site->cert("partner-out"), &out_dir);
  ASSERT_NE(partner, nullptr);

  // Two sends to PENDA (controls 101 and 103) and one to PENDB (102), so the listing must group by
  // partner and keep PPENDA's two receipts in control order.
  const struct {
    const char* endpoint;
    const char* receiver;
    int control;
  } sent[] = {{"PENDA", "PPENDA", 101}, {"PENDB", "PPENDB", 102}, {"PENDA", "PPENDA", 103}};
  int n = 0;
  for (const auto& s : sent) {
    // Zero-initialised, so every field not set below is zero.
    tctl rec{};
    rec.tctl_type = kTctlSslClient;
    rec.msg_type = kMsgBasicEdi;
    rec.iap_version = 2;
    rec.tp_index = endpoint(s.endpoint);
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
    rec.dest_ip_port.port = partner->port();
    const std::string isa = isa_to(s.receiver, s.control);
    std::snprintf(rec.isa_line, sizeof rec.isa_line, "%s", isa.c_str());
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  install.logger_address().c_str());
    rec.seq_id[0] = 4343;
    // Counts 1, 2, 3, giving each record its own sequence number.
    rec.seq_id[2] = ++n;
    set_output(&rec, der_message(200, "pending " + std::to_string(s.control)));
    ASSERT_TRUE(install.send(std::move(rec), site->iap("iap2").transport));
    // Waits until the partner has taken this message before the next send, so all three have gone
    // out before velmorctl looks at the store.
    ASSERT_TRUE(partner->wait_event("message").has_value()) << partner->describe() << site->logs();
  }

  ProgramRun run = install.run("velmorctl", "velmorctl", "", {"--json", "pending"});
  EXPECT_EQ(run.status, 0) << run.err;
  nlohmann::json doc = nlohmann::json::parse(run.out);
  // One pending receipt per send; none has been answered.
  EXPECT_EQ(doc["count"], 3);
  ASSERT_EQ(doc["partners"].size(), 2u) << run.out;
  const nlohmann::json& a = doc["partners"][0];
  EXPECT_EQ(a["partner"], "PPENDA");
  ASSERT_EQ(a["receipts"].size(), 2u);
  EXPECT_EQ(a["receipts"][0]["control"], "000000101");
  EXPECT_EQ(a["receipts"][1]["control"], "000000103");
  EXPECT_EQ(a["receipts"][0]["sender"], "OURID");
  EXPECT_EQ(a["receipts"][0]["kind"], "basic");
  EXPECT_EQ(a["receipts"][0]["peer"], "127.0.0.1:" + std::to_string(partner->port()));
  // The file name is the receiver ID and control number joined by an underscore, in the core
  // directory's pending_receipts store.
  EXPECT_EQ(a["receipts"][0]["file"],
            (install.core() / "pending_receipts/PPENDA_000000101.recpt").string());
  const nlohmann::json& b = doc["partners"][1];
  EXPECT_EQ(b["partner"], "PPENDB");
  EXPECT_EQ(b["receipts"][0]["kind"], "signed");

  // None is an hour old; every one is older than nothing.
  run = install.run("velmorctl", "velmorctl", "", {"pending", "--older-than", "1h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "no pending receipts older than 1h\n");
  run = install.run("velmorctl", "velmorctl", "", {"pending", "--older-than", "0"});
  // Exit status 1 whenever at least one receipt is listed as older than the limit; "0" makes every
  // receipt qualify.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("partner PPENDA: 2 pending"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("partner PPENDB: 1 pending"), std::string::npos) << run.out;
  // Listing receipts is a report, not an error, so standard error stays empty.
  EXPECT_EQ(run.err, "");
  site->stop_iaps();
}

}  // namespace
}  // namespace velmor::testing::iap_test
