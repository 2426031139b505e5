// DER layer of the IA message codecs: a bounds-checked TLV reader (DER, plus
// BER's indefinite lengths for constructed elements and its definite lengths
// in more octets than needed) and a writer with minimal lengths, both on top
// of common/byte_io.h. Every failure is pushed onto OpenSSL's error queue
// under ERR_LIB_ASN1; nothing here throws.
#pragma once

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_io.h"

namespace velmor::der {

// Identifier octets of the types the IA formats use (low tag numbers only).
inline constexpr uint8_t kConstructed = 0x20;
inline constexpr uint8_t kContextClass = 0x80;
inline constexpr uint8_t kEndOfContents = 0x00;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kIa5String = 0x16;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// Constructed context-specific tag [n] (0xA0 + n), as explicit tags are written.
constexpr uint8_t context(unsigned n) { return static_cast<uint8_t>(0xA0 | (n & 0x1f)); }

// Deepest nesting of constructed elements a reader follows (as OpenSSL).
inline constexpr int kMaxDepth = 30;
// Deepest nesting of segments in a constructed (BER) string.
inline constexpr int kMaxStringNest = 5;
// Longest definite length field accepted: 4 octets after the 0x8n octet,
// leading zero octets included.
inline constexpr size_t kMaxLengthOctets = 4;

// What a Reader takes in element headers. The codecs read with the defaults:
// DER's identifiers, and BER's lengths (indefinite for constructed elements;
// definite in the long form even when short, or with leading zero octets),
// since partners' encoders write fixed-width lengths and OpenSSL reads them.
// A reader that only searches untrusted input for something, as the
// classifier does, may loosen them further.
struct ReadRules {
  // Leading zero octets of a long-form length count against
  // max_length_octets. Without it they are passed over first, as OpenSSL's
  // ASN1_get_object does, so any number of them may come.
  bool count_zero_length_octets = true;
  // High tag numbers only above 30, without a padding octet, in at most four
  // octets; identifier 00 only as the end-of-contents 00 00. Without it a
  // high tag number may take any form up to INT_MAX, and 00 may have contents.
  bool strict_identifiers = true;
  // Most octets of a definite length after the 0x8n octet.
  uint8_t max_length_octets = kMaxLengthOctets;
  // Deepest nesting of constructed elements followed.
  int max_depth = kMaxDepth;
};

// OBJECT IDENTIFIER kept as its content octets (no tag, no length). An empty
// identifier is "not set": the writer omits it, as OpenSSL omits an empty
// ASN1_OBJECT.
struct Oid {
  std::vector<uint8_t> bytes;

  bool empty() const { return bytes.empty(); }
  // Encodes dotted text ("1.3.14.3.2.26"); nullopt when the text is not a
  // valid identifier (fewer than two arcs, first arc above 2, ...).
  static std::optional<Oid> from_dotted(std::string_view dotted);
  // Dotted text of the identifier; nullopt when the content octets are not a
  // valid encoding or an arc exceeds 64 bits.
  std::optional<std::string> dotted() const;
  bool operator==(const Oid&) const = default;
};

// INTEGER kept as its content octets: big-endian two's complement, minimal.
// An empty value is written as zero (02 01 00).
struct Integer {
  std::vector<uint8_t> bytes{0x00};

  static Integer from_long(long v);
  // From an unsigned big-endian magnitude (a serial number from BN_bn2bin).
  static Integer from_unsigned(std::span<const uint8_t> magnitude);
  // Value when it fits a long.
  std::optional<long> to_long() const;
  bool operator==(const Integer&) const = default;
};

// BIT STRING: the content octets after the unused-bits octet. Without
// unused_bits the writer derives it from the last non-zero octet and drops
// trailing zero octets, as OpenSSL does for a plain byte string (so "...0"
// gets 4 and "...1" gets 0). A decoded value keeps the count it arrived with
// when the writer would not derive that same count.
struct BitString {
  std::string bytes;
  std::optional<uint8_t> unused_bits;
  bool operator==(const BitString&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};

// A source position for errors raised on behalf of a codec entry point.
struct Where {
  const char* file;
  int line;
  const char* func;
};
#define VELMOR_DER_HERE \
  ::velmor::der::Where { OPENSSL_FILE, OPENSSL_LINE, OPENSSL_FUNC }
// Pushes `reason` onto the OpenSSL error queue under ERR_LIB_ASN1 at `where`
// (so the queue names the codec that failed, not this layer).
void raise_at(const Where& where, int reason);

// Identifier and length octets of one element.
struct Header {
  uint8_t id = 0;           // first identifier octet (class | constructed | number)
  uint32_t number = 0;      // tag number, also for the high-number form
  bool indefinite = false;  // BER indefinite length (constructed only)
  size_t length = 0;        // content octets of a definite length

  bool constructed() const { return (id & kConstructed) != 0; }
  uint8_t tag_class() const { return id & 0xC0; }
};

// One element as read from the input.
struct Tlv : Header {
  std::span<const uint8_t> element;   // the whole element, header to end
  std::span<const uint8_t> contents;  // content octets; without the end-of-contents
};

// Reader over a DER/BER buffer. Every read checks bounds, advances only on
// success, and on failure pushes the reason onto the error queue. Readers of
// an element's contents carry the nesting depth one deeper than their parent,
// and their parent's rules; reads of a constructed element deeper than the
// rules' max_depth fail with ASN1_R_NESTED_TOO_DEEP.
//
// Tags are compared as single identifier octets (low tag numbers, the only
// ones the IA formats use); a high-number tag never matches.
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* data, size_t len, int depth = 0) : in_(data, len), depth_(depth) {}
  explicit Reader(std::span<const uint8_t> s) : Reader(s.data(), s.size()) {}
  Reader(std::span<const uint8_t> s, const ReadRules& rules) : in_(s), depth_(0), rules_(rules) {}

  size_t left() const { return in_.left(); }
  bool empty() const { return in_.empty(); }
  const uint8_t* data() const { return in_.data(); }
  int depth() const { return depth_; }

  // Identifier octet of the next element; false when nothing is left.
  bool peek_id(uint8_t* id) const { return in_.peek_u8(id); }
  // True when bytes remain and the next identifier octet is `tag`; with
  // ignore_constructed the constructed bit is masked off both sides (0x04 and
  // 0x24 both count as OCTET STRING), as the module-style decoders compare.
  bool next_is(uint8_t tag, bool ignore_constructed = false) const;

  // Reads the next element whatever its tag. The end-of-contents marker 00 00
  // reads as an element with id 0 and no contents.
  bool read_any(Tlv* out);
  // Reads the next element and checks its identifier octet (see next_is);
  // fails with ASN1_R_WRONG_TAG otherwise, consuming nothing.
  bool read_tagged(uint8_t tag, Tlv* out, bool ignore_constructed = false);
  // Reads a constructed element with identifier `tag` (SEQUENCE, SET, [n])
  // and gives a reader over its contents (definite or indefinite length).
  bool read_constructed(uint8_t tag, Reader* body);
  bool read_sequence(Reader* body) { return read_constructed(kSequence, body); }
  bool read_set(Reader* body) { return read_constructed(kSet, body); }
  bool read_explicit(unsigned n, Reader* body) { return read_constructed(context(n), body); }

  // Primitive values with their universal tags. read_oid refuses empty or
  // badly terminated identifiers; read_integer refuses empty and non-minimal
  // content; read_bit_string refuses an unused-bits octet above 7 and masks the
  // unused bits of the last octet, as OpenSSL does.
  bool read_oid(Oid* out);
  bool read_integer(Integer* out);
  bool read_null();
  bool read_bit_string(BitString* out);
  // A character or octet string with universal tag `tag` (OCTET STRING,
  // PrintableString, IA5String): primitive, or constructed from segments of
  // that type or OCTET STRING (BER), whose contents are joined. The character
  // set is not checked.
  bool read_string(uint8_t tag, std::string* out);

  // Succeeds when everything was consumed; otherwise
  // ASN1_R_SEQUENCE_LENGTH_MISMATCH (trailing bytes inside a SEQUENCE or an
  // explicit tag).
  bool finish() const;

  // Walking elements in place, for a reader that looks into an encoding
  // without decoding it (the classifier), and so must not read an indefinite
  // element to its end before looking into it:
  //
  // read_header reads only the identifier and length octets of the next
  // element and leaves the cursor on its contents. The definite length is not
  // checked against what is left; the depth limit applies as in read_any.
  bool read_header(Header* out);
  // Moves past the next n bytes, the contents of an element whose header was
  // just read, and gives a reader one level deeper over them; fails with
  // ASN1_R_TOO_LONG, moving nothing, when fewer are left.
  bool read_contents(size_t n, Reader* body);
  // Runs walk(Reader&) on a reader one level deeper that starts at the cursor
  // and may read to the end of this one (the contents of an indefinite
  // element, up to its end-of-contents); then moves past what walk read and
  // returns what it returned.
  template <typename F>
  auto walk_in_place(F&& walk) {
    Reader body = child(std::span<const uint8_t>(in_.data(), in_.left()));
    auto result = walk(body);
    in_.skip(in_.left() - body.left());
    return result;
  }

 private:
  bool parse_header(ByteReader* r, Header* out) const;
  bool parse_length(ByteReader* r, uint8_t id, Header* out) const;
  bool scan_indefinite(size_t header_len, Tlv* out);
  bool collect_string(std::span<const uint8_t> contents, int nest, uint8_t tag, std::string* out);
  Reader child(std::span<const uint8_t> s) const {
    Reader r(s, rules_);
    r.depth_ = depth_ + 1;
    return r;
  }

  ByteReader in_;
  int depth_ = 0;
  ReadRules rules_;
};

// Writer with the measure-then-write contract: a Writer made without output
// only counts; one made over a ByteWriter writes. Encoders are written once as
// functions of a Writer& and run in both modes. Lengths are always minimal.
class Writer {
 public:
  Writer() = default;
  explicit Writer(ByteWriter* out) : out_(out) {}

  bool measuring() const { return out_ == nullptr; }
  size_t length() const { return len_; }
  bool ok() const { return error_ == 0 && (out_ == nullptr || out_->ok()); }
  // Reason of the first failure (an ASN1_R_ code), 0 while ok.
  int error() const { return error_; }
  // Marks the encoding as failed; the entry point reports `reason`.
  void fail(int reason) {
    if (error_ == 0) error_ = reason;
  }

  void raw(std::span<const uint8_t> bytes);
  // Identifier octet and minimal length octets for `len` content octets.
  void header(uint8_t tag, size_t len);
  void primitive(uint8_t tag, std::span<const uint8_t> contents);
  // Nothing for an empty identifier (an optional one that is not set).
  void oid(const Oid& v);
  // A mandatory identifier: an empty one fails the encoding with
  // ASN1_R_FIELD_MISSING, since the result could not be decoded.
  void required_oid(const Oid& v);
  void integer(const Integer& v);
  void null();
  void bit_string(const BitString& v);
  void string(uint8_t tag, std::string_view v);

  // Constructed element: runs `body` once to measure it, then (when writing)
  // writes the header and runs `body` again to write the contents.
  template <typename F>
  void constructed(uint8_t tag, F&& body) {
    Writer m;
    body(m);
    if (!m.ok()) fail(m.error() != 0 ? m.error() : ERR_R_INTERNAL_ERROR);
    header(tag, m.length());
    if (measuring()) {
      len_ += m.length();
    } else {
      body(*this);
    }
  }
  template <typename F>
  void sequence(F&& body) {
    constructed(kSequence, std::forward<F>(body));
  }
  template <typename F>
  void explicit_tag(unsigned n, F&& body) {
    constructed(context(n), std::forward<F>(body));
  }
  // SET OF: each element encoded by enc(Writer&, const T&), the encodings
  // sorted as DER requires. Measuring only adds up the element lengths: the
  // order does not change the length.
  template <typename T, typename F>
  void set_of(const std::vector<T>& elems, F&& enc) {
    std::vector<std::vector<uint8_t>> parts;
    if (!measuring()) parts.reserve(elems.size());
    size_t total = 0;
    for (const T& e : elems) {
      Writer m;
      enc(m, e);
      if (!m.ok()) {
        fail(m.error() != 0 ? m.error() : ERR_R_INTERNAL_ERROR);
        return;
      }
      total += m.length();
      if (!measuring()) parts.push_back(write_measured([&](Writer& w) { enc(w, e); }, m.length()));
    }
    if (measuring()) {
      header(kSet, total);
      len_ += total;
    } else {
      set_of_encoded(std::move(parts));
    }
  }
  void set_of_encoded(std::vector<std::vector<uint8_t>> parts);
  // SEQUENCE OF: elements in their order.
  template <typename T, typename F>
  void sequence_of(const std::vector<T>& elems, F&& enc) {
    sequence([&](Writer& s) {
      for (const T& e : elems) enc(s, e);
    });
  }

  // Runs an encoder into a fresh byte vector (measure, then write); the
  // encoder must succeed (check it with a measuring Writer first).
  template <typename F>
  static std::vector<uint8_t> encode_to_bytes(F&& body) {
    Writer m;
    body(m);
    return write_measured(body, m.length());
  }

 private:
  // Writes an encoder already measured at `len` bytes into a fresh vector.
  template <typename F>
  static std::vector<uint8_t> write_measured(F&& body, size_t len) {
    std::vector<uint8_t> buf(len);
    ByteWriter bw(buf.data(), buf.size());
    Writer w(&bw);
    body(w);
    return buf;
  }

  ByteWriter* out_ = nullptr;
  size_t len_ = 0;
  int error_ = 0;
};

// --- Composition helpers for codecs ----------------------------------------

// Reads SET OF (tag kSet) or SEQUENCE OF (tag kSequence): decodes elements
// with dec(Reader&, T*) until the contents end. Replaces *out on success.
template <typename T, typename Dec>
bool read_list(Reader& in, uint8_t tag, std::vector<T>* out, Dec&& dec) {
  Reader body;
  if (!in.read_constructed(tag, &body)) return false;
  std::vector<T> items;
  while (!body.empty()) {
    const size_t before = body.left();
    T item{};
    if (!dec(body, &item)) return false;
    if (body.left() == before) {  // an element decoder that consumed nothing
      ERR_raise(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
      return false;
    }
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return true;
}

// Optional explicit tag [n]: taken only when bytes remain and the next
// identifier octet is exactly 0xA0 + n. Its contents must be one value,
// decoded by inner(Reader&), with nothing after it. Absent is success.
template <typename F>
bool read_optional_explicit(Reader& in, unsigned n, F&& inner) {
  if (!in.next_is(context(n))) return true;
  Reader body;
  return in.read_explicit(n, &body) && inner(body) && body.finish();
}

// The value of an optional component, made empty first when it is unset
// (decoders fill components in place).
template <typename T>
T& slot(std::optional<T>& o) {
  if (!o) o.emplace();
  return *o;
}

// --- Module-style optional components -------------------------------------

// A component is taken when bytes remain and the next identifier octet is its
// tag with the constructed bit masked off; otherwise it is absent, which is
// success, and the record keeps its constructor value. read() reads it.
template <typename F>
bool read_if_next(Reader& in, uint8_t tag, F&& read) {
  return !in.next_is(tag, /*ignore_constructed=*/true) || read();
}

inline bool opt_oid(Reader& in, Oid* v) {
  return read_if_next(in, kOid, [&] { return in.read_oid(v); });
}

inline bool opt_integer(Reader& in, std::optional<Integer>* v) {
  return read_if_next(in, kInteger, [&] { return in.read_integer(&slot(*v)); });
}

inline bool opt_null(Reader& in, std::optional<Null>* v) {
  return read_if_next(in, kNull, [&] {
    slot(*v);
    return in.read_null();
  });
}

inline bool opt_string(Reader& in, uint8_t tag, std::optional<std::string>* v) {
  return read_if_next(in, tag, [&] { return in.read_string(tag, &slot(*v)); });
}

// A SEQUENCE component decoded by dec(Reader&, T*).
template <typename T, typename Dec>
bool opt_sequence(Reader& in, std::optional<T>* v, Dec&& dec) {
  return read_if_next(in, kSequence, [&] { return dec(in, &slot(*v)); });
}

// A SET OF or SEQUENCE OF component (see read_list).
template <typename T, typename Dec>
bool opt_list(Reader& in, uint8_t tag, std::vector<T>* v, Dec&& dec) {
  return read_if_next(in, tag, [&] { return read_list(in, tag, v, dec); });
}

// --- Entry-point helpers for the OpenSSL-style codec functions -------------

// i2d convention: null record -> 0; pp null -> the length only; otherwise
// writes at *pp (which must have room for the measured length) and advances
// *pp. Returns -1 (error queued) on failure, e.g. a mandatory identifier that
// is not set.
template <typename T, typename Enc>
int i2d(const T* rec, unsigned char** pp, Enc&& encode, const Where& where) {
  if (rec == nullptr) return 0;
  try {
    Writer m;
    encode(m, *rec);
    if (!m.ok()) {
      raise_at(where, m.error() != 0 ? m.error() : ERR_R_INTERNAL_ERROR);
      return -1;
    }
    if (m.length() > static_cast<size_t>(INT_MAX)) {
      raise_at(where, ASN1_R_TOO_LONG);
      return -1;
    }
    const size_t n = m.length();
    if (pp == nullptr) return static_cast<int>(n);
    if (*pp == nullptr) {
      raise_at(where, ERR_R_PASSED_NULL_PARAMETER);
      return -1;
    }
    ByteWriter bw(*pp, n);
    Writer w(&bw);
    encode(w, *rec);
    if (!w.ok() || bw.size() != n) {
      raise_at(where, ERR_R_INTERNAL_ERROR);
      return -1;
    }
    *pp += n;
    return static_cast<int>(n);
  } catch (const std::bad_alloc&) {
    raise_at(where, ERR_R_MALLOC_FAILURE);
    return -1;
  }
}

// d2i convention: decodes one value from at most len bytes at *pp into a
// fresh record (the type's constructor values), advances *pp past it and
// returns the record; when out is given the record is also stored through
// it (into the caller's record when *out is set, which is left untouched on
// failure). Returns null (error queued) on failure; frees only what it made.
// `decode` reads one element from the reader: bool(Reader&, T*).
template <typename T, typename Dec>
T* d2i(T** out, const unsigned char** pp, long len, Dec&& decode, const Where& where) {
  if (pp == nullptr || *pp == nullptr || len <= 0) {
    raise_at(where, len <= 0 ? ASN1_R_TOO_SMALL : ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  try {
    Reader in(*pp, static_cast<size_t>(len));
    auto rec = std::make_unique<T>();
    if (!decode(in, rec.get())) {
      raise_at(where, ERR_R_NESTED_ASN1_ERROR);
      return nullptr;
    }
    *pp += static_cast<size_t>(len) - in.left();
    if (out == nullptr) return rec.release();
    if (*out != nullptr) {
      **out = std::move(*rec);
      return *out;
    }
    *out = rec.release();
    return *out;
  } catch (const std::bad_alloc&) {
    raise_at(where, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
}

// Constructor and destructor convention: _new returns a record with every
// component set to its empty value (null on allocation failure), _free
// deletes it (null allowed). std::unique_ptr<T> owns such records.
template <typename T>
T* new_record(const Where& where) {
  T* r = new (std::nothrow) T();
  if (r == nullptr) raise_at(where, ERR_R_MALLOC_FAILURE);
  return r;
}

}  // namespace velmor::der

// Declares T_new, T_free, i2d_NAME and d2i_NAME for a record type T.
#define VELMOR_DER_DECLARE(T, NAME)               \
  T* T##_new();                                   \
  void T##_free(T* a);                            \
  int i2d_##NAME(const T* a, unsigned char** pp); \
  T* d2i_##NAME(T** a, const unsigned char** pp, long length)

// Defines them from `static void encode_T(Writer&, const T&)` and
// `static bool decode_T(Reader&, T*)` functions of the codec's source file.
#define VELMOR_DER_IMPLEMENT(T, NAME)                                      \
  T* T##_new() { return ::velmor::der::new_record<T>(VELMOR_DER_HERE); }   \
  void T##_free(T* a) { delete a; }                                        \
  int i2d_##NAME(const T* a, unsigned char** pp) {                         \
    return ::velmor::der::i2d(a, pp, encode_##T, VELMOR_DER_HERE);         \
  }                                                                        \
  T* d2i_##NAME(T** a, const unsigned char** pp, long length) {            \
    return ::velmor::der::d2i(a, pp, length, decode_##T, VELMOR_DER_HERE); \
  }
