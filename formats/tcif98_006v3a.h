// Codecs of the Issue 3 InteractiveAgent module: the top-level message CHOICE
// (whose first byte names the message kind), the basic message, the receipt
// and its unique identifier. Module style as in formats/tcif98_006v2.h:
// encoders omit unset components, decoders take a component when its tag
// matches. Same entry-point conventions as formats/ia_asn1.h.
//
// A CHOICE record holds `type`, the selector (the universal tag number of an
// untagged alternative, 0x80 + n for [n]; -1 for none), and one optional
// member per alternative; only the one `type` names is encoded, and nothing
// is written when it is unset or `type` names no alternative.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/der.h"
#include "formats/tcif98_006v2.h"

// CHOICE { ediMessage IA5String, [0] EXPLICIT IA5String, [1] EXPLICIT
// IA5String, statusMessage BIT STRING, secureMessage OCTET STRING }.
struct v3_IaMessage {
  static constexpr int kEdiMessage = 22;    // 0x16 (0x36 accepted when reading)
  static constexpr int kText0 = 0x80;       // 0xA0
  static constexpr int kText1 = 0x81;       // 0xA1
  static constexpr int kStatusMessage = 3;  // 0x03
  static constexpr int kSecureMessage = 4;  // 0x04 (0x24 accepted when reading)
  int type = -1;
  std::optional<std::string> edi_message;  // the EDI interchange text
  std::optional<std::string> text0;        // further text payloads, built by no process
  std::optional<std::string> text1;
  // The status pattern: 32 ASCII "0"/"1" octets. The unused-bits octet is
  // derived from the last one unless given (a decoded value keeps its own).
  std::optional<velmor::der::BitString> status_message;
  std::optional<std::string> secure_message;  // DER of a v3_SecureMessage
  bool operator==(const v3_IaMessage&) const = default;
};

// CHOICE { IA5String, [0] EXPLICIT IA5String, [1] EXPLICIT IA5String }: the
// text alternatives of v3_IaMessage, used inside v3_SignedMessage only.
struct v3_BasicMessage {
  static constexpr int kEdiMessage = 22;
  static constexpr int kText0 = 0x80;
  static constexpr int kText1 = 0x81;
  int type = -1;
  std::optional<std::string> edi_message;
  std::optional<std::string> text0;
  std::optional<std::string> text1;
  bool operator==(const v3_BasicMessage&) const = default;
};

// CHOICE { OCTET STRING, [0] EXPLICIT OCTET STRING, [1] EXPLICIT OCTET
// STRING }. Receipts carry the plain alternative: the 105-character ISA
// segment of the acknowledged interchange.
struct v3_UniqueIdentifier {
  static constexpr int kPlain = 4;  // 0x04 (0x24 accepted when reading)
  static constexpr int kOctets0 = 0x80;
  static constexpr int kOctets1 = 0x81;
  int type = -1;
  std::optional<std::string> plain;
  std::optional<std::string> octets0;
  std::optional<std::string> octets1;
  bool operator==(const v3_UniqueIdentifier&) const = default;
};

// SEQUENCE { uniqueIdentifier, receiptTime PrintableString (YYYYMMDDHHMMSSZ),
// withDigSig v3_WithDigSig }, all optional. A unique identifier of type -1
// is omitted. withDigSig is unset from the constructor on, so a receipt
// filled with identifier and time is the basic receipt.
//
// When the sequence is not empty the decoder always reads a unique
// identifier first: a receipt holding only a receiptTime (or only a
// withDigSig) is refused. Encoding a record without identifier therefore
// gives bytes that do not decode, except for the empty sequence.
struct v3_IaReceiptMessage {
  v3_UniqueIdentifier unique_identifier;
  std::optional<std::string> receipt_time = std::string();
  std::optional<WithDigSig> with_dig_sig;  // v3_WithDigSig (Issue 2 layout)
  bool operator==(const v3_IaReceiptMessage&) const = default;
};

VELMOR_DER_DECLARE(v3_IaMessage, v3_IaMessage);
VELMOR_DER_DECLARE(v3_BasicMessage, v3_BasicMessage);
VELMOR_DER_DECLARE(v3_UniqueIdentifier, v3_UniqueIdentifier);
VELMOR_DER_DECLARE(v3_IaReceiptMessage, v3_IaReceiptMessage);

namespace velmor::v3 {

// Selector a decoder picks for a first identifier octet, -1 when the octet
// starts no alternative. The untagged alternatives are compared with the
// constructed bit masked off, the [n] ones exactly.
int ia_message_selector(uint8_t id);
int basic_message_selector(uint8_t id);
int unique_identifier_selector(uint8_t id);

// Composition through another codec's public entry points, for components
// whose type another module defines (the Issue 2 layouts that Issue 3 keeps).

// The encoding of `v` by its i2d_ encoder; nullopt (error queued) on failure.
template <typename T>
std::optional<std::vector<uint8_t>> encoded_with(const T& v,
                                                 int (*i2d)(const T*, unsigned char**)) {
  const int n = i2d(&v, nullptr);
  if (n < 0) return std::nullopt;
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  unsigned char* p = buf.data();
  if (n > 0 && i2d(&v, &p) != n) return std::nullopt;
  return buf;
}

// Writes `v` with its i2d_ encoder; a failure fails the writer.
template <typename T>
void put_with(der::Writer& w, const T& v, int (*i2d)(const T*, unsigned char**)) {
  const auto bytes = encoded_with(v, i2d);
  if (bytes) {
    w.raw(*bytes);
  } else {
    w.fail(ERR_R_NESTED_ASN1_ERROR);
  }
}

// Reads the next element (whatever its tag) and decodes it into *out with its
// d2i_ decoder, which must consume exactly that element.
template <typename T>
bool get_with(der::Reader& in, T* out, T* (*d2i)(T**, const unsigned char**, long)) {
  der::Tlv t;
  if (!in.read_any(&t)) return false;
  const unsigned char* p = t.element.data();
  T* rec = out;
  if (d2i(&rec, &p, static_cast<long>(t.element.size())) == nullptr) return false;
  if (p != t.element.data() + t.element.size()) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_SEQUENCE_LENGTH_MISMATCH);
    return false;
  }
  return true;
}

}  // namespace velmor::v3
