// Writing certificates, keys, ASN.1 structures, raw bytes and the OpenSSL
// error queue into the log. OpenSSL prints into a null BIO whose callback
// (print_callback) logs each completed line as "  %s" at the sink's level.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "common/ossl_ptr.h"

constexpr size_t kDumpLineSize = 1024;   // certificate, key and error-queue dumps
constexpr size_t kAsn1LineSize = 66560;  // ASN.1 dumps

// The line a print sink is collecting. Text beyond `cap` bytes (newline and
// NUL counted) is dropped, so a long line is cut at the buffer's size.
struct PrintLine {
  explicit PrintLine(size_t capacity, int log_level = 1) : cap(capacity), level(log_level) {}
  std::string text;
  size_t cap;
  int level;
};

// BIO callback: on each write (or puts) appends the text to the PrintLine set
// as callback argument and logs every completed line longer than one
// character. Returns `ret` unchanged, so the null BIO accepts every write.
long print_callback(BIO* bio, int oper, const char* argp, size_t len, int argi, long argl, int ret,
                    size_t* processed);
// A null BIO printing into `line` (which must outlive it); null on failure.
velmor::BioPtr new_print_bio(PrintLine* line);
// Logs text left after the last newline (OpenSSL output normally has none).
void flush_print_line(PrintLine* line);

// ASN1_parse_dump of the bytes between framing lines, at level 1.
int dump_asn1(const unsigned char* data, int len);
// X509_print / PEM form of a certificate at level 1.
int dump_X509(X509* cert);
int dump_PEM_X509(X509* cert);
// Public facts of the own key only (size, public exponent, SHA-256 of the
// public key): private key material never reaches a log.
int dump_RSA(EVP_PKEY* key, int indent);
// Drains the calling thread's OpenSSL error queue into the log at level 1.
int print_ssl_errors();
// Hex and character dump, 16 bytes a line, at level 1. Always 0.
int dump_hex_char(const unsigned char* data, int len);
