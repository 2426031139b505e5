// InteractiveAgent module codecs (Issue 3). A CHOICE is decoded by looking at
// the first identifier octet only, so the selection tables below are the
// whole of what a partner's first byte can steer; what follows is read with
// the bounds-checked reader of formats/der.h.
#include "formats/tcif98_006v3a.h"

using velmor::der::context;
using velmor::der::kBitString;
using velmor::der::kConstructed;
using velmor::der::kIa5String;
using velmor::der::kOctetString;
using velmor::der::kPrintableString;
using velmor::der::kSequence;
using velmor::der::opt_string;
using velmor::der::read_if_next;
using velmor::der::Reader;
using velmor::der::slot;
using velmor::der::Writer;
using velmor::v3::get_with;
using velmor::v3::put_with;

namespace velmor::v3 {

namespace {

// Clears the constructed bit so an untagged alternative matches in either form: 0x36 and 0x16 both
// reduce to the IA5String tag 22.
uint8_t without_constructed(uint8_t id) { return static_cast<uint8_t>(id & ~kConstructed); }

}  // namespace

// IA5String is compared with the constructed bit masked off, while [0] and [1] must equal
// context(n) exactly, so 0xA0 selects kText0 but 0x80 selects nothing.
int basic_message_selector(uint8_t id) {
  if (without_constructed(id) == kIa5String) return v3_BasicMessage::kEdiMessage;
  if (id == context(0)) return v3_BasicMessage::kText0;
  if (id == context(1)) return v3_BasicMessage::kText1;
  return -1;
}

int ia_message_selector(uint8_t id) {
  // Reusing the basic selector keeps v3_IaMessage and v3_BasicMessage in agreement on every text
  // octet. Only octets that start no text alternative reach the checks below: 0x23 gives
  // kStatusMessage and 0x24 gives kSecureMessage.
  const int text = basic_message_selector(id);
  if (text >= 0) return text;
  if (without_constructed(id) == kBitString) return v3_IaMessage::kStatusMessage;
  if (without_constructed(id) == kOctetString) return v3_IaMessage::kSecureMessage;
  return -1;
}

int unique_identifier_selector(uint8_t id) {
  if (without_constructed(id) == kOctetString) return v3_UniqueIdentifier::kPlain;
  if (id == context(0)) return v3_UniqueIdentifier::kOctets0;
  if (id == context(1)) return v3_UniqueIdentifier::kOctets1;
  return -1;
}

}  // namespace velmor::v3

namespace {

// Selector of the next element for `select`; -1 (error queued) when nothing
// is left or the octet starts no alternative.
int next_selector(const Reader& in, int (*select)(uint8_t)) {
  uint8_t id;
  // The identifier is only peeked, not consumed, so the chosen decoder still reads the whole
  // element, its tag included.
  const int type = in.peek_id(&id) ? select(id) : -1;
  if (type < 0) ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
  return type;
}

// [n] EXPLICIT around a string of universal type `tag`.
void put_explicit_string(Writer& w, unsigned n, uint8_t tag, const std::string& v) {
  w.explicit_tag(n, [&](Writer& e) { e.string(tag, v); });
}

bool get_explicit_string(Reader& in, unsigned n, uint8_t tag, std::optional<std::string>* v) {
  Reader body;
  // body.finish() refuses bytes after the string inside the [n] wrapper. For example, A0 05 16 01
  // 41 00 00 fails even though the string itself reads.
  return in.read_explicit(n, &body) && body.read_string(tag, &slot(*v)) && body.finish();
}

// --- The text alternatives shared by v3_IaMessage and v3_BasicMessage -------

template <typename T>
void encode_text(Writer& w, const T& r) {
  // Shared by both text CHOICEs, which declare the same three selector constants and members; T
  // needs nothing else.
  if (r.type == T::kEdiMessage && r.edi_message) {
    w.string(kIa5String, *r.edi_message);
  } else if (r.type == T::kText0 && r.text0) {
    put_explicit_string(w, 0, kIa5String, *r.text0);
  } else if (r.type == T::kText1 && r.text1) {
    put_explicit_string(w, 1, kIa5String, *r.text1);
  }
}

// Reads the text alternative `type` (a selector of basic_message_selector).
template <typename T>
bool decode_text(Reader& in, int type, T* r) {
  // type must be one of the three text selectors. Any other value falls through to the [1] branch,
  // so callers filter the status and secure types out first.
  r->type = type;
  if (type == T::kEdiMessage) return in.read_string(kIa5String, &slot(r->edi_message));
  if (type == T::kText0) return get_explicit_string(in, 0, kIa5String, &r->text0);
  return get_explicit_string(in, 1, kIa5String, &r->text1);
}

// --- Top-level message --------------------------------------------------------

void encode_v3_IaMessage(Writer& w, const v3_IaMessage& r) {
  if (r.type == v3_IaMessage::kStatusMessage) {
    if (r.status_message) w.bit_string(*r.status_message);
  } else if (r.type == v3_IaMessage::kSecureMessage) {
    if (r.secure_message) w.string(kOctetString, *r.secure_message);
  } else {
    encode_text(w, r);
  }
}

bool decode_v3_IaMessage(Reader& in, v3_IaMessage* r) {
  // The selector is computed once from the peeked octet, and the branches below trust it;
  // decode_text therefore only ever receives a text selector here.
  const int type = next_selector(in, velmor::v3::ia_message_selector);
  if (type < 0) return false;
  if (type == v3_IaMessage::kStatusMessage) {
    r->type = type;
    return in.read_bit_string(&slot(r->status_message));
  }
  if (type == v3_IaMessage::kSecureMessage) {
    r->type = type;
    return in.read_string(kOctetString, &slot(r->secure_message));
  }
  return decode_text(in, type, r);
}

void encode_v3_BasicMessage(Writer& w, const v3_BasicMessage& r) { encode_text(w, r); }

bool decode_v3_BasicMessage(Reader& in, v3_BasicMessage* r) {
  // Uses the narrower selector, so a status octet such as 0x03 is refused here even though
  // v3_IaMessage would take it.
  const int type = next_selector(in, velmor::v3::basic_message_selector);
  return type >= 0 && decode_text(in, type, r);
}

// --- Receipt --------------------------------------------------------------------

void encode_v3_UniqueIdentifier(Writer& w, const v3_UniqueIdentifier& r) {
  if (r.type == v3_UniqueIdentifier::kPlain && r.plain) {
    w.string(kOctetString, *r.plain);
  } else if (r.type == v3_UniqueIdentifier::kOctets0 && r.octets0) {
    put_explicit_string(w, 0, kOctetString, *r.octets0);
  } else if (r.type == v3_UniqueIdentifier::kOctets1 && r.octets1) {
    put_explicit_string(w, 1, kOctetString, *r.octets1);
  }
}

bool decode_v3_UniqueIdentifier(Reader& in, v3_UniqueIdentifier* r) {
  const int type = next_selector(in, velmor::v3::unique_identifier_selector);
  if (type < 0) return false;
  r->type = type;
  if (type == v3_UniqueIdentifier::kPlain) return in.read_string(kOctetString, &slot(r->plain));
  if (type == v3_UniqueIdentifier::kOctets0) {
    return get_explicit_string(in, 0, kOctetString, &r->octets0);
  }
  return get_explicit_string(in, 1, kOctetString, &r->octets1);
}

void encode_v3_IaReceiptMessage(Writer& w, const v3_IaReceiptMessage& r) {
  // Components are written in order, each skipped when absent. The identifier encoder writes
  // nothing for type -1.
  w.sequence([&](Writer& s) {
    encode_v3_UniqueIdentifier(s, r.unique_identifier);
    if (r.receipt_time) s.string(kPrintableString, *r.receipt_time);
    // WithDigSig is an Issue 2 type, so it is written through its public i2d_ entry point; a
    // failure there fails the whole writer.
    if (r.with_dig_sig) put_with(s, *r.with_dig_sig, i2d_WithDigSig);
  });
}

bool decode_v3_IaReceiptMessage(Reader& in, v3_IaReceiptMessage* r) {
  Reader b;
  if (!in.read_sequence(&b)) return false;
  if (b.empty()) return true;
  // From here on the identifier is required: a body starting with 13 (a PrintableString) gets
  // selector -1, and the receipt fails.
  if (!decode_v3_UniqueIdentifier(b, &r->unique_identifier)) return false;
  // The time is taken only on a PrintableString tag and the signature only on a SEQUENCE tag.
  // finish() then refuses anything else left over, such as a second identifier.
  return opt_string(b, kPrintableString, &r->receipt_time) &&
         read_if_next(b, kSequence,
                      [&] { return get_with(b, &slot(r->with_dig_sig), d2i_WithDigSig); }) &&
         b.finish();
}

}  // namespace

VELMOR_DER_IMPLEMENT(v3_IaMessage, v3_IaMessage)
VELMOR_DER_IMPLEMENT(v3_BasicMessage, v3_BasicMessage)
VELMOR_DER_IMPLEMENT(v3_UniqueIdentifier, v3_UniqueIdentifier)
VELMOR_DER_IMPLEMENT(v3_IaReceiptMessage, v3_IaReceiptMessage)
