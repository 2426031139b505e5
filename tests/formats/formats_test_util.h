// Helpers shared by the IA-format codec tests: byte vectors written as hex or
// text, i2d/d2i wrappers that check the calling conventions, the last ASN.1
// reason queued, messages with their lengths widened as fixed-width encoders
// write them, and the identifiers the messages carry.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/der.h"

namespace velmor_test {

using Bytes = std::vector<uint8_t>;

// Bytes from lower-case hex digits; anything else (spaces) is skipped.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline velmor::der::Oid O(const char* dotted) { return *velmor::der::Oid::from_dotted(dotted); }

// The reason code of the last ASN.1 error queued (0 when none).
inline int LastAsn1Reason() {
  const unsigned long e = ERR_peek_last_error();
  return e != 0 && ERR_GET_LIB(e) == ERR_LIB_ASN1 ? ERR_GET_REASON(e) : 0;
}

template <typename T>
using I2d = int (*)(const T*, unsigned char**);
template <typename T>
using D2i = T* (*)(T**, const unsigned char**, long);

// Encodes with i2d: measures, writes into a buffer with a guard byte, and
// checks that the cursor moved by exactly the measured length.
template <typename T>
Bytes Encode(I2d<T> i2d, const T& rec) {
  const int n = i2d(&rec, nullptr);
  EXPECT_GT(n, 0);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n) + 1, 0xee);
  unsigned char* p = out.data();
  EXPECT_EQ(i2d(&rec, &p), n);
  EXPECT_EQ(p, out.data() + n);
  EXPECT_EQ(out.back(), 0xee) << "wrote past the measured length";
  out.pop_back();
  return out;
}

// Decodes a whole buffer; null on failure, which must leave the cursor alone
// and queue an error. Clears the error queue.
template <typename T>
std::unique_ptr<T> Decode(D2i<T> d2i, const Bytes& in) {
  const unsigned char* p = in.data();
  std::unique_ptr<T> r(d2i(nullptr, &p, static_cast<long>(in.size())));
  if (r) {
    EXPECT_EQ(p, in.data() + in.size());
  } else {
    EXPECT_EQ(p, in.data()) << "a failed decode must not move the cursor";
    EXPECT_NE(ERR_peek_last_error(), 0u) << "a failed decode must queue an error";
  }
  ERR_clear_error();
  return r;
}

template <typename T>
struct Decoded {
  std::unique_ptr<T> rec;
  size_t consumed = 0;
};

// Decodes what the buffer starts with and says how far the cursor moved; the
// error queue is left for the caller to inspect.
template <typename T>
Decoded<T> DecodePrefix(D2i<T> d2i, const Bytes& in) {
  const unsigned char* p = in.data();
  Decoded<T> d;
  d.rec.reset(d2i(nullptr, &p, static_cast<long>(in.size())));
  d.consumed = static_cast<size_t>(p - in.data());
  return d;
}

// The same elements with every definite length in the long form with
// `octets` length octets (more when a length needs them), as encoders that
// write fixed-width lengths send them. Takes DER with low tag numbers.
inline Bytes WidenLengths(const Bytes& der, size_t octets) {
  Bytes out;
  velmor::der::Reader r(der);
  while (!r.empty()) {
    velmor::der::Tlv t;
    if (!r.read_any(&t) || t.indefinite) {
      ADD_FAILURE() << "WidenLengths needs DER";
      return {};
    }
    Bytes contents(t.contents.begin(), t.contents.end());
    if (t.constructed()) contents = WidenLengths(contents, octets);
    size_t n = 0;
    for (size_t v = contents.size(); v != 0; v >>= 8) ++n;
    n = std::max(n, octets);
    out.push_back(t.id);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    for (size_t i = n; i > 0; --i) {
      out.push_back(i > sizeof(size_t) ? 0
                                       : static_cast<uint8_t>(contents.size() >> (8 * (i - 1))));
    }
    out.insert(out.end(), contents.begin(), contents.end());
  }
  return out;
}

// A message whose lengths come in 1, 2 or 4 octets decodes to the record its
// DER gives and encodes back to exactly that DER; 5 length octets, more than
// the formats allow, are refused.
template <typename T>
void ExpectWideLengthsReadAsDer(D2i<T> d2i, I2d<T> i2d, const Bytes& der) {
  const auto want = Decode(d2i, der);
  ASSERT_TRUE(want);
  for (size_t octets : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(octets) + " length octets");
    const Bytes wide = WidenLengths(der, octets);
    if (wide == der) continue;  // every length needs that many octets already
    const auto got = Decode(d2i, wide);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(Encode(i2d, *got), der);
  }
  EXPECT_FALSE(Decode(d2i, WidenLengths(der, 5)));
}

// Identifiers, and their encodings as they appear in expected messages.
inline const velmor::der::Oid kEdi1 = O("1.3.6.1.4.1.3576.7.1");
inline const velmor::der::Oid kEdi2 = O("1.3.6.1.4.1.3576.7.2");
inline const velmor::der::Oid kEdi3 = O("1.3.6.1.4.1.3576.7.5");
inline const velmor::der::Oid kReceipt = O("1.3.6.1.4.1.3576.7.65");
inline const velmor::der::Oid kStatus = O("1.3.6.1.4.1.3576.7.97");
inline const velmor::der::Oid kSha1 = O("1.3.14.3.2.26");
inline const velmor::der::Oid kRsa = O("1.2.840.113549.1.1.1");
inline const velmor::der::Oid kCountryName = O("2.5.4.6");
inline const velmor::der::Oid kOrganizationName = O("2.5.4.10");

// The digest text of "abc" (40 characters), a 105-character ISA segment and a
// receipt time, as the Issue 2 receipts and digests carry them.
inline const std::string kDigestText = "a9993e364706816aba3e25717850c26c9cd0d89d";
inline const std::string kIsa =
    "ISA*00*          *00*          *ZZ*SENDER         *ZZ*RECEIVER       "
    "*240101*1200*U*00401*000000001*0*P*>";
inline const std::string kTime = "20240101120000Z";

inline constexpr const char* kEdi1Hex = "06 09 2b 06 01 04 01 9b 78 07 01";
inline constexpr const char* kEdi2Hex = "06 09 2b 06 01 04 01 9b 78 07 02";
inline constexpr const char* kEdi3Hex = "06 09 2b 06 01 04 01 9b 78 07 05";
inline constexpr const char* kReceiptHex = "06 09 2b 06 01 04 01 9b 78 07 41";
inline constexpr const char* kStatusHex = "06 09 2b 06 01 04 01 9b 78 07 61";
inline constexpr const char* kSha1Hex = "06 05 2b 0e 03 02 1a";
inline constexpr const char* kRsaHex = "06 09 2a 86 48 86 f7 0d 01 01 01";

}  // namespace velmor_test
