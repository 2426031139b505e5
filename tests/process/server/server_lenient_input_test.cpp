// Inbound forms some partners' encoders and signers write, taken by a real
// server beside a real logger and hub as it takes the usual ones: definite
// lengths in more octets than needed (fixed-width length fields), on the outer
// value and every inner one, and signatures made over the SHA-1 DigestInfo
// without its NULL parameter. A stand-in IAP hands the records over with the
// partner's certificate; a stand-in interface and the logger show the result.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ia_message.h"
#include "client/ia_message_v3.h"
#include "common/error_catalogue.h"
#include "common/ia_hooks.h"
#include "formats/der.h"
#include "formats/ia_asn1.h"
#include "formats/isa_layout.h"
#include "tests/formats/formats_test_util.h"
#include "tests/process/server/server_fixture.h"
#include "tests/support/test_cert.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
using velmor_test::AsString;
using velmor_test::Bytes;
using velmor_test::Hex;
using velmor_test::Text;
using velmor_test::WidenLengths;

// Port slots: the standard server 1, the hub 3, then the IAP and interface
// sections in the order of the layout.
enum Slot { kServer = 1, kHub = 3, kIap2 = 4, kIap3 = 5, kInter = 6 };

// One partner (certificate partner1) with an endpoint per issue and EDI kind.
// Signed EDI is answered with a signed receipt, which echoes the signature.
constexpr char kPartners[] = R"(trading_partners = rc
local_certificates = l2 l3
local_interfaces = n1
local_partner_id = OURID
ip_address = 127.0.0.1
ip_port = 7101
server_status = 1
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = BASIC_RECEIPT
ia_receipt_to_tp = NO_RECEIPT

[l2]
iap_name = iap2
endpoints = P2BASIC P2SIGNED
[l3]
iap_name = iap3
endpoints = P3BASIC P3SIGNED

[P2BASIC]
remote_partner_id = P2BASIC
[P2SIGNED]
remote_partner_id = P2SIGNED
ia_message_from_tp = SIGNED_EDI
ia_receipt_to_tp = SIGNED_RECEIPT
[P3BASIC]
remote_partner_id = P3BASIC
[P3SIGNED]
remote_partner_id = P3SIGNED
ia_message_from_tp = SIGNED_EDI
ia_receipt_to_tp = SIGNED_RECEIPT

[rc]
certificate_common_name = partner1
endpoints = P2BASIC P2SIGNED P3BASIC P3SIGNED

[n1]
int_name = inter1
endpoints = P2BASIC P2SIGNED P3BASIC P3SIGNED
)";

std::string edi_from(const std::string& sender, int control) {
  return isa_numbered(sender, "OURID", control) + "~GS*PO*" + sender +
         "*OURID*20010101*0101*905*X*004010~ST*850*1~";
}

std::string signed_edi(const std::string& text) {
  std::vector<unsigned char> out(kIaOutBufferSize);
  tctl scratch{};
  scratch.local_x509 = partner_cert("p");
  return bytes_of(out, AsciiEDI_2_EDIwNR(&scratch, text.c_str(), out.data(), test_key()));
}

// The message with every definite length in `octets` long-form octets.
std::string widened(const std::string& message, size_t octets) {
  return AsString(WidenLengths(Text(message), octets));
}
// The Issue 3 receipt carries its inner message, DER of its own, as the
// octets of its outer value: the inner lengths are widened as well.
std::string widened_with_inner(const std::string& message, size_t octets) {
  const Bytes bytes = Text(message);
  der::Reader reader(bytes);
  der::Tlv outer;
  if (!reader.read_tagged(der::kOctetString, &outer) || !reader.empty()) {
    ADD_FAILURE() << "not one OCTET STRING";
    return {};
  }
  const Bytes inner = WidenLengths(Bytes(outer.contents.begin(), outer.contents.end()), octets);
  const Bytes wrapped =
      der::Writer::encode_to_bytes([&](der::Writer& w) { w.primitive(der::kOctetString, inner); });
  return AsString(WidenLengths(wrapped, octets));
}

// PKCS #1 v1.5 signature of exactly `info` under the test key, as a signer
// that builds its own DigestInfo makes it.
std::string sign_raw(const std::string& info) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(test_key(), nullptr));
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(test_key()));
  std::string sig(len, '\0');
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                    reinterpret_cast<const unsigned char*>(info.data()), info.size()) <= 0) {
    ADD_FAILURE() << "raw signing failed";
    return {};
  }
  sig.resize(len);
  return sig;
}

// The signed EDI message of `text`, its signature replaced by one over the
// DigestInfo head `head_hex` followed by the text's 40 digest characters.
// The signature is as long as the one it replaces: no other byte changes.
std::string signed_edi_over(const std::string& text, const char* head_hex, std::string* sig) {
  const Bytes der = Text(signed_edi(text));
  const unsigned char* p = der.data();
  std::unique_ptr<IA_EDI_MSG_09> msg(
      d2i_IA_EDI_MSG_signed(nullptr, &p, static_cast<long>(der.size())));
  if (msg == nullptr || !msg->content || msg->content->signer_infos.empty()) {
    ADD_FAILURE() << "the built signed message does not decode";
    return {};
  }
  *sig = sign_raw(AsString(Hex(head_hex)) + sha1_hex(text));
  msg->content->signer_infos.front().encrypted_digest = *sig;
  const int n = i2d_IA_EDI_MSG_signed(msg.get(), nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  unsigned char* w = reinterpret_cast<unsigned char*>(out.data());
  return i2d_IA_EDI_MSG_signed(msg.get(), &w) == n ? out : "";
}

class ServerLenientInput : public ServerInstallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Install({{"server", "STD_SERVER_PROCESS", "", {}},
                                     iap_section("iap2", 2),
                                     iap_section("iap3", 3),
                                     {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}}},
                                    kPartners));
    // The stand-ins' transport looks up the endpoint a received record names
    // (the receipts the hub sends) in this process's table.
    ASSERT_EQ(read_TPfile((install_->core() / "tpartner.conf").c_str()), 0);
    iap2_ = std::make_unique<StandIn>(install_->address(kIap2), false);
    iap3_ = std::make_unique<StandIn>(install_->address(kIap3), false);
    inter_ = std::make_unique<StandIn>(install_->address(kInter), false);
    ASSERT_NO_FATAL_FAILURE(StartDaemons());
    partner_cert_ = partner_cert("partner1");
  }

  // A record as the IAP of `issue` hands one over: type 2, the DER, the
  // partner's certificate and address.
  bool Deliver(const std::string& der, int issue, int seq) {
    return HandOver(der, seq, partner_cert_.get(), kTctlStdServer, issue, kServer);
  }
  // A pending receipt as our IAP leaves one for the interchange `sent`; its
  // path.
  fs::path Pending(const std::string& sent) {
    return write_pending(install_->core() / "pending_receipts", sent, kMsgBasicReceipt, "",
                         std::time(nullptr));
  }
  // The one line of record `seq` in transaction log `log`, once it is there.
  std::string Reported(const std::string& log, int seq) const {
    return reported_line(install_->dir("logger") / log, seq);
  }
  std::string Logs() const { return logs_with_transactions(*install_); }

  std::unique_ptr<StandIn> iap2_, iap3_, inter_;
  X509Ptr partner_cert_;
};

// One inbound message as the partner built it, and what it must lead to: the
// text at the interface, or a pending receipt consumed.
struct Inbound {
  std::string der;
  std::string text;  // EDI: the text the interface must receive
  fs::path pending;  // receipt: the pending file it must match and remove
};

// Each kind at both issues, its lengths in the minimal form and widened to two
// and four octets (outer and inner values alike), is read the same: EDI
// reaches the interface with its exact text and the bytes as received, a
// receipt matches and removes its pending file and is reported with 0.
TEST_F(ServerLenientInput, WideLengthsReadAsTheirMinimalForm) {
  struct Row {
    const char* name;
    int issue;
    int msg_type;
    std::function<Inbound(int)> make;  // from the interchange's control number
    std::function<std::string(const std::string&, size_t)> widen = widened;
  };
  const auto edi = [](const char* sender, std::string (*build)(const std::string&)) {
    return [=](int control) {
      const std::string text = edi_from(sender, control);
      return Inbound{build(text), text, {}};
    };
  };
  const Row rows[] = {
      {"basic EDI, Issue 2", 2, kMsgBasicEdi,
       edi("P2BASIC", [](const std::string& t) { return built(AsciiEDI_2_BasicEDI, t); })},
      {"signed EDI, Issue 2", 2, kMsgSignedEdi, edi("P2SIGNED", signed_edi)},
      {"basic EDI, Issue 3", 3, kMsgBasicEdi,
       edi("P3BASIC", [](const std::string& t) { return built(AsciiEDI_2_BasicEDI_v3, t); })},
      {"signed EDI, Issue 3", 3, kMsgSignedEdi, edi("P3SIGNED", signed_edi)},
      {"basic receipt, Issue 2", 2, kMsgBasicReceipt,
       [&](int control) {
         const std::string sent = isa_numbered("OURID", "P2BASIC", control);
         return Inbound{built(AsciiEDI_2_BasicReceipt, sent + ":" + kReceiptTime), "",
                        Pending(sent)};
       }},
      {"basic receipt, Issue 3", 3, kMsgBasicReceipt,
       [&](int control) {
         const std::string sent = isa_numbered("OURID", "P3BASIC", control);
         return Inbound{built(AsciiEDI_2_BasicReceipt_v3, sent + ":" + kReceiptTime), "",
                        Pending(sent)};
       },
       widened_with_inner},
  };
  int seq = 100;
  for (const Row& r : rows) {
    for (size_t octets : {0, 2, 4}) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(octets) + " length octets");
      const Inbound in = r.make(++seq);
      ASSERT_FALSE(in.der.empty());
      const std::string der = octets == 0 ? in.der : r.widen(in.der, octets);
      ASSERT_FALSE(der.empty());
      if (octets != 0) {
        ASSERT_NE(der, in.der);
        ASSERT_EQ(static_cast<uint8_t>(der[1]), 0x80 | octets);
      }
      ASSERT_TRUE(Deliver(der, r.issue, seq));
      if (in.pending.empty()) {
        std::optional<tctl> got = inter_->take(seq);
        ASSERT_TRUE(got.has_value()) << Logs();
        EXPECT_EQ(got->tctl_type, kTctlStdIncoming);
        EXPECT_EQ(input_of(*got), in.text);
        EXPECT_EQ(output_of(*got), der);
      } else {
        EXPECT_TRUE(wait_until([&] { return !fs::exists(in.pending); }, milliseconds(10000)))
            << Logs();
        const std::string line = Reported("rec_inc_trans.log", seq);
        EXPECT_NE(line.find("|" + triple(seq) + "|0|"), std::string::npos) << line << Logs();
        EXPECT_EQ(line.find("|" + std::to_string(r.msg_type) + "|"), 15u) << line;
      }
    }
  }
  EXPECT_TRUE(install_->alive(server_));
}

// The length fields stop at four octets: five, though the value would fit
// one, are refused and nothing reaches the interface.
TEST_F(ServerLenientInput, FiveLengthOctetsAreRefused) {
  const struct {
    const char* name;
    int issue;
    std::string der;
  } rows[] = {
      {"Issue 2", 2, built(AsciiEDI_2_BasicEDI, edi_from("P2BASIC", 1))},
      {"Issue 3", 3, built(AsciiEDI_2_BasicEDI_v3, edi_from("P3BASIC", 2))},
  };
  int seq = 200;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.der.empty());
    ASSERT_TRUE(Deliver(widened(r.der, 5), r.issue, ++seq));
    const std::string line = Reported("server_trans.log", seq);
    EXPECT_NE(line.find("|" + triple(seq) + "|" + std::to_string(kStatusBadAsn1) + "|"),
              std::string::npos)
        << line << Logs();
    EXPECT_FALSE(inter_->holds(seq));
  }
  EXPECT_TRUE(install_->alive(server_));
}

// A signature over the SHA-1 DigestInfo without the NULL parameter (53 bytes)
// proves the text as the 55-byte form does, at both issues: the message
// reaches the interface and the signed receipt echoes that signature. A
// DigestInfo near either form is refused as a signature that does not verify.
TEST_F(ServerLenientInput, SignatureOverDigestInfoWithoutNullIsTaken) {
  const char* const with_null = "30 35 30 09 06 05 2b 0e 03 02 1a 05 00 04 28";
  const char* const without_null = "30 33 30 07 06 05 2b 0e 03 02 1a 04 28";
  const struct {
    const char* name;
    const char* sender;
    int issue;
    const char* head;
    bool taken;
  } rows[] = {
      {"with NULL, Issue 2", "P2SIGNED", 2, with_null, true},
      {"without NULL, Issue 2", "P2SIGNED", 2, without_null, true},
      {"without NULL, Issue 3", "P3SIGNED", 3, without_null, true},
      {"without NULL, other OID, Issue 3", "P3SIGNED", 3, "30 33 30 07 06 05 2b 0e 03 02 1b 04 28",
       false},
      {"without NULL, outer length in the long form, Issue 2", "P2SIGNED", 2,
       "30 81 33 30 07 06 05 2b 0e 03 02 1a 04 28", false},
  };
  int seq = 300;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = edi_from(r.sender, ++seq);
    std::string sig;
    const std::string der = signed_edi_over(text, r.head, &sig);
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(Deliver(der, r.issue, seq));
    if (!r.taken) {
      const std::string line = Reported("server_trans.log", seq);
      EXPECT_NE(
          line.find("|" + triple(seq) + "|" + std::to_string(kStatusEdiSignatureInvalid) + "|"),
          std::string::npos)
          << line << Logs();
      EXPECT_EQ(line.find("|" + std::to_string(kMsgSignedEdi) + "|"), 15u) << line;
      EXPECT_FALSE(inter_->holds(seq));
      continue;
    }
    std::optional<tctl> got = inter_->take(seq);
    ASSERT_TRUE(got.has_value()) << Logs();
    EXPECT_EQ(input_of(*got), text);
    EXPECT_EQ(output_of(*got), der);
    StandIn& iap = r.issue == 3 ? *iap3_ : *iap2_;
    std::optional<tctl> receipt =
        iap.take_if([&](const tctl& rec) { return output_of(rec).find(sig) != std::string::npos; });
    ASSERT_TRUE(receipt.has_value()) << Logs();
    EXPECT_EQ(receipt->msg_type, kMsgSignedReceipt);
    EXPECT_EQ(input_of(*receipt).substr(0, velmor::kIsaLength),
              isa_numbered(r.sender, "OURID", seq));
  }
  EXPECT_TRUE(install_->alive(server_));
}

}  // namespace
}  // namespace velmor::testing
