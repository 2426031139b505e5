// Shared body of the Issue 2 decoder fuzz targets: decode arbitrary bytes and,
// when that succeeds, check that the encoding of the record decodes again to
// the same record and that this encoding is a fixed point. The input's own
// bytes are not expected back: indefinite and long-form lengths and
// constructed strings are read, but written as DER.
#pragma once

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace velmor::fuzz {

template <typename T>
using D2i = T* (*)(T**, const unsigned char**, long);
template <typename T>
using I2d = int (*)(const T*, unsigned char**);

// Encodes a record, or returns nullopt when the encoder refuses it for a
// mandatory identifier left empty (a decoded message without its [0] body
// keeps the constructor's empty body); any other failure aborts.
template <typename T>
std::optional<std::vector<uint8_t>> encode(I2d<T> i2d, const T& rec) {
  ERR_clear_error();
  const int n = i2d(&rec, nullptr);
  if (n < 0 && ERR_GET_REASON(ERR_peek_last_error()) == ASN1_R_FIELD_MISSING) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (n <= 0) abort();
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d(&rec, &p) != n || p != out.data() + n) abort();
  return out;
}

template <typename T>
std::unique_ptr<T> decode_all_or_die(D2i<T> d2i, const std::vector<uint8_t>& in) {
  const unsigned char* p = in.data();
  std::unique_ptr<T> r(d2i(nullptr, &p, static_cast<long>(in.size())));
  if (!r || p != in.data() + in.size()) abort();
  return r;
}

// `normalize` maps a record to the form its re-encoding decodes to (a no-op
// except for documented decoder quirks).
template <typename T, typename Normalize>
int round_trip(const uint8_t* data, size_t size, D2i<T> d2i, I2d<T> i2d, Normalize&& normalize) {
  const unsigned char* p = data;
  std::unique_ptr<T> first(d2i(nullptr, &p, static_cast<long>(size)));
  ERR_clear_error();
  if (!first) {
    if (p != data) abort();  // a failed decode leaves the cursor alone
    return 0;
  }
  if (p <= data || p > data + size) abort();
  const auto encoded = encode(i2d, *first);
  if (!encoded) return 0;
  std::unique_ptr<T> second = decode_all_or_die(d2i, *encoded);
  normalize(*first);
  if (!(*first == *second)) abort();
  if (encode(i2d, *second) != encoded) abort();
  return 0;
}

template <typename T>
int round_trip(const uint8_t* data, size_t size, D2i<T> d2i, I2d<T> i2d) {
  return round_trip(data, size, d2i, i2d, [](T&) {});
}

// A receipt whose [0] body was missing keeps the constructor's content with an
// unchosen enhancements record; once written, the body has no enhancements
// bytes and decodes without the record. Both encode the same.
template <typename Content>
void drop_unchosen_enhancements(std::optional<Content>& content) {
  if (content && content->enhancements && content->enhancements->type == -1) {
    content->enhancements.reset();
  }
}

}  // namespace velmor::fuzz
