// Classification of received IA messages. Issue 3 kinds are told by the first
// byte; Issue 2 messages by their first OBJECT IDENTIFIER, found by walking
// the untrusted encoding through a bounds-checked reader with a depth limit.
#include "formats/ia_classify.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdint>
#include <cstdio>
#include <span>

#include "common/ia_log.h"
#include "common/ossl_ptr.h"
#include "formats/der.h"

namespace {

using velmor::Asn1ObjectPtr;
namespace der = velmor::der;

// The walk takes headers as OpenSSL's ASN1_get_object does, since it only
// looks for an identifier and partners' encoders are not all strict: high tag
// numbers in any form, long-form lengths of up to eight octets after leading
// zeros, and nesting as deep as OpenSSL's own ASN1_parse goes.
constexpr der::ReadRules kWalkRules{
    .count_zero_length_octets = false,
    .strict_identifiers = false,
    .max_length_octets = sizeof(long),
    .max_depth = 128,
};
constexpr uint8_t kUniversal = 0x00;
constexpr uint32_t kTagEndOfContents = 0;
constexpr uint32_t kTagObjectIdentifier = 6;

// Kinds told by the first byte alone.
struct FirstByteKind {
  uint8_t first;
  const char* name;
};
constexpr FirstByteKind kIssue3Kinds[] = {
    {0x03, "v3iaStatusMessage"},   // BIT STRING
    {0x04, "v3iaReceiptMessage"},  // OCTET STRING
    {0x16, "v3basicMessageEDI"},   // IA5String
};
constexpr uint8_t kSequence = 0x30;

struct NameBuffer {
  char* buf;
  int size;
};

void write_name(NameBuffer out, const char* text) {
  if (out.buf != nullptr && out.size > 0)
    std::snprintf(out.buf, static_cast<size_t>(out.size), "%s", text);
}

// Decodes the OBJECT IDENTIFIER element (header included) into the name.
int name_object(std::span<const uint8_t> element, NameBuffer out) {
  const unsigned char* p = element.data();
  ERR_set_mark();
  Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(element.size())));
  // Without a name buffer the object is still decoded, so a bad one is caught.
  char scratch[1];
  const bool has_buf = out.buf != nullptr && out.size > 0;
  const int written =
      obj ? OBJ_obj2txt(has_buf ? out.buf : scratch,
                        has_buf ? out.size : static_cast<int>(sizeof scratch), obj.get(), 0)
          : -1;
  ERR_pop_to_mark();
  if (written < 0) {
    write_name(out, "");
    ia_log(-1, "ERROR: BAD or UNKNOWN ASN1 OBJECT encountered");
    return kAsn1BadEncoding;
  }
  return 0;
}

// Walks the elements of `r` until it is empty or an end-of-contents element
// ends the level. A header the reader refuses, the depth limit and a
// primitive running past the buffer are bad encodings; a constructed element
// running past it is too long.
int walk_level(der::Reader& r, NameBuffer out) {
  while (!r.empty()) {
    const uint8_t* start = r.data();
    der::Header h;
    der::Reader contents;
    if (!r.read_header(&h) || (!h.constructed() && !r.read_contents(h.length, &contents))) {
      ia_log(-1, "ERROR: Error in ASN1 encoding\n");
      return kAsn1BadEncoding;
    }
    if (h.constructed()) {
      int res = kAsn1WalkEnded;
      if (h.indefinite) {  // up to its end-of-contents
        res = r.walk_in_place([&](der::Reader& body) { return walk_level(body, out); });
      } else {
        if (!r.read_contents(h.length, &contents)) return kAsn1TooLong;
        while (res > 0 && !contents.empty()) res = walk_level(contents, out);
      }
      if (res <= 0) return res;
      continue;
    }
    if (h.tag_class() != kUniversal) continue;
    if (h.number == kTagObjectIdentifier)
      return name_object(std::span<const uint8_t>(start, r.data()), out);
    if (h.number == kTagEndOfContents) return kAsn1WalkEndOfContents;
  }
  return kAsn1WalkEnded;
}

}  // namespace

int asn1_parse2(const unsigned char** cursor, long length, char* name, int name_size) {
  const NameBuffer out{name, name_size};
  write_name(out, "");
  if (cursor == nullptr || *cursor == nullptr || length <= 0) return kAsn1WalkEnded;
  der::Reader r(std::span<const uint8_t>(*cursor, static_cast<size_t>(length)), kWalkRules);
  // A refused header is an answer here, not an error: keep the reader's
  // reasons off the thread's error queue.
  ERR_set_mark();
  const int res = walk_level(r, out);
  ERR_pop_to_mark();
  *cursor = r.data();
  return res;
}

int mk_ASN1_parse(const unsigned char* msg, int len, char* name, int name_size) {
  const NameBuffer out{name, name_size};
  write_name(out, "");
  if (msg != nullptr && len > 0) {
    for (const FirstByteKind& kind : kIssue3Kinds) {
      if (msg[0] == kind.first) {
        write_name(out, kind.name);
        return 1;
      }
    }
    if (msg[0] == kSequence) {
      const unsigned char* cursor = msg;
      return asn1_parse2(&cursor, len, name, name_size);
    }
  }
  ia_log(-1, "ERROR: Cannot determine ASN.1 message type - cannot continue with this message\n");
  return -1;
}
