// Issue 2 codecs of the ia_asn1 family. Mandatory components are read with
// their exact universal tags; an optional [0] body is taken only on 0xA0; the
// receipt enhancements CHOICE only when bytes remain. Decoders refuse bytes
// left over inside any SEQUENCE or explicit tag.
#include "formats/ia_asn1.h"

#include <cstdio>

using velmor::der::kOctetString;
using velmor::der::kPrintableString;
using velmor::der::read_list;
using velmor::der::read_optional_explicit;
using velmor::der::Reader;
using velmor::der::slot;
using velmor::der::Writer;

namespace {

// --- Content info and integrity --------------------------------------------

void encode_IA_EDI_MSG_01(Writer& w, const IA_EDI_MSG_01& r) {
  // The content type is written on every path, but the [0] wrapper and its OCTET STRING only when
  // content holds a value, so a record without content encodes as a SEQUENCE holding just the OID.
  w.sequence([&](Writer& s) {
    s.required_oid(r.content_type);
    if (r.content) s.explicit_tag(0, [&](Writer& e) { e.string(kOctetString, *r.content); });
  });
}

// The && chain reads the components in wire order and stops at the first refusal; finish() runs
// last so that any bytes after the optional [0] make the whole decode fail instead of being
// ignored.
bool decode_IA_EDI_MSG_01(Reader& in, IA_EDI_MSG_01* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_oid(&r->content_type) &&
         read_optional_explicit(
             body, 0, [&](Reader& e) { return e.read_string(kOctetString, &slot(r->content)); }) &&
         body.finish();
}

// The order here (version, digest algorithm, nested content info, digest) must match the read
// order in decode_IA_EDI_MSG_02, since the decoder takes components positionally with no tags to
// tell them apart.
void encode_IA_EDI_MSG_02(Writer& w, const IA_EDI_MSG_02& r) {
  w.sequence([&](Writer& s) {
    s.integer(r.version);
    s.required_oid(r.digest_algorithm);
    encode_IA_EDI_MSG_01(s, r.content_info);
    s.string(kOctetString, r.digest);
  });
}

// The nested decode_IA_EDI_MSG_01 reads its own SEQUENCE from body and finishes that inner reader,
// so a trailing byte inside the content info fails there and one after the digest fails at
// body.finish().
bool decode_IA_EDI_MSG_02(Reader& in, IA_EDI_MSG_02* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_integer(&r->version) &&
         body.read_oid(&r->digest_algorithm) && decode_IA_EDI_MSG_01(body, &r->content_info) &&
         body.read_string(kOctetString, &r->digest) && body.finish();
}

// The [0] body here holds a whole IA_EDI_MSG_02 SEQUENCE, not an OCTET STRING as in IA_EDI_MSG_01.
void encode_IA_EDI_MSG_03(Writer& w, const IA_EDI_MSG_03& r) {
  w.sequence([&](Writer& s) {
    s.required_oid(r.content_type);
    if (r.content) s.explicit_tag(0, [&](Writer& e) { encode_IA_EDI_MSG_02(e, *r.content); });
  });
}

// Same shape as decode_IA_EDI_MSG_01, with the explicit [0] body handed to the IA_EDI_MSG_02
// decoder.
bool decode_IA_EDI_MSG_03(Reader& in, IA_EDI_MSG_03* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_oid(&r->content_type) &&
         read_optional_explicit(
             body, 0, [&](Reader& e) { return decode_IA_EDI_MSG_02(e, &slot(r->content)); }) &&
         body.finish();
}

// --- Signer identification ---------------------------------------------------

// IA_EDI_MSG_04 and IA_EDI_MSG_05 share one layout.
template <typename Attr>
void encode_attribute(Writer& w, const Attr& r) {
  // Layout is an OID followed by a PrintableString; a change here alters both IA_EDI_MSG_04 and
  // IA_EDI_MSG_05 at once.
  w.sequence([&](Writer& s) {
    s.required_oid(r.type);
    s.string(kPrintableString, r.value);
  });
}

// Needs Attr to have type and value members that read_oid and read_string accept.
template <typename Attr>
bool decode_attribute(Reader& in, Attr* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_oid(&r->type) &&
         body.read_string(kPrintableString, &r->value) && body.finish();
}

// These wrappers give set_of and read_list a plain function of the exact record type to apply to
// each list element.
void encode_IA_EDI_MSG_04(Writer& w, const IA_EDI_MSG_04& r) { encode_attribute(w, r); }
bool decode_IA_EDI_MSG_04(Reader& in, IA_EDI_MSG_04* r) { return decode_attribute(in, r); }
void encode_IA_EDI_MSG_05(Writer& w, const IA_EDI_MSG_05& r) { encode_attribute(w, r); }
bool decode_IA_EDI_MSG_05(Reader& in, IA_EDI_MSG_05* r) { return decode_attribute(in, r); }

// Two layers on the wire: an outer SEQUENCE whose only component is a SET OF attributes.
void encode_IA_EDI_MSG_04S(Writer& w, const IA_EDI_MSG_04S& r) {
  w.sequence([&](Writer& s) { s.set_of(r.attributes, encode_IA_EDI_MSG_04); });
}

// body.finish() after the list means the SET must be the SEQUENCE's only content.
bool decode_IA_EDI_MSG_04S(Reader& in, IA_EDI_MSG_04S* r) {
  Reader body;
  return in.read_sequence(&body) &&
         read_list(body, velmor::der::kSet, &r->attributes, decode_IA_EDI_MSG_04) && body.finish();
}

void encode_IA_EDI_MSG_05S(Writer& w, const IA_EDI_MSG_05S& r) {
  w.sequence([&](Writer& s) { s.set_of(r.attributes, encode_IA_EDI_MSG_05); });
}

bool decode_IA_EDI_MSG_05S(Reader& in, IA_EDI_MSG_05S* r) {
  Reader body;
  return in.read_sequence(&body) &&
         read_list(body, velmor::der::kSet, &r->attributes, decode_IA_EDI_MSG_05) && body.finish();
}

// Issuer country set, then organization set, then serial number; the decoder relies on this order.
void encode_IA_EDI_MSG_06(Writer& w, const IA_EDI_MSG_06& r) {
  w.sequence([&](Writer& s) {
    encode_IA_EDI_MSG_04S(s, r.issuer_country);
    encode_IA_EDI_MSG_05S(s, r.issuer_organization);
    s.integer(r.serial_number);
  });
}

bool decode_IA_EDI_MSG_06(Reader& in, IA_EDI_MSG_06* r) {
  Reader body;
  return in.read_sequence(&body) && decode_IA_EDI_MSG_04S(body, &r->issuer_country) &&
         decode_IA_EDI_MSG_05S(body, &r->issuer_organization) &&
         body.read_integer(&r->serial_number) && body.finish();
}

// IA_EDI_MSG_07A has no SEQUENCE of its own, so each element of a digest-algorithms SET is a bare
// OID.
void encode_IA_EDI_MSG_07A(Writer& w, const IA_EDI_MSG_07A& r) { w.required_oid(r.algorithm); }
bool decode_IA_EDI_MSG_07A(Reader& in, IA_EDI_MSG_07A* r) { return in.read_oid(&r->algorithm); }

// Signer info: version, issuer and serial, two algorithm OIDs, then the encrypted digest octets.
void encode_IA_EDI_MSG_07(Writer& w, const IA_EDI_MSG_07& r) {
  w.sequence([&](Writer& s) {
    s.integer(r.version);
    encode_IA_EDI_MSG_06(s, r.issuer_and_serial);
    s.required_oid(r.digest_algorithm);
    s.required_oid(r.digest_encryption_algorithm);
    s.string(kOctetString, r.encrypted_digest);
  });
}

// The two algorithm OIDs are read in the order written, digest algorithm first, so swapping them
// in the encoder would silently exchange the fields on decode.
bool decode_IA_EDI_MSG_07(Reader& in, IA_EDI_MSG_07* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_integer(&r->version) &&
         decode_IA_EDI_MSG_06(body, &r->issuer_and_serial) && body.read_oid(&r->digest_algorithm) &&
         body.read_oid(&r->digest_encryption_algorithm) &&
         body.read_string(kOctetString, &r->encrypted_digest) && body.finish();
}

// --- Signed message ----------------------------------------------------------

void encode_IA_EDI_MSG_08(Writer& w, const IA_EDI_MSG_08& r) {
  // The two SETs bracket the content info; digest_algorithms uses the bare-OID element encoder
  // above.
  w.sequence([&](Writer& s) {
    s.integer(r.version);
    s.set_of(r.digest_algorithms, encode_IA_EDI_MSG_07A);
    encode_IA_EDI_MSG_01(s, r.content_info);
    s.set_of(r.signer_infos, encode_IA_EDI_MSG_07);
  });
}

// Both lists are read with the kSet tag, matching set_of on the encoding side.
bool decode_IA_EDI_MSG_08(Reader& in, IA_EDI_MSG_08* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_integer(&r->version) &&
         read_list(body, velmor::der::kSet, &r->digest_algorithms, decode_IA_EDI_MSG_07A) &&
         decode_IA_EDI_MSG_01(body, &r->content_info) &&
         read_list(body, velmor::der::kSet, &r->signer_infos, decode_IA_EDI_MSG_07) &&
         body.finish();
}

// Outer signed wrapper: content type OID, then the signed body under [0] when present.
void encode_IA_EDI_MSG_09(Writer& w, const IA_EDI_MSG_09& r) {
  w.sequence([&](Writer& s) {
    s.required_oid(r.content_type);
    if (r.content) s.explicit_tag(0, [&](Writer& e) { encode_IA_EDI_MSG_08(e, *r.content); });
  });
}

// As with the other optional [0] bodies, finish() refuses anything after the [0].
bool decode_IA_EDI_MSG_09(Reader& in, IA_EDI_MSG_09* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_oid(&r->content_type) &&
         read_optional_explicit(
             body, 0, [&](Reader& e) { return decode_IA_EDI_MSG_08(e, &slot(r->content)); }) &&
         body.finish();
}

// --- Status --------------------------------------------------------------------

void encode_IA_STATUS_MSG(Writer& w, const IA_STATUS_MSG& r) {
  // The status bits sit inside [0] as a BIT STRING; without them only the OID is written.
  w.sequence([&](Writer& s) {
    s.required_oid(r.content_type);
    if (r.status_bits) s.explicit_tag(0, [&](Writer& e) { e.bit_string(*r.status_bits); });
  });
}

// An input with no [0] after the OID decodes with status_bits left as the caller's record had it.
bool decode_IA_STATUS_MSG(Reader& in, IA_STATUS_MSG* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_oid(&r->content_type) &&
         read_optional_explicit(
             body, 0, [&](Reader& e) { return e.read_bit_string(&slot(r->status_bits)); }) &&
         body.finish();
}

// --- Receipts ------------------------------------------------------------------

void encode_IA_RECEIPT_MSG_01(Writer& w, const IA_RECEIPT_MSG_01& r) {
  // Digest receipt: algorithm OID, then the digest as an OCTET STRING.
  w.sequence([&](Writer& s) {
    s.required_oid(r.digest_algorithm);
    s.string(kOctetString, r.digest);
  });
}

// The mirror read; a trailing byte after the digest fails at finish().
bool decode_IA_RECEIPT_MSG_01(Reader& in, IA_RECEIPT_MSG_01* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_oid(&r->digest_algorithm) &&
         body.read_string(kOctetString, &r->digest) && body.finish();
}

// Same two-component shape as IA_RECEIPT_MSG_01, with a signature algorithm and signature.
void encode_IA_RECEIPT_MSG_02(Writer& w, const IA_RECEIPT_MSG_02& r) {
  w.sequence([&](Writer& s) {
    s.required_oid(r.signature_algorithm);
    s.string(kOctetString, r.signature);
  });
}

// The mirror read of the signature pair.
bool decode_IA_RECEIPT_MSG_02(Reader& in, IA_RECEIPT_MSG_02* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_oid(&r->signature_algorithm) &&
         body.read_string(kOctetString, &r->signature) && body.finish();
}

// Writes [1] or [2] only when type names that alternative and its payload is present; any other
// combination, such as type -1, writes no bytes at all, which is why an unchosen record and an
// absent one encode alike.
void encode_IA_RECEIPT_ENHANCEMENTS(Writer& w, const IA_RECEIPT_ENHANCEMENTS& r) {
  if (r.type == IA_RECEIPT_ENHANCEMENTS::kWithDigest && r.with_digest) {
    w.explicit_tag(1, [&](Writer& e) { encode_IA_RECEIPT_MSG_01(e, *r.with_digest); });
  } else if (r.type == IA_RECEIPT_ENHANCEMENTS::kWithDigSig && r.with_dig_sig) {
    w.explicit_tag(2, [&](Writer& e) { encode_IA_RECEIPT_MSG_02(e, *r.with_dig_sig); });
  }
}

// The alternative is chosen by peeking at the next tag, and type is set before the payload is
// read, so a failed payload still leaves type naming the alternative that was tried.
bool decode_IA_RECEIPT_ENHANCEMENTS(Reader& in, IA_RECEIPT_ENHANCEMENTS* r) {
  Reader body;
  if (in.next_is(velmor::der::context(1))) {
    r->type = IA_RECEIPT_ENHANCEMENTS::kWithDigest;
    // finish() here checks the [1] explicit body, so bytes after the digest receipt inside [1] are
    // refused.
    return in.read_explicit(1, &body) && decode_IA_RECEIPT_MSG_01(body, &slot(r->with_digest)) &&
           body.finish();
  }
  if (in.next_is(velmor::der::context(2))) {
    r->type = IA_RECEIPT_ENHANCEMENTS::kWithDigSig;
    return in.read_explicit(2, &body) && decode_IA_RECEIPT_MSG_02(body, &slot(r->with_dig_sig)) &&
           body.finish();
  }
  // Any tag other than [1] or [2] is refused: a line goes to stderr and an ASN1 wrong-tag error is
  // raised for callers that inspect the OpenSSL error queue.
  std::fputs("Enhansement get ERROR. . . . . . . .\n", stderr);
  ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
  return false;
}

// The enhancements CHOICE has no wrapper of its own; its [1] or [2] tag sits directly after the
// receipt time inside this SEQUENCE.
void encode_IA_RECEIPT_MSG_03(Writer& w, const IA_RECEIPT_MSG_03& r) {
  w.sequence([&](Writer& s) {
    s.string(kOctetString, r.isa_header);
    s.string(kPrintableString, r.receipt_time);
    if (r.enhancements) encode_IA_RECEIPT_ENHANCEMENTS(s, *r.enhancements);
  });
}

// When the header or time fails, false returns without finish(), leaving body partly read.
bool decode_IA_RECEIPT_MSG_03(Reader& in, IA_RECEIPT_MSG_03* r) {
  Reader body;
  if (!in.read_sequence(&body) || !body.read_string(kOctetString, &r->isa_header) ||
      !body.read_string(kPrintableString, &r->receipt_time)) {
    return false;
  }
  // The CHOICE is tried only when bytes remain; reset() clears any enhancements already in the
  // record so a reused record does not keep an old one.
  if (body.empty()) {  // a basic receipt: no enhancements record at all
    r->enhancements.reset();
    return true;
  }
  // Exactly one CHOICE element is allowed; a second element or stray byte fails at finish().
  return decode_IA_RECEIPT_ENHANCEMENTS(body, &slot(r->enhancements)) && body.finish();
}

// Outer receipt: content type OID, then the receipt content under [0] when present.
void encode_IA_RECEIPT_MSG_04(Writer& w, const IA_RECEIPT_MSG_04& r) {
  w.sequence([&](Writer& s) {
    s.required_oid(r.content_type);
    if (r.content) s.explicit_tag(0, [&](Writer& e) { encode_IA_RECEIPT_MSG_03(e, *r.content); });
  });
}

// Same shape as the other optional [0] decoders, wrapping decode_IA_RECEIPT_MSG_03.
bool decode_IA_RECEIPT_MSG_04(Reader& in, IA_RECEIPT_MSG_04* r) {
  Reader body;
  return in.read_sequence(&body) && body.read_oid(&r->content_type) &&
         read_optional_explicit(
             body, 0, [&](Reader& e) { return decode_IA_RECEIPT_MSG_03(e, &slot(r->content)); }) &&
         body.finish();
}

}  // namespace

// Each line pairs a record type with a second name, which differs from the type for five of them;
// the encoders and decoders above are in an anonymous namespace, so these lines are their only
// link outside this file.
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_01, IA_EDI_MSG_basic)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_02, IA_EDI_MSG_integrity2)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_03, IA_EDI_MSG_integrity)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_04, IA_EDI_MSG_04)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_05, IA_EDI_MSG_05)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_04S, IA_EDI_MSG_04S)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_05S, IA_EDI_MSG_05S)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_06, IA_EDI_MSG_06)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_07A, IA_EDI_MSG_07A)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_07, IA_EDI_MSG_07)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_08, IA_EDI_MSG_08)
VELMOR_DER_IMPLEMENT(IA_EDI_MSG_09, IA_EDI_MSG_signed)
VELMOR_DER_IMPLEMENT(IA_STATUS_MSG, IA_STATUS_MSG)
VELMOR_DER_IMPLEMENT(IA_RECEIPT_MSG_01, IA_RECEIPT_MSG_01)
VELMOR_DER_IMPLEMENT(IA_RECEIPT_MSG_02, IA_RECEIPT_MSG_02)
VELMOR_DER_IMPLEMENT(IA_RECEIPT_ENHANCEMENTS, IA_RECEIPT_ENHANCEMENTS)
VELMOR_DER_IMPLEMENT(IA_RECEIPT_MSG_03, IA_RECEIPT_MSG_03)
VELMOR_DER_IMPLEMENT(IA_RECEIPT_MSG_04, IA_RECEIPT_MSG_basic)
