// The client hub's process-test fixture: stand-in IAP and interface processes
// in the test process, the texts and keys records are made of, and a scratch
// installation with a logger and a client hub running.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/ia_message.h"
#include "client/ia_message_v3.h"
#include "common/fd.h"
#include "common/ia_hooks.h"
#include "common/ossl_ptr.h"
#include "common/transport.h"
#include "tests/support/scratch_install.h"
#include "tests/support/stand_in.h"
#include "tests/support/test_cert.h"

namespace velmor::testing {

// ---- Stand-in processes ---------------------------------------------------------

// ---- Keys, certificates, texts ----------------------------------------------------

// The IAP's key and certificate; the key is the process's test key.
inline EVP_PKEY* iap_key() { return test_key(); }

inline X509Ptr make_iap_cert() {
  return self_signed_cert(iap_key(), {{"C", "US"}, {"O", "Velmor Test"}, {"CN", "iap"}}, 4242);
}

// Writes a fresh IAP certificate and the key as iap.pem and iap.key into the
// core directory, where the IAP sections name them; returns the certificate.
inline X509Ptr write_iap_files(const ScratchInstall& install) {
  X509Ptr cert = make_iap_cert();
  write_cert_pem(install.core() / "iap.pem", cert.get());
  write_key_pem(install.core() / "iap.key", iap_key());
  return cert;
}

// Pads an ID on the right with blanks to the 15 characters of an ISA ID field, so "OURID" gains
// ten blanks. Callers keep IDs to 15 characters or fewer.
inline std::string pad15(const std::string& id) { return id + std::string(15 - id.size(), ' '); }

// A 105-character ISA line with the sender and receiver IDs at their offsets.
inline std::string isa(const std::string& sender, const std::string& receiver) {
  // The fixed pieces add up so that the sender ID starts at offset 35 and the receiver ID at
  // offset 54. With two padded IDs, the line is always 105 characters, ending in the '>'
  // separator.
  return "ISA*00*          *00*          *ZZ*" + pad15(sender) + "*ZZ*" + pad15(receiver) +
         "*010101*0101*U*00401*000000905*0*P*>";
}
inline std::string edi(const std::string& remote) {
  // An outbound document from OURID to `remote`: the ISA, then GS and ST segments, each ended by
  // '~'. Tests append further segments to it.
  return isa("OURID", remote) + "~GS*PO*OURID*" + remote + "*20010101*0101*905*X*004010~ST*850*1~";
}
// A fixed receipt time, so a receipt built here matches the one the hub forwards, byte for byte.
inline const std::string kReceiptTime = "20011231235959Z";
// A receipt comes back from the partner, so the ISA's sender and receiver are swapped compared
// with edi(). `proof`, when given, is ":I:<hex digest>" or ":S:<hex signature>", as in
// forward_cases().
inline std::string receipt(const std::string& remote, const std::string& proof = "") {
  return "IAR:" + isa(remote, "OURID") + ":" + kReceiptTime + proof;
}
inline std::string status_request(const std::string& name, const std::string& command) {
  // The name is right-aligned in 15 characters: "BASIC2" becomes nine blanks and then "BASIC2",
  // which is the isa_line the status cases expect.
  return "IAS:" + std::string(15 - name.size(), ' ') + name + ":" + command;
}

// Lowercase hex of the SHA-1 digest. EVP_Digest sets len to 20, so the result has 40 characters.
inline std::string sha1_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  std::string hex;
  // Two hex digits plus snprintf's terminating NUL.
  char pair[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", md[i]);
    hex += pair;
  }
  return hex;
}

// The DigestInfo a hex signature was made over, recovered with the public key.
inline std::string recovered_digest_info(const std::string& hex_signature) {
  std::vector<unsigned char> sig;
  // Reads two hex digits at a time. A trailing odd character is dropped by the i + 1 bound, and a
  // non-hex pair makes std::stoi throw.
  for (size_t i = 0; i + 1 < hex_signature.size(); i += 2) {
    sig.push_back(static_cast<unsigned char>(std::stoi(hex_signature.substr(i, 2), nullptr, 16)));
  }
  // Verify-recover with PKCS#1 padding undoes the signature with the public half of the test key,
  // which yields the DigestInfo that was signed.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(iap_key(), nullptr));
  EVP_PKEY_verify_recover_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  std::vector<unsigned char> out(1024);
  // `len` goes in as the buffer's capacity and comes back as the recovered length. A failed
  // recovery gives an empty string.
  size_t len = out.size();
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sig.data(), sig.size()) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// A record as an interface process sends it to the hub.
inline tctl record(int tctl_type, int priority, const std::string& text,
                   const std::string& report_to, int seq) {
  // Value-initialised, so every field not set below starts at zero.
  tctl rec{};
  rec.tctl_type = tctl_type;
  rec.iPriority = priority;
  rec.tp_index = -1;
  // The sequence triple is [777, 1, seq]. Only the third part changes between records.
  rec.seq_id[0] = 777;
  rec.seq_id[1] = 1;
  rec.seq_id[2] = seq;
  // snprintf keeps the address within report_socaddr, cutting off what does not fit.
  std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s", report_to.c_str());
  set_input(&rec, text);
  return rec;
}

inline std::string input_of(const tctl& rec) {
  // Lengths decide the size, so embedded NULs survive. A missing buffer or a length of zero or
  // less gives an empty string.
  if (rec.ibufferp == nullptr || rec.imsg_length <= 0) return {};
  return std::string(rec.ibufferp.get(), static_cast<size_t>(rec.imsg_length));
}
inline std::string output_of(const tctl& rec) {
  if (rec.obufferp == nullptr || rec.omsg_length <= 0) return {};
  return std::string(rec.obufferp.get(), static_cast<size_t>(rec.omsg_length));
}

// ---- The installation ---------------------------------------------------------------

// Endpoints named after what they ask for; ip 10.0.0.N and port 7100 + N say
// which one a forwarded record was addressed to.
inline constexpr char kTpartner[] = R"(trading_partners = rc
local_certificates = l2 l3 lx ln
local_interfaces = n1 n2
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[l2]
iap_name = iap2
endpoints = BASIC2 INTEG2 SIGNED2 NORCPT2 HIGH2 OTHERIF
[l3]
iap_name = iap3
endpoints = BASIC3 SIGNED3 INTEG3
[lx]
iap_name = iapx
endpoints = HANGUP
[ln]
iap_name = nosuch
endpoints = NOCERT

[BASIC2]
remote_partner_id = PBASIC2
ip_address = 10.0.0.1
ip_port = 7101
[INTEG2]
remote_partner_id = PINTEG2
ip_address = 10.0.0.2
ip_port = 7102
ia_message_to_tp = INTEGRITY_EDI
ia_receipt_to_tp = INTEGRITY_RECEIPT
[SIGNED2]
remote_partner_id = PSIGNED2
ip_address = 10.0.0.3
ip_port = 7103
ia_message_to_tp = SIGNED_EDI
ia_receipt_to_tp = SIGNED_RECEIPT
[NORCPT2]
remote_partner_id = PNORCPT2
ip_address = 10.0.0.4
ip_port = 7104
ia_receipt_to_tp = NO_RECEIPT
[HIGH2]
remote_partner_id = PHIGH2
ip_address = 10.0.0.5
ip_port = 7105
priority = 1
[OTHERIF]
remote_partner_id = POTHERIF
ip_address = 10.0.0.6
ip_port = 7106
[BASIC3]
remote_partner_id = PBASIC3
ip_address = 10.0.0.7
ip_port = 7107
[SIGNED3]
remote_partner_id = PSIGNED3
ip_address = 10.0.0.8
ip_port = 7108
ia_message_to_tp = SIGNED_EDI
ia_receipt_to_tp = SIGNED_RECEIPT
[INTEG3]
remote_partner_id = PINTEG3
ip_address = 10.0.0.9
ip_port = 7109
ia_message_to_tp = INTEGRITY_EDI
[HANGUP]
remote_partner_id = PHANGUP
ip_address = 10.0.0.10
ip_port = 7110
[NOCERT]
remote_partner_id = PNOCERT
ip_address = 10.0.0.11
ip_port = 7111

[rc]
certificate_common_name = partner1
endpoints = BASIC2

[n1]
int_name = inter1
endpoints = BASIC2 INTEG2 SIGNED2 NORCPT2 HIGH2 BASIC3 SIGNED3 INTEG3 HANGUP NOCERT
[n2]
int_name = inter2
endpoints = OTHERIF
)";

// Port offsets of the configuration walk: IAP and interface sections take
// 8004 + cluster + slot in the order of process_names.
enum Slot { kIap2 = 4, kIap3 = 5, kIapX = 6, kInter1 = 7, kInter2 = 8 };

// A logger and a client hub running, with stand-ins on every other address.
struct Hub {
  std::unique_ptr<ScratchInstall> install;
  X509Ptr cert;
  std::unique_ptr<StandIn> iap2, iap3, iapx, inter1, inter2;
  pid_t client = -1;

  std::string inter1_addr() const { return install->address(kInter1); }
  std::string inter2_addr() const { return install->address(kInter2); }
};

inline std::unique_ptr<Hub> start_hub(const std::vector<std::string>& client_args = {}) {
  auto hub = std::make_unique<Hub>();
  InstallLayout layout;
  // Each IAP section names iap.pem and iap.key, the files write_iap_files produces, and gives the
  // issue number as iaversion.
  auto iap = [](const char* name, const char* version) {
    return ProcessSection{
        name, "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", version}}};
  };
  layout.processes = {
      {"logger", "LOGGER_PROCESS", "logger", {}},
      {"client", "CLIENT_PROCESS", "", {}},
      iap("iap2", "2"),
      iap("iap3", "3"),
      iap("iapx", "2"),
      {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}},
      {"inter2", "DIRECTORY_INTER_PROCESS", "inter2", {}},
  };
  hub->install = ScratchInstall::create(layout);
  // A failed create adds no failure message of its own. SetUp then reports that the installation
  // did not start.
  if (hub->install == nullptr) return nullptr;
  ScratchInstall& install = *hub->install;
  hub->cert = write_iap_files(install);
  install.write_file(install.core() / "tpartner.conf", kTpartner);

  hub->iap2 = std::make_unique<StandIn>(install.address(kIap2), false);
  hub->iap3 = std::make_unique<StandIn>(install.address(kIap3), false);
  hub->iapx = std::make_unique<StandIn>(install.address(kIapX), true);
  hub->inter1 = std::make_unique<StandIn>(hub->inter1_addr(), false);
  hub->inter2 = std::make_unique<StandIn>(hub->inter2_addr(), false);

  if (!install.start("logger", "logger", "logger").has_value()) {
    ADD_FAILURE() << install.stderr_of("logger");
    return nullptr;
  }
  // client_args are passed to the hub process. A start failure prints the hub's stderr and the
  // installation's error file.
  auto client = install.start("client", "client", "", client_args);
  if (!client.has_value()) {
    ADD_FAILURE() << install.stderr_of("client") << read_file(install.err_file());
    return nullptr;
  }
  hub->client = *client;
  return hub;
}

// The error file comes first, then the log file, for failure messages.
inline std::string logs(const Hub& hub) {
  return read_file(hub.install->err_file()) + read_file(hub.install->log_file());
}

// One hub serves the whole suite. hub_ holds the released pointer, and TearDownTestSuite stops the
// client and deletes it.
class ClientHub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    load_iaObjectIdentifiers();
    hub_ = start_hub().release();
  }
  static void TearDownTestSuite() {
    // The hub is stopped only when the installation exists. start_hub returns nullptr unless the
    // client started, so a non-null hub_ has a real pid.
    if (hub_ != nullptr && hub_->install != nullptr) hub_->install->stop(hub_->client);
    delete hub_;
    hub_ = nullptr;
  }
  // Each test fails on its own assertion instead of dereferencing a null hub.
  void SetUp() override { ASSERT_NE(hub_, nullptr) << "the installation did not start"; }

  // Sends a record from an interface; returns its sequence number.
  int send(int tctl_type, int priority, const std::string& text, const std::string& report_to,
           const std::string& output = "") {
    // next_seq_ is static, so sequence numbers keep rising across every test in the suite: 1, 2, 3
    // and so on. Each record's seq_id[2] is therefore distinct.
    const int seq = ++next_seq_;
    tctl rec = record(tctl_type, priority, text, report_to, seq);
    // An empty `output` leaves the output buffer unset.
    if (!output.empty()) set_output(&rec, output);
    EXPECT_TRUE(hub_->install->send(std::move(rec), hub_->install->address(3)));
    return seq;
  }
  StandIn& iap(int version) { return version == 3 ? *hub_->iap3 : *hub_->iap2; }

  static inline Hub* hub_ = nullptr;
  static inline int next_seq_ = 0;
};

// ---- Forwarded records ----------------------------------------------------------------

enum class Proof { kNone, kDigest, kSignature };

struct ForwardCase {
  const char* name;
  int tctl_type;
  int priority;
  std::string text;
  int iap_version;
  std::string ip;
  int port;
  int msg_type;
  int out_type;
  std::string isa_line;
  std::string forwarded_text;
  // The IA message built in this process from the same text, key and cert.
  std::function<int(tctl*, char*, unsigned char*)> build;
  Proof proof;
};

inline std::vector<ForwardCase> forward_cases() {
  // 512 hex characters, which is 256 bytes of signature text. digest_hex is 40 characters.
  const std::string sig_hex(512, 'a');
  const std::string digest_hex = sha1_hex("inbound message");
  // Drops the leading "IAR:", so a basic receipt is forwarded as ISA, ':' and time.
  auto tail = [](const std::string& text) { return text.substr(4); };
  // For status cases, isa_line is the right-aligned name and the forwarded text is the bare
  // command word. The status cases pass TEST as 0, STOP_WAN as 1, STOP_OSS as 2, RESTART as 3 and
  // other words as 6. StatusOtherWordIssue3 alone sends type 0 and expects out_type 4 where the
  // others send 17 and expect 18.
  return {
      {"BasicEdiIssue2", 0, 0, edi("PBASIC2"), 2, "10.0.0.1", 7101, 1, 4, isa("OURID", "PBASIC2"),
       edi("PBASIC2"), [](tctl*, char* t, unsigned char* o) { return AsciiEDI_2_BasicEDI(t, o); },
       Proof::kNone},
      {"IntegrityEdiIssue2", 0, 0, edi("PINTEG2"), 2, "10.0.0.2", 7102, 2, 4,
       isa("OURID", "PINTEG2"), edi("PINTEG2"),
       [](tctl* r, char* t, unsigned char* o) { return AsciiEDI_2_EDIwMI(r, t, o); },
       Proof::kDigest},
      {"SignedEdiIssue2", 0, 0, edi("PSIGNED2"), 2, "10.0.0.3", 7103, 3, 4,
       isa("OURID", "PSIGNED2"), edi("PSIGNED2"),
       [](tctl* r, char* t, unsigned char* o) { return AsciiEDI_2_EDIwNR(r, t, o, iap_key()); },
       Proof::kSignature},
      {"BasicEdiIssue3", 0, 0, edi("PBASIC3"), 3, "10.0.0.7", 7107, 1, 4, isa("OURID", "PBASIC3"),
       edi("PBASIC3"),
       [](tctl*, char* t, unsigned char* o) { return AsciiEDI_2_BasicEDI_v3(t, o); }, Proof::kNone},
      // Issue 3 signs exactly as Issue 2 does.
      {"SignedEdiIssue3", 0, 0, edi("PSIGNED3"), 3, "10.0.0.8", 7108, 3, 4,
       isa("OURID", "PSIGNED3"), edi("PSIGNED3"),
       [](tctl* r, char* t, unsigned char* o) { return AsciiEDI_2_EDIwNR(r, t, o, iap_key()); },
       Proof::kSignature},
      {"BasicReceiptIssue2", 1, 0, receipt("PBASIC2"), 2, "10.0.0.1", 7101, 4, 5,
       isa("PBASIC2", "OURID"), tail(receipt("PBASIC2")),
       [](tctl*, char* t, unsigned char* o) { return AsciiEDI_2_BasicReceipt(t, o); },
       Proof::kNone},
      // Receipts with a proof travel with the ISA line only.
      {"IntegrityReceiptIssue2", 1, 0, receipt("PINTEG2", ":I:" + digest_hex), 2, "10.0.0.2", 7102,
       5, 5, isa("PINTEG2", "OURID"), isa("PINTEG2", "OURID"),
       [](tctl*, char* t, unsigned char* o) { return AsciiEDI_2_Receipt_MI(t, o); }, Proof::kNone},
      {"SignedReceiptIssue2", 1, 0, receipt("PSIGNED2", ":S:" + sig_hex), 2, "10.0.0.3", 7103, 6, 5,
       isa("PSIGNED2", "OURID"), isa("PSIGNED2", "OURID"),
       [](tctl*, char* t, unsigned char* o) { return AsciiEDI_2_Receipt_NR(t, o); }, Proof::kNone},
      {"BasicReceiptIssue3", 1, 0, receipt("PBASIC3"), 3, "10.0.0.7", 7107, 4, 5,
       isa("PBASIC3", "OURID"), tail(receipt("PBASIC3")),
       [](tctl*, char* t, unsigned char* o) { return AsciiEDI_2_BasicReceipt_v3(t, o); },
       Proof::kNone},
      {"SignedReceiptIssue3", 1, 0, receipt("PSIGNED3", ":S:" + sig_hex), 3, "10.0.0.8", 7108, 6, 5,
       isa("PSIGNED3", "OURID"), isa("PSIGNED3", "OURID"),
       [](tctl*, char* t, unsigned char* o) { return AsciiEDI_2_Receipt_NR_v3(t, o); },
       Proof::kNone},
      {"StatusStopWanIssue2", 17, 0, status_request("BASIC2", "STOP_WAN"), 2, "10.0.0.1", 7101, 9,
       18, "         BASIC2", "STOP_WAN",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_Status(1, "STOP_WAN", o); },
       Proof::kNone},
      {"StatusOtherWordIssue3", 0, 0, status_request("BASIC3", "HELLO"), 3, "10.0.0.7", 7107, 9, 4,
       "         BASIC3", "HELLO",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_StatusV3(6, "HELLO", o); },
       Proof::kNone},
      // Every status word at both issues.
      {"StatusTestIssue3", 17, 0, status_request("BASIC3", "TEST"), 3, "10.0.0.7", 7107, 9, 18,
       "         BASIC3", "TEST",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_StatusV3(0, "TEST", o); },
       Proof::kNone},
      {"StatusStopWanIssue3", 17, 0, status_request("BASIC3", "STOP_WAN"), 3, "10.0.0.7", 7107, 9,
       18, "         BASIC3", "STOP_WAN",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_StatusV3(1, "STOP_WAN", o); },
       Proof::kNone},
      {"StatusStopOssIssue2", 17, 0, status_request("BASIC2", "STOP_OSS"), 2, "10.0.0.1", 7101, 9,
       18, "         BASIC2", "STOP_OSS",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_Status(2, "STOP_OSS", o); },
       Proof::kNone},
      {"StatusStopOssIssue3", 17, 0, status_request("BASIC3", "STOP_OSS"), 3, "10.0.0.7", 7107, 9,
       18, "         BASIC3", "STOP_OSS",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_StatusV3(2, "STOP_OSS", o); },
       Proof::kNone},
      {"StatusRestartIssue2", 17, 0, status_request("BASIC2", "RESTART"), 2, "10.0.0.1", 7101, 9,
       18, "         BASIC2", "RESTART",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_Status(3, "RESTART", o); },
       Proof::kNone},
      {"StatusRestartIssue3", 17, 0, status_request("BASIC3", "RESTART"), 3, "10.0.0.7", 7107, 9,
       18, "         BASIC3", "RESTART",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_StatusV3(3, "RESTART", o); },
       Proof::kNone},
      {"StatusOtherWordIssue2", 17, 0, status_request("BASIC2", "HELLO"), 2, "10.0.0.1", 7101, 9,
       18, "         BASIC2", "HELLO",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_Status(6, "HELLO", o); },
       Proof::kNone},
      // The endpoint is found by its name at the record's priority.
      {"StatusHighPriority", 17, 1, status_request("HIGH2", "TEST"), 2, "10.0.0.5", 7105, 9, 18,
       "          HIGH2", "TEST",
       [](tctl*, char*, unsigned char* o) { return Generate_IA_Status(0, "TEST", o); },
       Proof::kNone},
  };
}

}  // namespace velmor::testing
