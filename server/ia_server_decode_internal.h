// Pieces the Issue 2 and Issue 3 decoders share inside the server library.
#pragma once

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "common/error_catalogue.h"
#include "common/ia_log.h"
#include "common/tctl.h"

namespace velmor::server_decode {

// Decodes one value that must take exactly `length` bytes; null (error queue
// cleared) when it does not decode or leaves bytes after it.
template <typename T>
std::unique_ptr<T> decode_whole(T* (*d2i)(T**, const unsigned char**, long),
                                const unsigned char* der, int length) {
  if (der == nullptr || length <= 0) return nullptr;
  const unsigned char* p = der;
  std::unique_ptr<T> rec(d2i(nullptr, &p, length));
  if (rec == nullptr || p != der + length) {
    ERR_clear_error();
    return nullptr;
  }
  return rec;
}

// Closes the record's transaction with `status`. Returns -1.
int report(tctl* record, int status);

// The first row of an issue's kind table whose name begins the name the
// classifier found; null after logging and reporting 37 (msg_type -1) when
// none does.
template <typename Kind, size_t N>
const Kind* find_kind(tctl* record, const char* name, const Kind (&table)[N]) {
  for (const Kind& kind : table) {
    if (std::strncmp(name, kind.name, std::strlen(kind.name)) == 0) return &kind;
  }
  ia_log(-1, "ERROR: Found unknown ASN1 message type (%s) - not supported, skipping message\n",
         name);
  record->msg_type = -1;
  report(record, kStatusUnsupportedInput);
  return nullptr;
}

// Copies a status message's bit string into `text` with a NUL after it, with
// the decoders' result lines. Returns its length.
int copy_status_bits(const std::string& bits, char* text);
// True when an ISA header is long enough to hold both identifiers.
bool holds_isa_ids(const std::string& isa);
// True when the certificate is there and carries an RSA public key.
bool usable_rsa_key(X509* cert);
// Copies non-empty EDI content into `text` with a NUL after it; with
// `to_first_nul` the bytes from the first NUL on are zeros (the length stays
// the content length). Returns the length.
int copy_edi_text(const std::string& content, bool to_first_nul, char* text);
// The signed EDI message of both issues; `who` names the decoder in its lines.
// Returns the text length, -1 when it does not decode, 0 after reporting a
// refusal (no usable key: 17, signature: 17).
int verify_signed_edi(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                      char* text, const char* who);

}  // namespace velmor::server_decode
