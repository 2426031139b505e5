// Log dumps through a null BIO with a line-collecting callback, and the hex
// dump of raw bytes. A dump costs nothing when its level is switched off.
#include "formats/ia_dump.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/ia_hooks.h"
#include "common/ia_log.h"

namespace {

// One dump line shows this many bytes; the format string in dump_hex_char spells out exactly 16
// hex pairs and 16 characters, so the two must change together.
constexpr int kHexDumpWidth = 16;

using velmor::BignumPtr;
using velmor::OsslBytesPtr;
using velmor::OsslTextPtr;

// Collects characters into line->text until a newline, which logs the collected line (newline
// included) and starts a new one. A character is kept only while the text stays at most cap - 2
// long, so with cap 1024 a line keeps 1022 characters and the rest up to its newline is dropped.
void append_text(PrintLine* line, const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (c != '\n') {
      // Room is kept for the newline and the NUL of the original buffer.
      if (line->text.size() + 2 < line->cap) line->text.push_back(c);
      continue;
    }
    line->text.push_back('\n');
    // A line holding only the newline is an empty line and is not logged.
    if (line->text.size() > 1) ia_log(line->level, "  %s", line->text.c_str());
    line->text.clear();
  }
}

// Runs `print` against a fresh sink; -1 with `bio_error` logged when the sink
// cannot be made.
template <typename Print>
int with_print_bio(size_t cap, int level, const char* bio_error, Print print) {
  // line is declared before bio so it is destroyed after it, which keeps the callback argument
  // valid for the BIO's whole life.
  PrintLine line(cap, level);
  velmor::BioPtr bio = new_print_bio(&line);
  if (!bio) {
    ia_log(-1, "%s", bio_error);
    return -1;
  }
  // What print returns is not looked at: once the sink exists the result is 0 whether or not
  // printing worked. The flush logs a last line that lacked a newline.
  print(bio.get());
  flush_print_line(&line);
  return 0;
}

// "ab:cd:..." of the SHA-256 of the key's SubjectPublicKeyInfo.
bool public_key_fingerprint(EVP_PKEY* key, char* out, size_t size) {
  // With a null pointer i2d_PUBKEY allocates the DER buffer itself; owned holds it for the rest of
  // the function.
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(key, &der);
  OsslBytesPtr owned(der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (der_len <= 0 ||
      EVP_Digest(der, static_cast<size_t>(der_len), md, &md_len, EVP_sha256(), nullptr) != 1 ||
      size < md_len * 3) {
    return false;
  }
  for (unsigned int i = 0; i < md_len; ++i) {
    // Each snprintf writes up to four bytes; its NUL lands where the next iteration starts and is
    // overwritten, so only the last one, after the final two digits, remains.
    std::snprintf(out + 3 * i, 4, i + 1 < md_len ? "%02x:" : "%02x", md[i]);
  }
  return true;
}

void print_public_facts(BIO* bio, EVP_PKEY* key, int indent) {
  BIO_printf(bio, "%*sPublic-Key: (%d bit)\n", indent, "", EVP_PKEY_get_bits(key));
  BIGNUM* e = nullptr;
  // Only keys with an RSA public exponent get this line; size and fingerprint are printed for any
  // key. With e null the call allocates the BIGNUM, which exponent takes.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
    BignumPtr exponent(e);
    OsslTextPtr dec(BN_bn2dec(e));
    OsslTextPtr hex(BN_bn2hex(e));
    if (dec && hex) {
      // BN_bn2hex pads to whole bytes; RSA_print shows 65537 as 0x10001.
      char* digits = hex.get();
      // Drops one leading zero, e.g. 010001 becomes 10001 and 03 becomes 3; a lone 0 stays.
      if (digits[0] == '0' && digits[1] != '\0') ++digits;
      for (char* d = digits; *d != '\0'; ++d) *d = static_cast<char>(std::tolower(*d));
      BIO_printf(bio, "%*spublicExponent: %s (0x%s)\n", indent, "", dec.get(), digits);
    }
  }
  // Room for three characters per byte of the longest digest EVP can produce.
  char fingerprint[3 * EVP_MAX_MD_SIZE];
  if (public_key_fingerprint(key, fingerprint, sizeof fingerprint)) {
    BIO_printf(bio, "%*spublic key SHA-256: %s\n", indent, "", fingerprint);
  }
}

}  // namespace

long print_callback(BIO* bio, int oper, const char* argp, size_t len, int, long, int ret, size_t*) {
  // BIO_printf arrives as writes; X509_print also uses BIO_puts.
  if ((oper != BIO_CB_WRITE && oper != BIO_CB_PUTS) || argp == nullptr) return ret;
  auto* line = reinterpret_cast<PrintLine*>(BIO_get_callback_arg(bio));
  if (line == nullptr) return ret;
  // A puts call carries a NUL-terminated string, so its length is measured here; a write supplies
  // len.
  append_text(line, argp, oper == BIO_CB_PUTS ? std::strlen(argp) : len);
  return ret;
}

velmor::BioPtr new_print_bio(PrintLine* line) {
  velmor::BioPtr bio(BIO_new(BIO_s_null()));
  if (!bio) return nullptr;
  BIO_set_callback_ex(bio.get(), print_callback);
  BIO_set_callback_arg(bio.get(), reinterpret_cast<char*>(line));
  return bio;
}

void flush_print_line(PrintLine* line) {
  // With nothing pending there is nothing to log; otherwise a newline is fed through append_text,
  // so the pending text is logged under the same cap.
  if (line->text.empty()) return;
  append_text(line, "\n", 1);
}

int dump_asn1(const unsigned char* data, int len) {
  // A null pointer with a positive length is a caller error, reported even with level 1 off; null
  // with length 0 goes on to the parse.
  if (data == nullptr && len > 0) {
    ia_assert_failed("ia_dump", __LINE__);
    return -1;
  }
  if (!ia_log_enabled(1)) return 0;
  int parsed = 0;
  const int r = with_print_bio(kAsn1LineSize, 1, "ERROR: dump_asn1(), BIO_new returned NULL\n",
                               [&](BIO* bio) {
                                 ia_log(1, "ASN1 Data +++++++++++++++++++++++++++++++++\n");
                                 // The mark and pop drop whatever errors a malformed structure
                                 // leaves on the queue, so a later print_ssl_errors does not
                                 // report them.
                                 ERR_set_mark();
                                 parsed = ASN1_parse_dump(bio, data, len, 2, -1);
                                 ERR_pop_to_mark();
                               });
  // When the sink cannot be made the opening banner inside the lambda was never logged, so the
  // closing lines are skipped as well.
  if (r != 0) return r;
  ia_log(1, "++++++ End of ASN1 Data +++++++++++++++++++\n");
  // The parser's result is only logged; the function returns 0 either way.
  ia_log(1, "ASN1_parse returned a %d\n", parsed);
  return 0;
}

int dump_X509(X509* cert) {
  // A null certificate is reported before the level test, so it is caught even with logging off.
  if (cert == nullptr) {
    ia_assert_failed("ia_dump", __LINE__);
    return -1;
  }
  if (!ia_log_enabled(1)) return 0;
  return with_print_bio(kDumpLineSize, 1, "ERROR: dump_X509(), BIO_new returned NULL\n",
                        [&](BIO* bio) { X509_print(bio, cert); });
}

int dump_PEM_X509(X509* cert) {
  if (cert == nullptr) {
    ia_assert_failed("ia_dump", __LINE__);
    return -1;
  }
  if (!ia_log_enabled(1)) return 0;
  return with_print_bio(kDumpLineSize, 1, "ERROR: dump_PEM_X509(), BIO_new returned NULL\n",
                        [&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

int dump_RSA(EVP_PKEY* key, int indent) {
  if (key == nullptr) {
    ia_assert_failed("ia_dump", __LINE__);
    return -1;
  }
  if (!ia_log_enabled(1)) return 0;
  // A negative indent is treated as no indent.
  if (indent < 0) indent = 0;
  return with_print_bio(kDumpLineSize, 1, "ERROR: dump_RSA(), BIO_new returned NULL\n",
                        [&](BIO* bio) { print_public_facts(bio, key, indent); });
}

int print_ssl_errors() {
  // With level 1 off the queue is still emptied, so old errors do not surface in a later dump.
  if (!ia_log_enabled(1)) {
    ERR_clear_error();
    return 0;
  }
  return with_print_bio(kDumpLineSize, 1, "ERROR: print_ssl_errors(), BIO_new returned NULL\n",
                        [](BIO* bio) { ERR_print_errors(bio); });
}

int dump_hex_char(const unsigned char* data, int len) {
  if (data == nullptr || len <= 0 || !ia_log_enabled(1)) return 0;
  for (int offset = 0; offset < len; offset += kHexDumpWidth) {
    // b starts zeroed, so the part of the last line past len prints as 00 with '.'; e.g. len 20
    // gives a second line at 0x0010 with four real bytes and twelve 00 pairs.
    unsigned char b[kHexDumpWidth] = {};
    char c[kHexDumpWidth];
    for (int i = 0; i < kHexDumpWidth; ++i) {
      const bool inside = offset + i < len;
      if (inside) b[i] = data[offset + i];
      // Bytes 0x20 to 0x7f show as themselves, all others as '.'.
      c[i] = inside && b[i] >= 0x20 && b[i] <= 0x7f ? static_cast<char>(b[i]) : '.';
    }
    ia_log(1,
           "0x%04x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x  "
           "%c%c%c%c %c%c%c%c %c%c%c%c %c%c%c%c\n",
           offset, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
           b[13], b[14], b[15], c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
           c[11], c[12], c[13], c[14], c[15]);
  }
  return 0;
}

void dump_x509_cert(int level, X509* cert) {
  // Unlike dump_X509, a null certificate returns quietly, the level is the caller's, and no result
  // is passed back.
  if (cert == nullptr || !ia_log_enabled(level)) return;
  with_print_bio(kDumpLineSize, level, "ERROR: dump_X509(), BIO_new returned NULL\n",
                 [&](BIO* bio) { X509_print(bio, cert); });
}
