// The server's refusals seen from outside: a real logger and server (and
// hub) in a scratch installation, a stand-in IAP handing over records, and
// each refused message checked in the logger's transaction log by its
// status, its kind and the log of its record's type. Also the high-priority
// role: the same program started under an H section marks what it forwards
// as high-priority.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/ia_message.h"
#include "common/error_catalogue.h"
#include "formats/ia_oids.h"
#include "tests/process/client/client_test_fixture.h"
#include "tests/support/test_cert.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// Port slots: the standard server 1, the high-priority one 2; IAP and
// interface sections from 4 in the order of the layout.
enum Slot { kServer = 1, kHipriServer = 2, kIap = 4, kInter = 5, kBrokenInter = 6 };

// ACME is the partner behind certificate partner1; the others share
// certificate partner2 and the address, each set up for one refusal.
constexpr char kPartners[] = R"(trading_partners = rc rc2
local_certificates = l2
local_interfaces = n1 n2 n3
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = BASIC_RECEIPT
ia_receipt_to_tp = NO_RECEIPT

[l2]
iap_name = iap2
endpoints = ACME OTHER LONER DOWN SIGNER

[ACME]
remote_partner_id = ACME
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1

[OTHER]
remote_partner_id = OTHER
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1

[LONER]
remote_partner_id = LONER
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1

[DOWN]
remote_partner_id = DOWN
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1

[SIGNER]
remote_partner_id = SIGNER
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1
ia_receipt_to_tp = SIGNED_RECEIPT

[rc]
certificate_common_name = partner1
endpoints = ACME

[rc2]
certificate_common_name = partner2
endpoints = OTHER LONER DOWN SIGNER

[n1]
int_name = inter1
endpoints = ACME OTHER SIGNER

[n2]
int_name = nosuch
endpoints = LONER

[n3]
int_name = inter2
endpoints = DOWN
)";

std::string edi_from(const std::string& sender) {
  return isa(sender, "OURID") + "~GS*PO*" + sender + "*OURID*20010101*0101*905*X*004010~ST*850*1~";
}

std::string bytes_of(const std::vector<unsigned char>& out, int len) {
  return len > 0 ? std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len))
                 : "";
}

std::string basic_edi(const std::string& text) {
  std::vector<unsigned char> out(kIaOutBufferSize);
  return bytes_of(out, AsciiEDI_2_BasicEDI(text.c_str(), out.data()));
}
std::string integrity_edi(const std::string& text) {
  std::vector<unsigned char> out(kIaOutBufferSize);
  tctl scratch{};
  return bytes_of(out, AsciiEDI_2_EDIwMI(&scratch, text.c_str(), out.data()));
}
std::string signed_edi(const std::string& text) {
  std::vector<unsigned char> out(kIaOutBufferSize);
  tctl scratch{};
  scratch.local_x509 = self_signed_cert(test_key(), {{"CN", "hub"}}, 7);
  return bytes_of(out, AsciiEDI_2_EDIwNR(&scratch, text.c_str(), out.data(), test_key()));
}
// A basic receipt of an interchange this side sent to `receiver`.
std::string basic_receipt(const std::string& receiver) {
  std::string request = isa("OURID", receiver) + ":20010101010101Z";
  request.resize(request.size() + 200, '\0');
  std::vector<unsigned char> out(kIaOutBufferSize);
  return bytes_of(out, AsciiEDI_2_BasicReceipt(request.data(), out.data()));
}
std::string flipped(std::string der, size_t from_end) {
  if (der.size() >= from_end) der[der.size() - from_end] ^= 0x01;
  return der;
}

class ServerRefusal : public ::testing::Test {
 protected:
  // Starts the logger, the hub and a server under `section` (S... or H...).
  void Start(const std::string& section, const std::string& type) {
    load_iaObjectIdentifiers();
    InstallLayout layout;
    layout.processes = {
        {"logger", "LOGGER_PROCESS", "logger", {}},
        {"client", "CLIENT_PROCESS", "", {}},
        {section, type, "", {}},
        {"iap2", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
        {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}},
        {"inter2", "DIRECTORY_INTER_PROCESS", "inter2", {}},
    };
    install_ = ScratchInstall::create(layout);
    ASSERT_NE(install_, nullptr);
    write_iap_files(*install_);
    install_->write_file(install_->core() / "tpartner.conf", kPartners);
    iap_ = std::make_unique<StandIn>(install_->address(kIap), false);
    inter_ = std::make_unique<StandIn>(install_->address(kInter), false);
    // A refused connection is retried until it is taken; an interface that
    // hangs up fails the transfer at once.
    broken_inter_ = std::make_unique<StandIn>(install_->address(kBrokenInter), true);
    ASSERT_TRUE(install_->start("logger", "logger", "logger").has_value());
    ASSERT_TRUE(install_->start("client", "client", "").has_value())
        << read_file(install_->err_file());
    auto server = install_->start("server", section, "");
    ASSERT_TRUE(server.has_value())
        << read_file(install_->err_file()) << install_->stderr_of(section);
    server_ = *server;
    certs_[0] = self_signed_cert(test_key(), {{"C", "US"}, {"O", "P"}, {"CN", "partner1"}}, 7);
    certs_[1] = self_signed_cert(test_key(), {{"C", "US"}, {"O", "P"}, {"CN", "partner2"}}, 7);
    certs_[2] = self_signed_cert(test_key(), {{"C", "US"}, {"O", "P"}, {"CN", "partner3"}}, 7);
  }
  void TearDown() override {
    if (install_ != nullptr && server_ > 0) install_->stop(server_);
  }

  // A record as the IAP hands one over, under certificate partner1,
  // partner2 or partner3 (`cert` 0, 1 or 2; partner3 is nobody's).
  bool Deliver(const std::string& der, int seq, int cert, int type, int slot) {
    tctl rec{};
    rec.tctl_type = type;
    rec.iPriority = 0;
    rec.iap_version = 2;
    rec.tp_index = -1;
    rec.seq_id[0] = rec.seq_id[1] = rec.seq_id[2] = seq;
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
    rec.dest_ip_port.port = 7101;
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  install_->logger_address().c_str());
    set_input(&rec, der);
    rec.remote_x509.reset(X509_dup(certs_[cert].get()));
    return install_->send(std::move(rec), install_->address(slot));
  }
  fs::path TransLog(const std::string& name) const { return install_->dir("logger") / name; }
  std::string TransLogs() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(install_->dir("logger"))) {
      if (entry.path().extension() == ".log") {
        all += entry.path().filename().string() + ":\n" + read_file(entry.path());
      }
    }
    return all;
  }
  std::string Logs() const {
    return read_file(install_->err_file()) + read_file(install_->log_file()) +
           read_file(install_->alert_file());
  }

  std::unique_ptr<ScratchInstall> install_;
  std::unique_ptr<StandIn> iap_, inter_, broken_inter_;
  X509Ptr certs_[3];
  pid_t server_ = -1;
};

TEST_F(ServerRefusal, EachRefusalReachesTheLoggerWithItsStatusAndKind) {
  Start("server", "STD_SERVER_PROCESS");
  struct Case {
    const char* name;
    std::function<std::string()> der;
    int cert;         // 0 partner1 (ACME), 1 partner2
    int status;       // in the transaction log line
    int msg_type;     // the kind the line names (-1: none recognised)
    const char* log;  // the log of the record's type
    // The refused record is the server's own receipt request, numbered by
    // the server: found by the sender's ISA line instead.
    bool own_request = false;
  };
  const Case cases[] = {
      {"bytes that do not decode", [] { return std::string("\x05\x00", 2); }, 0, kStatusBadAsn1, -1,
       "server_trans.log"},
      {"a kind with no name (the SHA-1 identifier)",
       [] { return std::string("\x30\x07\x06\x05\x2b\x0e\x03\x02\x1a", 9); }, 0,
       kStatusUnsupportedInput, -1, "server_trans.log"},
      {"integrity digest differs", [] { return flipped(integrity_edi(edi_from("ACME")), 40); }, 0,
       kStatusEdiDigestMismatch, kMsgIntegrityEdi, "server_trans.log"},
      {"signature does not verify", [] { return flipped(signed_edi(edi_from("ACME")), 1); }, 0,
       kStatusEdiSignatureInvalid, kMsgSignedEdi, "server_trans.log"},
      {"ISA of a partner behind another certificate", [] { return basic_edi(edi_from("ACME")); }, 1,
       kStatusUnknownPartner, kMsgBasicEdi, "server_trans.log"},
      {"kind the partner does not send", [] { return integrity_edi(edi_from("ACME")); }, 0,
       kStatusKindNotAllowed, kMsgIntegrityEdi, "server_trans.log"},
      {"endpoint without an interface process", [] { return basic_edi(edi_from("LONER")); }, 1,
       kStatusBadSender, kMsgBasicEdi, "server_trans.log"},
      {"interface process hangs up", [] { return basic_edi(edi_from("DOWN")); }, 1,
       kStatusCannotSend, kMsgBasicEdi, "server_trans.log"},
      {"signed receipt wanted for a basic message", [] { return basic_edi(edi_from("SIGNER")); }, 1,
       kStatusReceiptNotBuilt, kMsgNone, "receipt_trans.log", true},
      {"receipt with no pending record", [] { return basic_receipt("ACME"); }, 0,
       kStatusNoPendingMatch, kMsgBasicReceipt, "server_trans.log"},
  };
  int seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = c.der();
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(Deliver(der, ++seq, c.cert, kTctlStdServer, kServer));
    const std::string s = std::to_string(seq);
    const std::string status = "|" + std::to_string(c.status) + "|";
    const std::string key =
        c.own_request ? isa("SIGNER", "OURID").substr(0, 104) + "||" + std::to_string(server_) + "-"
                      : "|" + s + "-" + s + "-" + s + status;
    EXPECT_TRUE(wait_for_text(TransLog(c.log), key)) << Logs() << TransLogs();
    const std::vector<std::string> lines = lines_with(TransLog(c.log), key);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(status), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("|" + std::to_string(c.msg_type) + "|"), 15u) << lines[0];
    // Only a message that passed every check reaches the interface.
    if (!c.own_request) {
      EXPECT_FALSE(inter_->holds(seq));
    }
  }
  EXPECT_TRUE(install_->alive(server_));
}

// Every partner here has the address 127.0.0.1: the certificate alone tells
// which one sent a status message.
TEST_F(ServerRefusal, StatusMessageActsForThePartnerOfThePresentedCertificate) {
  Start("server", "STD_SERVER_PROCESS");
  std::vector<unsigned char> out(kIaOutBufferSize);
  const std::string stop = bytes_of(out, Generate_IA_Status(kIaStatusStopWan, "", out.data()));
  ASSERT_TRUE(Deliver(stop, 50, 1, kTctlStdServer, kServer));
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(install_->core() / "OTHER.stop"); }, milliseconds(10000)))
      << Logs();
  EXPECT_FALSE(fs::exists(install_->core() / "ACME.stop"));

  ASSERT_TRUE(Deliver(stop, 51, 2, kTctlStdServer, kServer));
  EXPECT_TRUE(wait_for_text(TransLog("server_trans.log"), "|51-51-51|14|")) << Logs();
  EXPECT_EQ(lines_with(install_->err_file(),
                       "WARNING: Unknown Trading Partner IP address of [127.0.0.1] found in "
                       "current socket connection - skipping message")
                .size(),
            1u);
  EXPECT_FALSE(fs::exists(install_->core() / "ACME.stop"));
  EXPECT_TRUE(install_->alive(server_));
}

TEST_F(ServerRefusal, HighPriorityRoleMarksForwardedEdiAsHighPriority) {
  Start("Hserver", "HPR_SERVER_PROCESS");
  const std::string text = edi_from("ACME");
  ASSERT_TRUE(Deliver(basic_edi(text), 7, 0, kTctlHipriServer, kHipriServer));
  std::optional<tctl> got = inter_->take(7);
  ASSERT_TRUE(got.has_value()) << Logs();
  EXPECT_EQ(got->tctl_type, kTctlHipriIncoming);
  EXPECT_EQ(input_of(*got), text);
  EXPECT_TRUE(install_->alive(server_));
}

}  // namespace
}  // namespace velmor::testing
