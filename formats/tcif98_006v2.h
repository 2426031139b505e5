// Codecs of the Issue 2 ASN.1 module, in the module style: every component is
// optional. The constructor sets each component to its empty value; the
// encoder omits unset components (nullopt, empty identifiers, empty SET OF and
// SEQUENCE OF); the decoder takes a component when the next tag matches with
// the constructed bit masked off, treats a mismatch as absent (the component
// keeps its constructor value) and refuses bytes left after the last one.
//
// Same entry-point conventions as formats/ia_asn1.h. Only PlainEDImessage,
// IaReceiptMessage and the receipt parts are used on the wire; the other
// types exist for completeness and must not replace the ia_asn1 codecs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/der.h"

// SEQUENCE { contentType OID, [0] EXPLICIT OCTET STRING (the EDI text) }.
struct PlainEDImessage {
  velmor::der::Oid content_type;
  std::optional<std::string> content = std::string();
  bool operator==(const PlainEDImessage&) const = default;
};

// SEQUENCE { digestAlgorithm OID, digest OCTET STRING (digest text) }.
struct WithDigest {
  velmor::der::Oid digest_algorithm;
  std::optional<std::string> digest = std::string();
  bool operator==(const WithDigest&) const = default;
};

// SEQUENCE { signatureAlgorithm OID, signature OCTET STRING (raw bytes) }.
struct WithDigSig {
  velmor::der::Oid signature_algorithm;
  std::optional<std::string> signature = std::string();
  bool operator==(const WithDigSig&) const = default;
};

// CHOICE { [1] EXPLICIT WithDigest (type 0x81), [2] EXPLICIT WithDigSig
// (type 0x82) }; type -1 encodes to nothing. Decoding takes 0xA1 or 0xA2
// only; any other first octet fails.
struct Enhancements {
  static constexpr int kWithDigest = 0x81;
  static constexpr int kWithDigSig = 0x82;
  int type = -1;
  std::optional<WithDigest> with_digest;
  std::optional<WithDigSig> with_dig_sig;
  bool operator==(const Enhancements&) const = default;
};

// SEQUENCE { isaHeader OCTET STRING, receiptTime PrintableString,
// enhancements Enhancements }. The decoder reads the enhancements whenever
// bytes remain after the first two components (failing on anything but 0xA1
// or 0xA2) and leaves them nullopt when none remain: a basic receipt.
struct ReceiptContent {
  std::optional<std::string> isa_header = std::string();
  std::optional<std::string> receipt_time = std::string();
  std::optional<Enhancements> enhancements = Enhancements();
  bool operator==(const ReceiptContent&) const = default;
};

// SEQUENCE { contentType OID, [0] EXPLICIT ReceiptContent }.
struct IaReceiptMessage {
  velmor::der::Oid content_type;
  std::optional<ReceiptContent> content = ReceiptContent();
  bool operator==(const IaReceiptMessage&) const = default;
};

// SEQUENCE { algorithm OID, parameters NULL } (the constructor sets the NULL,
// so it is written).
struct AlgorithmIdentifier {
  velmor::der::Oid algorithm;
  std::optional<velmor::der::Null> parameters = velmor::der::Null();
  bool operator==(const AlgorithmIdentifier&) const = default;
};

// SEQUENCE { contentType OID, [0] EXPLICIT OCTET STRING }.
struct InnerContent {
  velmor::der::Oid content_type;
  std::optional<std::string> content = std::string();
  bool operator==(const InnerContent&) const = default;
};

// SEQUENCE { version, AlgorithmIdentifier, InnerContent, digest }; unlike
// IA_EDI_MSG_02 the algorithm is a SEQUENCE.
struct IntegrityContent {
  std::optional<velmor::der::Integer> version = velmor::der::Integer();
  std::optional<AlgorithmIdentifier> digest_algorithm = AlgorithmIdentifier();
  std::optional<InnerContent> content_info = InnerContent();
  std::optional<std::string> digest = std::string();
  bool operator==(const IntegrityContent&) const = default;
};

// SEQUENCE { contentType OID, [0] EXPLICIT IntegrityContent }.
struct IntegrityEDImessage {
  velmor::der::Oid content_type;
  std::optional<IntegrityContent> content = IntegrityContent();
  bool operator==(const IntegrityEDImessage&) const = default;
};

// SEQUENCE { type OID, value PrintableString }.
struct IssuerCountry {
  velmor::der::Oid type;
  std::optional<std::string> value = std::string();
  bool operator==(const IssuerCountry&) const = default;
};
struct IssuerOrg {
  velmor::der::Oid type;
  std::optional<std::string> value = std::string();
  bool operator==(const IssuerOrg&) const = default;
};

// SEQUENCE { SET OF IssuerCountry / IssuerOrg }, the set omitted when empty.
struct IssuerCountryX {
  std::vector<IssuerCountry> attributes;
  bool operator==(const IssuerCountryX&) const = default;
};
struct IssuerOrgX {
  std::vector<IssuerOrg> attributes;
  bool operator==(const IssuerOrgX&) const = default;
};

// SEQUENCE { SEQUENCE OF IssuerCountry / IssuerOrg }, omitted when empty.
struct IssuerCountryXX {
  std::vector<IssuerCountry> attributes;
  bool operator==(const IssuerCountryXX&) const = default;
};
struct IssuerOrgXX {
  std::vector<IssuerOrg> attributes;
  bool operator==(const IssuerOrgXX&) const = default;
};

// SEQUENCE { SEQUENCE OF IssuerCountryX, SEQUENCE OF IssuerOrgX, serialNumber }.
// Both lists carry the SEQUENCE tag: when the first is omitted, a decoder
// takes the second in its place.
struct IssuerAndSerialNumber {
  std::vector<IssuerCountryX> issuer_country;
  std::vector<IssuerOrgX> issuer_org;
  std::optional<velmor::der::Integer> serial_number = velmor::der::Integer();
  bool operator==(const IssuerAndSerialNumber&) const = default;
};

// SEQUENCE { version, IssuerAndSerialNumber, digestAlgorithm,
// digestEncryptionAlgorithm, encryptedDigest }.
struct SignerInfos {
  std::optional<velmor::der::Integer> version = velmor::der::Integer();
  std::optional<IssuerAndSerialNumber> issuer_and_serial = IssuerAndSerialNumber();
  std::optional<AlgorithmIdentifier> digest_algorithm = AlgorithmIdentifier();
  std::optional<AlgorithmIdentifier> digest_encryption_algorithm = AlgorithmIdentifier();
  std::optional<std::string> encrypted_digest = std::string();
  bool operator==(const SignerInfos&) const = default;
};

// SEQUENCE { version, SET OF AlgorithmIdentifier, InnerContent, SET OF SignerInfos }.
struct SignedContent {
  std::optional<velmor::der::Integer> version = velmor::der::Integer();
  std::vector<AlgorithmIdentifier> digest_algorithms;
  std::optional<InnerContent> content_info = InnerContent();
  std::vector<SignerInfos> signer_infos;
  bool operator==(const SignedContent&) const = default;
};

// SEQUENCE { contentType OID, [0] EXPLICIT SignedContent }.
struct SignedEDImessage {
  velmor::der::Oid content_type;
  std::optional<SignedContent> content = SignedContent();
  bool operator==(const SignedEDImessage&) const = default;
};

// SEQUENCE { SET OF AlgorithmIdentifier } and SEQUENCE { SET OF SignerInfos }.
struct AlgorithmIdentifierX {
  std::vector<AlgorithmIdentifier> algorithms;
  bool operator==(const AlgorithmIdentifierX&) const = default;
};
struct SignerInfosX {
  std::vector<SignerInfos> signer_infos;
  bool operator==(const SignerInfosX&) const = default;
};

// SEQUENCE { contentType OID, [0] EXPLICIT BIT STRING }; same bytes as IA_STATUS_MSG.
struct IaStatusMessage {
  velmor::der::Oid content_type;
  std::optional<velmor::der::BitString> status_bits = velmor::der::BitString();
  bool operator==(const IaStatusMessage&) const = default;
};

VELMOR_DER_DECLARE(PlainEDImessage, PlainEDImessage);
VELMOR_DER_DECLARE(WithDigest, WithDigest);
VELMOR_DER_DECLARE(WithDigSig, WithDigSig);
VELMOR_DER_DECLARE(Enhancements, Enhancements);
VELMOR_DER_DECLARE(ReceiptContent, ReceiptContent);
VELMOR_DER_DECLARE(IaReceiptMessage, IaReceiptMessage);
VELMOR_DER_DECLARE(AlgorithmIdentifier, AlgorithmIdentifier);
VELMOR_DER_DECLARE(InnerContent, InnerContent);
VELMOR_DER_DECLARE(IntegrityContent, IntegrityContent);
VELMOR_DER_DECLARE(IntegrityEDImessage, IntegrityEDImessage);
VELMOR_DER_DECLARE(IssuerCountry, IssuerCountry);
VELMOR_DER_DECLARE(IssuerOrg, IssuerOrg);
VELMOR_DER_DECLARE(IssuerCountryX, IssuerCountryX);
VELMOR_DER_DECLARE(IssuerOrgX, IssuerOrgX);
VELMOR_DER_DECLARE(IssuerCountryXX, IssuerCountryXX);
VELMOR_DER_DECLARE(IssuerOrgXX, IssuerOrgXX);
VELMOR_DER_DECLARE(IssuerAndSerialNumber, IssuerAndSerialNumber);
VELMOR_DER_DECLARE(SignerInfos, SignerInfos);
VELMOR_DER_DECLARE(SignedContent, SignedContent);
VELMOR_DER_DECLARE(SignedEDImessage, SignedEDImessage);
VELMOR_DER_DECLARE(AlgorithmIdentifierX, AlgorithmIdentifierX);
VELMOR_DER_DECLARE(SignerInfosX, SignerInfosX);
VELMOR_DER_DECLARE(IaStatusMessage, IaStatusMessage);
