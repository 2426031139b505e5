// Classification of received IA messages. Issue 3 kinds are told by the first
// byte; Issue 2 messages by their first OBJECT IDENTIFIER, found by walking
// the untrusted encoding through a bounds-checked reader with a depth limit.
#include "formats/ia_classify.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/byte_io.h"
#include "common/ia_log.h"
#include "common/ossl_ptr.h"

namespace {

using velmor::ByteReader;
using velmor::Asn1ObjectPtr;

// Nesting deeper than any IA message, as deep as OpenSSL's own ASN1_parse goes.
constexpr int kMaxDepth = 128;
constexpr uint8_t kClassMask = 0xc0;
constexpr uint8_t kConstructed = 0x20;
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

struct Header {
  uint8_t cls = 0;
  bool constructed = false;
  uint32_t tag = 0;
  bool indefinite = false;
  size_t len = 0;
};

struct NameBuffer {
  char* buf;
  int size;
};

void write_name(NameBuffer out, const char* text) {
  if (out.buf != nullptr && out.size > 0)
    std::snprintf(out.buf, static_cast<size_t>(out.size), "%s", text);
}

// Reads an identifier and a length octet run, as OpenSSL's ASN1_get_object
// accepts them (high tag numbers, long and indefinite lengths). A primitive
// whose content runs past the buffer counts as a header error too.
bool read_header(ByteReader& r, Header* h) {
  uint8_t b;
  if (!r.u8(&b)) return false;
  h->cls = b & kClassMask;
  h->constructed = (b & kConstructed) != 0;
  h->tag = b & 0x1f;
  if (h->tag == 0x1f) {
    uint32_t tag = 0;
    do {
      if (!r.u8(&b) || tag > (INT_MAX >> 7)) return false;
      tag = (tag << 7) | (b & 0x7f);
    } while ((b & 0x80) != 0);
    h->tag = tag;
  }
  if (!r.u8(&b)) return false;
  h->indefinite = b == 0x80;
  if (h->indefinite) return h->constructed;
  if ((b & 0x80) == 0) {
    h->len = b;
  } else {
    size_t n = b & 0x7f;
    uint8_t d = 0;
    while (n > 0 && r.peek_u8(&d) && d == 0) {  // leading zero octets carry nothing
      r.skip(1);
      --n;
    }
    if (n > sizeof(long)) return false;
    uint64_t len = 0;
    for (; n > 0; --n) {
      if (!r.u8(&d)) return false;
      len = (len << 8) | d;
    }
    if (len > static_cast<uint64_t>(LONG_MAX)) return false;
    h->len = static_cast<size_t>(len);
  }
  return h->constructed || h->len <= r.left();
}

// Decodes the OBJECT IDENTIFIER element at [start, start + len) into the name.
int name_object(const uint8_t* start, size_t len, NameBuffer out) {
  const unsigned char* p = start;
  ERR_set_mark();
  Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(len)));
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
// ends the level. Every element read consumes at least two bytes.
int walk_level(ByteReader& r, int depth, NameBuffer out) {
  while (!r.empty()) {
    const uint8_t* start = r.data();
    Header h;
    if (!read_header(r, &h) || (h.constructed && depth >= kMaxDepth)) {
      ia_log(-1, "ERROR: Error in ASN1 encoding\n");
      return kAsn1BadEncoding;
    }
    if (h.constructed) {
      int res = kAsn1WalkEnded;
      if (h.indefinite) {
        res = walk_level(r, depth + 1, out);  // up to its end-of-contents
      } else {
        ByteReader content;
        if (!r.sub(h.len, &content)) return kAsn1TooLong;
        while (res > 0 && !content.empty()) res = walk_level(content, depth + 1, out);
      }
      if (res <= 0) return res;
      continue;
    }
    r.skip(h.len);  // fits: checked with the header
    if (h.cls != 0) continue;
    if (h.tag == kTagObjectIdentifier)
      return name_object(start, static_cast<size_t>(r.data() - start), out);
    if (h.tag == kTagEndOfContents) return kAsn1WalkEndOfContents;
  }
  return kAsn1WalkEnded;
}

}  // namespace

int asn1_parse2(const unsigned char** cursor, long length, char* name, int name_size) {
  const NameBuffer out{name, name_size};
  write_name(out, "");
  if (cursor == nullptr || *cursor == nullptr || length <= 0) return kAsn1WalkEnded;
  ByteReader r(*cursor, static_cast<size_t>(length));
  const int res = walk_level(r, 0, out);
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
