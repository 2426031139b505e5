// The server's refusals seen from outside: a real logger and server (and
// hub) in a scratch installation, a stand-in IAP handing over records, and
// each refused message checked in the logger's transaction log by its
// status, its kind and the log of its record's type (the log a line lands in
// is the class of the record's tctl type). Also what status messages leave
// behind, the receipt log's duplicate rule, and the high-priority role: the
// same program started under an H section marks what it forwards as
// high-priority.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/ia_message.h"
#include "common/error_catalogue.h"
#include "formats/isa_layout.h"
#include "formats/tcif98_006v2.h"
#include "tests/process/server/server_fixture.h"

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
endpoints = ACME OTHER LONER DOWN SIGNER IDLE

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

[IDLE]
remote_partner_id = IDLE
ip_address = 127.0.0.1
ip_port = 7101
server_status = 0

[rc]
certificate_common_name = partner1
endpoints = ACME

[rc2]
certificate_common_name = partner2
endpoints = OTHER LONER DOWN SIGNER IDLE

[n1]
int_name = inter1
endpoints = ACME OTHER SIGNER IDLE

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

std::string basic_edi(const std::string& text) { return built(AsciiEDI_2_BasicEDI, text); }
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
// The ISA line of an interchange this side sent to `receiver` under its own
// control number: receiver and number are the pending store's key.
std::string sent_isa(const std::string& receiver, const std::string& control) {
  return isa("OURID", receiver)
      .replace(velmor::kIsaControlOffset, velmor::kIsaControlLength, control);
}
// A basic receipt of the interchange with ISA line `sent`.
std::string basic_receipt(const std::string& sent) {
  std::string request = sent + ":20010101010101Z";
  request.resize(request.size() + 200, '\0');
  std::vector<unsigned char> out(kIaOutBufferSize);
  return bytes_of(out, AsciiEDI_2_BasicReceipt(request.data(), out.data()));
}
// A basic receipt whose ISA header is `isa` as it is, of any length.
std::string receipt_with_header(const std::string& isa) {
  IaReceiptMessage m;
  m.content_type = *velmor::der::Oid::from_dotted("1.3.6.1.4.1.3576.7.65");
  m.content->isa_header = isa;
  m.content->receipt_time = "20010101010101Z";
  m.content->enhancements.reset();
  std::string der(static_cast<size_t>(i2d_IaReceiptMessage(&m, nullptr)), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_IaReceiptMessage(&m, &p);
  return der;
}
// A receipt echoing a digest (AsciiEDI_2_Receipt_MI, kind 'I') or a
// signature (AsciiEDI_2_Receipt_NR, kind 'S') as hex text.
std::string proof_receipt(int (*build)(char*, unsigned char*), const std::string& sent, char kind,
                          const std::string& hex) {
  std::string request = sent + ":" + kReceiptTime + ":" + kind + ":" + hex;
  std::vector<unsigned char> out(kIaOutBufferSize);
  return bytes_of(out, build(request.data(), out.data()));
}
// An IA status message whose status bits are `text` byte for byte, a NUL
// included (which the builder's C string cannot carry: it is patched in).
std::string status_message(const std::string& text) {
  std::string placeholder = text;
  std::replace(placeholder.begin(), placeholder.end(), '\0', '?');
  std::vector<unsigned char> out(kIaOutBufferSize);
  std::string der =
      bytes_of(out, Generate_IA_Status(kIaStatusOther, placeholder.c_str(), out.data()));
  // The status bits end the message.
  const size_t at = der.size() - std::min(der.size(), text.size());
  if (der.compare(at, std::string::npos, placeholder) != 0) return "";
  return der.replace(at, text.size(), text);
}
std::string status_message(int kind) {
  std::vector<unsigned char> out(kIaOutBufferSize);
  return bytes_of(out, Generate_IA_Status(kind, "", out.data()));
}
std::string flipped(std::string der, size_t from_end) {
  if (der.size() >= from_end) der[der.size() - from_end] ^= 0x01;
  return der;
}

// Makes a directory refuse new entries while it lives: by its mode, or for
// root (whom a mode does not stop) by the immutable attribute, where the file
// system has one. sealed() says whether either took.
class SealedDir {
 public:
  explicit SealedDir(fs::path dir) : dir_(std::move(dir)) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) return;
    mode_ = st.st_mode & 07777;
    ::chmod(dir_.c_str(), 0555);
    if (refuses_entries()) return;
    Fd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~SealedDir() {
    if (immutable_) {
      Fd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      int flags = 0;
      if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
      }
    }
    if (mode_ != 0) ::chmod(dir_.c_str(), mode_);
  }
  SealedDir(const SealedDir&) = delete;
  SealedDir& operator=(const SealedDir&) = delete;

  bool sealed() const { return mode_ != 0 && refuses_entries(); }

 private:
  bool refuses_entries() const {
    std::string probe = (dir_ / "probeXXXXXX").string();
    Fd fd(::mkstemp(probe.data()));
    if (!fd) return true;
    ::unlink(probe.c_str());
    return false;
  }

  fs::path dir_;
  mode_t mode_ = 0;
  bool immutable_ = false;
};

class ServerRefusal : public ServerInstallTest {
 protected:
  // Starts the logger, the hub and a server under `section` (S... or H...).
  // `prepare` runs on the laid-out installation before the daemons start.
  void Start(const std::string& section, const std::string& type,
             const std::vector<std::string>& args = {},
             const std::function<void()>& prepare = nullptr) {
    ASSERT_NO_FATAL_FAILURE(Install({{section, type, "", {}},
                                     iap_section("iap2", 2),
                                     {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}},
                                     {"inter2", "DIRECTORY_INTER_PROCESS", "inter2", {}}},
                                    kPartners));
    if (prepare) prepare();
    iap_ = std::make_unique<StandIn>(install_->address(kIap), false);
    inter_ = std::make_unique<StandIn>(install_->address(kInter), false);
    // A refused connection is retried until it is taken; an interface that
    // hangs up fails the transfer at once.
    broken_inter_ = std::make_unique<StandIn>(install_->address(kBrokenInter), true);
    ASSERT_NO_FATAL_FAILURE(StartDaemons(section, args));
    certs_[0] = partner_cert("partner1");
    certs_[1] = partner_cert("partner2");
    certs_[2] = partner_cert("partner3");
  }

  // A record as the IAP hands one over, under certificate partner1,
  // partner2 or partner3 (`cert` 0, 1 or 2; partner3 is nobody's).
  bool Deliver(const std::string& der, int seq, int cert, int type, int slot) {
    return HandOver(der, seq, certs_[cert].get(), type, 2, slot);
  }
  // A pending receipt as the sending side leaves one for the interchange
  // `sent`, expecting a receipt of `kind` (4, 5, 6) with `proof`; its path.
  fs::path Pending(const std::string& sent, int kind, const std::string& proof) {
    return write_pending(install_->core() / "pending_receipts", sent, kind, proof);
  }

  fs::path TransLog(const std::string& name) const { return install_->dir("logger") / name; }
  // Waits for the one report of record `seq` with `status` in transaction log
  // `log` and checks the kind it names.
  void ExpectReport(const std::string& log, int seq, int status, int msg_type) const {
    const std::string s = std::to_string(seq);
    const std::string key = "|" + s + "-" + s + "-" + s + "|" + std::to_string(status) + "|";
    EXPECT_TRUE(wait_for_text(TransLog(log), key)) << Logs() << TransLogs();
    const std::vector<std::string> lines = lines_with(TransLog(log), key);
    ASSERT_EQ(lines.size(), 1u) << TransLogs();
    EXPECT_EQ(lines[0].find("|" + std::to_string(msg_type) + "|"), 15u) << lines[0];
  }
  std::string TransLogs() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(install_->dir("logger"))) {
      if (entry.path().extension() == ".log") {
        all += entry.path().filename().string() + ":\n" + read_file(entry.path());
      }
    }
    return all;
  }
  std::string Logs() const { return daemon_logs(*install_); }

  std::unique_ptr<StandIn> iap_, inter_, broken_inter_;
  X509Ptr certs_[3];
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
    // A pending record the receipt is checked against; a refused proof must
    // leave it in place.
    std::function<fs::path()> pending = nullptr;
  };
  const std::string digest = sha1_hex("the interchange we sent");
  std::string other_digest = digest;
  other_digest.back() = other_digest.back() == '0' ? '1' : '0';
  std::string signature;
  for (int i = 0; i < 128; ++i) signature += "ab";
  std::string other_signature = signature;
  other_signature.back() = 'c';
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
      // ISA IDs that name no endpoint are 2; 14 is for a status message,
      // which carries no ISA IDs and is placed by its sender.
      {"ISA IDs of no endpoint", [] { return basic_edi(edi_from("NOBODY")); }, 0,
       kStatusUnknownPartner, kMsgBasicEdi, "server_trans.log"},
      {"kind the partner does not send", [] { return integrity_edi(edi_from("ACME")); }, 0,
       kStatusKindNotAllowed, kMsgIntegrityEdi, "server_trans.log"},
      {"endpoint without an interface process", [] { return basic_edi(edi_from("LONER")); }, 1,
       kStatusBadSender, kMsgBasicEdi, "server_trans.log"},
      {"interface process hangs up", [] { return basic_edi(edi_from("DOWN")); }, 1,
       kStatusCannotSend, kMsgBasicEdi, "server_trans.log"},
      {"signed receipt wanted for a basic message", [] { return basic_edi(edi_from("SIGNER")); }, 1,
       kStatusReceiptNotBuilt, kMsgNone, "receipt_trans.log", true},
      {"receipt with no pending record", [] { return basic_receipt(isa("OURID", "ACME")); }, 0,
       kStatusNoPendingMatch, kMsgBasicReceipt, "server_trans.log"},
      {"receipt digest one character off the pending one",
       [&] {
         return proof_receipt(AsciiEDI_2_Receipt_MI, sent_isa("ACME", "000000918"), 'I',
                              other_digest);
       },
       0, kStatusReceiptDigestMismatch, kMsgIntegrityReceipt, "server_trans.log", false,
       [&] { return Pending(sent_isa("ACME", "000000918"), kMsgIntegrityReceipt, digest); }},
      {"receipt signature one octet off the pending one",
       [&] {
         return proof_receipt(AsciiEDI_2_Receipt_NR, sent_isa("ACME", "000000919"), 'S', signature);
       },
       0, kStatusReceiptSignatureInvalid, kMsgSignedReceipt, "server_trans.log", false,
       [&] { return Pending(sent_isa("ACME", "000000919"), kMsgSignedReceipt, other_signature); }},
      // The certificate is checked before the store: another partner's
      // record is never compared with what this one sends.
      {"receipt for another partner's interchange",
       [&] {
         return proof_receipt(AsciiEDI_2_Receipt_MI, sent_isa("OTHER", "000000920"), 'I',
                              other_digest);
       },
       0, kStatusUnknownPartner, kMsgIntegrityReceipt, "server_trans.log", false,
       [&] { return Pending(sent_isa("OTHER", "000000920"), kMsgIntegrityReceipt, digest); }},
      {"basic receipt for a record expecting a digest",
       [] { return basic_receipt(sent_isa("ACME", "000000921")); }, 0, kStatusKindNotAllowed,
       kMsgBasicReceipt, "server_trans.log", false,
       [&] { return Pending(sent_isa("ACME", "000000921"), kMsgIntegrityReceipt, digest); }},
      {"receipt ISA header of 80 bytes",
       [] { return receipt_with_header(sent_isa("ACME", "000000922").substr(0, 80)); }, 0,
       kStatusBadAsn1, kMsgBasicReceipt, "server_trans.log"},
  };
  int seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pending = c.pending ? c.pending() : fs::path();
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
    if (!pending.empty()) {
      EXPECT_TRUE(fs::exists(pending));
    }
  }
  // Untrusted input is refused; it never trips an argument check.
  EXPECT_EQ(install_->stderr_of("server").find("ASSERT Failed"), std::string::npos)
      << install_->stderr_of("server");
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
  ExpectReport("server_trans.log", 51, kStatusUnknownIp, kMsgIaStatus);
  EXPECT_EQ(lines_with(install_->err_file(),
                       "WARNING: Unknown Trading Partner IP address of [127.0.0.1] found in "
                       "current socket connection - skipping message")
                .size(),
            1u);
  EXPECT_FALSE(fs::exists(install_->core() / "ACME.stop"));
  EXPECT_TRUE(install_->alive(server_));
}

// STOP_OSS is recorded as STOP_WAN is (the INFO line, the stop file) and
// enforces nothing: the partner's EDI and its receipt for what we sent before
// still go through. Only an endpoint configured inactive is refused (22).
TEST_F(ServerRefusal, StopOssIsRecordedButTheStoppedPartnerIsStillServed) {
  Start("server", "STD_SERVER_PROCESS", {"-d", "1"});
  const std::string sent = sent_isa("ACME", "000000941");
  const fs::path pending = Pending(sent, kMsgBasicReceipt, "");
  ASSERT_TRUE(Deliver(status_message(kIaStatusStopOss), 60, 0, kTctlStdServer, kServer));
  ExpectReport("rec_inc_trans.log", 60, kStatusOk, kMsgIaStatus);
  const fs::path stop = install_->core() / "ACME.stop";
  ASSERT_TRUE(wait_until([&] { return fs::exists(stop); }, milliseconds(10000))) << Logs();
  EXPECT_EQ(read_file(stop), std::string("Received an IA Status STOP request") + '\0');
  EXPECT_EQ(
      lines_with(install_->err_file(), "INFO: Received an IA Status STOP_OSS message from ACME")
          .size(),
      1u)
      << Logs();

  ASSERT_TRUE(Deliver(basic_edi(edi_from("ACME")), 61, 0, kTctlStdServer, kServer));
  EXPECT_TRUE(inter_->take(61).has_value()) << Logs() << TransLogs();
  ASSERT_TRUE(Deliver(basic_receipt(sent), 62, 0, kTctlStdServer, kServer));
  ExpectReport("rec_inc_trans.log", 62, kStatusOk, kMsgBasicReceipt);
  EXPECT_FALSE(fs::exists(pending));

  const std::string idle_sent = sent_isa("IDLE", "000000942");
  const fs::path idle_pending = Pending(idle_sent, kMsgBasicReceipt, "");
  ASSERT_TRUE(Deliver(basic_edi(edi_from("IDLE")), 63, 1, kTctlStdServer, kServer));
  ExpectReport("server_trans.log", 63, kStatusInactivePartner, kMsgBasicEdi);
  EXPECT_FALSE(inter_->holds(63));
  ASSERT_TRUE(Deliver(basic_receipt(idle_sent), 64, 1, kTctlStdServer, kServer));
  ExpectReport("server_trans.log", 64, kStatusInactivePartner, kMsgBasicReceipt);
  EXPECT_TRUE(fs::exists(idle_pending));
  EXPECT_TRUE(install_->alive(server_));
}

// A status text that is none of the known ones is kept as received in
// NAME.status, each one replacing the last, and reported with 0; it changes
// nothing else, even when it opens with a known one.
TEST_F(ServerRefusal, UnknownStatusTextIsLeftInTheStatusFileByteForByte) {
  Start("server", "STD_SERVER_PROCESS");
  const std::string stop_wan = "00001000000000000000000000000000";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a word", "HELLO"},
      {"a NUL inside", std::string("HEL\0LO\xff", 7)},
      {"the STOP_WAN text and one character more", stop_wan + "0"},
      {"the RESTART text with its last character changed", "00000000000000000000000100000001"},
  };
  const fs::path file = install_->core() / "ACME.status";
  int seq = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = status_message(c.text);
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(Deliver(der, ++seq, 0, kTctlStdServer, kServer));
    ExpectReport("rec_inc_trans.log", seq, kStatusOk, kMsgIaStatus);
    EXPECT_TRUE(wait_until([&] { return read_file(file) == c.text; }, milliseconds(10000)))
        << read_file(file) << Logs();
  }
  EXPECT_FALSE(fs::exists(install_->core() / "ACME.stop"));
  EXPECT_FALSE(fs::exists(install_->core() / "ACME.start"));
  ASSERT_TRUE(Deliver(basic_edi(edi_from("ACME")), 79, 0, kTctlStdServer, kServer));
  EXPECT_TRUE(inter_->take(79).has_value()) << Logs() << TransLogs();
}

// The status file is made in the working directory; when no file can be made
// there, that is reported with -12 and the status message still with 0.
TEST_F(ServerRefusal, StatusFileThatCannotBeMadeIsReportedBesideTheStatus) {
  Start("server", "STD_SERVER_PROCESS");
  const std::string der = status_message("HELLO");
  ASSERT_FALSE(der.empty());
  {
    SealedDir sealed(install_->core());  // the server's working directory
    if (!sealed.sealed()) {
      GTEST_SKIP() << "the working directory cannot be made to refuse new files here";
    }
    ASSERT_TRUE(Deliver(der, 90, 0, kTctlStdServer, kServer));
    ExpectReport("rec_inc_trans.log", 90, kStatusCannotOpenOutput, kMsgIaStatus);
    ExpectReport("rec_inc_trans.log", 90, kStatusOk, kMsgIaStatus);
  }
  EXPECT_FALSE(fs::exists(install_->core() / "ACME.status"));
  EXPECT_TRUE(install_->alive(server_));
}

// With savereceipts a matched receipt is logged in ./receipts before its
// pending record goes; a second receipt for the same interchange finds its
// entry there and is refused with -14, leaving the new pending record in place.
TEST_F(ServerRefusal, SecondReceiptForALoggedInterchangeIsRefusedWhenReceiptsAreSaved) {
  Start("server", "STD_SERVER_PROCESS", {"--savereceipts"},
        [this] { fs::create_directories(install_->core() / "receipts"); });
  const std::string sent = sent_isa("ACME", "000000931");
  const std::string der = basic_receipt(sent);
  ASSERT_FALSE(der.empty());
  const fs::path logged = install_->core() / "receipts" / "ACME_000000931.recpt";

  const fs::path pending = Pending(sent, kMsgBasicReceipt, "");
  ASSERT_TRUE(Deliver(der, 80, 0, kTctlStdServer, kServer));
  ExpectReport("rec_inc_trans.log", 80, kStatusOk, kMsgBasicReceipt);
  EXPECT_FALSE(fs::exists(pending));
  const std::string entry = read_file(logged);
  EXPECT_NE(entry.find(sent), std::string::npos) << entry;

  ASSERT_EQ(Pending(sent, kMsgBasicReceipt, ""), pending);
  ASSERT_TRUE(Deliver(der, 81, 0, kTctlStdServer, kServer));
  ExpectReport("rec_inc_trans.log", 81, kStatusReceiptNotSaved, kMsgBasicReceipt);
  EXPECT_TRUE(fs::exists(pending)) << "a receipt that was not logged keeps its pending record";
  EXPECT_EQ(read_file(logged), entry);
  EXPECT_TRUE(install_->alive(server_));
}

// A receipt log that cannot take the receipt leaves the pending record for
// the next one.
TEST_F(ServerRefusal, ReceiptThatCannotBeLoggedKeepsItsPendingRecord) {
  const fs::path receipts = fs::path("receipts");
  Start("server", "STD_SERVER_PROCESS", {"--savereceipts"},
        [this] { fs::create_directories(install_->core() / "receipts"); });
  const std::string sent = sent_isa("ACME", "000000932");
  const fs::path pending = Pending(sent, kMsgBasicReceipt, "");
  {
    SealedDir sealed(install_->core() / receipts);
    if (!sealed.sealed()) GTEST_SKIP() << "the receipt log cannot be made to refuse files here";
    ASSERT_TRUE(Deliver(basic_receipt(sent), 82, 0, kTctlStdServer, kServer));
    ExpectReport("rec_inc_trans.log", 82, kStatusReceiptNotSaved, kMsgBasicReceipt);
  }
  EXPECT_TRUE(fs::exists(pending));
  ASSERT_TRUE(Deliver(basic_receipt(sent), 83, 0, kTctlStdServer, kServer));
  ExpectReport("rec_inc_trans.log", 83, kStatusOk, kMsgBasicReceipt);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_TRUE(fs::exists(install_->core() / receipts / "ACME_000000932.recpt"));
}

// With savereceipts a server does not start without its receipt log, as it
// does not without the pending store.
TEST_F(ServerRefusal, SavereceiptsNeedsTheReceiptsDirectoryAtStartUp) {
  ASSERT_NO_FATAL_FAILURE(Install({{"server", "STD_SERVER_PROCESS", "", {}},
                                   iap_section("iap2", 2),
                                   {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}},
                                   {"inter2", "DIRECTORY_INTER_PROCESS", "inter2", {}}},
                                  kPartners));
  std::error_code ec;
  fs::remove_all(install_->core() / "receipts", ec);
  ASSERT_GT(start_daemon(*install_, "logger", "logger", "logger"), 0);
  ASSERT_GT(start_daemon(*install_, "client", "client", ""), 0);
  // The pid file is written before the checks: the process then ends.
  if (const std::optional<pid_t> pid =
          install_->start("server", "server", "", {"--savereceipts"})) {
    EXPECT_TRUE(install_->wait_exit(*pid, milliseconds(20000)).has_value());
  }
  EXPECT_TRUE(wait_for_text(install_->err_file(),
                            "ERROR: Couldn't stat Receipts directory path, ./receipts"))
      << Logs();

  fs::create_directories(install_->core() / "receipts");
  server_ = start_daemon(*install_, "server", "server", "", {"--savereceipts"});
  ASSERT_GT(server_, 0);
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
