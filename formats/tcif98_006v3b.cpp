// SecurityModule codecs (Issue 3). The secure message and the signed message
// are coded here; their components of Issue 2 layout and of the
// InteractiveAgent module go through those modules' entry points.
#include "formats/tcif98_006v3b.h"

#include <utility>
#include <vector>

using velmor::der::context;
using velmor::der::kSet;
using velmor::der::opt_integer;
using velmor::der::opt_list;
using velmor::der::Reader;
using velmor::der::slot;
using velmor::der::Writer;
using velmor::v3::get_with;
using velmor::v3::put_with;

namespace {

// Adapts the Issue 2 decoder to the element-reader form that opt_list takes; get_with makes
// d2i_AlgorithmIdentifier consume exactly one element.
bool get_algorithm(Reader& in, v3_AlgorithmIdentifier* a) {
  return get_with(in, a, d2i_AlgorithmIdentifier);
}
bool get_signer(Reader& in, v3_SignerInfos* s) { return get_with(in, s, d2i_SignerInfos); }

// SET OF, omitted when empty; an element that fails to encode fails the writer.
template <typename T>
void put_set(Writer& w, const std::vector<T>& elems, int (*i2d)(const T*, unsigned char**)) {
  // Every element is encoded before anything is written, so if the third of five fails, the writer
  // holds no partial set.
  if (elems.empty()) return;
  std::vector<std::vector<uint8_t>> parts;
  parts.reserve(elems.size());
  for (const T& e : elems) {
    auto bytes = velmor::v3::encoded_with(e, i2d);
    if (!bytes) {
      w.fail(ERR_R_NESTED_ASN1_ERROR);
      return;
    }
    parts.push_back(std::move(*bytes));
  }
  w.set_of_encoded(std::move(parts));
}

void encode_v3_SignedMessage(Writer& w, const v3_SignedMessage& r) {
  w.sequence([&](Writer& s) {
    if (r.version) s.integer(*r.version);
    put_set(s, r.digest_algorithms, i2d_AlgorithmIdentifier);
    // Goes through the public entry point because encode_v3_BasicMessage sits in the
    // InteractiveAgent codec's unnamed namespace.
    put_with(s, r.content, i2d_v3_BasicMessage);  // nothing for type -1
    put_set(s, r.signer_infos, i2d_SignerInfos);
  });
}

bool decode_v3_SignedMessage(Reader& in, v3_SignedMessage* r) {
  Reader b;
  if (!in.read_sequence(&b)) return false;
  if (!opt_integer(b, &r->version) || !opt_list(b, kSet, &r->digest_algorithms, get_algorithm)) {
    return false;
  }
  uint8_t id;
  // Content is read only when the next octet starts a text alternative. A SET tag 0x31 reduces to
  // 0x11 and selects nothing, so an absent content is skipped and r->content keeps its previous
  // value.
  if (b.peek_id(&id) && velmor::v3::basic_message_selector(id) >= 0 &&
      !get_with(b, &r->content, d2i_v3_BasicMessage)) {
    return false;
  }
  // finish() refuses trailing bytes, for example a second content after the signer infos.
  return opt_list(b, kSet, &r->signer_infos, get_signer) && b.finish();
}

void encode_v3_SecureMessage(Writer& w, const v3_SecureMessage& r) {
  // Signed messages are encoded in place, while receipts go through i2d_v3_IaReceiptMessage
  // because their encoder is private to the other module. An unset member writes no [n] wrapper at
  // all.
  if (r.type == v3_SecureMessage::kSignedMessage && r.signed_message) {
    w.explicit_tag(1, [&](Writer& e) { encode_v3_SignedMessage(e, *r.signed_message); });
  } else if (r.type == v3_SecureMessage::kReceiptMessage && r.receipt_message) {
    w.explicit_tag(2, [&](Writer& e) { put_with(e, *r.receipt_message, i2d_v3_IaReceiptMessage); });
  }
}

bool decode_v3_SecureMessage(Reader& in, v3_SecureMessage* r) {
  Reader body;
  // next_is compares the whole octet, so a primitive 0x81 or an empty input ends up at
  // ASN1_R_WRONG_TAG below.
  if (in.next_is(context(1))) {
    r->type = v3_SecureMessage::kSignedMessage;
    // body.finish() refuses bytes after the signed message inside [1]; the receipt branch applies
    // the same check inside [2].
    return in.read_explicit(1, &body) && decode_v3_SignedMessage(body, &slot(r->signed_message)) &&
           body.finish();
  }
  if (in.next_is(context(2))) {
    r->type = v3_SecureMessage::kReceiptMessage;
    return in.read_explicit(2, &body) &&
           get_with(body, &slot(r->receipt_message), d2i_v3_IaReceiptMessage) && body.finish();
  }
  ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
  return false;
}

}  // namespace

VELMOR_DER_IMPLEMENT(v3_SecureMessage, v3_SecureMessage)
VELMOR_DER_IMPLEMENT(v3_SignedMessage, v3_SignedMessage)

// The Issue 2 layouts under their Issue 3 names: the Issue 2 entry points.
#define VELMOR_V3_SAME_AS(V3, V2)                                           \
  V3* V3##_new() { return V2##_new(); }                                     \
  void V3##_free(V3* a) { V2##_free(a); }                                   \
  int i2d_##V3(const V3* a, unsigned char** pp) { return i2d_##V2(a, pp); } \
  V3* d2i_##V3(V3** a, const unsigned char** pp, long length) { return d2i_##V2(a, pp, length); }

VELMOR_V3_SAME_AS(v3_WithDigSig, WithDigSig)
VELMOR_V3_SAME_AS(v3_AlgorithmIdentifier, AlgorithmIdentifier)
VELMOR_V3_SAME_AS(v3_IssuerCountry, IssuerCountry)
VELMOR_V3_SAME_AS(v3_IssuerOrg, IssuerOrg)
VELMOR_V3_SAME_AS(v3_IssuerCountryX, IssuerCountryX)
VELMOR_V3_SAME_AS(v3_IssuerOrgX, IssuerOrgX)
VELMOR_V3_SAME_AS(v3_IssuerCountryXX, IssuerCountryXX)
VELMOR_V3_SAME_AS(v3_IssuerOrgXX, IssuerOrgXX)
VELMOR_V3_SAME_AS(v3_IssuerAndSerialNumber, IssuerAndSerialNumber)
VELMOR_V3_SAME_AS(v3_SignerInfos, SignerInfos)
VELMOR_V3_SAME_AS(v3_AlgorithmIdentifierX, AlgorithmIdentifierX)
VELMOR_V3_SAME_AS(v3_SignerInfosX, SignerInfosX)
