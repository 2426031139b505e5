// Tests of the DER layer under the IA codecs: element headers and lengths,
// indefinite lengths, nesting limits, primitive values, identifiers and the
// writer's minimal lengths and SET OF ordering.
#include "formats/der.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/formats/formats_test_util.h"

namespace {

using velmor::der::BitString;
using velmor::der::Integer;
using velmor::der::Oid;
using velmor::der::Reader;
using velmor::der::Tlv;
using velmor::der::Writer;
using velmor_test::Cat;
using velmor_test::Hex;
using velmor_test::LastAsn1Reason;

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> input;
  bool ok;
  size_t consumed;      // whole element when ok
  size_t content_size;  // contents when ok
};

// Each row is one read_any call. A failed read must leave the cursor where it was and queue an
// ASN.1 error. A good read must move past exactly the element. Indefinite rows count the
// end-of-contents octets in consumed but not in contents: "30 80 04 01 58 00 00" is seven octets
// in all, and its three octets of contents are "04 01 58".
TEST(DerReader, ReadsOrRefusesElementHeaders) {
  // 128 is the smallest length that needs the long form, so "04 81 80" plus these octets gives 131
  // consumed and 128 of contents.
  const std::vector<uint8_t> long128(128, 'a');
  const std::vector<HeaderCase> cases = {
      {"short form", Hex("04 01 58"), true, 3, 1},
      {"long form, one octet", Cat({Hex("04 81 80"), long128}), true, 131, 128},
      {"indefinite constructed", Hex("30 80 04 01 58 00 00"), true, 7, 3},
      {"nested indefinite", Hex("30 80 30 80 00 00 00 00"), true, 8, 4},
      {"indefinite inside definite", Hex("30 06 a0 80 05 00 00 00"), true, 8, 6},
      {"high tag number", Hex("1f 1f 00"), true, 3, 0},
      {"end-of-contents alone", Hex("00 00"), true, 2, 0},
      {"empty input", {}, false, 0, 0},
      {"identifier only", Hex("30"), false, 0, 0},
      {"length beyond the buffer", Hex("04 05 58"), false, 0, 0},
      // Fixed-width lengths, as some partners' encoders write them.
      {"long form for a short length", Hex("04 81 05 01 02 03 04 05"), true, 8, 5},
      {"leading zero length octet", Cat({Hex("04 82 00 80"), long128}), true, 132, 128},
      {"four length octets for one", Hex("04 84 00 00 00 01 58"), true, 7, 1},
      {"long form of zero", Hex("04 81 00"), true, 3, 0},
      {"constructed, two length octets", Hex("30 82 00 03 04 01 58"), true, 7, 3},
      {"truncated long length", Hex("04 82 01"), false, 0, 0},
      {"five length octets", Hex("04 85 00 00 00 00 01 58"), false, 0, 0},
      {"reserved length octet 0xff", Hex("04 ff 00"), false, 0, 0},
      {"huge length", Hex("04 84 ff ff ff ff 00"), false, 0, 0},
      {"indefinite primitive", Hex("04 80 58 00 00"), false, 0, 0},
      {"indefinite without end-of-contents", Hex("30 80 04 01 58"), false, 0, 0},
      {"child overruns indefinite parent", Hex("30 80 04 05 58 00 00"), false, 0, 0},
      {"end-of-contents with a length", Hex("00 01 00"), false, 0, 0},
      {"non-minimal high tag number", Hex("1f 1e 00"), false, 0, 0},
      {"high tag number padded", Hex("1f 80 1f 00"), false, 0, 0},
      {"high tag number truncated", Hex("1f 81"), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the OpenSSL error queue first makes LastAsn1Reason report this row's failure, not
    // one left over from an earlier row.
    ERR_clear_error();
    Reader r(c.input.data(), c.input.size());
    Tlv t;
    ASSERT_EQ(r.read_any(&t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t.element.size(), c.consumed);
      EXPECT_EQ(t.contents.size(), c.content_size);
      // Each accepted row is a single element, so here this expects nothing left unread.
      EXPECT_EQ(r.left(), c.input.size() - c.consumed);
    } else {
      EXPECT_EQ(r.left(), c.input.size()) << "a failed read must not advance";
      EXPECT_NE(LastAsn1Reason(), 0) << "a failed read must queue an ASN.1 error";
    }
  }
}

// Rules as loose as OpenSSL's ASN1_get_object, as the classifier reads.
constexpr velmor::der::ReadRules kLoose{
    .count_zero_length_octets = false,
    .strict_identifiers = false,
    .max_length_octets = 8,
    .max_depth = velmor::der::kMaxDepth,
};

// Each row is read twice: once by the two-argument constructor's default rules and once with
// kLoose. strict_ok only records whether the default reader takes the row. number and content_size
// are checked against the loose read alone. Rows that both readers refuse show the limits kLoose
// still keeps: too many significant length octets, oversized values, truncation and an indefinite
// primitive.
TEST(DerReader, LooseRulesTakeWhatTheCodecsRefuse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    bool strict_ok;
    bool loose_ok;
    uint32_t number;      // tag number when read
    size_t content_size;  // contents when read
  };
  // In "zeros beyond the octet limit", 0x8a announces ten length octets, nine zeros and then 01.
  // The loose reader takes it although ten exceeds max_length_octets of 8, while "nine length
  // octets" starts with 01 and is refused, so only the octets after the leading zeros are counted.
  const std::vector<Case> cases = {
      {"long form for a short length", Hex("04 81 02 58 59"), true, true, 4, 2},
      {"leading zero length octets", Hex("04 83 00 00 01 58"), true, true, 4, 1},
      {"zeros beyond the octet limit", Hex("04 8a 00 00 00 00 00 00 00 00 00 01 58"), false, true,
       4, 1},
      {"high tag number below 31", Hex("1f 06 01 2a"), false, true, 6, 1},
      {"high tag number padded", Hex("1f 80 80 06 01 2a"), false, true, 6, 1},
      {"end-of-contents with contents", Hex("00 01 00"), false, true, 0, 1},
      {"nine length octets", Hex("04 89 01 00 00 00 00 00 00 00 00"), false, false, 0, 0},
      {"length above LONG_MAX", Hex("04 88 80 00 00 00 00 00 00 00"), false, false, 0, 0},
      {"tag number above INT_MAX", Hex("1f 88 80 80 80 00 00"), false, false, 0, 0},
      {"truncated zero run", Hex("04 83 00 00"), false, false, 0, 0},
      {"indefinite primitive", Hex("04 80 58 00 00"), false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One Tlv serves both reads. Its fields are checked only after the loose read, so what the
    // strict read left in it does not matter.
    Tlv t;
    Reader strict(c.input.data(), c.input.size());
    EXPECT_EQ(strict.read_any(&t), c.strict_ok);
    Reader loose(c.input, kLoose);
    ASSERT_EQ(loose.read_any(&t), c.loose_ok);
    if (c.loose_ok) {
      EXPECT_EQ(t.number, c.number);
      EXPECT_EQ(t.contents.size(), c.content_size);
      // Every accepted row is one whole element, so the loose reader must end empty.
      EXPECT_TRUE(loose.empty());
    } else {
      EXPECT_EQ(loose.left(), c.input.size()) << "a failed read must not advance";
    }
  }
}

// The readers handed out by read_sequence keep their parent's rules, including the depth count.
// With max_depth 3 the third nested SEQUENCE opens and its string can be read. With max_depth 2
// the same third step is refused with ASN1_R_NESTED_TOO_DEEP.
TEST(DerReader, RulesCarryIntoContentsWithTheirDepthLimit) {
  // Three SEQUENCEs, each wrapping the next, around an empty OCTET STRING whose length is written
  // in long form. The lengths 7, 5 and 3 each cover the rest of the input.
  const auto in = Hex("30 07 30 05 30 03 04 81 00");
  velmor::der::ReadRules rules = kLoose;
  rules.max_depth = 3;
  Reader r(in, rules);
  Reader l1, l2, l3;
  ASSERT_TRUE(r.read_sequence(&l1));
  ASSERT_TRUE(l1.read_sequence(&l2));
  ASSERT_TRUE(l2.read_sequence(&l3));
  std::string s;
  EXPECT_TRUE(l3.read_string(velmor::der::kOctetString, &s));  // loose length, three deep

  rules.max_depth = 2;
  Reader shallow(in, rules);
  ASSERT_TRUE(shallow.read_sequence(&l1));
  ASSERT_TRUE(l1.read_sequence(&l2));
  // Cleared after the two good reads, so the reason checked below comes from the refused third
  // level.
  ERR_clear_error();
  EXPECT_FALSE(l2.read_sequence(&l3));
  EXPECT_EQ(LastAsn1Reason(), ASN1_R_NESTED_TOO_DEEP);
}

// The in-place walk: headers without their contents, contents taken apart,
// and an indefinite element's contents walked where they lie.
TEST(DerReader, WalksElementsInPlace) {
  // SEQUENCE (indefinite) { OCTET STRING "A" }, then a stray end-of-contents
  // pair and an INTEGER whose length runs past the end.
  const auto in = Hex("30 80 04 01 41 00 00 02 05 01");
  Reader r(in.data(), in.size());
  velmor::der::Header h;
  // read_header consumes only the identifier and length octets, here "30 80", and leaves the
  // contents and everything after them in r.
  ASSERT_TRUE(r.read_header(&h));
  EXPECT_TRUE(h.constructed());
  EXPECT_TRUE(h.indefinite);
  EXPECT_EQ(r.left(), in.size() - 2);
  // The lambda's return value becomes walk_in_place's result. Inside it, the OCTET STRING's header
  // is read, then its one contents octet through read_contents, then the closing end-of-contents
  // header.
  const int walked = r.walk_in_place([](Reader& body) {
    velmor::der::Header inner;
    Reader contents;
    EXPECT_TRUE(body.read_header(&inner));
    EXPECT_EQ(inner.id, velmor::der::kOctetString);
    EXPECT_TRUE(body.read_contents(inner.length, &contents));
    EXPECT_EQ(contents.left(), 1u);
    // The reader from read_contents sits one level below body, whose own depth the lambda returns
    // as 1.
    EXPECT_EQ(contents.depth(), 2);
    EXPECT_TRUE(body.read_header(&inner));  // the end-of-contents
    EXPECT_EQ(inner.id, velmor::der::kEndOfContents);
    return body.depth();
  });
  EXPECT_EQ(walked, 1);
  // After the walk, the cursor stands on "02 05 01": seven octets of the indefinite element lie
  // behind it.
  EXPECT_EQ(r.left(), 3u) << "the walk moves the cursor past what it read";

  // The length is not checked by read_header, only by read_contents.
  ASSERT_TRUE(r.read_header(&h));
  // The header "02 05" is taken although only one octet follows. read_contents then refuses the 5
  // with ASN1_R_TOO_LONG and, failing, leaves that octet in place.
  EXPECT_EQ(h.length, 5u);
  Reader contents;
  ERR_clear_error();
  EXPECT_FALSE(r.read_contents(h.length, &contents));
  EXPECT_EQ(LastAsn1Reason(), ASN1_R_TOO_LONG);
  EXPECT_EQ(r.left(), 1u);
}

// read_explicit on the indefinite [0] gives body its contents without the closing "00 00", so both
// inner and body finish with nothing left. r skips all 11 octets of the element and stops at the
// NULL "05 00".
TEST(DerReader, IndefiniteContentsStopBeforeEndOfContents) {
  const auto in = Hex("a0 80 30 80 04 01 41 00 00 00 00 05 00");
  Reader r(in.data(), in.size());
  Reader body;
  ASSERT_TRUE(r.read_explicit(0, &body));
  EXPECT_EQ(r.left(), 2u);  // the NULL after the element
  Reader inner;
  ASSERT_TRUE(body.read_sequence(&inner));
  std::string s;
  ASSERT_TRUE(inner.read_string(velmor::der::kOctetString, &s));
  EXPECT_EQ(s, "A");
  EXPECT_TRUE(inner.finish());
  EXPECT_TRUE(body.finish());
}

// n nested SEQUENCEs, in definite or indefinite form.
std::vector<uint8_t> Nested(size_t n, bool indefinite) {
  // The indefinite form opens all n levels and then closes them all, 4n octets in total, with no
  // length to compute.
  std::vector<uint8_t> out;
  if (indefinite) {
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), {0x30, 0x80});
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), {0x00, 0x00});
    return out;
  }
  // The definite form is built inside out, each pass wrapping all of out under a one-octet
  // short-form length. That only holds while out is at most 127 octets, which allows up to 64
  // levels.
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> outer = {0x30, static_cast<uint8_t>(out.size())};
    out = Cat({outer, out});
  }
  return out;
}

// Descends through every level with read_sequence; true when all succeed.
bool Descend(const std::vector<uint8_t>& in, size_t levels) {
  Reader r(in.data(), in.size());
  for (size_t i = 0; i < levels; ++i) {
    Reader body;
    if (!r.read_sequence(&body)) return false;
    // Each pass replaces the reader with the one over the SEQUENCE's contents, so the next
    // read_sequence goes one level deeper and meets the depth limit there.
    r = body;
  }
  return true;
}

// Exactly kMaxDepth levels must open and one more must be refused with ASN1_R_NESTED_TOO_DEEP, in
// both the definite and indefinite forms.
TEST(DerReader, LimitsNesting) {
  const size_t limit = velmor::der::kMaxDepth;
  for (bool indefinite : {false, true}) {
    SCOPED_TRACE(indefinite ? "indefinite" : "definite");
    EXPECT_TRUE(Descend(Nested(limit, indefinite), limit));
    ERR_clear_error();
    EXPECT_FALSE(Descend(Nested(limit + 1, indefinite), limit + 1));
    EXPECT_EQ(LastAsn1Reason(), ASN1_R_NESTED_TOO_DEEP);
  }
  // Deep input is refused at the limit, without recursing through all of it.
  const auto deep = Nested(100000, true);
  Reader r(deep.data(), deep.size());
  Tlv t;
  // A single read_any on the outer indefinite element must find its end-of-contents through the
  // nested levels, so it meets the depth limit and fails.
  EXPECT_FALSE(r.read_any(&t));
}

// The input is a constructed OCTET STRING (0x24) of indefinite length. It holds a primitive
// segment "A" and a constructed segment around "B". next_is compares the whole identifier unless
// told to ignore the constructed bit. read_tagged demands the exact tag, refuses 0x24 for 0x04,
// and does not advance, since read_string then reads the element from its start.
TEST(DerReader, ComparesTagsExactlyOrWithConstructedBitMasked) {
  const auto in = Hex("24 80 04 01 41 24 03 04 01 42 00 00");
  Reader r(in.data(), in.size());
  EXPECT_FALSE(r.next_is(velmor::der::kOctetString));
  EXPECT_TRUE(r.next_is(velmor::der::kOctetString, /*ignore_constructed=*/true));
  Tlv t;
  ERR_clear_error();
  EXPECT_FALSE(r.read_tagged(velmor::der::kOctetString, &t));
  EXPECT_EQ(LastAsn1Reason(), ASN1_R_WRONG_TAG);
  // A constructed string is read segment by segment, nested segments included.
  std::string s;
  ASSERT_TRUE(r.read_string(velmor::der::kOctetString, &s));
  EXPECT_EQ(s, "AB");
  EXPECT_TRUE(r.empty());
}

struct ValueCase {
  const char* name;
  std::vector<uint8_t> input;
  bool ok;
};

TEST(DerReader, RefusesMalformedPrimitiveValues) {
  // An arc whose last octet has the high bit set, as 0x84 here, runs past the end. An arc starting
  // with 0x80 carries a padding octet.
  const std::vector<ValueCase> oids = {
      {"valid", Hex("06 03 55 04 06"), true},
      {"empty", Hex("06 00"), false},
      {"unterminated last arc", Hex("06 02 55 84"), false},
      {"padded arc", Hex("06 03 55 80 01"), false},
      {"constructed", Hex("26 03 55 04 06"), false},
  };
  for (const auto& c : oids) {
    SCOPED_TRACE(std::string("oid ") + c.name);
    Reader r(c.input.data(), c.input.size());
    Oid v;
    EXPECT_EQ(r.read_oid(&v), c.ok);
  }
  // "00 80" needs its zero because 0x80 alone would be negative. In "00 01" and "ff 80" the first
  // octet only repeats the sign of the next, so those are refused.
  const std::vector<ValueCase> integers = {
      {"zero", Hex("02 01 00"), true},
      {"needs its zero octet", Hex("02 02 00 80"), true},
      {"empty", Hex("02 00"), false},
      {"padded positive", Hex("02 02 00 01"), false},
      {"padded negative", Hex("02 02 ff 80"), false},
      {"constructed", Hex("22 03 02 01 00"), false},
  };
  for (const auto& c : integers) {
    SCOPED_TRACE(std::string("integer ") + c.name);
    Reader r(c.input.data(), c.input.size());
    Integer v;
    EXPECT_EQ(r.read_integer(&v), c.ok);
  }
  // The first contents octet counts the unused bits. It must be present, at most 7, and zero when
  // no octets follow.
  const std::vector<ValueCase> bits = {
      {"status octets", Hex("03 03 04 30 30"), true},
      {"empty", Hex("03 01 00"), true},
      {"no unused-bits octet", Hex("03 00"), false},
      {"unused bits above 7", Hex("03 02 08 30"), false},
      {"unused bits without octets", Hex("03 01 04"), false},
      {"constructed", Hex("23 04 03 02 00 31"), false},
  };
  for (const auto& c : bits) {
    SCOPED_TRACE(std::string("bit string ") + c.name);
    Reader r(c.input.data(), c.input.size());
    BitString v;
    EXPECT_EQ(r.read_bit_string(&v), c.ok);
  }
  // Segments of a constructed PrintableString may be OCTET STRING or the string's own tag (0x13),
  // but not INTEGER. Each segment must also fit inside its parent.
  const std::vector<ValueCase> strings = {
      {"segments of OCTET STRING", Hex("33 06 04 01 41 13 01 42"), true},
      {"segment of another type", Hex("33 03 02 01 00"), false},
      {"segment overruns", Hex("33 03 04 05 41"), false},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(std::string("string ") + c.name);
    Reader r(c.input.data(), c.input.size());
    std::string v;
    EXPECT_EQ(r.read_string(velmor::der::kPrintableString, &v), c.ok);
  }
}

TEST(DerReader, RefusesStringSegmentsNestedTooDeep) {
  // Each level wraps the previous one in a constructed OCTET STRING.
  auto wrap = [](size_t levels) {
    std::vector<uint8_t> s = Hex("04 01 41");
    // Each level adds a 0x24 header with a one-octet short-form length. kMaxStringNest levels must
    // read back as "A", and one more must be refused.
    for (size_t i = 0; i < levels; ++i) s = Cat({{0x24, static_cast<uint8_t>(s.size())}, s});
    return s;
  };
  std::string v;
  auto ok = wrap(velmor::der::kMaxStringNest);
  Reader r1(ok.data(), ok.size());
  EXPECT_TRUE(r1.read_string(velmor::der::kOctetString, &v));
  EXPECT_EQ(v, "A");
  auto deep = wrap(velmor::der::kMaxStringNest + 1);
  Reader r2(deep.data(), deep.size());
  EXPECT_FALSE(r2.read_string(velmor::der::kOctetString, &v));
}

TEST(DerReader, BitStringClearsUnusedBitsAndKeepsAnUnusualCount) {
  struct Case {
    const char* input;
    std::string bytes;
    std::optional<uint8_t> unused_bits;  // kept only when the writer would not derive it
    const char* rewritten;               // what writing the value gives
  };
  // read_bit_string clears the bits the count marks unused, so 0x3f with four unused becomes 0x30.
  // It keeps unused_bits only when the writer would derive another count. "0" with 0 is kept
  // because 0x30 ends in four zero bits. "A\0" with 0 is kept because the writer would drop the
  // trailing zero octet.
  const std::vector<Case> cases = {
      // 0x3f with its four unused bits cleared.
      {"03 03 04 30 3f", "00", std::nullopt, "03 03 04 30 30"},
      {"03 03 00 30 31", "01", std::nullopt, "03 03 00 30 31"},
      {"03 02 00 30", "0", 0, "03 02 00 30"},
      {"03 03 00 41 00", std::string("A\0", 2), 0, "03 03 00 41 00"},
      {"03 01 00", "", std::nullopt, "03 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto in = Hex(c.input);
    Reader r(in.data(), in.size());
    BitString v;
    ASSERT_TRUE(r.read_bit_string(&v));
    EXPECT_EQ(v.bytes, c.bytes);
    EXPECT_EQ(v.unused_bits, c.unused_bits);
    EXPECT_EQ(Writer::encode_to_bytes([&](Writer& w) { w.bit_string(v); }), Hex(c.rewritten));
  }
}

// The SEQUENCE holds two NULLs and only one is read, so body.finish fails with
// ASN1_R_SEQUENCE_LENGTH_MISMATCH. The trailing ff lies outside the SEQUENCE and belongs to r, not
// body.
TEST(DerReader, FinishRefusesTrailingBytes) {
  const auto in = Hex("30 05 05 00 05 00 ff");
  Reader r(in.data(), in.size());
  Reader body;
  ASSERT_TRUE(r.read_sequence(&body));
  ASSERT_TRUE(body.read_null());
  ERR_clear_error();
  EXPECT_FALSE(body.finish());
  EXPECT_EQ(LastAsn1Reason(), ASN1_R_SEQUENCE_LENGTH_MISMATCH);
}

// The first two arcs share one value, 40 times the first plus the second. "2.999.3" gives 1079,
// which is 8·128+55 and so "88 37", followed by 03. The refused strings cover: no arcs, a single
// arc, a first arc above 2, a second arc of 40 under first arc 1, an empty arc, a non-digit and an
// arc too large. dotted() gives nothing for an unfinished arc or an empty Oid.
TEST(DerOid, ConvertsDottedText) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1.3.6.1.4.1.3576.7.1", "2b 06 01 04 01 9b 78 07 01"},
      {"1.3.6.1.4.1.3576.7.97", "2b 06 01 04 01 9b 78 07 61"},
      {"1.3.14.3.2.26", "2b 0e 03 02 1a"},
      {"1.2.840.113549.1.1.1", "2a 86 48 86 f7 0d 01 01 01"},
      {"2.5.4.6", "55 04 06"},
      {"2.5.4.10", "55 04 0a"},
      {"2.999.3", "88 37 03"},
      {"0.0", "00"},
  };
  for (const auto& [dotted, hex] : cases) {
    SCOPED_TRACE(dotted);
    auto oid = Oid::from_dotted(dotted);
    ASSERT_TRUE(oid);
    EXPECT_EQ(oid->bytes, Hex(hex));
    EXPECT_EQ(oid->dotted(), dotted);
  }
  for (const char* bad :
       {"", "1", "3.1", "1.40", "1..2", "1.2.", "1.2a", "1.99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Oid::from_dotted(bad));
  }
  EXPECT_FALSE(Oid{Hex("2b 86")}.dotted());
  EXPECT_FALSE(Oid{}.dotted());
}

// from_long writes the shortest two's complement: 128 needs a leading 00 to stay positive, and
// -129 becomes "ff 7f". from_unsigned takes a magnitude: it adds 00 above a set top bit, drops
// leading zeros, and turns empty into zero. to_long fails for a value of nine octets.
TEST(DerInteger, ConvertsLongsAndMagnitudes) {
  const std::vector<std::pair<long, const char*>> cases = {
      {0, "00"},  {127, "7f"},  {128, "00 80"},  {256, "01 00"},
      {-1, "ff"}, {-128, "80"}, {-129, "ff 7f"}, {0x7fffffffffffffffL, "7f ff ff ff ff ff ff ff"},
  };
  for (const auto& [value, hex] : cases) {
    SCOPED_TRACE(value);
    const Integer i = Integer::from_long(value);
    EXPECT_EQ(i.bytes, Hex(hex));
    EXPECT_EQ(i.to_long(), value);
  }
  EXPECT_EQ(Integer::from_unsigned(Hex("80")).bytes, Hex("00 80"));
  EXPECT_EQ(Integer::from_unsigned(Hex("00 00 01")).bytes, Hex("01"));
  EXPECT_EQ(Integer::from_unsigned({}).bytes, Hex("00"));
  EXPECT_FALSE(Integer{Hex("01 00 00 00 00 00 00 00 00")}.to_long());
}

// Encodes with the measure-then-write contract and checks both agree.
template <typename F>
std::vector<uint8_t> Encode(F&& body) {
  // body runs twice, first into a plain Writer whose length() must equal the size of the real
  // encoding. So body must write the same thing both times.
  Writer m;
  body(m);
  auto out = Writer::encode_to_bytes(body);
  EXPECT_EQ(out.size(), m.length());
  return out;
}

TEST(DerWriter, WritesMinimalLengths) {
  // Up to 127 the length uses the short form. Above that it uses long form with as few octets as
  // the value needs: 255 takes one, 256 takes two, and 65536 (0x010000) takes three.
  const std::vector<std::pair<size_t, const char*>> cases = {
      {0, "04 00"},      {127, "04 7f"},       {128, "04 81 80"},
      {255, "04 81 ff"}, {256, "04 82 01 00"}, {65536, "04 83 01 00 00"},
  };
  for (const auto& [len, header] : cases) {
    SCOPED_TRACE(len);
    const std::string value(len, 'x');
    auto out = Encode([&](Writer& w) { w.string(velmor::der::kOctetString, value); });
    const auto h = Hex(header);
    ASSERT_EQ(out.size(), h.size() + len);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), out.begin()));
    // What the writer wrote the reader reads back.
    Reader r(out.data(), out.size());
    std::string back;
    ASSERT_TRUE(r.read_string(velmor::der::kOctetString, &back));
    EXPECT_EQ(back, value);
  }
}

TEST(DerWriter, SortsSetOfEncodings) {
  // Sorted by their encodings, the elements become "04 00", "04 01 61", "04 02 61 62", "04 02 62
  // 62". That is 2+3+4+4 = 13 octets, hence the length 0x0d.
  const std::vector<std::string> elems = {"bb", "a", "ab", ""};
  auto out = Encode([&](Writer& w) {
    w.set_of(elems,
             [](Writer& e, const std::string& s) { e.string(velmor::der::kOctetString, s); });
  });
  EXPECT_EQ(out, Hex("31 0d 04 00 04 01 61 04 02 61 62 04 02 62 62"));
}

TEST(DerWriter, DerivesUnusedBitsLikeOpenSsl) {
  struct Case {
    BitString value;
    const char* hex;
  };
  // With no count given, the writer drops trailing zero octets and counts the last octet's
  // trailing zero bits. 0x40 has six, giving "06 40". 0x30 has four. 0x31 has none.
  const std::vector<Case> cases = {
      {{"00", std::nullopt}, "03 03 04 30 30"},
      {{"01", std::nullopt}, "03 03 00 30 31"},
      {{std::string("\x40\x00", 2), std::nullopt}, "03 02 06 40"},  // trailing zero octet dropped
      {{"", std::nullopt}, "03 01 00"},
      {{"01", 4}, "03 03 04 30 30"},  // an explicit count clears the unused bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Encode([&](Writer& w) { w.bit_string(c.value); }), Hex(c.hex));
  }
}

// oid writes nothing for an empty Oid. required_oid instead records ASN1_R_FIELD_MISSING in the
// writer's error state. An Integer with no octets is written as the one-octet zero.
TEST(DerWriter, OmitsEmptyIdentifierAndWritesEmptyIntegerAsZero) {
  EXPECT_EQ(Encode([](Writer& w) { w.oid(Oid{}); }), std::vector<uint8_t>{});
  Writer m;
  m.required_oid(Oid{});
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(m.error(), ASN1_R_FIELD_MISSING);
  EXPECT_EQ(Encode([](Writer& w) { w.integer(Integer{{}}); }), Hex("02 01 00"));
}

}  // namespace
