// DER reader and writer of the IA codecs. The reader accepts definite lengths
// in any form up to its rules' number of length octets and, for constructed
// elements, BER indefinite lengths; it never reads outside its buffer and
// every element consumes at least two bytes, so every loop over elements
// makes progress.
#include "formats/der.h"

#include <openssl/asn1.h>

#include <algorithm>
#include <cstring>

namespace velmor::der {

// Makes the same three calls as OpenSSL's ERR_raise, but with the caller's file, line and
// function, so the queued error names the codec entry point and not this helper.
void raise_at(const Where& where, int reason) {
  ERR_new();
  ERR_set_debug(where.file, where.line, where.func);
  ERR_set_error(ERR_LIB_ASN1, reason, nullptr);
}

// ---------------------------------------------------------------------------
// Value helpers

namespace {

// Appends one arc in base 128, most significant group first.
void put_base128(std::vector<uint8_t>* out, uint64_t v) {
  // A 64-bit value needs at most ten 7-bit groups, collected least significant first. For example,
  // 840 gives the groups 0x48 and 0x06 and is written as 86 48.
  uint8_t tmp[10];
  size_t n = 0;
  // The do-while makes zero produce one 00 octet instead of nothing.
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out->push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
  out->push_back(tmp[0]);
}

// Content octets of an identifier: not empty, last octet ends its
// subidentifier, no subidentifier starts with a padding 0x80 octet.
bool oid_contents_valid(std::span<const uint8_t> c) {
  // An empty identifier, or a last octet that still has its continuation bit, leaves a
  // subidentifier unterminated.
  if (c.empty() || (c.back() & 0x80) != 0) return false;
  // at_start is true at the first octet of each subidentifier. A 0x80 there would be a leading
  // zero group, which is not minimal.
  bool at_start = true;
  for (uint8_t b : c) {
    if (at_start && b == 0x80) return false;
    at_start = (b & 0x80) == 0;
  }
  return true;
}

bool parse_arc(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Checked before multiplying, so v * 10 + d never passes UINT64_MAX. "18446744073709551616" is
    // refused here instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<Oid> Oid::from_dotted(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  while (true) {
    const size_t dot = dotted.find('.', pos);
    uint64_t v;
    // With no further dot the piece runs to the end. An empty piece, as in "1..2" or "1.2.", fails
    // in parse_arc.
    if (!parse_arc(dotted.substr(pos, dot == std::string_view::npos ? dot : dot - pos), &v)) {
      return std::nullopt;
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The first arc must be 0, 1 or 2, and under 0 and 1 the second arc must be below 40. Otherwise
  // the combined first subidentifier could not be split back apart.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return std::nullopt;
  // Keeps arcs[0] * 40 + arcs[1] (at most 80 + arcs[1]) from overflowing. For example, "2.999"
  // combines to 1079 and is written as 88 37.
  if (arcs[1] > UINT64_MAX - 80) return std::nullopt;
  Oid oid;
  put_base128(&oid.bytes, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put_base128(&oid.bytes, arcs[i]);
  return oid;
}

std::optional<std::string> Oid::dotted() const {
  if (!oid_contents_valid(bytes)) return std::nullopt;
  std::string text;
  uint64_t v = 0;
  bool first = true;
  for (uint8_t b : bytes) {
    // Before each 7-bit shift: if any of the top seven bits are set, the shift would lose them. So
    // an arc that needs more than 64 bits gives nullopt.
    if ((v >> 57) != 0) return std::nullopt;
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) != 0) continue;
    if (first) {
      // The first subidentifier holds two arcs. Below 40 it is 0.x, below 80 it is 1.x, and
      // anything larger is 2.x with the remainder as x. For example, 0x2B (43) reads as "1.3".
      const uint64_t top = v < 40 ? 0 : (v < 80 ? 1 : 2);
      text = std::to_string(top);
      text += '.';
      text += std::to_string(v - top * 40);
      first = false;
    } else {
      text += '.';
      text += std::to_string(v);
    }
    v = 0;
  }
  return text;
}

// Writes all sizeof(long) octets big-endian, then trims. The default single 00 octet is cleared
// first.
Integer Integer::from_long(long v) {
  Integer out;
  out.bytes.clear();
  for (int shift = (sizeof(long) - 1) * 8; shift >= 0; shift -= 8) {
    out.bytes.push_back(static_cast<uint8_t>(static_cast<unsigned long>(v) >> shift));
  }
  // Drop sign-extension octets that the next octet's top bit repeats.
  size_t skip = 0;
  // The scan stops one short of the end, so at least one octet remains. For example, 0 becomes 00,
  // -1 becomes ff, 128 becomes 00 80 (the 00 stays because 80 has its top bit set), and -129
  // becomes ff 7f.
  while (skip + 1 < out.bytes.size() &&
         ((out.bytes[skip] == 0x00 && (out.bytes[skip + 1] & 0x80) == 0) ||
          (out.bytes[skip] == 0xff && (out.bytes[skip + 1] & 0x80) != 0))) {
    ++skip;
  }
  out.bytes.erase(out.bytes.begin(), out.bytes.begin() + static_cast<long>(skip));
  return out;
}

// Leading zeros are stripped. A 00 is put back when nothing is left (zero) or when the top bit is
// set, so the value stays positive. For example, {} becomes 00, and 00 00 80 becomes 00 80.
Integer Integer::from_unsigned(std::span<const uint8_t> magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  Integer out;
  out.bytes.clear();
  if (i == magnitude.size() || (magnitude[i] & 0x80) != 0) out.bytes.push_back(0x00);
  out.bytes.insert(out.bytes.end(), magnitude.begin() + static_cast<long>(i), magnitude.end());
  return out;
}

// An empty value is zero, matching what the writer emits for it.
std::optional<long> Integer::to_long() const {
  if (bytes.empty()) return 0;
  if (bytes.size() > sizeof(long)) return std::nullopt;
  // Sign extension: starting from all ones for a negative first octet, the shifts leave the right
  // value. For example, ff 7f gives -129.
  unsigned long v = (bytes[0] & 0x80) != 0 ? ~0UL : 0UL;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return static_cast<long>(v);
}

// ---------------------------------------------------------------------------
// Reader

bool Reader::next_is(uint8_t tag, bool ignore_constructed) const {
  // ~kConstructed is an int, so & 0xff brings the mask back to one octet before comparing.
  uint8_t id;
  if (!peek_id(&id)) return false;
  if (ignore_constructed) {
    return (id & ~kConstructed & 0xff) == (tag & ~kConstructed & 0xff);
  }
  return id == tag;
}

// Parses the identifier and length octets at r, advancing r past them. Under
// the default rules refuses truncated headers, non-minimal tag numbers,
// length fields over kMaxLengthOctets, indefinite primitive elements
// and a zero identifier that is not exactly the end-of-contents 00 00; a
// constructed element at the depth limit is refused under any rules.
bool Reader::parse_header(ByteReader* r, Header* h) const {
  uint8_t id;
  if (!r->u8(&id)) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_NOT_ENOUGH_DATA);
    return false;
  }
  // Tag number 31 in the low five bits means the real number follows in base-128 octets.
  uint32_t number = id & 0x1f;
  if (number == 0x1f) {
    number = 0;
    for (int i = 0;; ++i) {
      uint8_t b;
      // Under strict rules, a first octet of 0x80 is padding, and reaching a fifth octet exceeds
      // four. The INT_MAX >> 7 test before shifting keeps the number within INT_MAX under any
      // rules.
      if (!r->u8(&b) || (rules_.strict_identifiers && ((i == 0 && b == 0x80) || i == 4)) ||
          number > (INT_MAX >> 7)) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_BAD_OBJECT_HEADER);
        return false;
      }
      number = (number << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    // Strict rules refuse the long form for numbers that fit the short form (below 31).
    if (rules_.strict_identifiers && number < 0x1f) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_BAD_OBJECT_HEADER);
      return false;
    }
  }
  h->id = id;
  h->number = number;
  if (!parse_length(r, id, h)) return false;
  // Identifier 00 is accepted only as the end-of-contents marker 00 00, so scan_indefinite's stop
  // test cannot be confused with a real element.
  if (rules_.strict_identifiers && id == kEndOfContents && (h->indefinite || h->length != 0)) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_BAD_OBJECT_HEADER);
    return false;
  }
  // Only constructed elements are limited. With the default max_depth of 30, a reader at depth 30
  // can still read primitives but cannot open another constructed element.
  if (h->constructed() && depth_ >= rules_.max_depth) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_NESTED_TOO_DEEP);
    return false;
  }
  return true;
}

bool Reader::parse_length(ByteReader* r, uint8_t id, Header* h) const {
  uint8_t l;
  if (!r->u8(&l)) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_HEADER_TOO_LONG);
    return false;
  }
  h->indefinite = false;
  h->length = 0;
  // Short form: lengths 0 to 127 in the octet itself.
  if (l < 0x80) {
    h->length = l;
    return true;
  }
  // 0x80 is the indefinite form. It is allowed only for constructed elements, since a primitive
  // one has no children to end it.
  if (l == 0x80) {
    if ((id & kConstructed) == 0) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_BAD_OBJECT_HEADER);
      return false;
    }
    h->indefinite = true;
    return true;
  }
  // The long form is taken as it comes: a length that would fit fewer octets,
  // even the short form, means the same as its minimal encoding.
  size_t n = l & 0x7f;
  uint8_t b;
  // With loosened rules, leading zero octets are passed over before the limit is checked. For
  // example, 85 00 00 00 01 00 reads as a two-octet length of 256, while the default rules refuse
  // it (five octets > 4).
  if (!rules_.count_zero_length_octets) {
    while (n > 0 && r->peek_u8(&b) && b == 0) {  // leading zero octets carry nothing
      r->skip(1);
      --n;
    }
  }
  if (n > rules_.max_length_octets) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    return false;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!r->u8(&b)) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_HEADER_TOO_LONG);
      return false;
    }
    v = (v << 8) | b;
  }
  // Lengths above LONG_MAX are refused, so every accepted length fits a long.
  if (v > static_cast<uint64_t>(LONG_MAX)) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    return false;
  }
  h->length = static_cast<size_t>(v);
  return true;
}

// Finds the end-of-contents of an indefinite element by reading its children
// (nested indefinite children recurse, one level deeper each time).
bool Reader::scan_indefinite(size_t header_len, Tlv* t) {
  // The children are read by a reader one level deeper, so nested indefinite elements count
  // against max_depth.
  Reader body = child(std::span<const uint8_t>(in_.data() + header_len, in_.left() - header_len));
  const size_t avail = body.left();
  while (true) {
    // The end-of-contents test runs on a copy, so it consumes nothing when a child follows.
    ByteReader peek = body.in_;
    uint8_t b0, b1;
    if (!peek.u8(&b0) || !peek.u8(&b1)) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_MISSING_EOC);
      return false;
    }
    if (b0 == 0 && b1 == 0) break;
    Tlv child;
    // Each child consumes at least two bytes, so the loop always advances or fails.
    if (!body.read_any(&child)) return false;
  }
  // The contents exclude the closing 00 00, which the element includes. For example, 30 80 02 01
  // 05 00 00 has a header length of 2, contents of 3 and an element of 7.
  const size_t content_len = avail - body.left();
  t->contents = std::span<const uint8_t>(in_.data() + header_len, content_len);
  t->element = std::span<const uint8_t>(in_.data(), header_len + content_len + 2);
  return true;
}

bool Reader::read_any(Tlv* out) {
  Tlv t;
  // Parsing runs on a copy of the cursor, so a failure leaves in_ where it was.
  ByteReader r = in_;
  if (!parse_header(&r, &t)) return false;
  const size_t header_len = in_.left() - r.left();
  if (t.indefinite) {
    if (!scan_indefinite(header_len, &t)) return false;
  } else {
    // A definite length is checked against what is left after the header, not against the whole
    // buffer.
    if (t.length > r.left()) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
      return false;
    }
    t.contents = std::span<const uint8_t>(r.data(), t.length);
    t.element = std::span<const uint8_t>(in_.data(), header_len + t.length);
  }
  in_.skip(t.element.size());
  *out = t;
  return true;
}

bool Reader::read_header(Header* out) {
  ByteReader r = in_;
  if (!parse_header(&r, out)) return false;
  in_ = r;
  return true;
}

// n is checked before anything moves, so on failure the cursor stays put.
bool Reader::read_contents(size_t n, Reader* body) {
  if (n > in_.left()) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    return false;
  }
  *body = child(std::span<const uint8_t>(in_.data(), n));
  in_.skip(n);
  return true;
}

bool Reader::read_tagged(uint8_t tag, Tlv* out, bool ignore_constructed) {
  // Running out of input gives NOT_ENOUGH_DATA, kept apart from WRONG_TAG.
  if (empty()) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_NOT_ENOUGH_DATA);
    return false;
  }
  if (!next_is(tag, ignore_constructed)) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
    return false;
  }
  return read_any(out);
}

bool Reader::read_constructed(uint8_t tag, Reader* body) {
  Tlv t;
  if (!read_tagged(tag, &t)) return false;
  *body = child(t.contents);
  return true;
}

bool Reader::read_oid(Oid* out) {
  Tlv t;
  if (!read_tagged(kOid, &t)) return false;
  if (!oid_contents_valid(t.contents)) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_INVALID_OBJECT_ENCODING);
    return false;
  }
  out->bytes.assign(t.contents.begin(), t.contents.end());
  return true;
}

bool Reader::read_integer(Integer* out) {
  Tlv t;
  if (!read_tagged(kInteger, &t)) return false;
  const auto c = t.contents;
  if (c.empty()) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_ILLEGAL_ZERO_CONTENT);
    return false;
  }
  // Refuses 00 7f and ff 80, whose first octet only repeats the sign. 00 80 and ff 7f are kept
  // because they need both octets.
  if (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xff && (c[1] & 0x80)))) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_ILLEGAL_PADDING);
    return false;
  }
  out->bytes.assign(c.begin(), c.end());
  return true;
}

bool Reader::read_null() {
  Tlv t;
  if (!read_tagged(kNull, &t)) return false;
  if (!t.contents.empty()) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_NULL_IS_WRONG_LENGTH);
    return false;
  }
  return true;
}

bool Reader::read_bit_string(BitString* out) {
  Tlv t;
  if (!read_tagged(kBitString, &t)) return false;
  ByteReader c(t.contents);
  uint8_t unused;
  if (!c.u8(&unused)) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_STRING_TOO_SHORT);
    return false;
  }
  // A non-zero count of unused bits with no data octet is refused.
  if (unused > 7 || (unused != 0 && c.empty())) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_INVALID_BIT_STRING_BITS_LEFT);
    return false;
  }
  out->bytes.assign(reinterpret_cast<const char*>(c.data()), c.left());
  uint8_t derived = 0;  // the count the writer computes when none is given
  if (!out->bytes.empty()) {
    // The unused low bits of the last octet are cleared, as the writer will also do.
    const auto last =
        static_cast<uint8_t>(static_cast<uint8_t>(out->bytes.back()) & (0xff << unused));
    out->bytes.back() = static_cast<char>(last);
    // A trailing zero octet would be dropped by the writer, so no derived count can equal the
    // arrived one (0xff > 7). The count is therefore kept.
    derived = 0xff;  // the writer would drop a trailing zero octet: keep the count
    // Counts trailing zero bits the way the writer does. For example, 0x50 arriving with 4 unused
    // bits derives 4 and stores no count, while 0x50 arriving with 0 keeps 0.
    if (last != 0) {
      derived = 0;
      while (derived < 7 && ((last >> derived) & 1) == 0) ++derived;
    }
  }
  if (unused == derived) {
    out->unused_bits.reset();
  } else {
    out->unused_bits = unused;
  }
  return true;
}

bool Reader::collect_string(std::span<const uint8_t> contents, int nest, uint8_t tag,
                            std::string* out) {
  // Limits segment nesting on its own, apart from the depth limit that each child reader also
  // applies.
  if (nest > kMaxStringNest) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_NESTED_ASN1_STRING);
    return false;
  }
  Reader r = child(contents);
  while (!r.empty()) {
    Tlv seg;
    if (!r.read_any(&seg)) return false;
    const uint8_t base = seg.id & ~kConstructed & 0xff;
    // Each segment must have the string's own tag or OCTET STRING, with the constructed bit
    // ignored.
    if (base != tag && base != kOctetString) {
      ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
      return false;
    }
    if (seg.constructed()) {
      if (!r.collect_string(seg.contents, nest + 1, tag, out)) return false;
    } else {
      out->append(reinterpret_cast<const char*>(seg.contents.data()), seg.contents.size());
    }
  }
  return true;
}

bool Reader::read_string(uint8_t tag, std::string* out) {
  Tlv t;
  // ignore_constructed lets both the primitive and the constructed form of the tag match, for
  // example 0x04 and 0x24.
  if (!read_tagged(tag, &t, /*ignore_constructed=*/true)) return false;
  // The value is built in a local string, so *out is untouched when any segment fails.
  std::string value;
  if (t.constructed()) {
    if (!collect_string(t.contents, 1, tag, &value)) return false;
  } else {
    value.assign(reinterpret_cast<const char*>(t.contents.data()), t.contents.size());
  }
  *out = std::move(value);
  return true;
}

bool Reader::finish() const {
  if (!empty()) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_SEQUENCE_LENGTH_MISMATCH);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::raw(std::span<const uint8_t> bytes) {
  // When the ByteWriter refuses (for example, when out of room), the failure is recorded. len_
  // still grows, so writing and measuring report the same length.
  if (!measuring() && !out_->bytes(bytes.data(), bytes.size())) fail(ERR_R_INTERNAL_ERROR);
  len_ += bytes.size();
}

void Writer::header(uint8_t tag, size_t len) {
  // Room for the tag, the 0x8n octet and up to sizeof(size_t) length octets.
  uint8_t buf[2 + sizeof(size_t)];
  size_t n = 0;
  buf[n++] = tag;
  if (len < 0x80) {
    buf[n++] = static_cast<uint8_t>(len);
  } else {
    size_t octets = 0;
    for (size_t v = len; v != 0; v >>= 8) ++octets;
    buf[n++] = static_cast<uint8_t>(0x80 | octets);
    // Long form with the fewest octets. For example, 300 is written as 82 01 2c.
    for (size_t i = octets; i > 0; --i) buf[n++] = static_cast<uint8_t>(len >> (8 * (i - 1)));
  }
  raw(std::span<const uint8_t>(buf, n));
}

void Writer::primitive(uint8_t tag, std::span<const uint8_t> contents) {
  header(tag, contents.size());
  raw(contents);
}

void Writer::oid(const Oid& v) {
  if (!v.empty()) primitive(kOid, v.bytes);
}

void Writer::required_oid(const Oid& v) {
  if (v.empty()) {
    fail(ASN1_R_FIELD_MISSING);
    return;
  }
  primitive(kOid, v.bytes);
}

void Writer::integer(const Integer& v) {
  // An empty Integer is written as zero, 02 01 00.
  static constexpr uint8_t kZero[1] = {0x00};
  if (v.bytes.empty()) {
    primitive(kInteger, kZero);
  } else {
    primitive(kInteger, v.bytes);
  }
}

void Writer::null() { header(kNull, 0); }

void Writer::bit_string(const BitString& v) {
  const auto* data = reinterpret_cast<const uint8_t*>(v.bytes.data());
  size_t len = v.bytes.size();
  uint8_t unused = 0;
  if (v.unused_bits) {
    // A given count is masked to the range 0 to 7.
    unused = *v.unused_bits & 0x07;
  } else {
    while (len > 0 && data[len - 1] == 0) --len;
    if (len > 0) {
      const uint8_t last = data[len - 1];
      while (unused < 7 && ((last >> unused) & 1) == 0) ++unused;
    }
  }
  header(kBitString, 1 + len);
  const uint8_t head[1] = {unused};
  raw(head);
  if (len > 0) {
    raw(std::span<const uint8_t>(data, len - 1));
    // Clears the unused bits of the last octet, whether the count was given or derived.
    const uint8_t last[1] = {static_cast<uint8_t>(data[len - 1] & (0xff << unused))};
    raw(last);
  }
}

void Writer::string(uint8_t tag, std::string_view v) {
  primitive(tag, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

void Writer::set_of_encoded(std::vector<std::vector<uint8_t>> parts) {
  // DER SET OF order is bytewise ascending, with a prefix sorting before its longer extension.
  // When n is 0, memcmp is skipped, since an empty vector's data may be null.
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  });
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  header(kSet, total);
  for (const auto& p : parts) raw(p);
}

}  // namespace velmor::der
