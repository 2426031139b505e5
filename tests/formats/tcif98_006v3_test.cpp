// Tests of the Issue 3 codecs: the example encodings of the three messages
// the suite builds, selection of CHOICE alternatives by first byte, the
// receipt's component rules and the signed-message layout.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/tcif98_006v3a.h"
#include "formats/tcif98_006v3b.h"
#include "tests/formats/formats_test_util.h"

namespace {

using velmor_test::AsString;
using velmor_test::Bytes;
using velmor_test::Cat;
using velmor_test::DecodePrefix;
using velmor_test::Encode;
using velmor_test::Hex;
using velmor_test::LastAsn1Reason;
using velmor_test::Text;

// Status pattern: 32 "0" with "1" at positions [from, to].
std::string Pattern(int from, int to) {
  // Starting at from = -1 fails the i >= 0 test, so Pattern(-1, -1) is all '0'. Pattern(24, 31)
  // sets the last eight characters.
  std::string s(32, '0');
  for (int i = from; i >= 0 && i <= to; ++i) s[static_cast<size_t>(i)] = '1';
  return s;
}

// Stores the text only in the alternative that type names; any other type leaves every alternative
// unset.
v3_IaMessage TextMessage(int type, const std::string& text) {
  v3_IaMessage m;
  m.type = type;
  if (type == v3_IaMessage::kEdiMessage) m.edi_message = text;
  if (type == v3_IaMessage::kText0) m.text0 = text;
  if (type == v3_IaMessage::kText1) m.text1 = text;
  return m;
}

v3_IaMessage StatusMessage(const std::string& pattern) {
  v3_IaMessage m;
  m.type = v3_IaMessage::kStatusMessage;
  m.status_message = velmor::der::BitString{pattern, std::nullopt};
  return m;
}

// The value of the alternative a message's selector names.
std::string Payload(const v3_IaMessage& m) {
  switch (m.type) {
    case v3_IaMessage::kEdiMessage:
      return m.edi_message.value_or("<unset>");
    case v3_IaMessage::kText0:
      return m.text0.value_or("<unset>");
    case v3_IaMessage::kText1:
      return m.text1.value_or("<unset>");
    case v3_IaMessage::kStatusMessage:
      return m.status_message ? m.status_message->bytes : "<unset>";
    case v3_IaMessage::kSecureMessage:
      return m.secure_message.value_or("<unset>");
  }
  return "<none>";
}

// 105 characters (0x69), checked at the start of the first message test. This length appears as
// "04 69" in every receipt encoding.
const std::string kIsa =
    "ISA*00*          *00*          *ZZ*SENDER         *ZZ*RECEIVER       "
    "*011231*1200*U*00401*000000001*0*P*>";
// 15 characters, written as "13 0f".
const std::string kTime = "20011231120000Z";

// ---------------------------------------------------------------------------
// v3_IaMessage

struct MessageCase {
  const char* name;
  v3_IaMessage rec;
  Bytes der;
};

TEST(V3IaMessage, EncodesExamplesAndDecodesThemBack) {
  ASSERT_EQ(kIsa.size(), 105u);
  // For the status cases, 0x21 = 33 = one unused-bits octet + 32 characters. The expected octet is
  // 04 when the text ends in '0' and 00 when it ends in '1' (as in "01" and Pattern(24, 31)).
  const std::vector<MessageCase> cases = {
      {"basic EDI X", TextMessage(v3_IaMessage::kEdiMessage, "X"), Hex("16 01 58")},
      {"status code 0", StatusMessage(Pattern(-1, -1)),
       Cat({Hex("03 21 04"), Text(Pattern(-1, -1))})},
      {"status code 1", StatusMessage(Pattern(4, 4)), Cat({Hex("03 21 04"), Text(Pattern(4, 4))})},
      {"status code 5 ends in 1", StatusMessage(Pattern(24, 31)),
       Cat({Hex("03 21 00"), Text(Pattern(24, 31))})},
      {"short caller text", StatusMessage("01"), Hex("03 03 00 30 31")},
      {"[0] text", TextMessage(v3_IaMessage::kText0, "X"), Hex("a0 03 16 01 58")},
      {"[1] text", TextMessage(v3_IaMessage::kText1, "X"), Hex("a1 03 16 01 58")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(i2d_v3_IaMessage, c.rec), c.der);
    // The decode must take every byte and restore both the selector and the chosen alternative's
    // value.
    const auto d = DecodePrefix(d2i_v3_IaMessage, c.der);
    ASSERT_NE(d.rec, nullptr);
    EXPECT_EQ(d.consumed, c.der.size());
    EXPECT_EQ(d.rec->type, c.rec.type);
    EXPECT_EQ(Payload(*d.rec), Payload(c.rec));
  }
  // 35 = 2 header bytes + 33 content bytes.
  EXPECT_EQ(Encode(i2d_v3_IaMessage, StatusMessage(Pattern(-1, -1))).size(), 35u);
}

TEST(V3IaMessage, SelectorWithoutAlternativeEncodesToNothing) {
  std::unique_ptr<v3_IaMessage, decltype(&v3_IaMessage_free)> fresh(v3_IaMessage_new(),
                                                                    v3_IaMessage_free);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->type, -1);
  // Every alternative filled: only the selector decides what is written.
  v3_IaMessage filled;
  // Every alternative is filled, so any output could only come from the selector.
  filled.edi_message = filled.text0 = filled.text1 = filled.secure_message = "X";
  filled.status_message = velmor::der::BitString{"1", std::nullopt};
  std::vector<v3_IaMessage> recs = {*fresh};
  // None of these selectors leads to output. 0x16 | 0x20 is the constructed IA5String tag byte
  // 0x36, which the decoder accepts as input but the encoder does not treat as a selector.
  for (int type : {-1, 1, 2, 0x82, 0x16 | 0x20}) {
    recs.push_back(filled);
    recs.back().type = type;
  }
  recs.push_back(TextMessage(v3_IaMessage::kEdiMessage, "X"));
  recs.back().edi_message.reset();  // chosen but unset
  for (const auto& r : recs) {
    SCOPED_TRACE(r.type);
    // 0xEE fill bytes show whether anything was written; p must also stay at buf.
    uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
    unsigned char* p = buf;
    EXPECT_EQ(i2d_v3_IaMessage(&r, nullptr), 0);
    EXPECT_EQ(i2d_v3_IaMessage(&r, &p), 0);
    EXPECT_EQ(p, buf);
    EXPECT_EQ(buf[0], 0xee);
  }
  EXPECT_EQ(i2d_v3_IaMessage(nullptr, nullptr), 0);
}

struct SelectCase {
  const char* name;
  Bytes input;
  int type;  // -1: refused
  std::string payload;
  size_t consumed;
};

TEST(V3IaMessage, DecoderSelectsAlternativeByFirstByte) {
  // "One value taken" consumes 3 of 6 bytes, so the decoder reads exactly one value. [0] and [1]
  // must hold a single IA5String, and the OCTET STRING alternative keeps its content ("a2 00") as
  // raw bytes.
  const std::vector<SelectCase> cases = {
      {"IA5String", Hex("16 01 58"), v3_IaMessage::kEdiMessage, "X", 3},
      {"constructed IA5String 0x36", Hex("36 03 16 01 58"), v3_IaMessage::kEdiMessage, "X", 5},
      {"constructed IA5String, indefinite", Hex("36 80 16 01 58 16 01 59 00 00"),
       v3_IaMessage::kEdiMessage, "XY", 10},
      {"[0] indefinite", Hex("a0 80 16 01 58 00 00"), v3_IaMessage::kText0, "X", 7},
      {"[1] holding constructed IA5String", Hex("a1 05 36 03 16 01 58"), v3_IaMessage::kText1, "X",
       7},
      {"status", Hex("03 02 00 31"), v3_IaMessage::kStatusMessage, "1", 4},
      {"secure message", Hex("04 02 a2 00"), v3_IaMessage::kSecureMessage, AsString(Hex("a2 00")),
       4},
      {"constructed OCTET STRING 0x24", Hex("24 80 04 01 41 04 01 42 00 00"),
       v3_IaMessage::kSecureMessage, "AB", 10},
      {"one value taken, the rest left", Hex("16 01 58 16 01 59"), v3_IaMessage::kEdiMessage, "X",
       3},
      {"IA5String, long-form length", Hex("16 81 01 58"), v3_IaMessage::kEdiMessage, "X", 4},
      {"OCTET STRING, two length octets", Hex("04 82 00 02 a2 00"), v3_IaMessage::kSecureMessage,
       AsString(Hex("a2 00")), 6},
      // Refused.
      {"SEQUENCE 0x30 (an Issue 2 message)", Hex("30 03 16 01 58"), -1, "", 0},
      {"primitive context [0] 0x80", Hex("80 01 58"), -1, "", 0},
      {"[2]", Hex("a2 03 16 01 58"), -1, "", 0},
      {"[0] holding an OCTET STRING", Hex("a0 03 04 01 58"), -1, "", 0},
      {"[0] with trailing bytes", Hex("a0 05 16 01 58 05 00"), -1, "", 0},
      {"[0] indefinite, no end-of-contents", Hex("a0 80 16 01 58"), -1, "", 0},
      {"[0] empty", Hex("a0 00"), -1, "", 0},
      {"constructed BIT STRING 0x23", Hex("23 04 03 02 00 31"), -1, "", 0},
      {"BIT STRING without unused-bits octet", Hex("03 00"), -1, "", 0},
      {"length beyond the buffer", Hex("16 05 58"), -1, "", 0},
      {"length octets cut off", Hex("16 82 01"), -1, "", 0},
      {"five length octets", Hex("16 85 00 00 00 00 01 58"), -1, "", 0},
      {"identifier only", Hex("16"), -1, "", 0},
      {"end-of-contents", Hex("00 00"), -1, "", 0},
      {"NULL", Hex("05 00"), -1, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the queue first means LastAsn1Reason reflects only this decode's refusal.
    ERR_clear_error();
    const auto d = DecodePrefix(d2i_v3_IaMessage, c.input);
    if (c.type < 0) {
      EXPECT_EQ(d.rec, nullptr);
      EXPECT_EQ(d.consumed, 0u);
      EXPECT_NE(LastAsn1Reason(), 0) << "a refusal must queue an ASN.1 error";
      continue;
    }
    ASSERT_NE(d.rec, nullptr);
    EXPECT_EQ(d.rec->type, c.type);
    EXPECT_EQ(Payload(*d.rec), c.payload);
    EXPECT_EQ(d.consumed, c.consumed);
  }
}

// With a length of 0, the input is refused and p stays put, even though the byte would be a valid
// IA5String tag.
TEST(V3IaMessage, EmptyInputIsRefused) {
  const unsigned char byte = 0x16;
  const unsigned char* p = &byte;
  EXPECT_EQ(d2i_v3_IaMessage(nullptr, &p, 0), nullptr);
  EXPECT_EQ(p, &byte);
}

TEST(V3IaMessage, DecodesIntoCallersRecordOnlyOnSuccess) {
  auto* rec = v3_IaMessage_new();
  ASSERT_NE(rec, nullptr);
  *rec = TextMessage(v3_IaMessage::kText0, "keep");
  // A SEQUENCE is not an alternative of this CHOICE. The failed decode must leave the caller's
  // record exactly as it was.
  const Bytes bad = Hex("30 00");
  const unsigned char* p = bad.data();
  EXPECT_EQ(d2i_v3_IaMessage(&rec, &p, static_cast<long>(bad.size())), nullptr);
  EXPECT_EQ(*rec, TextMessage(v3_IaMessage::kText0, "keep"));

  const Bytes good = Hex("16 01 58");
  p = good.data();
  // On success the same record is returned and overwritten. The earlier text0 "keep" must not
  // remain beside the new EDI text.
  EXPECT_EQ(d2i_v3_IaMessage(&rec, &p, static_cast<long>(good.size())), rec);
  EXPECT_EQ(*rec, TextMessage(v3_IaMessage::kEdiMessage, "X")) << "no stale alternative";
  v3_IaMessage_free(rec);
}

// ---------------------------------------------------------------------------
// Basic receipt: v3_IaReceiptMessage in v3_SecureMessage in v3_IaMessage

TEST(V3Receipt, BasicReceiptIs131BytesAndReadsBack) {
  std::unique_ptr<v3_IaReceiptMessage, decltype(&v3_IaReceiptMessage_free)> receipt(
      v3_IaReceiptMessage_new(), v3_IaReceiptMessage_free);
  std::unique_ptr<v3_UniqueIdentifier, decltype(&v3_UniqueIdentifier_free)> uid(
      v3_UniqueIdentifier_new(), v3_UniqueIdentifier_free);
  ASSERT_TRUE(receipt && uid);
  // A fresh identifier has no alternative chosen (-1).
  EXPECT_EQ(uid->type, -1);
  uid->type = v3_UniqueIdentifier::kPlain;
  uid->plain = kIsa;
  receipt->unique_identifier = *uid;
  receipt->receipt_time = kTime;

  v3_SecureMessage secure;
  secure.type = v3_SecureMessage::kReceiptMessage;
  secure.receipt_message = *receipt;
  const Bytes secure_der = Encode(i2d_v3_SecureMessage, secure);

  v3_IaMessage msg;
  msg.type = v3_IaMessage::kSecureMessage;
  // The encoded secure message goes into the outer message as the content of an OCTET STRING, so
  // reading it back takes two decodes.
  msg.secure_message = AsString(secure_der);
  const Bytes der = Encode(i2d_v3_IaMessage, msg);

  // 131 = 3 ("04 81 80") + 128. 128 = 2 ("a2 7e") + 126, 126 = 2 + 124, and 124 = 2 + 105 ISA
  // bytes + 2 + 15 time bytes.
  const Bytes expected =
      Cat({Hex("04 81 80 a2 7e 30 7c 04 69"), Text(kIsa), Hex("13 0f"), Text(kTime)});
  ASSERT_EQ(expected.size(), 131u);
  EXPECT_EQ(der, expected);

  const auto outer = DecodePrefix(d2i_v3_IaMessage, der);
  ASSERT_NE(outer.rec, nullptr);
  ASSERT_EQ(outer.rec->type, v3_IaMessage::kSecureMessage);
  const auto inner = DecodePrefix(d2i_v3_SecureMessage, Text(*outer.rec->secure_message));
  ASSERT_NE(inner.rec, nullptr);
  ASSERT_EQ(inner.rec->type, v3_SecureMessage::kReceiptMessage);
  EXPECT_EQ(*inner.rec->receipt_message, *receipt);
  EXPECT_FALSE(inner.rec->receipt_message->with_dig_sig) << "basic receipt: no withDigSig";
}

struct ReceiptCase {
  const char* name;
  Bytes input;
  bool ok;
  v3_IaReceiptMessage expect;
};

// The time defaults to a present empty string, the value the decoder leaves when the time is
// absent. The identifier text goes only into the alternative that uid_type names; -1 leaves every
// alternative unset.
v3_IaReceiptMessage Receipt(int uid_type, std::optional<std::string> uid,
                            std::optional<std::string> time = std::string(),
                            std::optional<WithDigSig> sig = std::nullopt) {
  v3_IaReceiptMessage r;
  r.unique_identifier.type = uid_type;
  if (uid_type == v3_UniqueIdentifier::kPlain) r.unique_identifier.plain = uid;
  if (uid_type == v3_UniqueIdentifier::kOctets0) r.unique_identifier.octets0 = uid;
  if (uid_type == v3_UniqueIdentifier::kOctets1) r.unique_identifier.octets1 = uid;
  r.receipt_time = std::move(time);
  r.with_dig_sig = std::move(sig);
  return r;
}

WithDigSig RsaSig(std::string sig) {
  WithDigSig w;
  w.signature_algorithm = *velmor::der::Oid::from_dotted("1.2.840.113549.1.1.1");
  w.signature = std::move(sig);
  return w;
}

TEST(V3Receipt, DecodesComponentsInModuleStyle) {
  const Bytes rsa = Hex("06 09 2a 86 48 86 f7 0d 01 01 01");
  const int kPlain = v3_UniqueIdentifier::kPlain;
  // The first component is always read as the identifier. So a lone time or a lone withDigSig
  // SEQUENCE is refused rather than skipped, and an absent time or withDigSig keeps its empty
  // value.
  const std::vector<ReceiptCase> cases = {
      {"identifier and time", Hex("30 08 04 01 41 13 03 31 32 33"), true,
       Receipt(kPlain, "A", "123")},
      {"empty sequence: every component keeps its empty value", Hex("30 00"), true,
       Receipt(-1, std::nullopt)},
      {"identifier only", Hex("30 03 04 01 41"), true, Receipt(kPlain, "A")},
      {"identifier and withDigSig, no time", Cat({Hex("30 12 04 01 41 30 0d"), rsa, Hex("04 00")}),
       true, Receipt(kPlain, "A", std::string(), RsaSig(""))},
      {"all three", Cat({Hex("30 18 04 01 41 13 03 31 32 33 30 0e"), rsa, Hex("04 01 ff")}), true,
       Receipt(kPlain, "A", "123", RsaSig("\xff"))},
      {"withDigSig with both parts absent", Hex("30 05 04 01 41 30 00"), true,
       Receipt(kPlain, "A", std::string(), WithDigSig{})},
      {"[0] identifier", Hex("30 05 a0 03 04 01 41"), true, Receipt(0x80, "A")},
      {"[1] identifier, indefinite everywhere", Hex("30 80 a1 80 04 01 41 00 00 00 00"), true,
       Receipt(0x81, "A")},
      {"constructed OCTET STRING identifier", Hex("30 07 24 05 04 03 49 53 41"), true,
       Receipt(kPlain, "ISA")},
      {"constructed PrintableString time", Hex("30 08 04 01 41 33 03 13 01 5a"), true,
       Receipt(kPlain, "A", "Z")},
      // Refused.
      {"time only: read as an identifier", Hex("30 05 13 03 31 32 33"), false, {}},
      {"withDigSig only", Hex("30 02 30 00"), false, {}},
      {"identifier with an unknown tag", Hex("30 02 05 00"), false, {}},
      {"time before identifier", Hex("30 08 13 03 31 32 33 04 01 41"), false, {}},
      {"trailing bytes after withDigSig", Hex("30 07 04 01 41 30 00 04 00"), false, {}},
      {"trailing bytes inside withDigSig", Hex("30 07 04 01 41 30 02 05 00"), false, {}},
      {"trailing bytes inside [0] identifier", Hex("30 07 a0 05 04 01 41 05 00"), false, {}},
      {"SET instead of SEQUENCE", Hex("31 03 04 01 41"), false, {}},
      {"indefinite without end-of-contents", Hex("30 80 04 01 41"), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    const auto d = DecodePrefix(d2i_v3_IaReceiptMessage, c.input);
    if (!c.ok) {
      EXPECT_EQ(d.rec, nullptr);
      EXPECT_NE(LastAsn1Reason(), 0);
      continue;
    }
    ASSERT_NE(d.rec, nullptr);
    // Accepted inputs must be consumed completely, not just a prefix.
    EXPECT_EQ(d.consumed, c.input.size());
    EXPECT_EQ(*d.rec, c.expect);
  }
}

TEST(V3Receipt, EncoderOmitsUnsetComponents) {
  const Bytes rsa = Hex("06 09 2a 86 48 86 f7 0d 01 01 01");
  EXPECT_EQ(Encode(i2d_v3_IaReceiptMessage, Receipt(-1, std::nullopt, std::nullopt)), Hex("30 00"));
  // 0x14 = 20 = 5 ([1] identifier) + 2 ("30 0d") + 11 (RSA identifier) + 2 (empty signature). The
  // time is std::nullopt and is left out.
  EXPECT_EQ(Encode(i2d_v3_IaReceiptMessage, Receipt(0x81, "A", std::nullopt, RsaSig(""))),
            Cat({Hex("30 14 a1 03 04 01 41 30 0d"), rsa, Hex("04 00")}));
  // A fresh record writes its empty time; without an identifier that is a
  // time-only receipt, which the decoder refuses.
  const Bytes time_only = Encode(i2d_v3_IaReceiptMessage, v3_IaReceiptMessage{});
  // The fresh record's empty time is written as "13 00". The next line shows that the decoder
  // refuses these same bytes.
  EXPECT_EQ(time_only, Hex("30 02 13 00"));
  EXPECT_EQ(DecodePrefix(d2i_v3_IaReceiptMessage, time_only).rec, nullptr);
}

// ---------------------------------------------------------------------------
// v3_SecureMessage and the signed message

TEST(V3SecureMessage, DecodesOnlyTheTwoExplicitTags) {
  struct Case {
    const char* name;
    Bytes input;
    int type;
  };
  // Only constructed [1] and [2] are accepted, each holding exactly one value that its own decoder
  // takes. A time-only receipt inside [2] fails, and a bare receipt without [2] is refused.
  const std::vector<Case> cases = {
      {"[2] receipt", Hex("a2 05 30 03 04 01 41"), v3_SecureMessage::kReceiptMessage},
      {"[2] receipt, indefinite", Hex("a2 80 30 80 04 01 41 00 00 00 00"),
       v3_SecureMessage::kReceiptMessage},
      {"[1] signed message", Hex("a1 05 30 03 02 01 00"), v3_SecureMessage::kSignedMessage},
      {"[3]", Hex("a3 05 30 03 04 01 41"), -1},
      {"primitive [2]", Hex("82 05 30 03 04 01 41"), -1},
      {"[2] with trailing bytes", Hex("a2 07 30 03 04 01 41 05 00"), -1},
      {"[2] empty", Hex("a2 00"), -1},
      {"[2] holding a receipt of time only", Hex("a2 04 30 02 13 00"), -1},
      {"[1] holding a SET", Hex("a1 02 31 00"), -1},
      {"bare receipt", Hex("30 03 04 01 41"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    const auto d = DecodePrefix(d2i_v3_SecureMessage, c.input);
    if (c.type < 0) {
      EXPECT_EQ(d.rec, nullptr);
      EXPECT_NE(LastAsn1Reason(), 0);
      continue;
    }
    ASSERT_NE(d.rec, nullptr);
    EXPECT_EQ(d.rec->type, c.type);
    EXPECT_EQ(d.consumed, c.input.size());
    // Only the alternative that the selector names may be present after decoding.
    EXPECT_EQ(d.rec->receipt_message.has_value(), c.type == v3_SecureMessage::kReceiptMessage);
    EXPECT_EQ(d.rec->signed_message.has_value(), c.type == v3_SecureMessage::kSignedMessage);
  }
}

// A signed message with one algorithm (SHA-1), the text X and one signer
// info whose components keep their constructor values.
v3_SignedMessage SmallSignedMessage() {
  v3_SignedMessage s;
  v3_AlgorithmIdentifier sha1;
  sha1.algorithm = *velmor::der::Oid::from_dotted("1.3.14.3.2.26");
  s.digest_algorithms = {sha1};
  s.content.type = v3_BasicMessage::kEdiMessage;
  s.content.edi_message = "X";
  // A single default signer info, which encodes as the 20-byte "signer" of the layout test.
  s.signer_infos = {v3_SignerInfos{}};
  return s;
}

TEST(V3SignedMessage, EncodesLayoutAndDecodesBack) {
  const Bytes sha1 = Hex("30 09 06 05 2b 0e 03 02 1a 05 00");
  const Bytes signer = Hex("30 12 02 01 00 30 03 02 01 00 30 02 05 00 30 02 05 00 04 00");
  // 0x29 = 41 = 3 (version) + 2 + 11 (SHA-1 in the SET) + 3 (IA5String "X") + 2 + 20 (signer
  // info). Wrapping it in [1] below adds two bytes: "a1 2b", 0x2b = 43.
  const Bytes der = Cat({Hex("30 29 02 01 00 31 0b"), sha1, Hex("16 01 58 31 14"), signer});
  EXPECT_EQ(Encode(i2d_v3_SignedMessage, SmallSignedMessage()), der);
  const auto d = DecodePrefix(d2i_v3_SignedMessage, der);
  ASSERT_NE(d.rec, nullptr);
  EXPECT_EQ(*d.rec, SmallSignedMessage());

  v3_SecureMessage secure;
  secure.type = v3_SecureMessage::kSignedMessage;
  secure.signed_message = SmallSignedMessage();
  const Bytes wrapped = Cat({Hex("a1 2b"), der});
  EXPECT_EQ(Encode(i2d_v3_SecureMessage, secure), wrapped);
  const auto ds = DecodePrefix(d2i_v3_SecureMessage, wrapped);
  ASSERT_NE(ds.rec, nullptr);
  EXPECT_EQ(*ds.rec, secure);
}

TEST(V3SignedMessage, ComponentsAreOptional) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    v3_SignedMessage expect;
  };
  v3_SignedMessage text0;
  text0.content.type = v3_BasicMessage::kText0;
  text0.content.text0 = "X";
  v3_SignedMessage no_version;
  no_version.content.type = v3_BasicMessage::kEdiMessage;
  no_version.content.edi_message = "X";
  // An empty SEQUENCE and a version-only SEQUENCE both give the default record. A third SET is
  // refused, and a malformed algorithm inside the SET fails the whole message.
  const std::vector<Case> cases = {
      {"empty sequence", Hex("30 00"), true, v3_SignedMessage{}},
      {"version only", Hex("30 03 02 01 00"), true, v3_SignedMessage{}},
      {"empty sets", Hex("30 07 02 01 00 31 00 31 00"), true, v3_SignedMessage{}},
      {"[0] content", Hex("30 05 a0 03 16 01 58"), true, text0},
      {"content only, version keeps its empty value", Hex("30 03 16 01 58"), true, no_version},
      {"status bits are no basic message", Hex("30 04 03 02 00 31"), false, {}},
      {"three sets", Hex("30 06 31 00 31 00 31 00"), false, {}},
      {"bad algorithm in the set", Hex("30 06 31 04 30 02 02 00"), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = DecodePrefix(d2i_v3_SignedMessage, c.input);
    ASSERT_EQ(d.rec != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(*d.rec, c.expect);
    }
  }
  // Even the default record writes its version, as INTEGER 0.
  EXPECT_EQ(Encode(i2d_v3_SignedMessage, v3_SignedMessage{}), Hex("30 03 02 01 00"));
}

TEST(V3SignedMessage, BasicMessageRefusesNonTextAlternatives) {
  // Status bits, OCTET STRING, [2] and SEQUENCE are all refused. Only the text alternatives, such
  // as the [1] text below, are taken.
  for (const Bytes& in : {Hex("03 02 00 31"), Hex("04 01 41"), Hex("a2 00"), Hex("30 00")}) {
    EXPECT_EQ(DecodePrefix(d2i_v3_BasicMessage, in).rec, nullptr);
  }
  const auto d = DecodePrefix(d2i_v3_BasicMessage, Hex("a1 03 16 01 58"));
  ASSERT_NE(d.rec, nullptr);
  EXPECT_EQ(d.rec->type, v3_BasicMessage::kText1);
  EXPECT_EQ(d.rec->text1, "X");
}

TEST(V3SignedMessage, AlgorithmIdentifierConstructorWritesTheNull) {
  std::unique_ptr<v3_AlgorithmIdentifier, decltype(&v3_AlgorithmIdentifier_free)> a(
      v3_AlgorithmIdentifier_new(), v3_AlgorithmIdentifier_free);
  ASSERT_NE(a, nullptr);
  a->algorithm = *velmor::der::Oid::from_dotted("1.3.14.3.2.26");
  // Only the algorithm was set; the "05 00" NULL parameters come from the constructor.
  EXPECT_EQ(Encode(i2d_v3_AlgorithmIdentifier, *a), Hex("30 09 06 05 2b 0e 03 02 1a 05 00"));
}

// ---------------------------------------------------------------------------
// Lengths as partners' fixed-width encoders write them

TEST(V3Codecs, AcceptLongFormLengthsAndWriteMinimalOnes) {
  using velmor_test::ExpectWideLengthsReadAsDer;
  v3_SecureMessage signed_msg;
  signed_msg.type = v3_SecureMessage::kSignedMessage;
  signed_msg.signed_message = SmallSignedMessage();
  const struct {
    const char* name;
    std::function<void()> check;
  } cases[] = {
      {"basic EDI",
       [] {
         // The DER input already uses a two-octet long-form length, because 300 = 0x012c.
         ExpectWideLengthsReadAsDer(d2i_v3_IaMessage, i2d_v3_IaMessage,
                                    Cat({Hex("16 82 01 2c"), Text(std::string(300, 'E'))}));
       }},
      {"status",
       [] {
         ExpectWideLengthsReadAsDer(d2i_v3_IaMessage, i2d_v3_IaMessage,
                                    Cat({Hex("03 21 04"), Text(Pattern(4, 4))}));
       }},
      {"[0] text",
       [] {
         ExpectWideLengthsReadAsDer(d2i_v3_IaMessage, i2d_v3_IaMessage, Hex("a0 03 16 01 58"));
       }},
      {"receipt octets",
       [] {
         // "04 81 80" is already long form here, because the 128-byte content exceeds 127.
         ExpectWideLengthsReadAsDer(
             d2i_v3_IaMessage, i2d_v3_IaMessage,
             Cat({Hex("04 81 80 a2 7e 30 7c 04 69"), Text(kIsa), Hex("13 0f"), Text(kTime)}));
       }},
      {"secure receipt",
       [] {
         ExpectWideLengthsReadAsDer(
             d2i_v3_SecureMessage, i2d_v3_SecureMessage,
             Cat({Hex("a2 7e 30 7c 04 69"), Text(kIsa), Hex("13 0f"), Text(kTime)}));
       }},
      {"secure signed message",
       [&] {
         ExpectWideLengthsReadAsDer(d2i_v3_SecureMessage, i2d_v3_SecureMessage,
                                    Encode(i2d_v3_SecureMessage, signed_msg));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

}  // namespace
