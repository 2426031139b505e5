// Tests of the Issue 3 outbound messages: which kind each endpoint setting
// gets (and which it refuses, with which status), the exact bytes of the
// Issue 3 builders, the signed kinds as Issue 2 builds them, and the limit of
// the 65,536-byte output buffer.
#include "client/ia_message_v3.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ossl_ptr.h"
#include "formats/ia_asn1.h"
#include "formats/ia_digest.h"
#include "formats/ia_oids.h"
#include "formats/tcif98_006v3a.h"
#include "formats/tcif98_006v3b.h"
#include "tests/common/common_test_support.h"
#include "tests/formats/formats_test_util.h"
#include "tests/support/globals_guard.h"
#include "tests/support/test_cert.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using velmor_test::Bytes;
using velmor_test::Cat;
using velmor_test::Hex;
using velmor_test::Text;

// All records point at this endpoint slot. SetUp resets it before each test.
constexpr int kTp = 3;         // endpoint slot the records point at
constexpr size_t kGuard = 64;  // bytes after the output buffer that must stay untouched
constexpr unsigned char kGuardByte = 0xee;

const std::string kEdiText =
    "ISA*00*          *00*          *ZZ*ACMEBUYER      *ZZ*GLOBEXSUPPLY   "
    "*261213*0155*U*00401*000000905*0*P*>~"
    "GS*PO*ACMEBUYER*GLOBEXSUPPLY*20261213*0155*905*X*004010~ST*850*0001~"
    "BEG*00*SA*PO-4471**20261213~PO1*1*120*EA*4.25**VP*WIDGET-7~SE*4*0001~GE*1*905~"
    "IEA*1*000000905~";
// The first 105 characters, which stop just before the '~' that ends the ISA segment.
const std::string kIsaLine = kEdiText.substr(0, 105);
const std::string kReceiptTime = "20261213015812Z";
// The smallest receipt request: ISA line, colon, time. Signed requests add ":S:" and hex.
const std::string kBasicRequest = kIsaLine + ":" + kReceiptTime;

// 32 '0' characters with a '1' at `one` (none when negative).
std::string Pattern(int one) {
  // Same 32-character form as the Issue 2 status patterns. A negative argument leaves all '0's.
  std::string p(32, '0');
  if (one >= 0) p[static_cast<size_t>(one)] = '1';
  return p;
}

// The signing party: one RSA key and a certificate whose issuer has a country
// and an organisation, made once for the binary.
struct Party {
  // Obtained from test_key() and never freed here. Records only borrow it.
  EVP_PKEY* key = nullptr;  // the process's test key
  velmor::X509Ptr cert;
};

const Party& TheParty() {
  // A function-local static built once on first use and kept for the whole binary, so the key and
  // certificate are made only once.
  static const Party* party = [] {
    auto* p = new Party;
    p->key = velmor::testing::test_key();
    // Issuer with C and O, so the signed kinds encode both attributes. The serial is 0x5eed.
    p->cert =
        velmor::testing::self_signed_cert(p->key, {{"C", "US"}, {"O", "Acme Industrial"}}, 0x5eed);
    return p;
  }();
  return *party;
}

// A signed receipt request: the signature travels as 512 hex characters.
std::string SignedRequest() {
  // Multiplying by 37, an odd number, mod 256 visits every byte value once. For example i=0 gives
  // 0b and i=1 gives 30. The builders carry the bytes without verifying them.
  std::string hex;
  for (int i = 0; i < 256; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", (i * 37 + 11) & 0xff);
    hex += two;
  }
  return kBasicRequest + ":S:" + hex;
}

// `openssl asn1parse` reads the bytes as exactly one DER element.
void ExpectAsn1parseReadsWhole(const velmor_test::ScratchDir& dir, const Bytes& der) {
  const std::string path = dir.file("message.der");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  const velmor_test::CommandResult r =
      velmor_test::run_command("openssl asn1parse -inform DER -in " + path);
  // ran reports whether the command started at all, before its status is judged.
  ASSERT_TRUE(r.ran);
  const std::string& listing = r.output;
  ASSERT_EQ(r.status, 0) << listing;
  // Matches both "Error" and "error" in the listing.
  EXPECT_EQ(listing.find("rror"), std::string::npos) << listing;
  unsigned hl = 0;
  unsigned l = 0;
  // The first listing line describes the outer element. Its header length plus content length must
  // equal the byte count, so nothing trails it.
  ASSERT_EQ(std::sscanf(listing.c_str(), " 0:d=0 hl=%u l=%u", &hl, &l), 2) << listing;
  EXPECT_EQ(hl + l, der.size()) << listing;
}

class V3Messages : public ::testing::Test {
 protected:
  // Runs after the guard members are built. The ISA id ACMEBUYER is the name the refusal warnings
  // print.
  void SetUp() override {
    debug_level = 0;
    rawMessage_flag = 0;
    ia_log_init(dir_.file("velmor.log").c_str(), err_.c_str(), nullptr);
    load_iaObjectIdentifiers();
    ASSERT_TRUE(TheParty().cert);
    partner[kTp] = endpointRec{};
    std::snprintf(partner[kTp].isaid, sizeof partner[kTp].isaid, "ACMEBUYER");
  }
  void TearDown() override { ia_log_close(); }

  void Configure(int message_to_tp, int receipt_to_tp) {
    partner[kTp].ia_message_to_tp = message_to_tp;
    partner[kTp].ia_receipt_to_tp = receipt_to_tp;
  }

  // A record as the hub hands it over, its output buffer followed by guard
  // bytes that no builder may touch.
  static tctl Record(int msg_type, const std::string& text) {
    // The input buffer is a full zero-filled buffer. Copying at most size minus one bytes keeps a
    // NUL at the end, while imsg_length still gives the full text size.
    tctl rec{};
    rec.tctl_type = kTctlStdClient;
    rec.msg_type = msg_type;
    rec.tp_index = kTp;
    // make_unique value-initialises, so unused input bytes are zero.
    rec.ibufferp = std::make_unique<char[]>(kIaOutBufferSize);
    std::memcpy(rec.ibufferp.get(), text.data(),
                std::min<size_t>(text.size(), kIaOutBufferSize - 1));
    rec.ibuf_length = kIaOutBufferSize;
    rec.imsg_length = static_cast<int>(text.size());
    // The output buffer is zero-filled with a guard tail, which OutputUntouched relies on.
    rec.obufferp = std::make_unique<char[]>(kIaOutBufferSize + kGuard);
    std::memset(rec.obufferp.get() + kIaOutBufferSize, kGuardByte, kGuard);
    rec.obuf_length = kIaOutBufferSize;
    // Each record owns its own copy of the certificate, so freeing one record leaves the shared
    // Party intact.
    rec.local_x509.reset(X509_dup(TheParty().cert.get()));
    return rec;
  }

  // Valid only after a build, when obuf_length is the message length. After a refusal it is 0 and
  // gives empty bytes.
  static Bytes Output(const tctl& rec) {
    const auto* p = reinterpret_cast<const uint8_t*>(rec.obufferp.get());
    return Bytes(p, p + rec.obuf_length);
  }

  // Nothing was written into the output buffer nor past it.
  static bool OutputUntouched(const tctl& rec) {
    const char* p = rec.obufferp.get();
    return std::all_of(p, p + kIaOutBufferSize, [](char c) { return c == 0; }) &&
           std::all_of(p + kIaOutBufferSize, p + kIaOutBufferSize + kGuard,
                       [](char c) { return static_cast<unsigned char>(c) == kGuardByte; });
  }

  // What the error log has received, emptied for the next step.
  std::string TakeErr() {
    // Truncating after the read means the next case sees only its own lines. A failed truncate is
    // a non-fatal failure.
    std::string text = velmor_test::read_file(err_);
    if (::truncate(err_.c_str(), 0) != 0) ADD_FAILURE() << "truncate " << err_;
    return text;
  }

  velmor::testing::GlobalsGuard globals_;  // declared first, so they restore last
  tpdir_test::PartnerTablesGuard tables_;
  velmor_test::ScratchDir dir_;
  // Initialised from dir_, which is declared just before it, so the scratch directory exists
  // first.
  std::string err_ = dir_.file("velmor.err");
};

// ---- Selection ---------------------------------------------------------------------

TEST_F(V3Messages, BuildsTheKindTheEndpointAsksForAndTheMessageReadsBack) {
  struct Case {
    const char* name;
    int msg_type;
    int message_to_tp;
    int receipt_to_tp;
    std::string text;
    int want_msg_type;
  };
  // Settings the row does not use are the Issue 2-only kinds, to show that
  // they do not get in the way.
  const Case cases[] = {
      {"basic EDI", 1, kBasicEdi, kIntegrityReceipt, kEdiText, 1},
      {"signed EDI", 1, kSignedEdi, kIntegrityReceipt, kEdiText, 3},
      {"basic receipt", 4, kIntegrityEdi, kBasicReceipt, kBasicRequest, 4},
      {"signed receipt", 4, kIntegrityEdi, kSignedReceipt, SignedRequest(), 6},
      {"status", 9, kIntegrityEdi, kIntegrityReceipt, "STOP_OSS", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.message_to_tp, c.receipt_to_tp);
    tctl rec = Record(c.msg_type, c.text);
    ASSERT_EQ(process_rawInputData_v3(&rec, TheParty().key), 0);
    EXPECT_EQ(rec.msg_type, c.want_msg_type);
    EXPECT_EQ(rec.tp_index, kTp);
    const Bytes out = Output(rec);
    ASSERT_GT(out.size(), 0u);
    ExpectAsn1parseReadsWhole(dir_, out);

    // The d2i calls advance p. The check after the switch shows each decoder used every byte.
    const unsigned char* p = out.data();
    const long n = static_cast<long>(out.size());
    switch (c.want_msg_type) {
      case 1: {
        std::unique_ptr<v3_IaMessage> m(d2i_v3_IaMessage(nullptr, &p, n));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, v3_IaMessage::kEdiMessage);
        EXPECT_EQ(m->edi_message, kEdiText);
        EXPECT_EQ(rec.digest_length, 0);
        break;
      }
      // Type 3 is read with the Issue 2 signed decoder: the signed EDI kind keeps the Issue 2
      // form.
      case 3: {
        std::unique_ptr<IA_EDI_MSG_09> m(d2i_IA_EDI_MSG_signed(nullptr, &p, n));
        ASSERT_TRUE(m && m->content);
        EXPECT_EQ(m->content->content_info.content, kEdiText);
        ASSERT_EQ(m->content->signer_infos.size(), 1u);
        EXPECT_EQ(m->content->signer_infos[0].encrypted_digest.size(), 256u);
        EXPECT_EQ(rec.digest_length, 512);
        break;
      }
      // A basic receipt is a secure message held as octets inside the IA message, so it is decoded
      // twice.
      case 4: {
        std::unique_ptr<v3_IaMessage> m(d2i_v3_IaMessage(nullptr, &p, n));
        ASSERT_TRUE(m && m->secure_message);
        const auto* q = reinterpret_cast<const unsigned char*>(m->secure_message->data());
        std::unique_ptr<v3_SecureMessage> s(
            d2i_v3_SecureMessage(nullptr, &q, static_cast<long>(m->secure_message->size())));
        ASSERT_TRUE(s && s->receipt_message);
        EXPECT_EQ(s->type, v3_SecureMessage::kReceiptMessage);
        EXPECT_EQ(s->receipt_message->unique_identifier.plain, kIsaLine);
        EXPECT_EQ(s->receipt_message->receipt_time, kReceiptTime);
        EXPECT_FALSE(s->receipt_message->with_dig_sig);
        break;
      }
      // A signed receipt is read with the Issue 2 decoder and carries the full 256-byte signature.
      case 6: {
        std::unique_ptr<IA_RECEIPT_MSG_04> m(d2i_IA_RECEIPT_MSG_basic(nullptr, &p, n));
        ASSERT_TRUE(m && m->content && m->content->enhancements);
        EXPECT_EQ(m->content->isa_header, kIsaLine);
        ASSERT_TRUE(m->content->enhancements->with_dig_sig);
        EXPECT_EQ(m->content->enhancements->with_dig_sig->signature.size(), 256u);
        break;
      }
      case 9: {
        std::unique_ptr<v3_IaMessage> m(d2i_v3_IaMessage(nullptr, &p, n));
        ASSERT_TRUE(m && m->status_message);
        EXPECT_EQ(m->type, v3_IaMessage::kStatusMessage);
        // STOP_OSS gives the pattern with the '1' at index 12.
        EXPECT_EQ(m->status_message->bytes, Pattern(12));
        break;
      }
    }
    EXPECT_EQ(p, out.data() + out.size()) << "decoder left bytes";
  }
}

// X12 files may use 0x1C-0x1F as separators and carry NULs in a binary
// segment; an IA5 string holds every one of those bytes, and the signature is
// over all of them.
TEST_F(V3Messages, EdiTextWithNulsIsCarriedWhole) {
  // The split literal stops the \x1d escape from absorbing the '4'. The length 21 keeps both NULs.
  const std::string text = kEdiText + std::string(
                                          "BIN\x1d"
                                          "4\x1d\0\x1c\0\x1f~SE*9*0001~",
                                          21);
  ASSERT_EQ(text.size(), kEdiText.size() + 21);
  // Both Issue 3 EDI kinds must carry the text whole.
  for (const int kind : {kBasicEdi, kSignedEdi}) {
    SCOPED_TRACE(kind);
    Configure(kind, kBasicReceipt);
    tctl rec = Record(1, text);
    ASSERT_EQ(process_rawInputData_v3(&rec, TheParty().key), 0);
    const Bytes out = Output(rec);
    const unsigned char* p = out.data();
    const long n = static_cast<long>(out.size());
    if (kind == kBasicEdi) {
      std::unique_ptr<v3_IaMessage> m(d2i_v3_IaMessage(nullptr, &p, n));
      ASSERT_TRUE(m && m->edi_message);
      EXPECT_EQ(*m->edi_message, text);
      continue;
    }
    std::unique_ptr<IA_EDI_MSG_09> m(d2i_IA_EDI_MSG_signed(nullptr, &p, n));
    ASSERT_TRUE(m && m->content && m->content->signer_infos.size() == 1);
    EXPECT_EQ(m->content->content_info.content, text);
    const std::string& sig = m->content->signer_infos[0].encrypted_digest;
    // The private key object also holds the public half, so it can verify over all text.size()
    // bytes, NULs included.
    EXPECT_EQ(hex_RSAverify(TheParty().key, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()),
                            reinterpret_cast<const unsigned char*>(sig.data()),
                            static_cast<int>(sig.size())),
              1);
  }
}

TEST_F(V3Messages, RefusesKindsIssue3LacksAndUnknownSettings) {
  struct Case {
    int msg_type;
    int message_to_tp;
    int receipt_to_tp;
    int status;
    std::string line;
  };
  // Shared tail of the unknown-setting warnings.
  const std::string cfg = " found in Trading Partner configuration for [ACMEBUYER]\n";
  // Statuses -8 for an EDI setting, -7 for a receipt setting and -6 for an unknown message type.
  // The integrity kinds and kNoReceipt, printed as [1], are refused.
  const Case cases[] = {
      {1, kIntegrityEdi, kBasicReceipt, -8,
       "WARNING: EDI message type of INTEGRITY_EDI [2] found (but not supported in IAv3) in "
       "Trading Partner configuration for [ACMEBUYER]\n"},
      {1, 0, kBasicReceipt, -8, "WARNING: Unknown EDI message type of [0]" + cfg},
      {1, 7, kBasicReceipt, -8, "WARNING: Unknown EDI message type of [7]" + cfg},
      {4, kBasicEdi, kIntegrityReceipt, -8,
       "WARNING: EDI receipt type of INTEGRITY_RECEIPT [3] found (but not supported in IAv3) in "
       "Trading Partner configuration for [ACMEBUYER]\n"},
      {4, kBasicEdi, kNoReceipt, -7, "WARNING: Unknown Receipt message type of [1]" + cfg},
      {4, kBasicEdi, 9, -7, "WARNING: Unknown Receipt message type of [9]" + cfg},
      {2, kBasicEdi, kBasicReceipt, -6,
       "WARNING: Unknown message (type not known) found for Trading Partner [ACMEBUYER]\n"},
      {7, kBasicEdi, kBasicReceipt, -6,
       "WARNING: Unknown message (type not known) found for Trading Partner [ACMEBUYER]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Configure(c.message_to_tp, c.receipt_to_tp);
    // Receipt records get a well-formed request, so only the setting can cause the refusal.
    tctl rec = Record(c.msg_type, c.msg_type == 4 ? kBasicRequest : kEdiText);
    EXPECT_EQ(process_rawInputData_v3(&rec, TheParty().key), -1);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.obuf_length, 0);
    EXPECT_EQ(rec.tp_index, -1);
    EXPECT_TRUE(OutputUntouched(rec));
    const std::string err = TakeErr();
    // The "):" prefix anchors the match at the start of the message text after the log line's
    // prefix.
    EXPECT_NE(err.find("):" + c.line), std::string::npos) << err;
  }
}

// With the raw flag the text is copied to the output as it is, and the call still returns -1 with
// status -7.
TEST_F(V3Messages, RawOptionCopiesTheTextAndSendsNothing) {
  rawMessage_flag = 1;
  Configure(kBasicEdi, kBasicReceipt);
  tctl rec = Record(1, kEdiText);
  EXPECT_EQ(process_rawInputData_v3(&rec, TheParty().key), -1);
  EXPECT_EQ(rec.status, -7);
  // obuf_length becomes the text length, so Output yields exactly the text bytes.
  EXPECT_EQ(Output(rec), Text(kEdiText));
  EXPECT_NE(velmor_test::read_file(dir_.file("velmor.log"))
                .find("WARNING: sending RAW data message to server\n"),
            std::string::npos);
}

// Each case spoils one field of an otherwise valid record. Every one must stop with a line on
// standard error and status -6 before anything is built.
TEST_F(V3Messages, RefusesRecordsItCannotReadSafely) {
  struct Case {
    const char* name;
    void (*spoil)(tctl*);
  };
  const Case cases[] = {
      {"no input buffer", [](tctl* r) { r->ibufferp.reset(); }},
      {"input without NUL", [](tctl* r) { std::memset(r->ibufferp.get(), 'A', kIaOutBufferSize); }},
      {"output buffer too small", [](tctl* r) { r->obuf_length = 1024; }},
      {"no output buffer", [](tctl* r) { r->obufferp.reset(); }},
      {"no endpoint", [](tctl* r) { r->tp_index = -1; }},
      {"endpoint past the table", [](tctl* r) { r->tp_index = kTpTableSize; }},
  };
  Configure(kBasicEdi, kBasicReceipt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tctl rec = Record(1, kEdiText);
    c.spoil(&rec);
    velmor_test::CapturedFd err(STDERR_FILENO);
    EXPECT_EQ(process_rawInputData_v3(&rec, TheParty().key), -1);
    // release() returns what was captured from standard error.
    EXPECT_NE(err.release().find("ASSERT Failed: ia_message_v3: line "), std::string::npos);
    EXPECT_EQ(rec.status, -6);
    EXPECT_EQ(rec.obuf_length, 0);
  }
  velmor_test::CapturedFd err(STDERR_FILENO);
  // With no record there is nothing to set a status in, so only the return value and the message
  // are checked.
  EXPECT_EQ(process_rawInputData_v3(nullptr, TheParty().key), -1);
  EXPECT_NE(err.release().find("ASSERT Failed: ia_message_v3: line "), std::string::npos);
}

// ---- Issue 3 builders --------------------------------------------------------------

TEST_F(V3Messages, BasicEdiIsTheWholeTextAsOneIa5String) {
  // Lengths up to 127 take one length byte. 128 needs the long form, 300 needs two length bytes,
  // and 65532 plus a 4-byte header fills 65536 exactly.
  struct Case {
    size_t length;
    const char* header;
  };
  // Up to a message that fills the output buffer to its last byte.
  const Case cases[] = {
      {1, "16 01"}, {127, "16 7f"}, {128, "16 81 80"}, {300, "16 82 01 2c"}, {65532, "16 82 ff fc"},
  };
  Configure(kBasicEdi, kBasicReceipt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // resize pads with 'x' or cuts kEdiText to the wanted length. Length 1 starts from "X".
    std::string text = c.length == 1 ? "X" : kEdiText;
    text.resize(c.length, 'x');
    tctl rec = Record(1, text);
    ASSERT_EQ(process_rawInputData_v3(&rec, TheParty().key), 0);
    EXPECT_EQ(Output(rec), Cat({Hex(c.header), Text(text)}));
    EXPECT_TRUE(std::all_of(rec.obufferp.get() + kIaOutBufferSize,
                            rec.obufferp.get() + kIaOutBufferSize + kGuard,
                            [](char b) { return static_cast<unsigned char>(b) == kGuardByte; }));
  }
}

TEST_F(V3Messages, StatusMessageCarriesThePatternOfTheCommandWord) {
  struct Case {
    const char* command;
    Bytes want;
  };
  // The bit string length counts the unused-bits byte as well: 33 for the 32 pattern characters, 5
  // for PING. TEST thus gives 35 bytes.
  const Case cases[] = {
      {"TEST", Cat({Hex("03 21 04"), Text(Pattern(-1))})},
      {"STOP_WAN", Cat({Hex("03 21 04"), Text(Pattern(4))})},
      {"STOP_OSS", Cat({Hex("03 21 04"), Text(Pattern(12))})},
      {"RESTART", Cat({Hex("03 21 04"), Text(Pattern(23))})},
      // The word is matched as a prefix.
      {"TESTING", Cat({Hex("03 21 04"), Text(Pattern(-1))})},
      // Any other word is itself the content.
      {"PING", Hex("03 05 00 50 49 4e 47")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tctl rec = Record(9, c.command);
    ASSERT_EQ(process_rawInputData_v3(&rec, TheParty().key), 0);
    EXPECT_EQ(rec.msg_type, 9);
    EXPECT_EQ(Output(rec), c.want);
  }
}

TEST_F(V3Messages, BasicReceiptWrapsACompleteSecureMessage) {
  // 9 header bytes, 105, 2 and 15 make 131. The inner secure message is the last 128 of them.
  const Bytes want =
      Cat({Hex("04 81 80 a2 7e 30 7c 04 69"), Text(kIsaLine), Hex("13 0f"), Text(kReceiptTime)});
  ASSERT_EQ(want.size(), 131u);
  Configure(kBasicEdi, kBasicReceipt);
  // What follows the time (a proof a signed receipt would carry) is not used.
  for (const std::string& request : {kBasicRequest, SignedRequest()}) {
    tctl rec = Record(4, request);
    ASSERT_EQ(process_rawInputData_v3(&rec, TheParty().key), 0);
    EXPECT_EQ(rec.msg_type, 4);
    EXPECT_EQ(Output(rec), want);
  }
}

TEST_F(V3Messages, RefusesReceiptRequestsWithoutIsaLineAndTime) {
  Configure(kBasicEdi, kBasicReceipt);
  // A cut ISA line, an ISA line alone, and a time one character short, 14 of 15, are each refused
  // with status -25.
  for (const std::string& request :
       {std::string("ISA*00*"), kIsaLine, kIsaLine + ":" + kReceiptTime.substr(0, 14)}) {
    SCOPED_TRACE(request);
    tctl rec = Record(4, request);
    EXPECT_EQ(process_rawInputData_v3(&rec, TheParty().key), -1);
    EXPECT_EQ(rec.status, -25);
    EXPECT_EQ(rec.obuf_length, 0);
    EXPECT_TRUE(OutputUntouched(rec));
  }
}

TEST_F(V3Messages, RefusesMessagesLargerThanTheOutputBuffer) {
  struct Case {
    const char* name;
    int msg_type;
    int message_to_tp;
    std::string text;
    int status;
  };
  std::string edi = kEdiText;
  // 65533 plus the 4-byte header is 65537, one over the buffer.
  edi.resize(65533, 'x');  // one byte more than fits as a basic EDI message
  const Case cases[] = {
      {"basic EDI", 1, kBasicEdi, edi, -9},
      {"signed EDI", 1, kSignedEdi, edi, -9},
      {"status", 9, kBasicEdi, std::string(65532, 'P'), -17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.message_to_tp, kBasicReceipt);
    tctl rec = Record(c.msg_type, c.text);
    EXPECT_EQ(process_rawInputData_v3(&rec, TheParty().key), -1);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.obuf_length, 0);
    EXPECT_EQ(rec.tp_index, -1);
    EXPECT_TRUE(OutputUntouched(rec));
  }
}

TEST_F(V3Messages, LogsBuilderResultsAndHexDumpsTheOutputWithDebugBits) {
  // These debug bits make each builder log its encoded size and hex-dump the output.
  debug_level = 1 | 0x400;
  Configure(kBasicEdi, kBasicReceipt);
  struct Case {
    int msg_type;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {1, "ISA", {"AE2BEv3:i2d_v3_IaMessage() returned a 5\n"}},
      {4,
       kBasicRequest,
       {"AE2BRv3:i2d_v3_SecureMessage() returned a 128\n",
        "AE2BRv3:i2d_v3_IaMessage() returned a 131\n"}},
      {9, "TEST", {"GIASv3:i2d_v3_IaMessage() returned a 35\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tctl rec = Record(c.msg_type, c.text);
    ASSERT_EQ(process_rawInputData_v3(&rec, TheParty().key), 0);
    const std::string err = TakeErr();
    std::vector<std::string> want = c.lines;
    want.push_back("ASN1 Output Data (in HEX) +++++++++++++++++\n");
    want.push_back("++++++ End of ASN1 Output Data (in HEX) +++\n");
    // Each line is searched from the previous match, so they must appear in this order.
    size_t at = 0;
    for (const std::string& line : want) {
      at = err.find("):" + line, at);
      EXPECT_NE(at, std::string::npos) << line << err;
      if (at == std::string::npos) break;
    }
  }
}

// ---- Signed kinds ------------------------------------------------------------------

TEST_F(V3Messages, SignedKindsAreTheIssue2MessagesByteForByte) {
  // Signing is PKCS#1 v1.5, which gives the same signature each time. A direct Issue 2 build on an
  // identical record must therefore match byte for byte.
  EVP_PKEY* key = TheParty().key;
  Configure(kSignedEdi, kSignedReceipt);
  {
    tctl v3 = Record(1, kEdiText);
    ASSERT_EQ(process_rawInputData_v3(&v3, key), 0);
    tctl v2 = Record(1, kEdiText);
    // The Issue 2 builder returns the length and does not set obuf_length, so it is set here for
    // Output.
    const int len = AsciiEDI_2_EDIwNR(&v2, v2.ibufferp.get(),
                                      reinterpret_cast<unsigned char*>(v2.obufferp.get()), key);
    ASSERT_GT(len, 0);
    v2.obuf_length = len;
    EXPECT_EQ(Output(v3), Output(v2));
    EXPECT_EQ(v3.digest_length, v2.digest_length);
    EXPECT_STREQ(v3.digest, v2.digest);
  }
  {
    tctl v3 = Record(4, SignedRequest());
    ASSERT_EQ(process_rawInputData_v3(&v3, key), 0);
    tctl v2 = Record(4, SignedRequest());
    // The receipt builder cuts the input text in place, just as the Issue 3 path does.
    const int len = AsciiEDI_2_Receipt_NR(v2.ibufferp.get(),
                                          reinterpret_cast<unsigned char*>(v2.obufferp.get()));
    ASSERT_GT(len, 0);
    v2.obuf_length = len;
    EXPECT_EQ(Output(v3), Output(v2));
    // The text forwarded with the record is cut after the ISA line in both.
    EXPECT_STREQ(v3.ibufferp.get(), v2.ibufferp.get());
  }
}

TEST_F(V3Messages, SignedEdiDebugLinesNameTheIssue3Builder) {
  debug_level = 1 | 0x40 | 0x80;
  Configure(kSignedEdi, kSignedReceipt);
  tctl rec = Record(1, kEdiText);
  ASSERT_EQ(process_rawInputData_v3(&rec, TheParty().key), 0);
  const std::string err = TakeErr();
  // The dump lines must name the Issue 3 builder, and no line may name the Issue 2 one.
  EXPECT_NE(err.find("):AsciiEDI_2_EDIwNR_v3: Using Local X.509 Cert\n"), std::string::npos) << err;
  EXPECT_NE(err.find("):AsciiEDI_2_EDIwNR_v3: Using RSA Private Key\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("AsciiEDI_2_EDIwNR:"), std::string::npos) << err;
}

TEST_F(V3Messages, SignedEdiWithoutAKeyIsRefusedNotSentUnsigned) {
  Configure(kSignedEdi, kSignedReceipt);
  tctl rec = Record(1, kEdiText);
  velmor_test::CapturedFd err(STDERR_FILENO);
  // A null key stops at an assertion with status -9. It does not produce an unsigned message.
  EXPECT_EQ(process_rawInputData_v3(&rec, nullptr), -1);
  EXPECT_NE(err.release().find("ASSERT Failed: ia_message_v3: line "), std::string::npos);
  EXPECT_EQ(rec.status, -9);
  EXPECT_EQ(rec.obuf_length, 0);
  EXPECT_TRUE(OutputUntouched(rec));
}

TEST_F(V3Messages, SignedKindsWithoutASignatureAreRefusedNotSent) {
  // 512 bits cannot hold the 55-byte DigestInfo and its 11 bytes of padding.
  const velmor::EvpPkeyPtr short_key(EVP_RSA_gen(512));
  ASSERT_TRUE(short_key);
  Configure(kSignedEdi, kSignedReceipt);
  struct Case {
    const char* name;
    int msg_type;
    std::string text;
    EVP_PKEY* key;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"signed EDI, 512-bit key", 1, kEdiText, short_key.get(), -9,
       "ERROR: AsciiEDI_2_EDIwNR_v3: no signature made with the local private key - skipping "
       "message\n"},
      {"signed receipt, no signature hex", 4, kBasicRequest + ":S:", TheParty().key, -25,
       "ERROR: bad hex text in receipt request - skipping message\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tctl rec = Record(c.msg_type, c.text);
    EXPECT_EQ(process_rawInputData_v3(&rec, c.key), -1);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.obuf_length, 0);
    EXPECT_EQ(rec.tp_index, -1);
    EXPECT_EQ(rec.digest_length, 0);
    EXPECT_TRUE(OutputUntouched(rec));
    const std::string err = TakeErr();
    EXPECT_NE(err.find("):" + c.line), std::string::npos) << err;
    // After the builder's own error, a second line reports the message as not built for the
    // endpoint.
    EXPECT_NE(err.find("not built for Trading Partner [ACMEBUYER] - skipping message\n"),
              std::string::npos)
        << err;
  }
}

}  // namespace
