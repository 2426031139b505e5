// Bounds-checked byte reader and writer shared by every wire format of the
// suite (transport header and packets, socket framing, DER codecs, receipt
// files). Every read checks what is left and advances; a failed read leaves the
// reader unchanged. The writer has a sticky error: once a write does not fit,
// every later write fails too and ok() stays false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace velmor {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t len) : p_(data), left_(data ? len : 0) {}
  explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

  size_t left() const { return left_; }
  bool empty() const { return left_ == 0; }
  const uint8_t* data() const { return p_; }

  bool skip(size_t n) {
    if (n > left_) return false;
    p_ += n;
    left_ -= n;
    return true;
  }
  bool peek_u8(uint8_t* out) const {
    if (left_ < 1) return false;
    *out = p_[0];
    return true;
  }
  bool u8(uint8_t* out) {
    if (!peek_u8(out)) return false;
    return skip(1);
  }
  bool u16_be(uint16_t* out) {
    if (left_ < 2) return false;
    *out = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
    return skip(2);
  }
  bool u16_le(uint16_t* out) {
    if (left_ < 2) return false;
    *out = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    return skip(2);
  }
  bool u32_be(uint32_t* out) {
    if (left_ < 4) return false;
    *out = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) | (uint32_t{p_[2]} << 8) | p_[3];
    return skip(4);
  }
  bool u32_le(uint32_t* out) {
    if (left_ < 4) return false;
    *out = uint32_t{p_[0]} | (uint32_t{p_[1]} << 8) | (uint32_t{p_[2]} << 16) |
           (uint32_t{p_[3]} << 24);
    return skip(4);
  }
  bool i32_le(int32_t* out) {
    uint32_t v;
    if (!u32_le(&v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  // Copies exactly n bytes out.
  bool copy(void* out, size_t n) {
    if (n > left_) return false;
    if (n != 0) std::memcpy(out, p_, n);
    return skip(n);
  }
  // Splits off the next n bytes as a reader of their own.
  bool sub(size_t n, ByteReader* out) {
    if (n > left_) return false;
    *out = ByteReader(p_, n);
    return skip(n);
  }
  // Copies a fixed-width text field of `width` bytes into `out` (capacity
  // `cap`), always NUL-terminated and cut to cap - 1 characters; stops at the
  // first NUL of the field.
  bool text_field(size_t width, char* out, size_t cap) {
    if (width > left_ || cap == 0) return false;
    size_t n = 0;
    while (n < width && p_[n] != 0) ++n;
    if (n > cap - 1) n = cap - 1;
    std::memcpy(out, p_, n);
    out[n] = '\0';
    return skip(width);
  }

 private:
  const uint8_t* p_ = nullptr;
  size_t left_ = 0;
};

class ByteWriter {
 public:
  ByteWriter(uint8_t* buf, size_t cap) : buf_(buf), cap_(buf ? cap : 0) {}

  bool ok() const { return ok_; }
  size_t size() const { return len_; }
  size_t room() const { return cap_ - len_; }
  uint8_t* data() const { return buf_; }

  bool u8(uint8_t v) { return bytes(&v, 1); }
  bool u16_be(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return bytes(b, 2);
  }
  bool u16_le(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return bytes(b, 2);
  }
  bool u32_le(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return bytes(b, 4);
  }
  bool i32_le(int32_t v) { return u32_le(static_cast<uint32_t>(v)); }
  bool bytes(const void* p, size_t n) {
    if (!ok_ || n > room()) {
      ok_ = false;
      return false;
    }
    if (n != 0) std::memcpy(buf_ + len_, p, n);
    len_ += n;
    return true;
  }
  bool zeros(size_t n) {
    if (!ok_ || n > room()) {
      ok_ = false;
      return false;
    }
    std::memset(buf_ + len_, 0, n);
    len_ += n;
    return true;
  }
  // Writes a NUL-padded text field of exactly `width` bytes; text longer than
  // the field is cut (it need not end in a NUL when it fills the field).
  bool text_field(std::string_view text, size_t width) {
    const size_t n = text.size() < width ? text.size() : width;
    return bytes(text.data(), n) && zeros(width - n);
  }

 private:
  uint8_t* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_ = true;
};

}  // namespace velmor
