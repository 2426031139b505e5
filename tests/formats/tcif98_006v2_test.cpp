// Tests of the Issue 2 module codecs: exact bytes (shared with the ia_asn1
// codecs where both write a message), the module decoders' acceptance of
// absent components and masked tags, the receipt-enhancements rules, and
// receipts built by the ia_asn1 encoder read back by the module decoder.
#include "formats/tcif98_006v2.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/ia_asn1.h"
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
using velmor_test::kEdi3;
using velmor_test::kEdi3Hex;
using velmor_test::kIsa;
using velmor_test::kReceipt;
using velmor_test::kReceiptHex;
using velmor_test::kRsa;
using velmor_test::kSha1;
using velmor_test::kSha1Hex;
using velmor_test::kStatus;
using velmor_test::kTime;
using velmor_test::Text;

// Builds a module plain message with the kEdi1 content type. An empty text still leaves the
// content present and empty; the "without content" case resets it afterwards so that the [0]
// component is left out.
PlainEDImessage Plain(const std::string& text) {
  PlainEDImessage r;
  r.content_type = kEdi1;
  r.content = text;
  return r;
}

// The content record is reached through `->` and filled in place. Passing std::nullopt gives a
// receipt with no enhancements record, which encodes as the 139-byte kBasicReceipt.
IaReceiptMessage ModuleReceipt(std::optional<Enhancements> enh) {
  IaReceiptMessage r;
  r.content_type = kReceipt;
  r.content->isa_header = kIsa;
  r.content->receipt_time = kTime;
  r.content->enhancements = std::move(enh);
  return r;
}

// Holds the same field values in the ia_asn1 family, so that i2d_IA_RECEIPT_MSG_basic and the
// module encoder can be compared byte for byte.
IA_RECEIPT_MSG_04 Asn1Receipt(std::optional<IA_RECEIPT_ENHANCEMENTS> enh) {
  IA_RECEIPT_MSG_04 r;
  r.content_type = kReceipt;
  r.content->isa_header = kIsa;
  r.content->receipt_time = kTime;
  r.content->enhancements = std::move(enh);
  return r;
}

// Outer length 0x8b = 139 = 11 bytes of content-type identifier + 2 ("a0 7e") + 126. The 126 is 2
// ("30 7c") + 124, and 124 = 2 + 105 ISA bytes (0x69) + 2 + 15 time bytes (0x0f).
const Bytes kBasicReceipt = Cat({Hex("30 81 8b"), Hex(kReceiptHex), Hex("a0 7e 30 7c 04 69"),
                                 Text(kIsa), Hex("13 0f"), Text(kTime)});
// [1] around a SEQUENCE of the SHA-1 identifier and a 40-byte OCTET STRING. 0x33 = 51 = 2 + 49,
// and 49 = 7 identifier bytes + 2 + 40. Appended to the 124-byte receipt body, it gives the 177
// (0xb1) of the "receipt with digest" case.
const Bytes kDigestEnhancement =
    Cat({Hex("a1 33 30 31"), Hex(kSha1Hex), Hex("04 28"), Text(kDigestText)});

// --- Exact encodings -----------------------------------------------------------

TEST(Tcif98v2Encoding, MessagesHaveTheirExactBytes) {
  Enhancements digest;
  digest.type = Enhancements::kWithDigest;
  digest.with_digest = WithDigest{kSha1, kDigestText};

  // Resetting the content leaves only the content type, so the expected bytes are "30 0b" followed
  // by the 11-byte identifier.
  PlainEDImessage no_content = Plain("");
  no_content.content.reset();

  // 32 '0' characters with no unused-bit count set. The expected BIT STRING "03 21 04" carries 33
  // content bytes: one unused-bits octet (04) and then the characters as text.
  IaStatusMessage status;
  status.content_type = kStatus;
  status.status_bits = BitString{std::string(32, '0'), std::nullopt};

  IntegrityEDImessage integrity;
  integrity.content_type = kEdi3;
  integrity.content->version = Integer::from_long(0);
  // Only the algorithm is set. The expected bytes still show "05 00" after the identifier, because
  // the algorithm identifier's constructor supplies the NULL parameters (see the last case).
  integrity.content->digest_algorithm->algorithm = kSha1;
  integrity.content->content_info->content_type = kEdi1;
  integrity.content->content_info->content = "X";
  integrity.content->digest = kDigestText;

  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  // The "issuer country set" case shows that an empty attribute value is still written, as "13
  // 00", while an empty set or unset components (the two "omitted" cases) leave only an empty
  // SEQUENCE "30 00".
  const std::vector<Case> cases = {
      {"plain EDI X", Encode(i2d_PlainEDImessage, Plain("X")),
       Hex("30 10 06 09 2b 06 01 04 01 9b 78 07 01 a0 03 04 01 58")},
      {"plain EDI without content", Encode(i2d_PlainEDImessage, no_content),
       Cat({Hex("30 0b"), Hex(kEdi1Hex)})},
      {"basic receipt", Encode(i2d_IaReceiptMessage, ModuleReceipt(std::nullopt)), kBasicReceipt},
      {"receipt with digest", Encode(i2d_IaReceiptMessage, ModuleReceipt(digest)),
       Cat({Hex("30 81 c2"), Hex(kReceiptHex), Hex("a0 81 b4 30 81 b1 04 69"), Text(kIsa),
            Hex("13 0f"), Text(kTime), kDigestEnhancement})},
      {"status TEST", Encode(i2d_IaStatusMessage, status),
       Cat({Hex("30 30 06 09 2b 06 01 04 01 9b 78 07 61 a0 23 03 21 04"),
            Text(std::string(32, '0'))})},
      {"integrity with an algorithm sequence", Encode(i2d_IntegrityEDImessage, integrity),
       Cat({Hex("30 59"), Hex(kEdi3Hex), Hex("a0 4c 30 4a 02 01 00 30 09"), Hex(kSha1Hex),
            Hex("05 00 30 10"), Hex(kEdi1Hex), Hex("a0 03 04 01 58 04 28"), Text(kDigestText)})},
      {"issuer country set", Encode(i2d_IssuerCountryX, IssuerCountryX{{{kCountryName, ""}}}),
       Hex("30 0b 31 09 30 07 06 03 55 04 06 13 00")},
      {"issuer country sequence",
       Encode(i2d_IssuerCountryXX, IssuerCountryXX{{{kCountryName, "US"}}}),
       Hex("30 0d 30 0b 30 09 06 03 55 04 06 13 02 55 53")},
      {"empty set omitted", Encode(i2d_IssuerCountryX, IssuerCountryX{}), Hex("30 00")},
      {"unset components omitted", Encode(i2d_WithDigest, WithDigest{Oid{}, std::nullopt}),
       Hex("30 00")},
      {"algorithm from the constructor", Encode(i2d_AlgorithmIdentifier, AlgorithmIdentifier{}),
       Hex("30 02 05 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  // A CHOICE without alternative writes nothing.
  EXPECT_EQ(i2d_Enhancements(std::make_unique<Enhancements>().get(), nullptr), 0);
}

// The module encoder and the ia_asn1 encoder must produce identical receipts, both without
// enhancements and with the digest enhancement.
TEST(Tcif98v2Encoding, ReceiptBytesMatchTheAsn1Encoder) {
  // The digest enhancement in its ia_asn1 form. module_digest below holds the same values in
  // module types.
  IA_RECEIPT_ENHANCEMENTS digest;
  digest.type = IA_RECEIPT_ENHANCEMENTS::kWithDigest;
  digest.with_digest = IA_RECEIPT_MSG_01{kSha1, kDigestText};
  Enhancements module_digest;
  module_digest.type = Enhancements::kWithDigest;
  module_digest.with_digest = WithDigest{kSha1, kDigestText};

  EXPECT_EQ(Encode(i2d_IaReceiptMessage, ModuleReceipt(std::nullopt)),
            Encode(i2d_IA_RECEIPT_MSG_basic, Asn1Receipt(std::nullopt)));
  EXPECT_EQ(Encode(i2d_IaReceiptMessage, ModuleReceipt(module_digest)),
            Encode(i2d_IA_RECEIPT_MSG_basic, Asn1Receipt(digest)));
}

// --- Module decoders: absent components and masked tags -------------------------

TEST(Tcif98v2Decoding, PlainMessageAcceptsAbsentComponents) {
  struct Case {
    const char* name;
    Bytes input;
    PlainEDImessage expected;
  };
  // Both "empty SEQUENCE" and "content only" expect the content type left empty. "No content"
  // expects Plain(""), because an absent [0] still yields present, empty content.
  PlainEDImessage empty;  // contentType empty, content present and empty
  PlainEDImessage only_text;
  only_text.content = "X";
  // The indefinite case ends with two end-of-contents pairs, one for [0] and one for the SEQUENCE.
  // The constructed OCTET STRING (0x24) joins its two segments "A" and "B" into "AB".
  const std::vector<Case> cases = {
      {"full", Hex("30 10 06 09 2b 06 01 04 01 9b 78 07 01 a0 03 04 01 58"), Plain("X")},
      {"no content", Cat({Hex("30 0b"), Hex(kEdi1Hex)}), Plain("")},
      {"empty SEQUENCE", Hex("30 00"), empty},
      {"content only", Hex("30 05 a0 03 04 01 58"), only_text},
      {"indefinite lengths", Cat({Hex("30 80"), Hex(kEdi1Hex), Hex("a0 80 04 01 58 00 00 00 00")}),
       Plain("X")},
      {"long-form SEQUENCE length", Cat({Hex("30 81 10"), Hex(kEdi1Hex), Hex("a0 03 04 01 58")}),
       Plain("X")},
      {"long-form lengths throughout",
       Cat({Hex("30 81 13"), Hex(kEdi1Hex), Hex("a0 81 05 04 82 00 01 58")}), Plain("X")},
      {"constructed OCTET STRING",
       Cat({Hex("30 15"), Hex(kEdi1Hex), Hex("a0 08 24 06 04 01 41 04 01 42")}), Plain("AB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(d2i_PlainEDImessage, c.input);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
}

// Partners whose encoders write fixed-width lengths; what we send back is DER.
TEST(Tcif98v2Decoding, AcceptsLongFormLengthsAndWritesMinimalOnes) {
  using velmor_test::ExpectWideLengthsReadAsDer;
  Enhancements digest;
  digest.type = Enhancements::kWithDigest;
  digest.with_digest = WithDigest{kSha1, kDigestText};
  IaStatusMessage status;
  status.content_type = kStatus;
  status.status_bits = BitString{std::string(32, '0'), std::nullopt};
  IntegrityEDImessage integrity;
  integrity.content_type = kEdi3;
  integrity.content->version = Integer::from_long(0);
  integrity.content->digest_algorithm->algorithm = kSha1;
  integrity.content->content_info->content_type = kEdi1;
  integrity.content->content_info->content = "X";
  integrity.content->digest = kDigestText;

  // Entries hold std::function because some lambdas capture the local records by reference and
  // others capture nothing.
  const struct {
    const char* name;
    std::function<void()> check;
  } cases[] = {
      {"plain EDI",
       [] {
         // 300 characters exceed 127, so even the DER form of this message already carries
         // long-form lengths for the helper to work with.
         ExpectWideLengthsReadAsDer(d2i_PlainEDImessage, i2d_PlainEDImessage,
                                    Encode(i2d_PlainEDImessage, Plain(std::string(300, 'E'))));
       }},
      {"basic receipt",
       [] {
         ExpectWideLengthsReadAsDer(d2i_IaReceiptMessage, i2d_IaReceiptMessage, kBasicReceipt);
       }},
      {"receipt with digest",
       [&] {
         ExpectWideLengthsReadAsDer(d2i_IaReceiptMessage, i2d_IaReceiptMessage,
                                    Encode(i2d_IaReceiptMessage, ModuleReceipt(digest)));
       }},
      {"status",
       [&] {
         ExpectWideLengthsReadAsDer(d2i_IaStatusMessage, i2d_IaStatusMessage,
                                    Encode(i2d_IaStatusMessage, status));
       }},
      {"integrity",
       [&] {
         ExpectWideLengthsReadAsDer(d2i_IntegrityEDImessage, i2d_IntegrityEDImessage,
                                    Encode(i2d_IntegrityEDImessage, integrity));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Each input here must decode to no record at all. Note "empty [0]": the content is optional, but
// an explicit [0] that is present must hold exactly one OCTET STRING, as "two values inside [0]"
// also shows.
TEST(Tcif98v2Decoding, RefusesWhatNoComponentTakes) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"INTEGER where the identifier goes", Hex("30 03 02 01 00")},
      {"components in reverse order", Cat({Hex("30 10 a0 03 04 01 58"), Hex(kEdi1Hex)})},
      {"constructed identifier", Hex("30 05 26 03 55 04 06")},
      {"body under primitive [0]", Cat({Hex("30 10"), Hex(kEdi1Hex), Hex("80 03 04 01 58")})},
      {"two values inside [0]", Cat({Hex("30 12"), Hex(kEdi1Hex), Hex("a0 05 04 01 58 05 00")})},
      {"empty [0]", Cat({Hex("30 0d"), Hex(kEdi1Hex), Hex("a0 00")})},
      {"not a SEQUENCE", Hex("31 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode(d2i_PlainEDImessage, c.input));
  }
}

// After isaHeader and receiptTime, any remaining bytes must form an enhancements [1] or [2] that
// fills the rest of the body. Otherwise, as with tag 0xA3, a primitive [1] or trailing bytes, the
// decode fails. The leading components may be absent ("empty", "time only").
TEST(Tcif98v2Decoding, ReceiptContentTakesEnhancementsWheneverBytesRemain) {
  const Bytes isa = Hex("04 03 49 53 41");
  const Bytes time = Hex("13 01 5a");
  Enhancements none_chosen;  // the constructor's value
  struct Case {
    const char* name;
    Bytes body;  // contents of the SEQUENCE
    bool ok;
    int type;         // enhancements type when ok (0: no enhancements record)
    const char* isa;  // isaHeader when ok
  };
  const std::vector<Case> cases = {
      {"basic", Cat({isa, time}), true, 0, "ISA"},
      {"empty", {}, true, 0, ""},
      {"time only", time, true, 0, ""},
      {"constructed isaHeader", Cat({Hex("24 05 04 03 49 53 41"), time}), true, 0, "ISA"},
      {"withDigest", Cat({isa, time, kDigestEnhancement}), true, Enhancements::kWithDigest, "ISA"},
      {"withDigSig, empty", Cat({isa, time, Hex("a2 02 30 00")}), true, Enhancements::kWithDigSig,
       "ISA"},
      {"withDigest indefinite", Cat({isa, time, Hex("a1 80 30 80 00 00 00 00")}), true,
       Enhancements::kWithDigest, "ISA"},
      {"trailing bytes starting 0xA3", Cat({isa, time, Hex("a3 02 05 00")}), false, 0, ""},
      {"primitive [1]", Cat({isa, time, Hex("81 00")}), false, 0, ""},
      {"components swapped", Cat({time, isa}), false, 0, ""},
      {"bytes after the enhancements", Cat({isa, time, Hex("a2 02 30 00 05 00")}), false, 0, ""},
      {"bytes after the SEQUENCE inside [1]", Cat({isa, time, Hex("a1 04 30 00 05 00")}), false, 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefixes a SEQUENCE header with a one-byte short-form length. This works because the largest
    // body here is 5 + 3 + 53 = 61 bytes, under 128.
    const Bytes in = Cat({Bytes{0x30, static_cast<uint8_t>(c.body.size())}, c.body});
    auto r = Decode(d2i_ReceiptContent, in);
    ASSERT_EQ(r != nullptr, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->isa_header, c.isa);
    // A type of 0 in the case table stands for "no enhancements record"; any other value must
    // match the decoded selector.
    if (c.type == 0) {
      EXPECT_FALSE(r->enhancements);
    } else {
      ASSERT_TRUE(r->enhancements);
      EXPECT_EQ(r->enhancements->type, c.type);
    }
  }
}

// When the [0] body is missing, the decoder keeps a default-constructed ReceiptContent. Its
// enhancements record exists with type -1, unlike d2i_ReceiptContent on an empty SEQUENCE, which
// leaves no enhancements record.
TEST(Tcif98v2Decoding, ReceiptWithoutBodyKeepsAnUnchosenEnhancement) {
  for (const Bytes& in : {Hex("30 00"), Cat({Hex("30 0b"), Hex(kReceiptHex)})}) {
    auto r = Decode(d2i_IaReceiptMessage, in);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->content);
    EXPECT_EQ(*r->content, ReceiptContent());
    ASSERT_TRUE(r->content->enhancements);
    EXPECT_EQ(r->content->enhancements->type, -1);
  }
}

// --- Receipts across the two families ------------------------------------------

TEST(Tcif98v2Decoding, ReadsReceiptsBuiltByTheAsn1Encoder) {
  IA_RECEIPT_ENHANCEMENTS digest;
  digest.type = IA_RECEIPT_ENHANCEMENTS::kWithDigest;
  digest.with_digest = IA_RECEIPT_MSG_01{kSha1, kDigestText};
  // The signature holds 0x00 and 0xFF bytes, to check that binary content survives the trip
  // through both codec families; the std::string constructor with an explicit length keeps the
  // leading zero.
  const std::string signature("\x00\x01\xfe\xff", 4);
  IA_RECEIPT_ENHANCEMENTS digsig;
  digsig.type = IA_RECEIPT_ENHANCEMENTS::kWithDigSig;
  digsig.with_dig_sig = IA_RECEIPT_MSG_02{kRsa, signature};

  // An empty braced argument is std::nullopt, giving a receipt without enhancements.
  auto basic = Decode(d2i_IaReceiptMessage, Encode(i2d_IA_RECEIPT_MSG_basic, Asn1Receipt({})));
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->content_type, kReceipt);
  EXPECT_EQ(basic->content->isa_header, kIsa);
  EXPECT_EQ(basic->content->receipt_time, kTime);
  EXPECT_FALSE(basic->content->enhancements);

  auto d = Decode(d2i_IaReceiptMessage, Encode(i2d_IA_RECEIPT_MSG_basic, Asn1Receipt(digest)));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->content->enhancements);
  // The module decoder sets the selector to 0x81 for withDigest, and to 0x82 for withDigSig below.
  EXPECT_EQ(d->content->enhancements->type, 0x81);
  ASSERT_TRUE(d->content->enhancements->with_digest);
  EXPECT_EQ(d->content->enhancements->with_digest->digest_algorithm, kSha1);
  EXPECT_EQ(d->content->enhancements->with_digest->digest, kDigestText);

  auto s = Decode(d2i_IaReceiptMessage, Encode(i2d_IA_RECEIPT_MSG_basic, Asn1Receipt(digsig)));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->content->enhancements);
  EXPECT_EQ(s->content->enhancements->type, 0x82);
  ASSERT_TRUE(s->content->enhancements->with_dig_sig);
  EXPECT_EQ(s->content->enhancements->with_dig_sig->signature, signature);
}

TEST(Tcif98v2Decoding, StatusBytesMatchTheAsn1Codec) {
  IA_STATUS_MSG a;
  a.content_type = kStatus;
  // A single '1' at position 23 among 32 characters. The module decoder must keep the bit string's
  // bytes and re-encode the ia_asn1 codec's exact bytes.
  a.status_bits = BitString{"00000000000000000000000100000000", std::nullopt};
  const Bytes bytes = Encode(i2d_IA_STATUS_MSG, a);
  auto m = Decode(d2i_IaStatusMessage, bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status_bits->bytes, a.status_bits->bytes);
  EXPECT_EQ(Encode(i2d_IaStatusMessage, *m), bytes);
}

TEST(Tcif98v2Decoding, IssuerListsShareTheSequenceTag) {
  // With the country list omitted, the organisation list is read in its place.
  IssuerAndSerialNumber r;
  // Only the organisation list is set and the country list is empty. The encoder writes the
  // organisation list as a SEQUENCE, which the decoder then takes as the country list, putting "X"
  // into issuer_country[0].
  r.issuer_org = {IssuerOrgX{{IssuerOrg{kCountryName, "X"}}}};
  auto back = Decode(d2i_IssuerAndSerialNumber, Encode(i2d_IssuerAndSerialNumber, r));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->issuer_org.empty());
  ASSERT_EQ(back->issuer_country.size(), 1u);
  EXPECT_EQ(back->issuer_country[0].attributes[0].value, "X");
}

}  // namespace
