// SHA-1 digests and RSA signatures in the forms IA messages carry them: the
// digest as 40 lowercase hex characters, the signature made over that text.
// Also the byte <-> hex text conversions.
#pragma once

#include <openssl/evp.h>

constexpr int kDigestTextSize = 41;  // 40 hex characters and a NUL

// SHA-1 of `len` bytes as 40 lowercase hex characters into `text` (41 bytes).
// Returns `text`, or null (with an empty text) when the digest cannot be made.
char* hex_digest(const unsigned char* data, int len, char* text);
// Same text; returns 20 (the digest length in bytes), -1 on failure.
int hex_digest3(const unsigned char* data, int len, char* text);

// Signs the digest text of `data` with PKCS #1 v1.5 over a SHA-1 DigestInfo
// whose OCTET STRING holds the 40 characters (55 bytes of DigestInfo, so the
// RSA modulus needs at least 528 bits). `sig` must hold EVP_PKEY_get_size(key)
// bytes. Returns `sig` with the length in *siglen, or null on failure.
unsigned char* hex_RSAsign(EVP_PKEY* key, const unsigned char* data, int len, unsigned int* siglen,
                           unsigned char* sig);
// 1 when `sig` is that signature of `data` under the RSA public key, else 0.
// The DigestInfo may also lack the NULL parameter (53 bytes), as some signers
// write it; no other form is taken.
int hex_RSAverify(EVP_PKEY* key, const unsigned char* data, int len, const unsigned char* sig,
                  int siglen);

// Writes `count` bytes as lowercase hex with a NUL into `text` (2 * count + 1
// bytes); returns 2 * count.
int hexify_string(const unsigned char* data, int count, char* text);
// Decodes pairs of hex digits (either case) into `out` (len / 2 + 1 bytes) and
// returns len / 2. A pair decodes as strtol would after "0x": it stops at the
// first non-hex character (first one bad gives 0, second one bad gives the
// value of the first). An odd last character is decoded alone into the byte
// after the counted ones; otherwise that byte is a NUL.
int dehexify_string(const char* text, int len, unsigned char* out);
