// Module-style codecs of the Issue 2 ASN.1 module. Each component is tried in
// order and taken when its tag matches (constructed bit masked; explicit [n]
// only on the exact octet 0xA0 + n); what is left after the last component
// fails the SEQUENCE.
#include "formats/tcif98_006v2.h"

using velmor::der::Integer;
using velmor::der::kOctetString;
using velmor::der::kPrintableString;
using velmor::der::kSequence;
using velmor::der::kSet;
using velmor::der::opt_integer;
using velmor::der::opt_list;
using velmor::der::opt_null;
using velmor::der::opt_oid;
using velmor::der::opt_sequence;
using velmor::der::opt_string;
using velmor::der::read_optional_explicit;
using velmor::der::Reader;
using velmor::der::slot;
using velmor::der::Writer;

namespace {

// --- Writing: unset components are omitted ---------------------------------

void put_string(Writer& w, uint8_t tag, const std::optional<std::string>& v) {
  // A set string is written even when empty; only an unset one is left out.
  if (v) w.string(tag, *v);
}

void put_integer(Writer& w, const std::optional<Integer>& v) {
  if (v) w.integer(*v);
}

// enc is called with the writer and the held value; nothing is written when v is unset.
template <typename T, typename Enc>
void put_optional(Writer& w, const std::optional<T>& v, Enc&& enc) {
  if (v) enc(w, *v);
}

// An empty vector writes no SET at all, so on the wire an empty list and an absent one look the
// same.
template <typename T, typename Enc>
void put_set(Writer& w, const std::vector<T>& v, Enc&& enc) {
  if (!v.empty()) w.set_of(v, enc);
}

// Same rule for SEQUENCE OF: nothing is written for an empty vector.
template <typename T, typename Enc>
void put_sequence_of(Writer& w, const std::vector<T>& v, Enc&& enc) {
  if (!v.empty()) w.sequence_of(v, enc);
}

// --- SEQUENCE { OID, [0] EXPLICIT OCTET STRING } -----------------------------

template <typename T>
void encode_text_message(Writer& w, const T& r) {
  w.sequence([&](Writer& s) {
    s.oid(r.content_type);
    if (r.content) s.explicit_tag(0, [&](Writer& e) { e.string(kOctetString, *r.content); });
  });
}

template <typename T>
bool decode_text_message(Reader& in, T* r) {
  Reader b;
  return in.read_sequence(&b) && opt_oid(b, &r->content_type) &&
         read_optional_explicit(
             b, 0, [&](Reader& e) { return e.read_string(kOctetString, &slot(r->content)); }) &&
         b.finish();
}

// PlainEDImessage and InnerContent share one wire form, so the same bytes decode as either.
void encode_PlainEDImessage(Writer& w, const PlainEDImessage& r) { encode_text_message(w, r); }
bool decode_PlainEDImessage(Reader& in, PlainEDImessage* r) { return decode_text_message(in, r); }
void encode_InnerContent(Writer& w, const InnerContent& r) { encode_text_message(w, r); }
bool decode_InnerContent(Reader& in, InnerContent* r) { return decode_text_message(in, r); }

// --- Receipts ------------------------------------------------------------------

void encode_WithDigest(Writer& w, const WithDigest& r) {
  // Algorithm OID, then the digest OCTET STRING, which is left out when unset.
  w.sequence([&](Writer& s) {
    s.oid(r.digest_algorithm);
    put_string(s, kOctetString, r.digest);
  });
}

// Either component may be absent; anything after the OCTET STRING fails the decode.
bool decode_WithDigest(Reader& in, WithDigest* r) {
  Reader b;
  return in.read_sequence(&b) && opt_oid(b, &r->digest_algorithm) &&
         opt_string(b, kOctetString, &r->digest) && b.finish();
}

// Same layout as WithDigest, with the signature in place of the digest.
void encode_WithDigSig(Writer& w, const WithDigSig& r) {
  w.sequence([&](Writer& s) {
    s.oid(r.signature_algorithm);
    put_string(s, kOctetString, r.signature);
  });
}

bool decode_WithDigSig(Reader& in, WithDigSig* r) {
  Reader b;
  return in.read_sequence(&b) && opt_oid(b, &r->signature_algorithm) &&
         opt_string(b, kOctetString, &r->signature) && b.finish();
}

// A CHOICE written as [1] for a digest or [2] for a digest with signature. A branch is written
// only when type and its member agree; with type kWithDigest but no with_digest, for instance,
// nothing at all is written.
void encode_Enhancements(Writer& w, const Enhancements& r) {
  if (r.type == Enhancements::kWithDigest && r.with_digest) {
    w.explicit_tag(1, [&](Writer& e) { encode_WithDigest(e, *r.with_digest); });
  } else if (r.type == Enhancements::kWithDigSig && r.with_dig_sig) {
    w.explicit_tag(2, [&](Writer& e) { encode_WithDigSig(e, *r.with_dig_sig); });
  }
}

// Picks the branch from the next tag alone and records it in type before the body is read, so type
// is set even when the body then fails.
bool decode_Enhancements(Reader& in, Enhancements* r) {
  Reader body;
  if (in.next_is(velmor::der::context(1))) {
    r->type = Enhancements::kWithDigest;
    // body.finish() requires the explicit wrapper to hold one WithDigest and nothing more; the [2]
    // branch below checks the same for WithDigSig.
    return in.read_explicit(1, &body) && decode_WithDigest(body, &slot(r->with_digest)) &&
           body.finish();
  }
  if (in.next_is(velmor::der::context(2))) {
    r->type = Enhancements::kWithDigSig;
    return in.read_explicit(2, &body) && decode_WithDigSig(body, &slot(r->with_dig_sig)) &&
           body.finish();
  }
  // Any other tag fails with a wrong-tag error pushed on the OpenSSL error queue for the caller to
  // report.
  ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
  return false;
}

void encode_ReceiptContent(Writer& w, const ReceiptContent& r) {
  // Both strings and the enhancements are each left out when unset, in this order.
  w.sequence([&](Writer& s) {
    put_string(s, kOctetString, r.isa_header);
    put_string(s, kPrintableString, r.receipt_time);
    put_optional(s, r.enhancements, encode_Enhancements);
  });
}

// isa_header and receipt_time are optional; whatever follows them must be exactly one Enhancements
// choice.
bool decode_ReceiptContent(Reader& in, ReceiptContent* r) {
  Reader b;
  if (!in.read_sequence(&b) || !opt_string(b, kOctetString, &r->isa_header) ||
      !opt_string(b, kPrintableString, &r->receipt_time)) {
    return false;
  }
  // The empty test must come first because decode_Enhancements rejects an empty body with a
  // wrong-tag error; the reset clears an enhancements record left in a reused r.
  if (b.empty()) {  // a basic receipt: no enhancements record at all
    r->enhancements.reset();
    return true;
  }
  return decode_Enhancements(b, &slot(r->enhancements)) && b.finish();
}

void encode_IaReceiptMessage(Writer& w, const IaReceiptMessage& r) {
  // The receipt body goes inside [0] after the content-type OID.
  w.sequence([&](Writer& s) {
    s.oid(r.content_type);
    if (r.content) s.explicit_tag(0, [&](Writer& e) { encode_ReceiptContent(e, *r.content); });
  });
}

// Anything after the [0] fails the decode.
bool decode_IaReceiptMessage(Reader& in, IaReceiptMessage* r) {
  Reader b;
  return in.read_sequence(&b) && opt_oid(b, &r->content_type) &&
         read_optional_explicit(
             b, 0, [&](Reader& e) { return decode_ReceiptContent(e, &slot(r->content)); }) &&
         b.finish();
}

// --- Integrity (unused on the wire) ------------------------------------------

void encode_AlgorithmIdentifier(Writer& w, const AlgorithmIdentifier& r) {
  // parameters only marks that a NULL follows the OID; no other parameter value can be written.
  w.sequence([&](Writer& s) {
    s.oid(r.algorithm);
    if (r.parameters) s.null();
  });
}

// Only a NULL is taken as parameters; any other parameter, e.g. a SEQUENCE after the OID, is left
// over and b.finish() fails the decode.
bool decode_AlgorithmIdentifier(Reader& in, AlgorithmIdentifier* r) {
  Reader b;
  return in.read_sequence(&b) && opt_oid(b, &r->algorithm) && opt_null(b, &r->parameters) &&
         b.finish();
}

// All four components are optional and written in this order, which the decoder depends on since
// it matches them in turn by tag.
void encode_IntegrityContent(Writer& w, const IntegrityContent& r) {
  w.sequence([&](Writer& s) {
    put_integer(s, r.version);
    put_optional(s, r.digest_algorithm, encode_AlgorithmIdentifier);
    put_optional(s, r.content_info, encode_InnerContent);
    put_string(s, kOctetString, r.digest);
  });
}

// Matched in turn: version by INTEGER, the algorithm and the inner content each by SEQUENCE, the
// digest by OCTET STRING.
bool decode_IntegrityContent(Reader& in, IntegrityContent* r) {
  Reader b;
  return in.read_sequence(&b) && opt_integer(b, &r->version) &&
         opt_sequence(b, &r->digest_algorithm, decode_AlgorithmIdentifier) &&
         opt_sequence(b, &r->content_info, decode_InnerContent) &&
         opt_string(b, kOctetString, &r->digest) && b.finish();
}

void encode_IntegrityEDImessage(Writer& w, const IntegrityEDImessage& r) {
  // Same outer form as the other messages, with the integrity body in [0].
  w.sequence([&](Writer& s) {
    s.oid(r.content_type);
    if (r.content) s.explicit_tag(0, [&](Writer& e) { encode_IntegrityContent(e, *r.content); });
  });
}

bool decode_IntegrityEDImessage(Reader& in, IntegrityEDImessage* r) {
  Reader b;
  return in.read_sequence(&b) && opt_oid(b, &r->content_type) &&
         read_optional_explicit(
             b, 0, [&](Reader& e) { return decode_IntegrityContent(e, &slot(r->content)); }) &&
         b.finish();
}

// --- Signer identification (unused on the wire) -------------------------------

template <typename Attr>
void encode_attribute(Writer& w, const Attr& r) {
  // Shared by IssuerCountry and IssuerOrg: type OID and PrintableString value, the value left out
  // when unset.
  w.sequence([&](Writer& s) {
    s.oid(r.type);
    put_string(s, kPrintableString, r.value);
  });
}

template <typename Attr>
bool decode_attribute(Reader& in, Attr* r) {
  Reader b;
  return in.read_sequence(&b) && opt_oid(b, &r->type) &&
         opt_string(b, kPrintableString, &r->value) && b.finish();
}

void encode_IssuerCountry(Writer& w, const IssuerCountry& r) { encode_attribute(w, r); }
bool decode_IssuerCountry(Reader& in, IssuerCountry* r) { return decode_attribute(in, r); }
void encode_IssuerOrg(Writer& w, const IssuerOrg& r) { encode_attribute(w, r); }
bool decode_IssuerOrg(Reader& in, IssuerOrg* r) { return decode_attribute(in, r); }

// SEQUENCE { SET OF / SEQUENCE OF Elem }, the list omitted when empty.
template <typename T, typename Enc>
void encode_wrapped_list(Writer& w, uint8_t list_tag, const std::vector<T>& v, Enc&& enc) {
  // Only kSet gives SET OF; any other list_tag gives SEQUENCE OF. With an empty vector the outer
  // SEQUENCE is still written, empty.
  w.sequence([&](Writer& s) {
    if (list_tag == kSet) {
      put_set(s, v, enc);
    } else {
      put_sequence_of(s, v, enc);
    }
  });
}

template <typename T, typename Dec>
bool decode_wrapped_list(Reader& in, uint8_t list_tag, std::vector<T>* v, Dec&& dec) {
  Reader b;
  // opt_list reads the list only when its tag matches; nothing else may follow it inside the
  // SEQUENCE.
  return in.read_sequence(&b) && opt_list(b, list_tag, v, dec) && b.finish();
}

// The X forms wrap a SET OF, the XX forms below a SEQUENCE OF; the element codec is the same for
// both.
void encode_IssuerCountryX(Writer& w, const IssuerCountryX& r) {
  encode_wrapped_list(w, kSet, r.attributes, encode_IssuerCountry);
}
bool decode_IssuerCountryX(Reader& in, IssuerCountryX* r) {
  return decode_wrapped_list(in, kSet, &r->attributes, decode_IssuerCountry);
}
void encode_IssuerOrgX(Writer& w, const IssuerOrgX& r) {
  encode_wrapped_list(w, kSet, r.attributes, encode_IssuerOrg);
}
bool decode_IssuerOrgX(Reader& in, IssuerOrgX* r) {
  return decode_wrapped_list(in, kSet, &r->attributes, decode_IssuerOrg);
}
void encode_IssuerCountryXX(Writer& w, const IssuerCountryXX& r) {
  encode_wrapped_list(w, kSequence, r.attributes, encode_IssuerCountry);
}
bool decode_IssuerCountryXX(Reader& in, IssuerCountryXX* r) {
  return decode_wrapped_list(in, kSequence, &r->attributes, decode_IssuerCountry);
}
void encode_IssuerOrgXX(Writer& w, const IssuerOrgXX& r) {
  encode_wrapped_list(w, kSequence, r.attributes, encode_IssuerOrg);
}
bool decode_IssuerOrgXX(Reader& in, IssuerOrgXX* r) {
  return decode_wrapped_list(in, kSequence, &r->attributes, decode_IssuerOrg);
}

void encode_IssuerAndSerialNumber(Writer& w, const IssuerAndSerialNumber& r) {
  // issuer_country and issuer_org are SEQUENCE OF the X forms, so each element is itself a
  // SEQUENCE holding a SET OF attributes; empty lists are left out.
  w.sequence([&](Writer& s) {
    put_sequence_of(s, r.issuer_country, encode_IssuerCountryX);
    put_sequence_of(s, r.issuer_org, encode_IssuerOrgX);
    put_integer(s, r.serial_number);
  });
}

bool decode_IssuerAndSerialNumber(Reader& in, IssuerAndSerialNumber* r) {
  Reader b;
  // Matched in the encoder's order: the two lists, then the serial number INTEGER.
  return in.read_sequence(&b) &&
         opt_list(b, kSequence, &r->issuer_country, decode_IssuerCountryX) &&
         opt_list(b, kSequence, &r->issuer_org, decode_IssuerOrgX) &&
         opt_integer(b, &r->serial_number) && b.finish();
}

// --- Signed message (unused on the wire) -------------------------------------

void encode_SignerInfos(Writer& w, const SignerInfos& r) {
  // Five components, each left out when unset: version, issuer and serial, the two algorithm
  // identifiers, then the encrypted digest.
  w.sequence([&](Writer& s) {
    put_integer(s, r.version);
    put_optional(s, r.issuer_and_serial, encode_IssuerAndSerialNumber);
    put_optional(s, r.digest_algorithm, encode_AlgorithmIdentifier);
    put_optional(s, r.digest_encryption_algorithm, encode_AlgorithmIdentifier);
    put_string(s, kOctetString, r.encrypted_digest);
  });
}

bool decode_SignerInfos(Reader& in, SignerInfos* r) {
  Reader b;
  return in.read_sequence(&b) && opt_integer(b, &r->version) &&
         opt_sequence(b, &r->issuer_and_serial, decode_IssuerAndSerialNumber) &&
         opt_sequence(b, &r->digest_algorithm, decode_AlgorithmIdentifier) &&
         opt_sequence(b, &r->digest_encryption_algorithm, decode_AlgorithmIdentifier) &&
         opt_string(b, kOctetString, &r->encrypted_digest) && b.finish();
}

void encode_SignedContent(Writer& w, const SignedContent& r) {
  // digest_algorithms and signer_infos are each a SET OF, with the inner content between them.
  w.sequence([&](Writer& s) {
    put_integer(s, r.version);
    put_set(s, r.digest_algorithms, encode_AlgorithmIdentifier);
    put_optional(s, r.content_info, encode_InnerContent);
    put_set(s, r.signer_infos, encode_SignerInfos);
  });
}

bool decode_SignedContent(Reader& in, SignedContent* r) {
  Reader b;
  // Both lists carry the SET tag, so which one a SET fills depends on order: the first SET met is
  // always tried as digest_algorithms.
  return in.read_sequence(&b) && opt_integer(b, &r->version) &&
         opt_list(b, kSet, &r->digest_algorithms, decode_AlgorithmIdentifier) &&
         opt_sequence(b, &r->content_info, decode_InnerContent) &&
         opt_list(b, kSet, &r->signer_infos, decode_SignerInfos) && b.finish();
}

void encode_SignedEDImessage(Writer& w, const SignedEDImessage& r) {
  // Signed content inside [0] after the content-type OID.
  w.sequence([&](Writer& s) {
    s.oid(r.content_type);
    if (r.content) s.explicit_tag(0, [&](Writer& e) { encode_SignedContent(e, *r.content); });
  });
}

bool decode_SignedEDImessage(Reader& in, SignedEDImessage* r) {
  Reader b;
  return in.read_sequence(&b) && opt_oid(b, &r->content_type) &&
         read_optional_explicit(
             b, 0, [&](Reader& e) { return decode_SignedContent(e, &slot(r->content)); }) &&
         b.finish();
}

// AlgorithmIdentifierX and SignerInfosX use the same SEQUENCE-wrapped SET OF form as the issuer X
// types.
void encode_AlgorithmIdentifierX(Writer& w, const AlgorithmIdentifierX& r) {
  encode_wrapped_list(w, kSet, r.algorithms, encode_AlgorithmIdentifier);
}
bool decode_AlgorithmIdentifierX(Reader& in, AlgorithmIdentifierX* r) {
  return decode_wrapped_list(in, kSet, &r->algorithms, decode_AlgorithmIdentifier);
}
void encode_SignerInfosX(Writer& w, const SignerInfosX& r) {
  encode_wrapped_list(w, kSet, r.signer_infos, encode_SignerInfos);
}
bool decode_SignerInfosX(Reader& in, SignerInfosX* r) {
  return decode_wrapped_list(in, kSet, &r->signer_infos, decode_SignerInfos);
}

// --- Status (unused: IA_STATUS_MSG carries the same bytes) ---------------------

void encode_IaStatusMessage(Writer& w, const IaStatusMessage& r) {
  // status_bits, when set, goes into [0] as a BIT STRING after the OID.
  w.sequence([&](Writer& s) {
    s.oid(r.content_type);
    if (r.status_bits) s.explicit_tag(0, [&](Writer& e) { e.bit_string(*r.status_bits); });
  });
}

bool decode_IaStatusMessage(Reader& in, IaStatusMessage* r) {
  Reader b;
  // Same checks as the other messages: OID, optional [0] holding a BIT STRING, nothing after.
  return in.read_sequence(&b) && opt_oid(b, &r->content_type) &&
         read_optional_explicit(
             b, 0, [&](Reader& e) { return e.read_bit_string(&slot(r->status_bits)); }) &&
         b.finish();
}

}  // namespace

// One line for each of the 23 encode_/decode_ pairs defined in the anonymous namespace above, each
// naming its type twice.
VELMOR_DER_IMPLEMENT(PlainEDImessage, PlainEDImessage)
VELMOR_DER_IMPLEMENT(WithDigest, WithDigest)
VELMOR_DER_IMPLEMENT(WithDigSig, WithDigSig)
VELMOR_DER_IMPLEMENT(Enhancements, Enhancements)
VELMOR_DER_IMPLEMENT(ReceiptContent, ReceiptContent)
VELMOR_DER_IMPLEMENT(IaReceiptMessage, IaReceiptMessage)
VELMOR_DER_IMPLEMENT(AlgorithmIdentifier, AlgorithmIdentifier)
VELMOR_DER_IMPLEMENT(InnerContent, InnerContent)
VELMOR_DER_IMPLEMENT(IntegrityContent, IntegrityContent)
VELMOR_DER_IMPLEMENT(IntegrityEDImessage, IntegrityEDImessage)
VELMOR_DER_IMPLEMENT(IssuerCountry, IssuerCountry)
VELMOR_DER_IMPLEMENT(IssuerOrg, IssuerOrg)
VELMOR_DER_IMPLEMENT(IssuerCountryX, IssuerCountryX)
VELMOR_DER_IMPLEMENT(IssuerOrgX, IssuerOrgX)
VELMOR_DER_IMPLEMENT(IssuerCountryXX, IssuerCountryXX)
VELMOR_DER_IMPLEMENT(IssuerOrgXX, IssuerOrgXX)
VELMOR_DER_IMPLEMENT(IssuerAndSerialNumber, IssuerAndSerialNumber)
VELMOR_DER_IMPLEMENT(SignerInfos, SignerInfos)
VELMOR_DER_IMPLEMENT(SignedContent, SignedContent)
VELMOR_DER_IMPLEMENT(SignedEDImessage, SignedEDImessage)
VELMOR_DER_IMPLEMENT(AlgorithmIdentifierX, AlgorithmIdentifierX)
VELMOR_DER_IMPLEMENT(SignerInfosX, SignerInfosX)
VELMOR_DER_IMPLEMENT(IaStatusMessage, IaStatusMessage)
