// Hand-written Issue 2 codecs of the IA messages (the ia_asn1 family): EDI
// messages with digest or signature, receipts and status messages. Components
// are mandatory except the [0] bodies and the receipt enhancements, which are
// std::optional: set by the constructor, omitted by the encoder when unset.
// The constructor leaves identifiers empty; encoding a record whose mandatory
// identifier is still empty fails (-1, ASN1_R_FIELD_MISSING).
//
// Every type T has T_new / T_free and an i2d_ / d2i_ pair following OpenSSL's
// conventions (see formats/der.h): i2d_X(rec, nullptr) measures, i2d_X(rec,
// &p) writes and advances p; d2i_X(&rec_or_null, &p, len) decodes one value.
// Records made by T_new are owned by std::unique_ptr<T> or freed with T_free.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/der.h"

// Content info: SEQUENCE { contentType OID, [0] EXPLICIT OCTET STRING OPTIONAL }.
// Codec i2d_IA_EDI_MSG_basic / d2i_IA_EDI_MSG_basic.
struct IA_EDI_MSG_01 {
  velmor::der::Oid content_type;
  std::optional<std::string> content = std::string();  // the EDI text
  bool operator==(const IA_EDI_MSG_01&) const = default;
};

// Integrity content: SEQUENCE { version, digestAlgorithm (bare OID),
// contentInfo, digest (the 40-character digest text) }.
// Codec i2d_IA_EDI_MSG_integrity2 / d2i_IA_EDI_MSG_integrity2.
struct IA_EDI_MSG_02 {
  velmor::der::Integer version;
  velmor::der::Oid digest_algorithm;
  IA_EDI_MSG_01 content_info;
  std::string digest;
  bool operator==(const IA_EDI_MSG_02&) const = default;
};

// Integrity EDI message: SEQUENCE { contentType, [0] EXPLICIT IA_EDI_MSG_02 OPTIONAL }.
// Codec i2d_IA_EDI_MSG_integrity / d2i_IA_EDI_MSG_integrity.
struct IA_EDI_MSG_03 {
  velmor::der::Oid content_type;
  std::optional<IA_EDI_MSG_02> content = IA_EDI_MSG_02();
  bool operator==(const IA_EDI_MSG_03&) const = default;
};

// One issuer attribute: SEQUENCE { type OID, value PrintableString }.
// IA_EDI_MSG_04 holds the country, IA_EDI_MSG_05 the organisation.
struct IA_EDI_MSG_04 {
  velmor::der::Oid type;
  std::string value;
  bool operator==(const IA_EDI_MSG_04&) const = default;
};
struct IA_EDI_MSG_05 {
  velmor::der::Oid type;
  std::string value;
  bool operator==(const IA_EDI_MSG_05&) const = default;
};

// SEQUENCE { SET OF IA_EDI_MSG_04 } and SEQUENCE { SET OF IA_EDI_MSG_05 }.
struct IA_EDI_MSG_04S {
  std::vector<IA_EDI_MSG_04> attributes;
  bool operator==(const IA_EDI_MSG_04S&) const = default;
};
struct IA_EDI_MSG_05S {
  std::vector<IA_EDI_MSG_05> attributes;
  bool operator==(const IA_EDI_MSG_05S&) const = default;
};

// Issuer and serial number: SEQUENCE { issuerCountry, issuerOrganization, serialNumber }.
struct IA_EDI_MSG_06 {
  IA_EDI_MSG_04S issuer_country;
  IA_EDI_MSG_05S issuer_organization;
  velmor::der::Integer serial_number;
  bool operator==(const IA_EDI_MSG_06&) const = default;
};

// A digest algorithm: a bare OBJECT IDENTIFIER, no SEQUENCE around it.
struct IA_EDI_MSG_07A {
  velmor::der::Oid algorithm;
  bool operator==(const IA_EDI_MSG_07A&) const = default;
};

// Signer info: SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm
// (bare OID), digestEncryptionAlgorithm (bare OID), encryptedDigest }.
struct IA_EDI_MSG_07 {
  velmor::der::Integer version;
  IA_EDI_MSG_06 issuer_and_serial;
  velmor::der::Oid digest_algorithm;
  velmor::der::Oid digest_encryption_algorithm;
  std::string encrypted_digest;  // raw signature bytes
  bool operator==(const IA_EDI_MSG_07&) const = default;
};

// Signed content: SEQUENCE { version, SET OF IA_EDI_MSG_07A, contentInfo,
// SET OF IA_EDI_MSG_07 }.
struct IA_EDI_MSG_08 {
  velmor::der::Integer version;
  std::vector<IA_EDI_MSG_07A> digest_algorithms;
  IA_EDI_MSG_01 content_info;
  std::vector<IA_EDI_MSG_07> signer_infos;
  bool operator==(const IA_EDI_MSG_08&) const = default;
};

// Signed EDI message: SEQUENCE { contentType, [0] EXPLICIT IA_EDI_MSG_08 OPTIONAL }.
// Codec i2d_IA_EDI_MSG_signed / d2i_IA_EDI_MSG_signed.
struct IA_EDI_MSG_09 {
  velmor::der::Oid content_type;
  std::optional<IA_EDI_MSG_08> content = IA_EDI_MSG_08();
  bool operator==(const IA_EDI_MSG_09&) const = default;
};

// IA status message: SEQUENCE { contentType, [0] EXPLICIT BIT STRING OPTIONAL }.
// The BIT STRING octets are the ASCII status flags ("0"/"1").
struct IA_STATUS_MSG {
  velmor::der::Oid content_type;
  std::optional<velmor::der::BitString> status_bits = velmor::der::BitString();
  bool operator==(const IA_STATUS_MSG&) const = default;
};

// withDigest: SEQUENCE { digestAlgorithm OID, digest OCTET STRING (digest text) }.
struct IA_RECEIPT_MSG_01 {
  velmor::der::Oid digest_algorithm;
  std::string digest;
  bool operator==(const IA_RECEIPT_MSG_01&) const = default;
};

// withDigSig: SEQUENCE { signatureAlgorithm OID, signature OCTET STRING (raw bytes) }.
struct IA_RECEIPT_MSG_02 {
  velmor::der::Oid signature_algorithm;
  std::string signature;
  bool operator==(const IA_RECEIPT_MSG_02&) const = default;
};

// Receipt enhancements, CHOICE { [1] EXPLICIT IA_RECEIPT_MSG_01 (type 1),
// [2] EXPLICIT IA_RECEIPT_MSG_02 (type 2) }. type -1: no alternative, which
// encodes to nothing. The encoder writes the alternative `type` names.
struct IA_RECEIPT_ENHANCEMENTS {
  static constexpr int kWithDigest = 1;
  static constexpr int kWithDigSig = 2;
  int type = -1;
  std::optional<IA_RECEIPT_MSG_01> with_digest;
  std::optional<IA_RECEIPT_MSG_02> with_dig_sig;
  bool operator==(const IA_RECEIPT_ENHANCEMENTS&) const = default;
};

// Receipt content: SEQUENCE { isaHeader OCTET STRING, receiptTime
// PrintableString, enhancements OPTIONAL }. A decoded receipt content without
// enhancements bytes has no enhancements record (nullopt): a basic receipt.
struct IA_RECEIPT_MSG_03 {
  std::string isa_header;
  std::string receipt_time;
  std::optional<IA_RECEIPT_ENHANCEMENTS> enhancements = IA_RECEIPT_ENHANCEMENTS();
  bool operator==(const IA_RECEIPT_MSG_03&) const = default;
};

// Receipt: SEQUENCE { contentType, [0] EXPLICIT IA_RECEIPT_MSG_03 OPTIONAL }.
// Codec i2d_IA_RECEIPT_MSG_basic / d2i_IA_RECEIPT_MSG_basic.
struct IA_RECEIPT_MSG_04 {
  velmor::der::Oid content_type;
  std::optional<IA_RECEIPT_MSG_03> content = IA_RECEIPT_MSG_03();
  bool operator==(const IA_RECEIPT_MSG_04&) const = default;
};

VELMOR_DER_DECLARE(IA_EDI_MSG_01, IA_EDI_MSG_basic);
VELMOR_DER_DECLARE(IA_EDI_MSG_02, IA_EDI_MSG_integrity2);
VELMOR_DER_DECLARE(IA_EDI_MSG_03, IA_EDI_MSG_integrity);
VELMOR_DER_DECLARE(IA_EDI_MSG_04, IA_EDI_MSG_04);
VELMOR_DER_DECLARE(IA_EDI_MSG_05, IA_EDI_MSG_05);
VELMOR_DER_DECLARE(IA_EDI_MSG_04S, IA_EDI_MSG_04S);
VELMOR_DER_DECLARE(IA_EDI_MSG_05S, IA_EDI_MSG_05S);
VELMOR_DER_DECLARE(IA_EDI_MSG_06, IA_EDI_MSG_06);
VELMOR_DER_DECLARE(IA_EDI_MSG_07A, IA_EDI_MSG_07A);
VELMOR_DER_DECLARE(IA_EDI_MSG_07, IA_EDI_MSG_07);
VELMOR_DER_DECLARE(IA_EDI_MSG_08, IA_EDI_MSG_08);
VELMOR_DER_DECLARE(IA_EDI_MSG_09, IA_EDI_MSG_signed);
VELMOR_DER_DECLARE(IA_STATUS_MSG, IA_STATUS_MSG);
VELMOR_DER_DECLARE(IA_RECEIPT_MSG_01, IA_RECEIPT_MSG_01);
VELMOR_DER_DECLARE(IA_RECEIPT_MSG_02, IA_RECEIPT_MSG_02);
// On a first octet other than 0xA1 or 0xA2 the decoder also writes
// "Enhansement get ERROR. . . . . . . .\n" to standard error.
VELMOR_DER_DECLARE(IA_RECEIPT_ENHANCEMENTS, IA_RECEIPT_ENHANCEMENTS);
VELMOR_DER_DECLARE(IA_RECEIPT_MSG_03, IA_RECEIPT_MSG_03);
VELMOR_DER_DECLARE(IA_RECEIPT_MSG_04, IA_RECEIPT_MSG_basic);
