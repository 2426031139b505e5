// Codecs of the Issue 3 SecurityModule: the secure message that carries a
// receipt (or a signed message, which no process builds and the server
// refuses), and the signed-message types. Where this module keeps an Issue 2
// layout the record is the Issue 2 type under its Issue 3 name, and its
// entry points run the Issue 2 module codec (formats/tcif98_006v2.h).
#pragma once

#include <optional>
#include <vector>

#include "formats/der.h"
#include "formats/tcif98_006v2.h"
#include "formats/tcif98_006v3a.h"

// Issue 2 layouts, module style (every component optional).
using v3_WithDigSig = WithDigSig;  // SEQUENCE { algorithm OID, signature OCTET STRING }
using v3_AlgorithmIdentifier = AlgorithmIdentifier;  // the constructor sets the NULL
using v3_IssuerCountry = IssuerCountry;
using v3_IssuerOrg = IssuerOrg;
using v3_IssuerCountryX = IssuerCountryX;
using v3_IssuerOrgX = IssuerOrgX;
using v3_IssuerCountryXX = IssuerCountryXX;
using v3_IssuerOrgXX = IssuerOrgXX;
using v3_IssuerAndSerialNumber = IssuerAndSerialNumber;
using v3_SignerInfos = SignerInfos;
using v3_AlgorithmIdentifierX = AlgorithmIdentifierX;
using v3_SignerInfosX = SignerInfosX;

// SEQUENCE { version INTEGER, digestAlgorithms SET OF v3_AlgorithmIdentifier,
// content v3_BasicMessage, signerInfos SET OF v3_SignerInfos }; the sets are
// omitted when empty, the content when its type is -1. Both sets carry the
// SET tag: with the first set and the content both absent, a decoder takes
// the signer infos for digest algorithms.
struct v3_SignedMessage {
  std::optional<velmor::der::Integer> version = velmor::der::Integer();
  std::vector<v3_AlgorithmIdentifier> digest_algorithms;
  v3_BasicMessage content;
  std::vector<v3_SignerInfos> signer_infos;
  bool operator==(const v3_SignedMessage&) const = default;
};

// CHOICE { signedMessage [1] EXPLICIT v3_SignedMessage, receiptMessage [2]
// EXPLICIT v3_IaReceiptMessage }. Decoding takes 0xA1 or 0xA2 exactly.
struct v3_SecureMessage {
  static constexpr int kSignedMessage = 0x81;
  static constexpr int kReceiptMessage = 0x82;
  int type = -1;
  std::optional<v3_SignedMessage> signed_message;
  std::optional<v3_IaReceiptMessage> receipt_message;
  bool operator==(const v3_SecureMessage&) const = default;
};

VELMOR_DER_DECLARE(v3_SecureMessage, v3_SecureMessage);
VELMOR_DER_DECLARE(v3_SignedMessage, v3_SignedMessage);
VELMOR_DER_DECLARE(v3_WithDigSig, v3_WithDigSig);
VELMOR_DER_DECLARE(v3_AlgorithmIdentifier, v3_AlgorithmIdentifier);
VELMOR_DER_DECLARE(v3_IssuerCountry, v3_IssuerCountry);
VELMOR_DER_DECLARE(v3_IssuerOrg, v3_IssuerOrg);
VELMOR_DER_DECLARE(v3_IssuerCountryX, v3_IssuerCountryX);
VELMOR_DER_DECLARE(v3_IssuerOrgX, v3_IssuerOrgX);
VELMOR_DER_DECLARE(v3_IssuerCountryXX, v3_IssuerCountryXX);
VELMOR_DER_DECLARE(v3_IssuerOrgXX, v3_IssuerOrgXX);
VELMOR_DER_DECLARE(v3_IssuerAndSerialNumber, v3_IssuerAndSerialNumber);
VELMOR_DER_DECLARE(v3_SignerInfos, v3_SignerInfos);
VELMOR_DER_DECLARE(v3_AlgorithmIdentifierX, v3_AlgorithmIdentifierX);
VELMOR_DER_DECLARE(v3_SignerInfosX, v3_SignerInfosX);
