// Tests of the ia_asn1 codecs: the exact bytes of integrity, signed, status and
// receipt messages, the decoders' acceptance rules (mandatory components,
// optional [0] bodies, indefinite lengths, trailing bytes, the enhancements
// CHOICE) and the i2d/d2i calling conventions.
#include "formats/ia_asn1.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/tcif98_006v2.h"
#include "tests/formats/formats_test_util.h"

namespace {

using velmor::der::BitString;
using velmor::der::Integer;
using velmor::der::Oid;
using velmor_test::Bytes;
using velmor_test::Cat;
using velmor_test::Decode;
using velmor_test::Encode;
using velmor_test::Hex;
using velmor_test::kCountryName;
using velmor_test::kDigestText;
using velmor_test::kEdi1;
using velmor_test::kEdi1Hex;
using velmor_test::kEdi2;
using velmor_test::kEdi2Hex;
using velmor_test::kEdi3;
using velmor_test::kEdi3Hex;
using velmor_test::kIsa;
using velmor_test::kOrganizationName;
using velmor_test::kReceipt;
using velmor_test::kReceiptHex;
using velmor_test::kRsa;
using velmor_test::kRsaHex;
using velmor_test::kSha1;
using velmor_test::kSha1Hex;
using velmor_test::kStatus;
using velmor_test::kStatusHex;
using velmor_test::kTime;
using velmor_test::Text;

// --- Records as the client hub builds them ------------------------------------

IA_EDI_MSG_01 ContentInfo(const std::string& text) {
  // The basicEDImessage record that the integrity and signed builders nest: identifier kEdi1 and
  // the text as its content, which ContentInfo("X") writes as 18 bytes, "30 10", the OID and "a0
  // 03 04 01 58".
  IA_EDI_MSG_01 r;
  r.content_type = kEdi1;
  r.content = text;
  return r;
}

IA_EDI_MSG_03 IntegrityMessage(const std::string& text, const std::string& digest) {
  IA_EDI_MSG_03 r;
  r.content_type = kEdi3;
  // The body is filled through content without being created here; the record's constructor
  // supplies it, as the constructor test checks for receipts.
  r.content->version = Integer::from_long(0);
  // The digest algorithm is a bare OBJECT IDENTIFIER, not an AlgorithmIdentifier SEQUENCE; the
  // decoder refuses the SEQUENCE form, as IntegrityRefusesMissingDigestAndAlgorithmSequence shows.
  r.content->digest_algorithm = kSha1;
  r.content->content_info = ContentInfo(text);
  r.content->digest = digest;
  return r;
}

IA_EDI_MSG_09 SignedMessage(const std::string& text, const std::string& signature) {
  IA_EDI_MSG_09 r;
  r.content_type = kEdi2;
  IA_EDI_MSG_08& c = *r.content;
  c.version = Integer::from_long(0);
  // digestAlgorithms is a SET holding one bare OID, written as "31 07" and kSha1Hex in
  // SignedBytes.
  c.digest_algorithms = {IA_EDI_MSG_07A{kSha1}};
  c.content_info = ContentInfo(text);
  IA_EDI_MSG_07 si;
  si.version = Integer::from_long(0);
  si.issuer_and_serial.issuer_country.attributes = {IA_EDI_MSG_04{kCountryName, "US"}};
  si.issuer_and_serial.issuer_organization.attributes = {IA_EDI_MSG_05{kOrganizationName, "Acme"}};
  // 0x1234 needs two content octets, so the serial is written as "02 02 12 34".
  si.issuer_and_serial.serial_number = Integer::from_long(0x1234);
  si.digest_algorithm = kSha1;
  si.digest_encryption_algorithm = kRsa;
  si.encrypted_digest = signature;
  c.signer_infos = {si};
  return r;
}

IA_STATUS_MSG StatusMessage(const std::string& pattern) {
  IA_STATUS_MSG r;
  r.content_type = kStatus;
  // No unused-bit count is given; the expected bytes show the encoder taking it from the last
  // character's trailing zero bits: '0' (0x30) and 'P' (0x50) give 04, '1' (0x31) gives 00.
  r.status_bits = BitString{pattern, std::nullopt};
  return r;
}

IA_RECEIPT_MSG_04 Receipt(std::optional<IA_RECEIPT_ENHANCEMENTS> enh) {
  IA_RECEIPT_MSG_04 r;
  r.content_type = kReceipt;
  r.content->isa_header = kIsa;
  r.content->receipt_time = kTime;
  // An empty optional writes no enhancements; a present one becomes the [1] or [2] element after
  // the receipt time.
  r.content->enhancements = std::move(enh);
  return r;
}

IA_RECEIPT_ENHANCEMENTS WithDigest(const std::string& digest) {
  IA_RECEIPT_ENHANCEMENTS e;
  // kWithDigest is written as the context tag [1] around a SEQUENCE of algorithm and digest ("a1
  // 33 30 31").
  e.type = IA_RECEIPT_ENHANCEMENTS::kWithDigest;
  e.with_digest = IA_RECEIPT_MSG_01{kSha1, digest};
  return e;
}

IA_RECEIPT_ENHANCEMENTS WithDigSig(const std::string& signature) {
  IA_RECEIPT_ENHANCEMENTS e;
  // kWithDigSig is written as [2] ("a2 11 30 0f" for a 2-byte signature).
  e.type = IA_RECEIPT_ENHANCEMENTS::kWithDigSig;
  e.with_dig_sig = IA_RECEIPT_MSG_02{kRsa, signature};
  return e;
}

std::string Pattern(int one_at) {
  // 32 '0' characters with a single '1' at one_at; any negative position leaves all zeros, e.g.
  // Pattern(4) is "00001" followed by 27 zeros.
  std::string p(32, '0');
  if (one_at >= 0) p[static_cast<size_t>(one_at)] = '1';
  return p;
}

// The integrity message for "X": 87 bytes.
Bytes IntegrityBytes() {
  // Lengths as traced: 2 header bytes + 11 OID bytes + 2 for [0] + 72 contents = 87; the content
  // info inside is 18 bytes and the digest 2 + 40.
  return Cat({Hex("30 55"), Hex(kEdi3Hex), Hex("a0 48 30 46 02 01 00"), Hex(kSha1Hex), Hex("30 10"),
              Hex(kEdi1Hex), Hex("a0 03 04 01 58 04 28"), Text(kDigestText)});
}

// The signed message for "X" with a 4-byte signature: 116 bytes.
Bytes SignedBytes() {
  // 2 + 0x72 (114) = 116 bytes; the issuer country and organization each sit in their own SEQUENCE
  // of a SET of one attribute, with PrintableString (0x13) values.
  return Cat({Hex("30 72"), Hex(kEdi2Hex), Hex("a0 65 30 63 02 01 00 31 07"), Hex(kSha1Hex),
              Hex("30 10"), Hex(kEdi1Hex), Hex("a0 03 04 01 58"), Hex("31 43 30 41 02 01 00 30 24"),
              Hex("30 0d 31 0b 30 09 06 03 55 04 06 13 02 55 53"),
              Hex("30 0f 31 0d 30 0b 06 03 55 04 0a 13 04 41 63 6d 65"), Hex("02 02 12 34"),
              Hex(kSha1Hex), Hex(kRsaHex), Hex("04 04 01 02 03 04")});
}

// --- Exact encodings -----------------------------------------------------------

TEST(IaAsn1Encoding, MessagesHaveTheirExactBytes) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  // Each case pairs an encoder's output with hand-written bytes, so any change in tag, length or
  // order shows up as a byte difference.
  const std::vector<Case> cases = {
      {"content info X", Encode(i2d_IA_EDI_MSG_basic, ContentInfo("X")),
       Cat({Hex("30 10"), Hex(kEdi1Hex), Hex("a0 03 04 01 58")})},
      {"integrity X", Encode(i2d_IA_EDI_MSG_integrity, IntegrityMessage("X", kDigestText)),
       IntegrityBytes()},
      {"signed X", Encode(i2d_IA_EDI_MSG_signed, SignedMessage("X", "\x01\x02\x03\x04")),
       SignedBytes()},
      {"status TEST", Encode(i2d_IA_STATUS_MSG, StatusMessage(Pattern(-1))),
       Cat({Hex("30 30"), Hex(kStatusHex), Hex("a0 23 03 21 04"), Text(Pattern(-1))})},
      {"status STOP_WAN", Encode(i2d_IA_STATUS_MSG, StatusMessage(Pattern(4))),
       Cat({Hex("30 30"), Hex(kStatusHex), Hex("a0 23 03 21 04"), Text(Pattern(4))})},
      {"status ending in 1", Encode(i2d_IA_STATUS_MSG, StatusMessage(Pattern(31))),
       Cat({Hex("30 30"), Hex(kStatusHex), Hex("a0 23 03 21 00"), Text(Pattern(31))})},
      {"status free text", Encode(i2d_IA_STATUS_MSG, StatusMessage("HELP")),
       Cat({Hex("30 14"), Hex(kStatusHex), Hex("a0 07 03 05 04"), Text("HELP")})},
      {"issuer country without countryName",
       Encode(i2d_IA_EDI_MSG_04S, IA_EDI_MSG_04S{{IA_EDI_MSG_04{kCountryName, ""}}}),
       Hex("30 0b 31 09 30 07 06 03 55 04 06 13 00")},
      {"withDigest", Encode(i2d_IA_RECEIPT_ENHANCEMENTS, WithDigest(kDigestText)),
       Cat({Hex("a1 33 30 31"), Hex(kSha1Hex), Hex("04 28"), Text(kDigestText)})},
      {"withDigSig", Encode(i2d_IA_RECEIPT_ENHANCEMENTS, WithDigSig("\xde\xad")),
       Cat({Hex("a2 11 30 0f"), Hex(kRsaHex), Hex("04 02 de ad")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// A 105-character ISA makes the body 2+105+2+15 = 124 (0x7c), [0] 126, and the outer contents
// 11+2+126 = 139 (0x8b), which exceeds 127 and so needs the long form "81 8b": 3 + 139 = 142
// bytes.
TEST(IaAsn1Encoding, ReceiptsHaveTheirExactLengthsAndPrefixes) {
  ASSERT_EQ(kIsa.size(), 105u);
  const Bytes basic = Encode(i2d_IA_RECEIPT_MSG_basic, Receipt(std::nullopt));
  ASSERT_EQ(basic.size(), 142u);
  EXPECT_EQ(basic, Cat({Hex("30 81 8b"), Hex(kReceiptHex), Hex("a0 7e 30 7c 04 69"), Text(kIsa),
                        Hex("13 0f"), Text(kTime)}));

  // A constructor-made enhancements record (type -1) writes nothing either.
  EXPECT_EQ(Encode(i2d_IA_RECEIPT_MSG_basic, Receipt(IA_RECEIPT_ENHANCEMENTS())), basic);

  // The [1] enhancement adds 53 bytes: the body becomes 177 (0xb1), [0] 180 (0xb4), the outer 194
  // (0xc2), 197 in all, each now in two-byte long form.
  const Bytes digest = Encode(i2d_IA_RECEIPT_MSG_basic, Receipt(WithDigest(kDigestText)));
  ASSERT_EQ(digest.size(), 197u);
  EXPECT_EQ(digest, Cat({Hex("30 81 c2"), Hex(kReceiptHex), Hex("a0 81 b4 30 81 b1 04 69"),
                         Text(kIsa), Hex("13 0f"), Text(kTime), Hex("a1 33 30 31"), Hex(kSha1Hex),
                         Hex("04 28"), Text(kDigestText)}));
}

TEST(IaAsn1Encoding, FollowsTheI2dConventions) {
  // A null record measures as 0 rather than failing.
  EXPECT_EQ(i2d_IA_STATUS_MSG(nullptr, nullptr), 0);
  // Absent [0] body: the identifier alone.
  IA_STATUS_MSG bare;
  bare.content_type = kStatus;
  bare.status_bits.reset();
  EXPECT_EQ(Encode(i2d_IA_STATUS_MSG, bare), Cat({Hex("30 0b"), Hex(kStatusHex)}));
  // A cursor pointing at nothing is refused rather than written through.
  unsigned char* nowhere = nullptr;
  // A cursor holding null is refused with -1 instead of getting a buffer allocated, and the error
  // it queues is cleared so later tests start clean.
  EXPECT_EQ(i2d_IA_STATUS_MSG(&bare, &nowhere), -1);
  ERR_clear_error();
}

// --- Decoding --------------------------------------------------------------------

TEST(IaAsn1Decoding, DecodesWhatItEncodes) {
  const auto integrity = IntegrityMessage("X", kDigestText);
  auto i = Decode(d2i_IA_EDI_MSG_integrity, IntegrityBytes());
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, integrity);

  const auto signed_msg = SignedMessage("X", "\x01\x02\x03\x04");
  auto s = Decode(d2i_IA_EDI_MSG_signed, SignedBytes());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, signed_msg);

  auto st = Decode(d2i_IA_STATUS_MSG, Encode(i2d_IA_STATUS_MSG, StatusMessage(Pattern(23))));
  ASSERT_TRUE(st);
  // Decoding gives back the same '0'/'1' characters, so the unused-bit count the encoder chose is
  // not turned into extra characters.
  EXPECT_EQ(*st, StatusMessage(Pattern(23)));  // the receiver sees the same characters

  for (const auto& enh : {WithDigest(kDigestText), WithDigSig(std::string("\x00\xff", 2))}) {
    auto r = Decode(d2i_IA_RECEIPT_MSG_basic, Encode(i2d_IA_RECEIPT_MSG_basic, Receipt(enh)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Receipt(enh));
  }
  // Receipt({}) passes an empty optional, so the decoded record's enhancements stay empty, unlike
  // a record from IA_RECEIPT_MSG_04_new, which holds one of type -1.
  auto basic = Decode(d2i_IA_RECEIPT_MSG_basic, Encode(i2d_IA_RECEIPT_MSG_basic, Receipt({})));
  ASSERT_TRUE(basic);
  EXPECT_FALSE(basic->content->enhancements) << "a basic receipt has no enhancements record";
}

TEST(IaAsn1Decoding, IntegrityRefusesMissingDigestAndAlgorithmSequence) {
  // Integrity content without its digest.
  const Bytes no_digest = Cat({Hex("30 2b"), Hex(kEdi3Hex), Hex("a0 1e 30 1c 02 01 00"),
                               Hex(kSha1Hex), Hex("30 10"), Hex(kEdi1Hex), Hex("a0 03 04 01 58")});
  // 0x2b = 43 is the DER without the 42-byte digest element; the digest is mandatory, so the
  // decode fails.
  EXPECT_FALSE(Decode(d2i_IA_EDI_MSG_integrity, no_digest));

  // The module's IntegrityEDImessage: the algorithm is a SEQUENCE with NULL.
  IntegrityEDImessage module;
  module.content_type = kEdi3;
  module.content->version = Integer::from_long(0);
  module.content->digest_algorithm->algorithm = kSha1;
  module.content->content_info->content_type = kEdi1;
  module.content->content_info->content = "X";
  module.content->digest = kDigestText;
  const Bytes with_sequence = Encode(i2d_IntegrityEDImessage, module);
  ASSERT_FALSE(with_sequence.empty());
  // The module's form wraps the algorithm in a SEQUENCE with NULL parameters; the IA integrity
  // decoder expects a bare OID there and must refuse it.
  EXPECT_FALSE(Decode(d2i_IA_EDI_MSG_integrity, with_sequence));
}

TEST(IaAsn1Decoding, RefusesMalformedMessages) {
  // The offsets follow from the layout: 2 header bytes + 11 OID bytes put [0] at 13, and a0 48 30
  // 46 put the version INTEGER tag at 17.
  const Bytes good = IntegrityBytes();  // [13] is the [0] tag, [17] the version tag
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes trailing_in_tag = with(1, 0x57);
  // Outer and [0] lengths both grow by 2 while the inner SEQUENCE keeps "30 46", so the appended
  // "05 00" lies inside [0] after that SEQUENCE.
  trailing_in_tag[14] = 0x4a;  // [0] grows by the two bytes appended below
  trailing_in_tag.insert(trailing_in_tag.end(), {0x05, 0x00});
  struct Case {
    const char* name;
    Bytes input;
    bool status;  // decoded as a status message, else as an integrity message
  };
  // The first case keeps the 74 bytes from [0] onward (87 - 13 = 0x4a) under a new SEQUENCE
  // header, so only the content type is gone.
  const std::vector<Case> cases = {
      {"missing content type", Cat({Hex("30 4a"), Bytes(good.begin() + 13, good.end())}), false},
      {"trailing bytes in the SEQUENCE",
       Cat({Hex("30 57"), Bytes(good.begin() + 2, good.end()), Hex("05 00")}), false},
      {"trailing bytes inside [0]", trailing_in_tag, false},
      {"[0] body written as [1]", with(13, 0xa1), false},
      {"version as OCTET STRING", with(17, 0x04), false},
      {"truncated by one byte", Bytes(good.begin(), good.end() - 1), false},
      {"SET instead of SEQUENCE", Cat({Hex("31 0b"), Hex(kStatusHex)}), true},
      {"body as primitive [0]", Cat({Hex("30 10"), Hex(kStatusHex), Hex("80 03 03 01 00")}), true},
      {"indefinite SEQUENCE without end-of-contents", Cat({Hex("30 80"), Hex(kStatusHex)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      EXPECT_FALSE(Decode(d2i_IA_STATUS_MSG, c.input));
    } else {
      EXPECT_FALSE(Decode(d2i_IA_EDI_MSG_integrity, c.input));
    }
  }
}

TEST(IaAsn1Decoding, SignerValueMustBePrintableString) {
  Bytes b = SignedBytes();
  // The country value "US" sits after "06 03 55 04 06"; retag it as UTF8String.
  const Bytes needle = Hex("06 03 55 04 06 13");
  auto at = std::search(b.begin(), b.end(), needle.begin(), needle.end());
  ASSERT_NE(at, b.end());
  *(at + 5) = 0x0c;
  EXPECT_FALSE(Decode(d2i_IA_EDI_MSG_signed, b));
}

TEST(IaAsn1Decoding, AcceptsAbsentBodyAndIndefiniteLengths) {
  // No [0] body: the record keeps the constructor's empty body.
  auto bare = Decode(d2i_IA_EDI_MSG_integrity, Cat({Hex("30 0b"), Hex(kEdi3Hex)}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->content_type, kEdi3);
  // The decoded body equals a default-constructed IA_EDI_MSG_02, so an absent [0] leaves no
  // partial fields behind.
  EXPECT_EQ(bare->content, IA_EDI_MSG_02());

  // The integrity message with every constructed element in indefinite form.
  const Bytes indefinite =
      Cat({Hex("30 80"), Hex(kEdi3Hex), Hex("a0 80 30 80 02 01 00"), Hex(kSha1Hex), Hex("30 80"),
           Hex(kEdi1Hex), Hex("a0 80 04 01 58 00 00 00 00 04 28"), Text(kDigestText),
           Hex("00 00 00 00 00 00")});
  // Every "80" length needs its own "00 00": two close the content info's [0] and SEQUENCE, and
  // the six trailing zeros close the integrity SEQUENCE, [0] and the outer SEQUENCE.
  auto i = Decode(d2i_IA_EDI_MSG_integrity, indefinite);
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, IntegrityMessage("X", kDigestText));

  // A receipt whose enhancements come in indefinite form.
  const Bytes receipt =
      Cat({Hex("30 80"), Hex(kReceiptHex), Hex("a0 80 30 80 04 69"), Text(kIsa), Hex("13 0f"),
           Text(kTime), Hex("a1 80 30 80"), Hex(kSha1Hex), Hex("04 28"), Text(kDigestText),
           Hex("00 00 00 00 00 00 00 00 00 00")});
  // Ten trailing zeros close five indefinite levels: the enhancement's SEQUENCE, [1], the body
  // SEQUENCE, [0] and the outer SEQUENCE.
  auto r = Decode(d2i_IA_RECEIPT_MSG_basic, receipt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Receipt(WithDigest(kDigestText)));
}

// Partners whose encoders write fixed-width lengths; what we send back is DER.
TEST(IaAsn1Decoding, AcceptsLongFormLengthsAndWritesMinimalOnes) {
  using velmor_test::ExpectWideLengthsReadAsDer;
  auto receipt = [](std::optional<IA_RECEIPT_ENHANCEMENTS> enh) {
    // Each case encodes DER first, then ExpectWideLengthsReadAsDer checks 1-, 2- and 4-octet
    // lengths decode to the same record and re-encode to that DER.
    ExpectWideLengthsReadAsDer(d2i_IA_RECEIPT_MSG_basic, i2d_IA_RECEIPT_MSG_basic,
                               Encode(i2d_IA_RECEIPT_MSG_basic, Receipt(std::move(enh))));
  };
  const struct {
    const char* name;
    std::function<void()> check;
  } cases[] = {
      {"integrity",
       [] {
         ExpectWideLengthsReadAsDer(d2i_IA_EDI_MSG_integrity, i2d_IA_EDI_MSG_integrity,
                                    IntegrityBytes());
       }},
      {"signed",
       [] {
         ExpectWideLengthsReadAsDer(d2i_IA_EDI_MSG_signed, i2d_IA_EDI_MSG_signed, SignedBytes());
       }},
      {"status",
       [] {
         ExpectWideLengthsReadAsDer(d2i_IA_STATUS_MSG, i2d_IA_STATUS_MSG,
                                    Encode(i2d_IA_STATUS_MSG, StatusMessage(Pattern(4))));
       }},
      {"basic receipt", [&] { receipt(std::nullopt); }},
      {"receipt with digest", [&] { receipt(WithDigest(kDigestText)); }},
      {"receipt with signature", [&] { receipt(WithDigSig(std::string(256, 's'))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }

  // The content info of "X" with its SEQUENCE length in two octets.
  auto x =
      Decode(d2i_IA_EDI_MSG_basic, Cat({Hex("30 82 00 10"), Hex(kEdi1Hex), Hex("a0 03 04 01 58")}));
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, ContentInfo("X"));
}

TEST(IaAsn1Decoding, EnhancementsChoiceRefusesOtherTags) {
  const Bytes body = Cat({Hex("04 69"), Text(kIsa), Hex("13 0f"), Text(kTime)});
  for (uint8_t tag : {0xa3, 0xa0, 0x30, 0x81}) {
    SCOPED_TRACE(static_cast<int>(tag));
    const Bytes enh = Cat({Bytes{tag, 0x02}, Hex("05 00")});
    // 0x80 = 128 is the 124-byte body plus the 4-byte enhancement, so only the enhancement's tag
    // is wrong.
    const Bytes content = Cat({Hex("30 81 80"), body, enh});
    testing::internal::CaptureStderr();
    // Besides failing, each refusal prints one fixed line to standard error, checked character for
    // character.
    EXPECT_FALSE(Decode(d2i_IA_RECEIPT_MSG_03, content));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Enhansement get ERROR. . . . . . . .\n");
  }
  // An enhancement whose inner SEQUENCE is followed by more bytes inside [1].
  const Bytes extra =
      Cat({Hex("a1 35 30 31"), Hex(kSha1Hex), Hex("04 28"), Text(kDigestText), Hex("05 00")});
  // 0x35 = 53 covers the 51-byte SEQUENCE plus "05 00"; bytes left over inside [1] after the
  // CHOICE's value must fail the decode.
  EXPECT_FALSE(Decode(d2i_IA_RECEIPT_ENHANCEMENTS, extra));
}

TEST(IaAsn1Decoding, FollowsTheD2iConventions) {
  const Bytes msg = Encode(i2d_IA_STATUS_MSG, StatusMessage(Pattern(12)));
  Bytes buf = Cat({msg, Hex("30 00")});  // a second value after the first

  // One value is read; the cursor stops right after it.
  const unsigned char* p = buf.data();
  // The length covers both values, yet only the first is read and the cursor stops at its end.
  std::unique_ptr<IA_STATUS_MSG> a(d2i_IA_STATUS_MSG(nullptr, &p, static_cast<long>(buf.size())));
  ASSERT_TRUE(a);
  EXPECT_EQ(p, buf.data() + msg.size());

  // The out argument receives the record; a caller's record is reused.
  IA_STATUS_MSG* out = nullptr;
  p = buf.data();
  IA_STATUS_MSG* got = d2i_IA_STATUS_MSG(&out, &p, static_cast<long>(msg.size()));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, out);
  const unsigned char* q = buf.data();
  // Passing a non-null *out decodes into that record and returns the same pointer.
  EXPECT_EQ(d2i_IA_STATUS_MSG(&out, &q, static_cast<long>(msg.size())), out);

  // On failure the caller's record is neither freed nor changed.
  const IA_STATUS_MSG before = *out;
  q = buf.data();
  // One byte short fails: the cursor stays at the start and the caller's record keeps its earlier
  // value.
  EXPECT_EQ(d2i_IA_STATUS_MSG(&out, &q, static_cast<long>(msg.size()) - 1), nullptr);
  EXPECT_EQ(q, buf.data());
  EXPECT_EQ(*out, before);
  IA_STATUS_MSG_free(out);

  // Nothing to read.
  q = buf.data();
  // A zero length and a null cursor both return null without reading.
  EXPECT_EQ(d2i_IA_STATUS_MSG(nullptr, &q, 0), nullptr);
  const unsigned char* none = nullptr;
  EXPECT_EQ(d2i_IA_STATUS_MSG(nullptr, &none, 10), nullptr);
  ERR_clear_error();
}

TEST(IaAsn1Decoding, FailureQueuesAsn1Error) {
  ERR_clear_error();
  const Bytes bad = Hex("30 03 02 01 00");
  const unsigned char* p = bad.data();
  // "30 03 02 01 00" is a SEQUENCE holding only an INTEGER; the signed decoder fails, and the last
  // error queued carries ASN.1's nested-error reason.
  EXPECT_EQ(d2i_IA_EDI_MSG_signed(nullptr, &p, static_cast<long>(bad.size())), nullptr);
  const unsigned long last = ERR_peek_last_error();
  EXPECT_EQ(ERR_GET_LIB(last), ERR_LIB_ASN1);
  EXPECT_EQ(ERR_GET_REASON(last), ERR_R_NESTED_ASN1_ERROR);
  ERR_clear_error();
}

TEST(IaAsn1Encoding, RefusesUnsetMandatoryIdentifiers) {
  IA_EDI_MSG_09 top = SignedMessage("X", "sig");
  top.content_type = Oid{};
  IA_EDI_MSG_09 inner = SignedMessage("X", "sig");
  inner.content->content_info.content_type = Oid{};
  IA_EDI_MSG_09 in_set = SignedMessage("X", "sig");
  in_set.content->digest_algorithms.push_back(IA_EDI_MSG_07A{});
  IA_EDI_MSG_09 deep_in_set = SignedMessage("X", "sig");
  deep_in_set.content->signer_infos[0].issuer_and_serial.issuer_country.attributes[0].type = Oid{};
  // Unset identifiers at the top, in the content info, as an added SET element and deep in a
  // signer's issuer all make the measuring call fail; the queue is cleared each time so the reason
  // checked comes from this record.
  for (const auto* r : {&top, &inner, &in_set, &deep_in_set}) {
    ERR_clear_error();
    EXPECT_EQ(i2d_IA_EDI_MSG_signed(r, nullptr), -1);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), ASN1_R_FIELD_MISSING);
  }
  ERR_clear_error();
}

TEST(IaAsn1Records, ConstructorGivesEmptyComponents) {
  std::unique_ptr<IA_RECEIPT_MSG_04, decltype(&IA_RECEIPT_MSG_04_free)> r(IA_RECEIPT_MSG_04_new(),
                                                                          IA_RECEIPT_MSG_04_free);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->content_type.empty());
  ASSERT_TRUE(r->content);
  ASSERT_TRUE(r->content->enhancements);
  // The constructor allocates an enhancements record with type -1, meaning no alternative is
  // chosen.
  EXPECT_EQ(r->content->enhancements->type, -1);
  // The identifier must be set before the record can be written.
  ERR_clear_error();
  EXPECT_EQ(i2d_IA_RECEIPT_MSG_basic(r.get(), nullptr), -1);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), ASN1_R_FIELD_MISSING);
  ERR_clear_error();
  // Empty strings are written; an unchosen enhancement writes nothing.
  r->content_type = kReceipt;
  // Empty ISA and time strings still write "04 00" and "13 00", and the type -1 enhancement adds
  // no bytes.
  EXPECT_EQ(Encode(i2d_IA_RECEIPT_MSG_basic, *r),
            Cat({Hex("30 13"), Hex(kReceiptHex), Hex("a0 06 30 04 04 00 13 00")}));
  // Freeing a null signed record must simply return.
  IA_EDI_MSG_09_free(nullptr);
}

}  // namespace
