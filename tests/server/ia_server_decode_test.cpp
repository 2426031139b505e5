// Tests of the server's inbound decoding at both issues: every kind the hub
// builds comes back as its exact text (loop-back through the hub's builders),
// each refusal is reported once with its status, a partner speaks only for its
// own endpoints, and a refused receipt leaves its pending record in place.
#include "server/ia_server_decode.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/ia_message.h"
#include "client/ia_message_v3.h"
#include "common/error_catalogue.h"
#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"
#include "common/installation.h"
#include "formats/ia_asn1.h"
#include "formats/ia_digest.h"
#include "formats/tcif98_006v2.h"
#include "formats/tcif98_006v3a.h"
#include "formats/tcif98_006v3b.h"
#include "server/ia_receipt.h"
#include "tests/common/common_test_support.h"
#include "tests/common/transport_test_util.h"
#include "tests/support/globals_guard.h"
#include "tests/support/test_cert.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"
#include "tpdir/tp_active.h"

namespace {

using Bytes = std::vector<unsigned char>;
using velmor_test::ScratchDir;
using velmor_test::TestReceiver;

// The partner's interchange: sender SENDERID (ISA06), receiver RECEIVERID (ISA08).
const std::string kIsaIn =
    "ISA*00*          *00*          *ZZ*SENDERID       *ZZ*RECEIVERID     "
    "*240102*0304*U*00401*000000001*0*P*>";
// This is the text every EDI kind must decode back to. ISA06 is SENDERID, which matches only
// endpoint kAcme. Its digest, DigestOf(kEdi), is the proof that integrity messages and integrity
// receipts carry.
const std::string kEdi = kIsaIn + "~GS*PO*SENDERID*RECEIVERID*20240102*0304*1*X*004010~ST*850*1~";
// What this side sent to the partner, acknowledged by the partner's receipts.
const std::string kIsaOut =
    "ISA*00*          *00*          *ZZ*RECEIVERID     *ZZ*SENDERID       "
    "*240102*0304*U*00401*000000077*0*P*>";
// This receipt time is joined to kIsaOut by ':' to form the text every decoded receipt yields.
const std::string kTime = "20240102030405Z";
// The Receipt helper also uses this length as its threshold. A request no longer than this builds
// a basic receipt; a longer one carries a proof after the time.
const std::string kReceiptText = kIsaOut + ":" + kTime;

// These are indices into both partner[] and remote_certs[]. AddEndpoint sets rcert_index to the
// same index, so each endpoint starts paired with the certificate record in its own slot.
constexpr int kAcme = 0;   // SENDERID, certificate CN partner1
constexpr int kOther = 1;  // OTHERID, certificate CN partner2

// ---- A stand-in pending-receipt store: ISA line -> proof ---------------------------
std::map<std::string, std::string> g_pending;
// The "pending record cannot be removed" case sets this to make stand_in_remove fail after a
// successful match. This leaves the decoder holding a matched record it cannot consume.
bool g_remove_fails = false;

// This stands in for the pending lookup. It returns 2 when no record is keyed by the ISA text. It
// returns -1 when a proof is given and differs byte for byte from the stored one. Otherwise it
// returns 1 and writes the key into path. A null proof matches any stored proof, and receipt_kind
// is ignored. For example, with g_pending[kIsaOut] set to DigestOf(kEdi), an integrity receipt
// naming DigestOf("other") gets -1.
int stand_in_lookup(const char* isa_text, int isa_length, int /*receipt_kind*/,
                    const unsigned char* proof, int proof_length, char* path) {
  // Text longer than an ISA line is cut to kIsaLength. Shorter text is looked up unchanged, so it
  // can never equal a key stored from a whole line.
  const std::string key(isa_text, std::min(isa_length, velmor::kIsaLength));
  const auto it = g_pending.find(key);
  if (it == g_pending.end()) return 2;
  if (proof != nullptr &&
      it->second != std::string(reinterpret_cast<const char*>(proof), proof_length))
    return -1;
  // The path is the map key itself, which lets stand_in_remove erase exactly the entry that was
  // matched.
  std::snprintf(path, velmor::kPathSize, "%s", key.c_str());
  return 1;
}
// This succeeds only for store 1 and only when exactly one entry is erased. A second removal of
// the same path, or removal while g_remove_fails is set, returns -1.
int stand_in_remove(int store, const char* path) {
  if (store != 1 || g_remove_fails) return -1;
  return g_pending.erase(path) == 1 ? 0 : -1;
}

// The common name is how these tests tie a presented certificate to an endpoint. Renaming
// remote_certs[kAcme] to "gone" leaves cert1_ belonging to no partner.
velmor::X509Ptr Cert(EVP_PKEY* key, const std::string& cn) {
  return velmor::testing::self_signed_cert(key, {{"C", "US"}, {"O", "Acme"}, {"CN", cn}}, 7);
}

// A builder returns its encoded length. A non-positive length fails the expectation and yields
// empty bytes instead of a negative iterator offset. The later decode then sees empty input rather
// than reading out of range.
Bytes Built(int len, const std::vector<unsigned char>& out) {
  EXPECT_GT(len, 0);
  return Bytes(out.begin(), out.begin() + std::max(len, 0));
}

class ServerDecode : public ::testing::Test {
 protected:
  // The object identifiers are loaded once, before any decode in the suite. The receiver outlives
  // every test, and its address is registered and later written into each record's report_socaddr.
  static void SetUpTestSuite() {
    load_iaObjectIdentifiers();
    receiver_ = new TestReceiver;
    ia_add_installation_address(receiver_->address().c_str());
  }
  static void TearDownTestSuite() { delete receiver_; }

  void SetUp() override {
    // Both logs are removed before the logger opens them, so Logged() only sees lines from the
    // current case. The table-driven tests rely on this because they call TearDown and SetUp
    // between cases.
    std::remove(dir_.file("velmor.log").c_str());
    std::remove(dir_.file("velmor.err").c_str());
    ia_log_init(dir_.file("velmor.log").c_str(), dir_.file("velmor.err").c_str(), nullptr);
    debug_level = 1;
    ia_sloppy_allow_flag = 0;
    ia_sloppy_inactive_flag = 0;
    // All three slots are cleared, because the priority test fills slot 2 and later tests must not
    // inherit it.
    for (int i = 0; i < 3; ++i) partner[i] = endpointRec{};
    AddEndpoint(kAcme, "ACME", "SENDERID", "10.1.2.3", "partner1");
    AddEndpoint(kOther, "OTHER", "OTHERID", "10.9.9.9", "partner2");
    // Both counts match the two slots filled above. The priority test raises num_endpoints to 3
    // only after filling slot 2.
    num_endpoints = 2;
    num_remote_certs = 2;
    g_pending.clear();
    g_remove_fails = false;
    set_pending_receipt_store({stand_in_lookup, stand_in_remove});
  }
  void TearDown() override {
    set_pending_receipt_store({iPendingReceiptMatch, iRemovePRDBentry});
    ia_log_close();
  }

  // Every endpoint gets local id RECEIVERID and its own remote id. A refusal for unmatched
  // identifiers logs the pair as "[RECEIVERID     /NOBODYID       ]".
  static void AddEndpoint(int i, const char* isaid, const char* remote, const char* ip,
                          const char* cn) {
    endpointRec& e = partner[i];
    std::snprintf(e.isaid, sizeof e.isaid, "%s", isaid);
    std::snprintf(e.local_partner_id, sizeof e.local_partner_id, "RECEIVERID");
    std::snprintf(e.remote_partner_id, sizeof e.remote_partner_id, "%s", remote);
    std::snprintf(e.ip_address, sizeof e.ip_address, "%s", ip);
    // The defaults are basic EDI and basic receipts, with server_status 1 meaning active. Cases
    // narrow these per endpoint to force kind or inactivity refusals.
    e.ia_message_from_tp = kBasicEdi;
    e.ia_receipt_from_tp = kBasicReceipt;
    e.server_status = 1;
    e.rcert_index = i;
    remote_certs[i] = remoteCertRec{};
    std::snprintf(remote_certs[i].certificate_common_name, kCommonNameSize, "%s", cn);
  }

  // This is what one decode leaves behind. length starts at -1 so a decoder that never sets it is
  // noticed. reported is true only when a refusal turned the record into a Transaction Report.
  struct Outcome {
    int rc = 0;
    std::string text;  // up to the first NUL
    int length = -1;
    int status = 0;         // the reported status
    bool reported = false;  // the record became a Transaction Report
  };

  // Decodes `der` at `issue` into a fresh record, as from the partner at 10.1.2.3.
  Outcome Decode(int issue, const Bytes& der, X509* cert, int priority = 0) {
    rec_ = tctl{};
    make_blank_tctl(&rec_);
    rec_.iPriority = priority;
    rec_.tctl_type = kTctlSslStdServer;
    std::snprintf(rec_.report_socaddr, sizeof rec_.report_socaddr, "%s",
                  receiver_->address().c_str());
    std::snprintf(rec_.dest_ip_port.ip, sizeof rec_.dest_ip_port.ip, "10.1.2.3");
    // The buffer is one byte longer than the input and filled with 0x7f. o.text ends at the first
    // NUL the decoder writes, or at the buffer's end if it writes none.
    std::vector<char> text(der.size() + 1, '\x7f');
    Outcome o;
    const int n = static_cast<int>(der.size());
    // Issue 2 uses the original decoder; every other issue value takes the Issue 3 decoder.
    o.rc = issue == 2 ? asn1_to_rawText(&rec_, cert, der.data(), n, text.data(), &o.length)
                      : asn1_to_rawText_v3(&rec_, cert, der.data(), n, text.data(), &o.length);
    o.text = std::string(text.data(), strnlen(text.data(), text.size()));
    // A refusal is seen through the record itself: its type becomes a Transaction Report and its
    // status carries the reason.
    o.reported = rec_.tctl_type == kTctlTransactionReport;
    o.status = rec_.status;
    return o;
  }

  // Both files are searched together, because some refusals write only to the error log.
  std::string Logged() const {
    return velmor_test::read_file(dir_.file("velmor.log")) +
           velmor_test::read_file(dir_.file("velmor.err"));
  }

  // ---- The hub's builders (public: the case tables call them) ----
 public:
  // One shared output area serves every builder. Built copies out the used prefix, so a later
  // build does not change bytes already returned. It is public because the case lambdas reach
  // t.out_ directly.
  std::vector<unsigned char> out_ = std::vector<unsigned char>(kIaOutBufferSize);
  Bytes Basic2(const std::string& t) {
    return Built(AsciiEDI_2_BasicEDI(t.c_str(), out_.data()), out_);
  }
  // The integrity builder takes a record argument; a scratch one is used so rec_ is not disturbed.
  Bytes Integrity2(const std::string& t) {
    tctl b{};
    return Built(AsciiEDI_2_EDIwMI(&b, t.c_str(), out_.data()), out_);
  }
  // The hub signs with the given key under a certificate named "hub". cert1_ and cert2_ come from
  // the same test_key, so a hub signature verifies under either partner's certificate. Only the
  // common name tells the partners apart.
  Bytes Signed(int issue, const std::string& t, EVP_PKEY* key = velmor::testing::test_key()) {
    tctl b{};
    b.local_x509 = Cert(key, "hub");
    const int n = issue == 2 ? AsciiEDI_2_EDIwNR(&b, t.c_str(), out_.data(), key)
                             : AsciiEDI_2_EDIwNR_v3(&b, t.c_str(), out_.data(), key);
    return Built(n, out_);
  }
  // The request text is padded with 200 NULs for the builder to work in. The builder is chosen by
  // the request's form. Text no longer than kReceiptText builds a basic receipt. A longer request
  // is an integrity receipt if its kind character is 'I', and a signed receipt otherwise. Issue 2
  // has the only integrity-receipt builder, and it is used at both issues.
  Bytes Receipt(int issue, const std::string& request) {
    std::vector<char> text(request.begin(), request.end());
    text.resize(request.size() + 200, '\0');
    int n = -1;
    if (request.size() <= kReceiptText.size()) {
      n = issue == 2 ? AsciiEDI_2_BasicReceipt(text.data(), out_.data())
                     : AsciiEDI_2_BasicReceipt_v3(text.data(), out_.data());
    } else if (request[kReceiptKindOffset] == 'I') {
      n = AsciiEDI_2_Receipt_MI(text.data(), out_.data());
    } else {
      n = issue == 2 ? AsciiEDI_2_Receipt_NR(text.data(), out_.data())
                     : AsciiEDI_2_Receipt_NR_v3(text.data(), out_.data());
    }
    return Built(n, out_);
  }
  // Status messages carry a status kind and its command text, built by the issue's own generator.
  Bytes Status(int issue, int kind, const char* command) {
    const int n = issue == 2 ? Generate_IA_Status(kind, command, out_.data())
                             : Generate_IA_StatusV3(kind, command, out_.data());
    return Built(n, out_);
  }

 protected:
  // Shared by every test in the suite. It is created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static inline TestReceiver* receiver_ = nullptr;
  velmor::testing::GlobalsGuard globals_;
  tpdir_test::PartnerTablesGuard tables_;
  ScratchDir dir_;
  tctl rec_{};
  // Both certificates share one key and differ only in common name, so sender checks here are
  // purely by name.
  velmor::X509Ptr cert1_ = Cert(velmor::testing::test_key(), "partner1");
  velmor::X509Ptr cert2_ = Cert(velmor::testing::test_key(), "partner2");
};

// This returns the hex digest text of t. Integrity requests embed it, pending records store it,
// and the expectations compare it with rec_.digest.
std::string DigestOf(const std::string& t) {
  char hex[kDigestTextSize];
  hex_digest(reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()), hex);
  return hex;
}
const std::string kSigBytes(64, '\xab');
// This is the hex text of kSigBytes: "ab" 64 times, 128 characters, carried after ":S:" in signed
// receipt requests.
const std::string kSigHex = [] {
  std::string h;
  for (int i = 0; i < 64; ++i) h += "ab";
  return h;
}();

// ---- Loop-back: every kind the hub builds ----------------------------------------

TEST_F(ServerDecode, AcceptsEveryKindTheHubBuildsWithItsExactText) {
  struct Case {
    const char* name;
    int issue;
    int kind;  // msg_type wanted
    int from_tp;
    std::string pending_proof;  // receipts: what the pending record holds
    std::function<Bytes(ServerDecode&)> build;
    std::string want_text;
    int want_length;
    const char* found_line;
  };
  // The integrity receipt echoes the digest of kEdi, which is the same digest the case stores as
  // pending, so the lookup matches.
  const std::string receipt_mi = kReceiptText + ":I:" + DigestOf(kEdi);
  const std::string receipt_nr = kReceiptText + ":S:" + kSigHex;
  // A receipt's reported length is one more than its text. An EDI message's reported length is
  // exactly the text size.
  const int receipt_len = static_cast<int>(kReceiptText.size()) + 1;
  const int edi_len = static_cast<int>(kEdi.size());
  const Case cases[] = {
      {"basic EDI", 2, kMsgBasicEdi, kBasicEdi, "", [](ServerDecode& t) { return t.Basic2(kEdi); },
       kEdi, edi_len, "found ASN1 BASIC_EDI message - supported"},
      {"integrity EDI", 2, kMsgIntegrityEdi, kIntegrityEdi, "",
       [](ServerDecode& t) { return t.Integrity2(kEdi); }, kEdi, edi_len,
       "found ASN1 INTEGRITY_EDI message - supported"},
      {"signed EDI", 2, kMsgSignedEdi, kSignedEdi, "",
       [](ServerDecode& t) { return t.Signed(2, kEdi); }, kEdi, edi_len,
       "found ASN1 SIGNED_EDI message - supported"},
      {"basic receipt", 2, kMsgBasicReceipt, kBasicReceipt, "",
       [](ServerDecode& t) { return t.Receipt(2, kReceiptText); }, kReceiptText, receipt_len,
       "found ASN1 RECEIPT message - supported"},
      {"integrity receipt", 2, kMsgIntegrityReceipt, kIntegrityReceipt, DigestOf(kEdi),
       [&](ServerDecode& t) { return t.Receipt(2, receipt_mi); }, kReceiptText, receipt_len,
       "found ASN1 RECEIPT message - supported"},
      {"signed receipt", 2, kMsgSignedReceipt, kSignedReceipt, kSigBytes,
       [&](ServerDecode& t) { return t.Receipt(2, receipt_nr); }, kReceiptText, receipt_len,
       "found ASN1 RECEIPT message - supported"},
      {"v3 basic EDI", 3, kMsgBasicEdi, kBasicEdi, "",
       [](ServerDecode& t) {
         // No fixture helper builds Issue 3 basic EDI, so the builder is called directly into the
         // shared area.
         return Built(AsciiEDI_2_BasicEDI_v3(kEdi.c_str(), t.out_.data()), t.out_);
       },
       kEdi, edi_len, "found ANS1_V3_BASIC_EDI message - supported"},
      {"v3 signed EDI", 3, kMsgSignedEdi, kSignedEdi, "",
       [](ServerDecode& t) { return t.Signed(3, kEdi); }, kEdi, edi_len,
       "found ANS1_V3_SIGNED_EDI message - supported"},
      {"v3 basic receipt", 3, kMsgBasicReceipt, kBasicReceipt, "",
       [](ServerDecode& t) { return t.Receipt(3, kReceiptText); }, kReceiptText, receipt_len,
       "found ASN1 V3 RECEIPT message - supported"},
      {"v3 signed receipt", 3, kMsgSignedReceipt, kSignedReceipt, kSigBytes,
       [&](ServerDecode& t) { return t.Receipt(3, receipt_nr); }, kReceiptText, receipt_len,
       "found ASN1 V3 RECEIPT message - supported"},
  };
  // Every row restarts the fixture, so each case sees fresh logs, default endpoints and an empty
  // pending map.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Any kind at or above kMsgBasicReceipt is treated as a receipt here. The receipt constants
    // must all sort at or after the basic receipt kind.
    const bool receipt = c.kind >= kMsgBasicReceipt;
    if (receipt) {
      partner[kAcme].ia_receipt_from_tp = c.from_tp;
      // Receipts echo the outbound ISA line, so the pending record is keyed by kIsaOut and holds
      // the proof the receipt must match.
      g_pending[kIsaOut] = c.pending_proof;
    } else {
      partner[kAcme].ia_message_from_tp = c.from_tp;
    }
    const Bytes der = c.build(*this);
    const Outcome o = Decode(c.issue, der, cert1_.get());
    EXPECT_EQ(o.rc, 0);
    EXPECT_FALSE(o.reported);
    EXPECT_EQ(o.text, c.want_text);
    EXPECT_EQ(o.length, c.want_length);
    EXPECT_EQ(rec_.obuf_length, c.want_length);
    EXPECT_EQ(rec_.msg_type, c.kind);
    EXPECT_EQ(rec_.tp_index, kAcme);
    // Receipts take the echoed outbound ISA line into the record; EDI takes its own inbound line.
    EXPECT_EQ(std::string(rec_.isa_line), receipt ? kIsaOut : kIsaIn);
    EXPECT_NE(Logged().find(c.found_line), std::string::npos) << Logged();
    if (receipt) {
      // Acceptance must consume the record through stand_in_remove, so g_pending no longer holds
      // kIsaOut.
      EXPECT_EQ(g_pending.count(kIsaOut), 0u) << "pending record consumed";
    }
  }
}

// An accepted integrity message leaves its enclosed hex digest in rec_.digest. The signed case
// below leaves the hex text of its signature instead.
TEST_F(ServerDecode, IntegrityAndSignedEdiLeaveTheirProofInTheRecord) {
  partner[kAcme].ia_message_from_tp = kIntegrityEdi;
  ASSERT_EQ(Decode(2, Integrity2(kEdi), cert1_.get()).rc, 0);
  EXPECT_EQ(std::string(rec_.digest, rec_.digest_length), DigestOf(kEdi));

  partner[kAcme].ia_message_from_tp = kSignedEdi;
  const Bytes der = Signed(2, kEdi);
  ASSERT_EQ(Decode(2, der, cert1_.get()).rc, 0);
  // The signature is the message's last element: 256 bytes for the 2048-bit key.
  char hex[2 * 256 + 1];
  // The signature's 256 bytes give 512 hex characters plus the terminator.
  hexify_string(der.data() + der.size() - 256, 256, hex);
  EXPECT_EQ(std::string(rec_.digest, rec_.digest_length), hex);
}

// The 32 reported characters match the record's ISA summary: 12 for "IA Status = " and 5 for each
// of the four "0x.. " groups.
TEST_F(ServerDecode, StatusMessagesSummariseTheirPatternAtBothIssues) {
  for (int issue : {2, 3}) {
    SCOPED_TRACE(issue);
    const Outcome o = Decode(issue, Status(issue, kIaStatusStopWan, "STOP_WAN"), cert1_.get());
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.text, ia_status_text(kIaStatusStopWan, "STOP_WAN"));
    EXPECT_EQ(o.length, 32);
    EXPECT_EQ(rec_.msg_type, kMsgIaStatus);
    EXPECT_EQ(rec_.tp_index, kAcme);
    EXPECT_STREQ(rec_.isa_line, "IA Status = 0x08 0x00 0x00 0x00 ");
  }
}

// ---- The failure table ------------------------------------------------------------

TEST_F(ServerDecode, RefusalsAreReportedWithTheirStatus) {
  // line is searched in the combined log. An empty line is found at offset 0, so rows with ""
  // check only the status.
  struct Case {
    const char* name;
    int issue;
    std::function<Bytes(ServerDecode&)> build;
    std::function<void()> setup;  // partner settings, pending records
    int status;
    const char* line;  // part of the log line the refusal writes
  };
  // The last byte lies inside the signature, which ends the message. The message still parses, but
  // verification must fail.
  auto flip_last = [](Bytes b) {
    b.back() ^= 0x01;
    return b;
  };
  const Case cases[] = {
      {"first byte names nothing", 2,
       [](ServerDecode&) {
         // A two-byte input with an unknown first byte must be refused as bad encoding at Issue 2.
         return Bytes{0x05, 0x00};
       },
       [] {}, kStatusBadAsn1, ""},
      {"v3: first byte names nothing", 3,
       [](ServerDecode&) {
         // The same input must be refused in the same way at Issue 3.
         return Bytes{0x05, 0x00};
       },
       [] {}, kStatusBadAsn1, ""},
      {"name not in the table (SHA-1 identifier)", 2,
       [](ServerDecode&) { return Bytes{0x30, 0x07, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a}; },
       [] {}, kStatusUnsupportedInput, "Found unknown ASN1 message type"},
      {"v3: Issue 2 basic EDI is not an Issue 3 kind", 3,
       [](ServerDecode& t) { return t.Basic2(kEdi); }, [] {}, kStatusUnsupportedInput,
       "(plainEDImessage"},
      {"enclosed digest differs", 2,
       [](ServerDecode& t) {
         Bytes b = t.Integrity2(kEdi);
         // The enclosed hex digest occupies the final 40 bytes. Changing one character keeps the
         // encoding valid but makes it differ from the digest computed over the text.
         b[b.size() - 40] ^= 0x01;  // first digest character
         return b;
       },
       [] { partner[kAcme].ia_message_from_tp = kIntegrityEdi; }, kStatusEdiDigestMismatch,
       "Computed SHA1 digest does not match enclosed digest"},
      {"signature does not verify", 2,
       [&](ServerDecode& t) { return flip_last(t.Signed(2, kEdi)); },
       [] { partner[kAcme].ia_message_from_tp = kSignedEdi; }, kStatusEdiSignatureInvalid,
       "RSA Digital Signiture does NOT verify"},
      {"v3: signature does not verify", 3,
       [&](ServerDecode& t) { return flip_last(t.Signed(3, kEdi)); },
       [] { partner[kAcme].ia_message_from_tp = kSignedEdi; }, kStatusEdiSignatureInvalid,
       "RSA Digital Signiture does NOT verify"},
      {"receipt digest differs from the pending one", 2,
       [](ServerDecode& t) { return t.Receipt(2, kReceiptText + ":I:" + DigestOf("other")); },
       [] {
         partner[kAcme].ia_receipt_from_tp = kIntegrityReceipt;
         g_pending[kIsaOut] = DigestOf(kEdi);
       },
       kStatusReceiptDigestMismatch, "Computed SHA1 digest does not match enclosed digest"},
      {"receipt signature differs from the pending one", 2,
       [](ServerDecode& t) { return t.Receipt(2, kReceiptText + ":S:" + kSigHex); },
       [] {
         partner[kAcme].ia_receipt_from_tp = kSignedReceipt;
         // The pending signature bytes are 0xac, while the request carries 0xab bytes, so the
         // proofs differ.
         g_pending[kIsaOut] = std::string(64, '\xac');
       },
       kStatusReceiptSignatureInvalid, "does not match enclosed digital signature"},
      {"no pending record", 2, [](ServerDecode& t) { return t.Receipt(2, kReceiptText); }, [] {},
       kStatusNoPendingMatch, "Cannot find matching pending receipt record"},
      {"v3: no pending record", 3, [](ServerDecode& t) { return t.Receipt(3, kReceiptText); },
       [] {}, kStatusNoPendingMatch, "Cannot find matching pending receipt record"},
      {"pending record cannot be removed", 2,
       [](ServerDecode& t) { return t.Receipt(2, kReceiptText); },
       [] {
         // The record exists with an empty proof, so the match succeeds. Only the failed removal
         // can refuse this receipt.
         g_pending[kIsaOut] = "";
         g_remove_fails = true;
       },
       kStatusPendingNotRemoved, ""},
      {"status under a certificate of no partner", 2,
       [](ServerDecode& t) { return t.Status(2, kIaStatusTest, "TEST"); },
       [] { std::snprintf(remote_certs[kAcme].certificate_common_name, kCommonNameSize, "gone"); },
       kStatusUnknownIp, "Unknown Trading Partner IP address of [10.1.2.3]"},
      {"unknown ISA identifiers", 2,
       [](ServerDecode& t) {
         std::string edi = kEdi;
         // ISA06 starts at offset 35: "ISA*00*" is 7 characters, the authorization field is 10,
         // "*00*" is 4, the security field is 10, and "*ZZ*" is 4. NOBODYID replaces SENDERID, so
         // the 15-character field keeps its width.
         edi.replace(35, 8, "NOBODYID");
         return t.Basic2(edi);
       },
       [] {}, kStatusUnknownPartner, "Unknown ISA_IDs [RECEIVERID     /NOBODYID       ]"},
      {"kind not allowed", 2, [](ServerDecode& t) { return t.Basic2(kEdi); },
       [] { partner[kAcme].ia_message_from_tp = kSignedEdi; }, kStatusKindNotAllowed, ""},
      {"v3: kind not allowed", 3,
       [](ServerDecode& t) {
         return Built(AsciiEDI_2_BasicEDI_v3(kEdi.c_str(), t.out_.data()), t.out_);
       },
       [] { partner[kAcme].ia_message_from_tp = kSignedEdi; }, kStatusKindNotAllowed, ""},
      {"receipt kind not allowed", 2, [](ServerDecode& t) { return t.Receipt(2, kReceiptText); },
       [] {
         // The pending record is present and would match. Only the endpoint's signed-receipt
         // setting refuses this basic receipt.
         g_pending[kIsaOut] = "";
         partner[kAcme].ia_receipt_from_tp = kSignedReceipt;
       },
       kStatusKindNotAllowed, ""},
      {"partner inactive", 2, [](ServerDecode& t) { return t.Basic2(kEdi); },
       [] { partner[kAcme].server_status = 0; }, kStatusInactivePartner, ""},
      {"v3: partner inactive", 3, [](ServerDecode& t) { return t.Signed(3, kEdi); },
       [] {
         // The kind is allowed, so only inactivity refuses this signed Issue 3 message.
         partner[kAcme].ia_message_from_tp = kSignedEdi;
         partner[kAcme].server_status = 0;
       },
       kStatusInactivePartner, ""},
  };
  // Each row expects the same shape of outcome: rc -1, a Transaction Report, the row's status, and
  // its log text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup();
    const Bytes der = c.build(*this);
    const Outcome o = Decode(c.issue, der, cert1_.get());
    EXPECT_EQ(o.rc, -1);
    EXPECT_TRUE(o.reported);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(Logged().find(c.line), std::string::npos) << Logged();
  }
}

// The status sender is found by certificate and priority together, never by address alone.
TEST_F(ServerDecode, StatusSenderIsTheEndpointOfThePresentedCertificateAtThePriority) {
  // Both partners share one address; ACME also has a high-priority endpoint
  // (index 2) under the same certificate, listed after them.
  std::snprintf(partner[kOther].ip_address, kIpAddressSize, "10.1.2.3");
  // AddEndpoint pointed slot 2 at its own certificate record, also named partner1. The next line
  // points it back at ACME's record.
  AddEndpoint(2, "ACMEH", "SENDERID", "10.1.2.3", "partner1");
  partner[2].rcert_index = kAcme;
  partner[2].priority = 1;
  num_endpoints = 3;
  velmor::X509Ptr stranger = Cert(velmor::testing::test_key(), "partner3");
  struct Case {
    const char* name;
    X509* cert;
    int priority;
    // A non-negative endpoint is the tp_index an accepted status must get. -1 means refusal with
    // kStatusUnknownIp.
    int endpoint;  // -1: refused with 14
  } cases[] = {
      {"first partner", cert1_.get(), 0, kAcme},
      {"second partner on the same address", cert2_.get(), 0, kOther},
      {"first partner at high priority", cert1_.get(), 1, 2},
      {"second partner has no high-priority endpoint", cert2_.get(), 1, -1},
      {"certificate of no partner", stranger.get(), 0, -1},
      {"no certificate", nullptr, 0, -1},
  };
  // This counts whole occurrences of the warning in the error log. The log grows across rows, so
  // each refusal is checked against the count taken just before its decode.
  const auto Warnings = [this] {
    const std::string log = velmor_test::read_file(dir_.file("velmor.err"));
    const std::string line =
        "WARNING: Unknown Trading Partner IP address of [10.1.2.3] found in current socket "
        "connection - skipping message";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (int issue : {2, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at issue " + std::to_string(issue));
      const size_t warned = Warnings();
      // The row's priority is written into the record's iPriority before decoding.
      const Outcome o = Decode(issue, Status(issue, kIaStatusTest, "TEST"), c.cert, c.priority);
      if (c.endpoint >= 0) {
        EXPECT_EQ(o.rc, 0);
        EXPECT_FALSE(o.reported);
        EXPECT_EQ(rec_.tp_index, c.endpoint);
      } else {
        EXPECT_EQ(o.rc, -1);
        EXPECT_TRUE(o.reported);
        EXPECT_EQ(o.status, kStatusUnknownIp);
        // A refused status must leave no output text in the record.
        EXPECT_EQ(rec_.obuf_length, 0);
        // The warning must appear exactly once per refusal.
        EXPECT_EQ(Warnings(), warned + 1) << Logged();
      }
    }
  }
}

// A partner's STOP is recorded in the activity database, not enforced: its
// EDI and its receipts for what was sent before are still taken. Only the
// configured server_status refuses (22).
TEST_F(ServerDecode, AcceptanceFollowsTheConfiguredStatusNotThePartnersStop) {
  // The cleanup object's destructor runs even when a later ASSERT returns early, so the activity
  // database is always released.
  ASSERT_EQ(iInitTPActiveDB(), 0);
  struct DbCleanup {
    ~DbCleanup() { iCleanupTPActiveDB(); }
  } cleanup;
  ASSERT_EQ(iUpdateTPActiveDB("ACME", -1), 0);  // as a STOP_WAN leaves it
  for (int issue : {2, 3}) {
    SCOPED_TRACE(issue);
    const Bytes edi =
        issue == 2 ? Basic2(kEdi) : Built(AsciiEDI_2_BasicEDI_v3(kEdi.c_str(), out_.data()), out_);
    EXPECT_EQ(Decode(issue, edi, cert1_.get()).rc, 0) << Logged();
    // The previous accepted receipt consumed the record, so it is stored again before each
    // receipt.
    g_pending[kIsaOut] = "";
    EXPECT_EQ(Decode(issue, Receipt(issue, kReceiptText), cert1_.get()).rc, 0) << Logged();
    EXPECT_EQ(g_pending.count(kIsaOut), 0u);

    // A RESTART recorded in the database does not override the configured server_status 0, and
    // both EDI and receipts are refused.
    partner[kAcme].server_status = 0;
    ASSERT_EQ(iUpdateTPActiveDB("ACME", 1), 0);  // a RESTART does not override the setting
    EXPECT_EQ(Decode(issue, edi, cert1_.get()).status, kStatusInactivePartner);
    g_pending[kIsaOut] = "";
    EXPECT_EQ(Decode(issue, Receipt(issue, kReceiptText), cert1_.get()).status,
              kStatusInactivePartner);
    // The refused receipt must leave its pending record.
    EXPECT_EQ(g_pending.count(kIsaOut), 1u);
    // The setting and the database STOP are restored, so the next issue starts in the same state.
    partner[kAcme].server_status = 1;
    ASSERT_EQ(iUpdateTPActiveDB("ACME", -1), 0);
  }
}

// Each sloppy option lifts only its own check. With just the allow option, the kind check passes
// but the inactive endpoint still refuses. Adding the inactive option lets the message through.
TEST_F(ServerDecode, SloppyOptionsLetKindAndInactivePartnerThrough) {
  partner[kAcme].ia_message_from_tp = kSignedEdi;
  partner[kAcme].server_status = 0;
  ia_sloppy_allow_flag = 1;
  EXPECT_EQ(Decode(2, Basic2(kEdi), cert1_.get()).status, kStatusInactivePartner);
  ia_sloppy_inactive_flag = 1;
  EXPECT_EQ(Decode(2, Basic2(kEdi), cert1_.get()).rc, 0);
  // A status message from an inactive partner needs no option.
  ia_sloppy_allow_flag = ia_sloppy_inactive_flag = 0;
  // Status messages skip the inactivity check even with both options off.
  EXPECT_EQ(Decode(3, Status(3, kIaStatusRestart, "RESTART"), cert1_.get()).rc, 0);
}

TEST_F(ServerDecode, IntegrityDigestIsComparedOverTheEnclosedLength) {
  partner[kAcme].ia_message_from_tp = kIntegrityEdi;
  IA_EDI_MSG_03 msg;
  {
    const Bytes full = Integrity2(kEdi);
    const unsigned char* p = full.data();
    IA_EDI_MSG_03* rec = &msg;
    // The built message is decoded into msg so its digest can be replaced and re-encoded.
    ASSERT_NE(d2i_IA_EDI_MSG_integrity(&rec, &p, static_cast<long>(full.size())), nullptr);
  }
  auto encode = [&] {
    Bytes b(static_cast<size_t>(i2d_IA_EDI_MSG_integrity(&msg, nullptr)));
    unsigned char* p = b.data();
    i2d_IA_EDI_MSG_integrity(&msg, &p);
    return b;
  };
  // A 20-character prefix of the true digest is accepted. The comparison runs over the enclosed
  // length, and rec_.digest then holds just those 20 characters.
  msg.content->digest = DigestOf(kEdi).substr(0, 20);
  EXPECT_EQ(Decode(2, encode(), cert1_.get()).rc, 0);
  EXPECT_EQ(std::string(rec_.digest), DigestOf(kEdi).substr(0, 20));
  // An empty digest and one with an extra character must both be refused, so the enclosed length
  // must be neither zero nor longer than the computed digest.
  for (const std::string& bad : {std::string(), DigestOf(kEdi) + "0"}) {
    SCOPED_TRACE(bad.size());
    msg.content->digest = bad;
    EXPECT_EQ(Decode(2, encode(), cert1_.get()).status, kStatusEdiDigestMismatch);
  }
}

// ---- A partner speaks only for itself ---------------------------------------------

TEST_F(ServerDecode, IsaIdentifiersMustBelongToThePresentedCertificate) {
  // OTHER accepts basic receipts, so the final decode under its own certificate passes every
  // check.
  partner[kOther].ia_receipt_from_tp = kBasicReceipt;
  std::string other_receipt = kIsaOut;
  // ISA08 starts at offset 54 in kIsaOut: 35 characters reach ISA06, its 15 characters end at 50,
  // and "*ZZ*" follows. "OTHERID " keeps the same 8 characters, so the line length is unchanged.
  other_receipt.replace(54, 8, "OTHERID ");
  struct Case {
    const char* name;
    int issue;
    Bytes der;
    X509* cert;
    const char* line;
  } const cases[] = {
      {"EDI under another partner's certificate", 2, Basic2(kEdi), cert2_.get(),
       "certificate [partner2] does not belong to ISA_IDs [RECEIVERID     /SENDERID       ]"},
      {"v3 EDI without a certificate", 3,
       Built(AsciiEDI_2_BasicEDI_v3(kEdi.c_str(), out_.data()), out_), nullptr,
       "certificate [(none)] does not belong to ISA_IDs"},
      {"receipt for another partner's interchange", 2, Receipt(2, other_receipt + ":" + kTime),
       cert1_.get(),
       "certificate [partner1] does not belong to ISA_IDs [RECEIVERID     /OTHERID        ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OTHER's record is stored before each row, and a refusal must leave it in place.
    g_pending[other_receipt] = "";
    const Outcome o = Decode(c.issue, c.der, c.cert);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.status, kStatusUnknownPartner);
    EXPECT_NE(Logged().find(c.line), std::string::npos) << Logged();
    EXPECT_EQ(g_pending.count(other_receipt), 1u) << "pending record kept";
  }
  // The right certificate is accepted for the other endpoint too.
  EXPECT_EQ(Decode(2, Receipt(2, other_receipt + ":" + kTime), cert2_.get()).rc, 0);
}

// ---- Content, keys and pending records ----------------------------------------------

// A basic receipt as the hub would build it, for an ISA header of any length.
Bytes ReceiptDer(const std::string& isa) {
  // This bypasses the receipt builders, so a receipt can carry an ISA header of any length.
  // Resetting enhancements makes it a basic receipt.
  IaReceiptMessage m;
  m.content_type = *velmor::der::Oid::from_dotted("1.3.6.1.4.1.3576.7.65");
  m.content->isa_header = isa;
  m.content->receipt_time = kTime;
  m.content->enhancements.reset();
  Bytes b(static_cast<size_t>(i2d_IaReceiptMessage(&m, nullptr)));
  unsigned char* p = b.data();
  i2d_IaReceiptMessage(&m, &p);
  return b;
}

// The v3 secure-message wrapping of `secure`, as the hub sends a receipt.
Bytes SecureDer(const v3_SecureMessage& secure) {
  // The secure message is encoded first. Its bytes then become the octets of an outer message of
  // the secure-message type.
  std::string inner(static_cast<size_t>(i2d_v3_SecureMessage(&secure, nullptr)), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(inner.data());
  i2d_v3_SecureMessage(&secure, &p);
  v3_IaMessage m;
  m.type = v3_IaMessage::kSecureMessage;
  m.secure_message = inner;
  Bytes b(static_cast<size_t>(i2d_v3_IaMessage(&m, nullptr)));
  unsigned char* w = b.data();
  i2d_v3_IaMessage(&m, &w);
  return b;
}

Bytes Encoded(const PlainEDImessage& m) {
  Bytes b(static_cast<size_t>(i2d_PlainEDImessage(&m, nullptr)));
  unsigned char* p = b.data();
  i2d_PlainEDImessage(&m, &p);
  return b;
}

TEST_F(ServerDecode, MessagesThatDoNotProveTheirContentAreRefusedWith15) {
  PlainEDImessage no_body;
  // With its content reset, the encoding holds only the type identifier and no EDI body.
  no_body.content_type = *velmor::der::Oid::from_dotted("1.3.6.1.4.1.3576.7.1");
  no_body.content.reset();
  PlainEDImessage short_text = no_body;
  // In kIsaIn, ISA08 fills offsets 54 to 68. Cutting the text to 68 characters ends one character
  // short of ISA08.
  short_text.content = kIsaIn.substr(0, 68);
  // Both encodings are otherwise valid; the single extra byte after the outer value must make the
  // parse fail.
  Bytes trailing = Basic2(kEdi);
  trailing.push_back(0x00);
  Bytes receipt_trailing = Receipt(2, kReceiptText);
  receipt_trailing.push_back(0x00);
  // A v3 receipt whose secure-message octets hold one byte more than the value.
  Bytes inner_trailing = Receipt(3, kReceiptText);
  {
    v3_IaMessage m;
    const unsigned char* p = inner_trailing.data();
    v3_IaMessage* rec = &m;
    ASSERT_NE(d2i_v3_IaMessage(&rec, &p, static_cast<long>(inner_trailing.size())), nullptr);
    // The inner octets gain one byte the secure message's own encoding does not account for, and
    // the outer encoding is redone around them.
    m.secure_message->push_back('\0');
    inner_trailing.assign(static_cast<size_t>(i2d_v3_IaMessage(&m, nullptr)), 0);
    unsigned char* w = inner_trailing.data();
    i2d_v3_IaMessage(&m, &w);
  }
  // Sixty characters stop inside ISA08, which ends at 69.
  std::string short_isa = kIsaOut.substr(0, 60);
  v3_SecureMessage signed_secure;
  // The signed-message variant is encoded as a secure message. The decoder must log it as
  // unsupported and refuse it.
  signed_secure.type = v3_SecureMessage::kSignedMessage;
  signed_secure.signed_message.emplace();
  signed_secure.signed_message->content.type = v3_BasicMessage::kEdiMessage;
  signed_secure.signed_message->content.edi_message = kEdi;
  v3_SecureMessage tagged_id;
  tagged_id.type = v3_SecureMessage::kReceiptMessage;
  tagged_id.receipt_message.emplace();
  // The receipt names its interchange through the octets0 form of the identifier, which the
  // decoder must refuse as unsupported.
  tagged_id.receipt_message->unique_identifier.type = v3_UniqueIdentifier::kOctets0;
  tagged_id.receipt_message->unique_identifier.octets0 = kIsaOut;
  tagged_id.receipt_message->receipt_time = kTime;
  IA_STATUS_MSG no_bits;
  no_bits.content_type = *velmor::der::Oid::from_dotted("1.3.6.1.4.1.3576.7.97");
  // Without its bit string, the status message must fail to decode.
  no_bits.status_bits.reset();
  Bytes status_no_bits(static_cast<size_t>(i2d_IA_STATUS_MSG(&no_bits, nullptr)));
  {
    unsigned char* w = status_no_bits.data();
    i2d_IA_STATUS_MSG(&no_bits, &w);
  }
  struct Case {
    const char* name;
    int issue;
    Bytes der;
    const char* line;
  } const cases[] = {
      {"basic EDI without its body", 2, Encoded(no_body),
       "parse ASN1 BASIC_EDI message - parse failed"},
      {"byte after the outer value", 2, trailing, "parse ASN1 BASIC_EDI message - parse failed"},
      {"receipt with a byte after it", 2, receipt_trailing,
       "parse ASN1 RECEIPT message - parse failed"},
      {"EDI text too short for ISA08", 2, Encoded(short_text), "too short for an ISA header"},
      {"v3 receipt whose inner value leaves a byte", 3, inner_trailing,
       "parse ASN1 RECEIPT message - parse failed"},
      {"receipt ISA too short for its identifiers", 2, ReceiptDer(short_isa),
       "parse ASN1 RECEIPT message - parse failed"},
      {"v3 secure message carrying a signed message", 3, SecureDer(signed_secure),
       "SignedMessage detected but not currently supported"},
      {"v3 receipt identified by other octets", 3, SecureDer(tagged_id),
       "uniqueIdentifier detected but not currently supported"},
      {"status without its bit string", 2, status_no_bits,
       "d2i_IA_STATUS_MSG() returned a NULL ptr"},
  };
  // Every malformed form must end in the same bad-encoding status, each with its own log text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Decode(c.issue, c.der, cert1_.get());
    EXPECT_EQ(o.rc, -1);
    EXPECT_TRUE(o.reported);
    EXPECT_EQ(o.status, kStatusBadAsn1);
    EXPECT_NE(Logged().find(c.line), std::string::npos) << Logged();
  }
}

TEST_F(ServerDecode, SignedKindsWithoutAnRsaPartnerKeyAreRefusedWith17) {
  // An EC certificate named partner1 belongs to ACME but offers no RSA key. A null certificate
  // offers no key at all.
  velmor::EvpPkeyPtr ec(EVP_EC_gen("P-256"));
  const velmor::X509Ptr ec_cert = Cert(ec.get(), "partner1");
  partner[kAcme].ia_message_from_tp = kSignedEdi;
  partner[kAcme].ia_receipt_from_tp = kSignedReceipt;
  for (X509* cert : {static_cast<X509*>(nullptr), ec_cert.get()}) {
    for (int issue : {2, 3}) {
      SCOPED_TRACE(issue);
      EXPECT_EQ(Decode(issue, Signed(issue, kEdi), cert).status, kStatusEdiSignatureInvalid);
      // The pending signature matches the request, so only the missing RSA key can refuse the
      // receipt. The record must then survive.
      g_pending[kIsaOut] = kSigBytes;
      // A signed receipt without an RSA key reports the EDI signature status, not the receipt
      // signature status.
      EXPECT_EQ(Decode(issue, Receipt(issue, kReceiptText + ":S:" + kSigHex), cert).status,
                kStatusEdiSignatureInvalid);
      EXPECT_EQ(g_pending.count(kIsaOut), 1u);
    }
  }
  EXPECT_NE(Logged().find("No partner certificate with an RSA key"), std::string::npos);
}

TEST_F(ServerDecode, V3ReceiptLargerThanTheWorkAreaIsRefused) {
  v3_IaMessage m;
  m.type = v3_IaMessage::kSecureMessage;
  // The octets are one byte longer than the 16384-byte area the log line names.
  m.secure_message = std::string(16385, '\x30');
  Bytes der(static_cast<size_t>(i2d_v3_IaMessage(&m, nullptr)));
  unsigned char* p = der.data();
  i2d_v3_IaMessage(&m, &p);
  const Outcome o = Decode(3, der, cert1_.get());
  EXPECT_EQ(o.status, kStatusBadAsn1);
  EXPECT_NE(Logged().find("does not fit the 16384-byte work area"), std::string::npos);
}

// Per issue, the same receipt is refused for its kind, then for inactivity, and finally accepted.
// The record must be consumed only by the third decode.
TEST_F(ServerDecode, RefusedReceiptKeepsItsPendingRecord) {
  for (int issue : {2, 3}) {
    SCOPED_TRACE(issue);
    g_pending[kIsaOut] = "";
    partner[kAcme].ia_receipt_from_tp = kSignedReceipt;
    EXPECT_EQ(Decode(issue, Receipt(issue, kReceiptText), cert1_.get()).status,
              kStatusKindNotAllowed);
    EXPECT_EQ(g_pending.count(kIsaOut), 1u);
    partner[kAcme].ia_receipt_from_tp = kBasicReceipt;
    partner[kAcme].server_status = 0;
    EXPECT_EQ(Decode(issue, Receipt(issue, kReceiptText), cert1_.get()).status,
              kStatusInactivePartner);
    EXPECT_EQ(g_pending.count(kIsaOut), 1u);
    partner[kAcme].server_status = 1;
    EXPECT_EQ(Decode(issue, Receipt(issue, kReceiptText), cert1_.get()).rc, 0);
    EXPECT_EQ(g_pending.count(kIsaOut), 0u);
  }
}

TEST_F(ServerDecode, WithoutAStoreNoReceiptMatches) {
  // An empty store has no lookup, so a receipt matches nothing even though g_pending holds its
  // interchange.
  set_pending_receipt_store({});
  g_pending[kIsaOut] = "";
  EXPECT_EQ(Decode(2, Receipt(2, kReceiptText), cert1_.get()).status, kStatusNoPendingMatch);
}

TEST_F(ServerDecode, DebugDumpsFrameTheInputAndThePartnerKey) {
  // Several debug bits are set on top of 1. The expected dump lines are looked for in the combined
  // log after all three decodes, so each needs to appear only once.
  debug_level = 1 | 0x20 | 0x40 | 0x80 | 0x400;
  partner[kAcme].ia_message_from_tp = kSignedEdi;
  for (int issue : {2, 3}) {
    SCOPED_TRACE(issue);
    EXPECT_EQ(Decode(issue, Signed(issue, kEdi), cert1_.get()).rc, 0);
  }
  g_pending[kIsaOut] = "";
  partner[kAcme].ia_receipt_from_tp = kBasicReceipt;
  EXPECT_EQ(Decode(3, Receipt(3, kReceiptText), cert1_.get()).rc, 0);
  const std::string log = Logged();
  for (const char* line :
       {"ASN1 Input Data (in HEX) ++++++++++++++++++",
        "++++++ End of ASN1 Input Data (in HEX) ++++", "EDIwNR_2_AsciiEDI_v3: Using Remote Cert",
        "== END of Remote X.509 Cert ===============", "EDIwNR_2_AsciiEDI: Using Peer Public Key",
        "== END of Peer RSA Public Key ============="}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// ---- With the receipt module's own pending store ------------------------------------

TEST_F(ServerDecode, ReceiptsConsumeTheReceiptModulesPendingFileOnlyWhenAccepted) {
  // The receipt module's store is used with ia_pending_dir pointed at the scratch directory, so
  // pending records are real files.
  set_pending_receipt_store({iPendingReceiptMatch, iRemovePRDBentry});
  const std::string pending_dir = dir_.file("pending");
  std::filesystem::create_directory(pending_dir);
  std::snprintf(ia_pending_dir, sizeof ia_pending_dir, "%s", pending_dir.c_str());
  const std::string digest = DigestOf(kEdi);
  struct Case {
    const char* name;
    int issue;
    int receipt_from_tp;
    std::string proof;  // the hex proof the sent record carried
    std::string request;
  } const cases[] = {
      {"basic", 2, kBasicReceipt, "", kReceiptText},
      {"integrity", 2, kIntegrityReceipt, digest, kReceiptText + ":I:" + digest},
      {"signed", 2, kSignedReceipt, kSigHex, kReceiptText + ":S:" + kSigHex},
      {"v3 basic", 3, kBasicReceipt, "", kReceiptText},
      {"v3 signed", 3, kSignedReceipt, kSigHex, kReceiptText + ":S:" + kSigHex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    partner[kAcme].ia_receipt_from_tp = c.receipt_from_tp;
    // This mirrors the record of an interchange this side sent with kIsaOut. store_pending writes
    // its file and returns the path.
    tctl sent{};
    sent.tctl_type = kTctlSslClient;
    sent.msg_type = kMsgBasicEdi;
    sent.tp_index = kAcme;
    std::snprintf(sent.isa_line, sizeof sent.isa_line, "%s", kIsaOut.c_str());
    std::snprintf(sent.digest, sizeof sent.digest, "%s", c.proof.c_str());
    sent.digest_length = static_cast<int>(c.proof.size());
    char path[velmor::kPathSize] = {};
    ASSERT_EQ(store_pending(&sent, path), 0);
    ASSERT_TRUE(std::filesystem::exists(path));

    // While the endpoint is inactive the receipt is refused and the file stays. The same receipt
    // is then accepted and removes the file. A third copy finds nothing.
    partner[kAcme].server_status = 0;
    EXPECT_EQ(Decode(c.issue, Receipt(c.issue, c.request), cert1_.get()).status,
              kStatusInactivePartner);
    EXPECT_TRUE(std::filesystem::exists(path)) << "a refused receipt keeps the pending file";
    partner[kAcme].server_status = 1;
    EXPECT_EQ(Decode(c.issue, Receipt(c.issue, c.request), cert1_.get()).rc, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(Decode(c.issue, Receipt(c.issue, c.request), cert1_.get()).status,
              kStatusNoPendingMatch);
  }
  // A proof that differs from the pending one is refused and leaves the file.
  partner[kAcme].ia_receipt_from_tp = kIntegrityReceipt;
  tctl sent{};
  sent.tctl_type = kTctlSslClient;
  sent.msg_type = kMsgIntegrityEdi;
  sent.tp_index = kAcme;
  std::snprintf(sent.isa_line, sizeof sent.isa_line, "%s", kIsaOut.c_str());
  std::snprintf(sent.digest, sizeof sent.digest, "%s", digest.c_str());
  sent.digest_length = static_cast<int>(digest.size());
  char path[velmor::kPathSize] = {};
  ASSERT_EQ(store_pending(&sent, path), 0);
  // The record holds the digest of kEdi, but the receipt names the digest of "other". This must be
  // refused as a mismatch, and the file must stay.
  EXPECT_EQ(Decode(2, Receipt(2, kReceiptText + ":I:" + DigestOf("other")), cert1_.get()).status,
            kStatusReceiptDigestMismatch);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// The tests below use the receipt module's own store in a scratch directory.
class ServerDecodeStore : public ServerDecode {
 protected:
  void SetUp() override {
    ServerDecode::SetUp();
    set_pending_receipt_store({iPendingReceiptMatch, iRemovePRDBentry});
    std::filesystem::create_directory(dir_.file("pending"));
    std::snprintf(ia_pending_dir, sizeof ia_pending_dir, "%s", dir_.file("pending").c_str());
  }
  // The pending file of an interchange sent with ISA line `isa` to endpoint
  // `index`, expecting a receipt under `receipt_from_tp` that echoes `proof`.
  std::string Pend(const std::string& isa, int index, int receipt_from_tp,
                   const std::string& proof) {
    // The endpoint's receipt setting is changed to the one the record is sent under. Callers may
    // change it afterwards to simulate a later configuration change.
    partner[index].ia_receipt_from_tp = receipt_from_tp;
    tctl sent{};
    sent.tctl_type = kTctlSslClient;
    sent.msg_type = kMsgBasicEdi;
    sent.tp_index = index;
    std::snprintf(sent.isa_line, sizeof sent.isa_line, "%s", isa.c_str());
    std::snprintf(sent.digest, sizeof sent.digest, "%s", proof.c_str());
    sent.digest_length = static_cast<int>(proof.size());
    char path[velmor::kPathSize] = {};
    EXPECT_EQ(store_pending(&sent, path), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    return path;
  }
};

// The certificate is checked against the ISA identifiers before the store is
// looked at: a receipt naming another partner's interchange is refused with 2
// whatever it carries, and the log says nothing of that partner's record.
TEST_F(ServerDecodeStore, ReceiptForAnotherPartnersInterchangeLearnsNothingOfItsRecord) {
  std::string other_isa = kIsaOut;
  other_isa.replace(54, 8, "OTHERID ");
  const std::string digest = DigestOf("what we sent OTHER");
  const std::string file = Pend(other_isa, kOther, kIntegrityReceipt, digest);
  // ACME accepts integrity receipts, so the kind check cannot refuse first. Only the certificate
  // check stands between the request and OTHER's record.
  partner[kAcme].ia_receipt_from_tp = kIntegrityReceipt;
  const std::string other_receipt = other_isa + ":" + kTime;
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"a wrong digest", other_receipt + ":I:" + DigestOf("a guess")},
      {"the right digest", other_receipt + ":I:" + digest},
      {"no digest", other_receipt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = Receipt(2, c.request);
    const auto error_log = [this] { return velmor_test::read_file(dir_.file("velmor.err")); };
    // Only the error-log text written after this point is examined, so earlier rows cannot supply
    // or hide a line.
    const size_t before = error_log().size();
    const Outcome o = Decode(2, der, cert1_.get());
    EXPECT_EQ(o.status, kStatusUnknownPartner);
    const std::string log = error_log().substr(before);
    EXPECT_NE(log.find("certificate [partner1] does not belong to ISA_IDs"), std::string::npos);
    // The refusal must not echo OTHER's digest or any wording from a pending lookup. Any of these
    // would mean the store was consulted.
    for (const std::string& secret :
         {digest, std::string("Pending digest"), std::string("do not match"),
          std::string("pending receipt record"), std::string("No receipt found")}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

// A receipt of another kind than its pending record expects is refused with
// 21 and leaves the record, whether the endpoint's setting changed since the
// send or not.
TEST_F(ServerDecodeStore, ReceiptOfAnotherKindThanItsPendingRecordIsRefusedWith21) {
  const std::string digest = DigestOf(kEdi);
  struct Case {
    const char* name;
    int sent_under;  // ia_receipt_from_tp when the message went out
    std::string proof;
    int now;  // ia_receipt_from_tp when the receipt comes
    std::string request;
  };
  const Case cases[] = {
      {"basic receipt for a digest record", kIntegrityReceipt, digest, kIntegrityReceipt,
       kReceiptText},
      {"digest receipt for a signed record", kSignedReceipt, kSigHex, kSignedReceipt,
       kReceiptText + ":I:" + digest},
      {"basic receipt for a digest record, setting now basic", kIntegrityReceipt, digest,
       kBasicReceipt, kReceiptText},
      {"digest receipt for a basic record, setting now integrity", kBasicReceipt, "",
       kIntegrityReceipt, kReceiptText + ":I:" + digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record is written under the kind in force at send time. It is removed at the end of
    // the row so the next Pend starts alone.
    const std::string file = Pend(kIsaOut, kAcme, c.sent_under, c.proof);
    // The current setting may differ from the send-time kind. The refusal must hold either way.
    partner[kAcme].ia_receipt_from_tp = c.now;
    EXPECT_EQ(Decode(2, Receipt(2, c.request), cert1_.get()).status, kStatusKindNotAllowed)
        << Logged();
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
  }
}

// A receipt whose ISA header is long enough for its identifiers but not a
// whole ISA line names no interchange: refused with 15, without an assertion.
TEST_F(ServerDecodeStore, ReceiptIsaShorterThanAnIsaLineIsRefusedWith15) {
  // kIsaOut is 105 characters long. 69 is the first length that holds all of ISA08, and 104 is one
  // short of the whole line.
  for (size_t length : {69u, 80u, 88u, 89u, 104u}) {
    SCOPED_TRACE(length);
    ::testing::internal::CaptureStderr();
    const Outcome o = Decode(2, ReceiptDer(kIsaOut.substr(0, length)), cert1_.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.status, kStatusBadAsn1);
    EXPECT_EQ(err.find("ASSERT Failed"), std::string::npos) << err;
    EXPECT_NE(Logged().find("shorter than an ISA line"), std::string::npos) << Logged();
  }
}

}  // namespace
