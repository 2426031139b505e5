// What the IAP's TLS client and server share: the verification callback, the
// protocol range and credentials of a context, the DER length framer of
// inbound messages, UTCTime texts and the SSL diagnostics.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/byte_io.h"
#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"
#include "formats/ia_dump.h"
#include "iap/ia_ssl.h"
#include "iap/ia_ssl_internal.h"

namespace {

constexpr int kVerifyNameSize = 256;    // names in the verification lines
constexpr int kSubjectLineSize = 1024;  // one-line subjects for the CN rule
constexpr int kTlsOnlyVersion = 12;     // `sslversion` that narrows Issue 2 to TLS 1.2

// Debug bits of the diagnostics.
constexpr int kDebugProgress = 1;
constexpr int kDebugSsl = 2;
constexpr int kDebugKeyDump = 0x40;
constexpr int kDebugCertDump = 0x80;

// Empties the buffer first, so a null name logs as an empty string; X509_NAME_oneline truncates
// longer names to fit size, terminator included.
void name_oneline(X509_NAME* name, char* buf, int size) {
  buf[0] = '\0';
  if (name != nullptr) X509_NAME_oneline(name, buf, size);
}

// Checks text[from] to text[from + count - 1] are ASCII digits, so the caller must already know
// that many characters exist.
bool digits(const char* text, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// Assumes both characters are digits; "07" gives 7. Callers check them with digits first.
int two_digits(const char* text, int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

}  // namespace

// ---- Verification -------------------------------------------------------------

int PKI_verify_cert(int ok, X509_STORE_CTX* ctx) {
  // The current certificate can be null, so every use below goes through a null test.
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  // Depth counts from the leaf, which is 0, so a depth above kMaxChainDepth means that many
  // certificates stand above the one being checked.
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  const int err = X509_STORE_CTX_get_error(ctx);
  char subject[kVerifyNameSize];
  char issuer[kVerifyNameSize];
  name_oneline(cert != nullptr ? X509_get_subject_name(cert) : nullptr, subject, sizeof subject);
  name_oneline(cert != nullptr ? X509_get_issuer_name(cert) : nullptr, issuer, sizeof issuer);

  ia_log(kDebugCertDump, "PKI_verify_cert\n");
  ia_log(kDebugCertDump, "Certificate Verification: depth: %d, subject: %s,issuer: %s\n", depth,
         subject, issuer);
  // A signature failure is not logged here; ok still stays 0 and refuses it.
  if (ok == 0 && err != X509_V_ERR_CERT_SIGNATURE_FAILURE) {
    ia_log(-1, "ERROR: Certificate Verification: Error (%d): %s\n", err,
           X509_verify_cert_error_string(err));
  }
  // The library's refusal stands; the checks below can only add to it.
  if (depth > velmor::iap::kMaxChainDepth) {
    // The depth rule applies on every call, including ones the library passed as ok, so an
    // overlong chain fails even if each certificate verified.
    ia_log(-1,
           "ERROR: Certificate Verification: Certificate Chain too long (chain has %d "
           "certificates, but maximum allowed are only %d)\n",
           depth, velmor::iap::kMaxChainDepth);
    // The handshake's caller reads this back to tell a refused certificate
    // from a failed handshake.
    if (err == X509_V_OK) X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
    ok = 0;
  }
  // Shared by both time branches; ASN1_UTCTIME_str fills it and returns it, so it goes straight
  // into the log call.
  char when[velmor::iap::kUtcTimeTextSize];
  // These errors set ok to 0 whatever value came in, so a caller overriding ok cannot let a
  // missing issuer or an out-of-range validity pass.
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      ia_log(-1, "ERROR: Unable to get issuer's (%s) cert\n", issuer);
      ok = 0;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      ia_log(-1, "ERROR: Cert not yet valid, notBefore= %s\n",
             ASN1_UTCTIME_str(cert != nullptr ? X509_get0_notBefore(cert) : nullptr, when));
      ok = 0;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      ia_log(-1, "ERROR: Cert has expired, notAfter= %s\n",
             ASN1_UTCTIME_str(cert != nullptr ? X509_get0_notAfter(cert) : nullptr, when));
      ok = 0;
      break;
    default:
      break;
  }
  // OpenSSL treats a return of 0 as refusal of the certificate, and 1 lets verification go on.
  return ok;
}

// ---- Framing ------------------------------------------------------------------

namespace velmor::iap {

// Bytes start at the length field just after the tag, and available counts only those bytes. The
// result tells how many more bytes complete the message. For example, 0x82 0x01 0x00 with
// available 100 gives content 256, field 3, total 259 and remaining 159.
DerLength decode_der_length(const unsigned char* bytes, int available) {
  DerLength out;
  ByteReader reader(bytes, available > 0 ? static_cast<size_t>(available) : 0);
  uint8_t first = 0;
  // With no byte to read, the default-constructed result is returned unchanged.
  if (!reader.u8(&first)) return out;
  size_t field = 1;
  // Short form: one byte below 0x80 is itself the content length, so 0x05 means five bytes follow.
  if (first < 0x80) {
    out.content_length = first;
  } else if (first == 0x80) {
    out.kind = DerLengthKind::kIndefinite;
    return out;
  } else {
    // Long form: the low seven bits count the big-endian length octets that follow. Anything wider
    // than content_length, or longer than what was received, returns the default result.
    const size_t n = first & 0x7f;
    if (n > sizeof out.content_length || n > reader.left()) return out;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      reader.u8(&b);
      out.content_length = (out.content_length << 8) | b;
    }
    field += n;
  }
  // Checked before the subtraction so that remaining, an unsigned int, can hold the difference.
  if (out.content_length > static_cast<uint64_t>(kMaxMessageLength)) {
    out.kind = DerLengthKind::kTooLarge;
    return out;
  }
  // Adds the length field's own size, because available also counts those bytes.
  const uint64_t after_tag = out.content_length + field;
  // More bytes on hand than the field and content add up to is reported as kTooShort rather than a
  // negative remainder.
  if (after_tag < static_cast<uint64_t>(available)) {
    out.kind = DerLengthKind::kTooShort;
    return out;
  }
  out.remaining = static_cast<unsigned int>(after_tag - static_cast<uint64_t>(available));
  out.kind = DerLengthKind::kDefinite;
  return out;
}

}  // namespace velmor::iap

// Returns 0 and sets *remaining only for a definite length. Null pointers, indefinite, oversized,
// undecodable or kTooShort input all give -1 and leave *remaining untouched.
int uiGetDERlength(const unsigned char* bytes, int available, unsigned int* remaining) {
  if (bytes == nullptr || remaining == nullptr) return -1;
  const velmor::iap::DerLength length = velmor::iap::decode_der_length(bytes, available);
  if (length.kind != velmor::iap::DerLengthKind::kDefinite) return -1;
  *remaining = length.remaining;
  return 0;
}

// ---- Times --------------------------------------------------------------------

char* ASN1_UTCTIME_str(const ASN1_UTCTIME* tm, char* buf) {
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A null time is read as an empty string of length 0, which fails the month test below.
  const int len = tm != nullptr ? ASN1_STRING_length(tm) : 0;
  const char* v = tm != nullptr ? reinterpret_cast<const char*>(ASN1_STRING_get0_data(tm)) : "";
  // The first ten characters must all be digits, YYMMDDHHMM; otherwise month stays 0 and the fixed
  // error text is written.
  const int month = len >= 10 && digits(v, 0, 10) ? two_digits(v, 2) : 0;
  if (month < 1 || month > 12) {
    std::snprintf(buf, velmor::iap::kUtcTimeTextSize, "Bad time value");
    return buf;
  }
  int year = two_digits(v, 0);
  // A two-digit year of 49 becomes 2049 and one of 50 becomes 1950.
  year += year < 50 ? 2000 : 1900;
  // Seconds are optional in UTCTime; when characters 10 and 11 are missing or not digits, 0 is
  // printed.
  const int second = len >= 12 && digits(v, 10, 2) ? two_digits(v, 10) : 0;
  // The " GMT" suffix is added only when the last character is 'Z'; the day is space-padded to
  // width 2.
  std::snprintf(buf, velmor::iap::kUtcTimeTextSize, "%s %2d %02d:%02d:%02d %d%s",
                kMonths[month - 1], two_digits(v, 4), two_digits(v, 6), two_digits(v, 8), second,
                year, v[len - 1] == 'Z' ? " GMT" : "");
  return buf;
}

// ---- Contexts -----------------------------------------------------------------

namespace velmor::iap {

// Issue 2 with sslversion 12 allows only TLS 1.2; Issue 2 otherwise allows TLS 1.0 to 1.2; Issue 3
// allows only TLS 1.0. Any other issue returns false without logging.
bool apply_protocol_range(SSL_CTX* ctx, int iap_version, int ssl_version) {
  int low = 0;
  int high = 0;
  if (iap_version == 2) {
    low = ssl_version == kTlsOnlyVersion ? TLS1_2_VERSION : TLS1_VERSION;
    high = TLS1_2_VERSION;
  } else if (iap_version == 3) {
    low = high = TLS1_VERSION;
  } else {
    return false;
  }
  // TLS 1.0 and 1.1 sign with SHA-1, which only security level 0 allows.
  const bool ok =
      SSL_CTX_set_min_proto_version(ctx, low) == 1 &&
      SSL_CTX_set_max_proto_version(ctx, high) == 1 &&
      (low == TLS1_2_VERSION || SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") == 1);
  // The short-circuit stops at the first failing call, so the OpenSSL error queue holds that
  // call's reason.
  if (!ok) print_ssl_errors();
  return ok;
}

// CAfileName is a global and is passed as a file only, with no directory; a load failure is
// reported from the OpenSSL error queue.
bool load_ca_file(SSL_CTX* ctx) {
  ia_log(kDebugSsl, "Using CAfileName = \"%s\"\n", CAfileName);
  if (SSL_CTX_load_verify_locations(ctx, CAfileName, nullptr) != 1) {
    print_ssl_errors();
    return false;
  }
  return true;
}

// Certificate, then key, then a match check, in that order. The match check needs both installed,
// and the first failing stage decides which OwnCredentials value comes back.
OwnCredentials install_own_credentials(SSL_CTX* ctx, const char* side) {
  ia_log(kDebugProgress, "%s: Initializing local certificate\n", side);
  if (ia_own_x509 != nullptr && ia_log_enabled(kDebugCertDump)) {
    ia_log(kDebugCertDump, "== Local X.509 Cert =======================\n");
    dump_x509_cert(kDebugCertDump, ia_own_x509);
    ia_log(kDebugCertDump, "== END of Local X.509 Cert ================\n");
  }
  // A missing global certificate takes the same path as one OpenSSL rejects, so the caller cannot
  // tell the two apart.
  if (ia_own_x509 == nullptr || SSL_CTX_use_certificate(ctx, ia_own_x509) != 1) {
    print_ssl_errors();
    ia_log(-1, "ERROR: Cannot initialize local certificate\n");
    return OwnCredentials::kNoCertificate;
  }
  ia_log(kDebugProgress, "%s: Initializing local private key\n", side);
  if (ia_own_pkey != nullptr && ia_log_enabled(kDebugKeyDump)) {
    ia_log(kDebugKeyDump, "== Own RSA Private Key ====================\n");
    dump_RSA(ia_own_pkey, 2);
    ia_log(kDebugKeyDump, "== END of Own RSA Private Key =============\n");
  }
  if (ia_own_pkey == nullptr || SSL_CTX_use_PrivateKey(ctx, ia_own_pkey) != 1) {
    print_ssl_errors();
    ia_log(-1, "ERROR: Cannot initialize local private key\n");
    return OwnCredentials::kNoKey;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    print_ssl_errors();
    ia_log(-1, "ERROR: private key does not match local certificate\n");
    return OwnCredentials::kKeyMismatch;
  }
  return OwnCredentials::kInstalled;
}

// Nothing is written unless level is enabled, which skips building the BIO.
void log_certificate_pem(int level, X509* cert) {
  if (cert == nullptr || !ia_log_enabled(level)) return;
  PrintLine line(kDumpLineSize, level);
  BioPtr bio = new_print_bio(&line);
  if (!bio) return;
  PEM_write_bio_X509(bio.get(), cert);
  // Runs after the PEM is written so that text not yet passed to ia_log by the line buffer is also
  // logged.
  flush_print_line(&line);
}

// A first return of 0 means our close_notify was sent but the peer's was not yet received; the
// second call waits for it. 1 means both sides closed, and a negative value is an error.
int shutdown_twice(SSL* ssl) {
  int rc = SSL_shutdown(ssl);
  if (rc == 0) rc = SSL_shutdown(ssl);
  // What a failed shutdown leaves in the queue belongs to no one.
  ERR_clear_error();
  return rc;
}

}  // namespace velmor::iap

// ---- Diagnostics --------------------------------------------------------------

void ia_ssl_state_info_callback(const SSL* ssl, int where, int ret) {
  // Once ia_shutdown is set, handshake events are no longer logged.
  if (ia_shutdown.load() != 0) return;
  // Removing the state-mask bits leaves the connect and accept flags that name the side.
  const int w = where & ~SSL_ST_MASK;
  const char* side = (w & SSL_ST_CONNECT) != 0  ? "SSL_connect"
                     : (w & SSL_ST_ACCEPT) != 0 ? "SSL_accept"
                                                : "undefined";
  if ((where & SSL_CB_LOOP) != 0) {
    ia_log(kDebugSsl, "%s:%s\n", side, SSL_state_string_long(ssl));
  } else if ((where & SSL_CB_ALERT) != 0) {
    const char* direction = (where & SSL_CB_READ) != 0 ? "read" : "write";
    const char* type = SSL_alert_type_string_long(ret);
    const char* text = SSL_alert_desc_string_long(ret);
    ia_log(kDebugSsl, "SSL3 alert %s:%s:%s\n", direction, type, text);
    // A close-notify warning is an ordinary close, so it stays at debug level; any other alert is
    // also logged at level 0.
    if (std::strcmp(type, "warning") != 0 || std::strcmp(text, "close notify") != 0) {
      ia_log(0, "SSL3 alert %s:%s:%s\n", direction, type, text);
    }
  } else if ((where & SSL_CB_EXIT) != 0) {
    // For an exit event ret is the handshake result, where 0 is a failed handshake.
    if (ret == 0) {
      ia_log(0, "%s:failed in %s\n", side, SSL_state_string_long(ssl));
      ia_log(kDebugSsl, "%s:failed in %s\n", side, SSL_state_string_long(ssl));
    } else if (ret < 0 && SSL_want(ssl) == SSL_NOTHING) {
      // A handshake that only waits for the socket (a bounded accept) has not failed.
      ia_log(0, "%s:error in %s\n", side, SSL_state_string_long(ssl));
      ia_log(kDebugSsl, "%s:error in %s\n", side, SSL_state_string_long(ssl));
    }
  }
}

// The OpenSSL counters are cast to int for the %d formats; a null context prints nothing.
void print_session_stats(SSL_CTX* ctx) {
  if (ctx == nullptr) return;
  ia_log(kDebugProgress, "== Server Session Statistics ==============\n");
  ia_log(kDebugProgress, "%4ld items in the session cache\n", SSL_CTX_sess_number(ctx));
  ia_log(kDebugProgress, "%4d client connects (SSL_connect())\n",
         static_cast<int>(SSL_CTX_sess_connect(ctx)));
  ia_log(kDebugProgress, "%4d client connects that finished\n",
         static_cast<int>(SSL_CTX_sess_connect_good(ctx)));
  ia_log(kDebugProgress, "%4d server connects (SSL_accept())\n",
         static_cast<int>(SSL_CTX_sess_accept(ctx)));
  ia_log(kDebugProgress, "%4d server connects that finished\n",
         static_cast<int>(SSL_CTX_sess_accept_good(ctx)));
  ia_log(kDebugProgress, "%4d session cache hits\n", static_cast<int>(SSL_CTX_sess_hits(ctx)));
  ia_log(kDebugProgress, "%4d session cache misses\n", static_cast<int>(SSL_CTX_sess_misses(ctx)));
  ia_log(kDebugProgress, "%4d session cache timeouts\n",
         static_cast<int>(SSL_CTX_sess_timeouts(ctx)));
  ia_log(kDebugProgress, "====== End of Server Session Statistics ===\n");
}

void dump_ssl(int level, const SSL* ssl) {
  if (ssl == nullptr || !ia_log_enabled(level)) return;
  // The SSL pointer's value serves only to tell connections apart in the log.
  ia_log(level, "SSL Dump for %ld ==================\n",
         static_cast<long>(reinterpret_cast<intptr_t>(ssl)));
  ia_log(level, " SSL_state = %d\n", static_cast<int>(SSL_get_state(ssl)));
  ia_log(level, " SSL_state2 = %d\n", SSL_want(ssl));
  // Computed here as in init but no longer before the first message.
  ia_log(level, " SSL_in_handshake = %d\n", SSL_in_init(ssl) != 0 && SSL_in_before(ssl) == 0);
  ia_log(level, " SSL_in_init = %d\n", SSL_in_init(ssl));
  ia_log(level, " SSL_in_before = %d\n", SSL_in_before(ssl));
  ia_log(level, "SSL Dump done ========================\n");
}

// with_chain adds the chain, the peer's names, the CA names offered and the byte counts. The
// protocol, cipher and key size are logged in every case, and PEM text also needs the
// certificate-dump bit enabled.
void print_peer_certs(int level, SSL* ssl, bool with_chain, bool with_pem) {
  if (ssl == nullptr || !ia_log_enabled(level)) return;
  char subject[kSubjectLineSize];
  char issuer[kSubjectLineSize];
  ia_log(level, "== Peer Certificates ======================\n");
  // The get0 form takes no reference, so peer is not freed here.
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (with_chain) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain != nullptr) {
      ia_log(level, "--- Start Certificate chain\n");
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        name_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        name_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        ia_log(level, "%2d s:%s\n", i, subject);
        ia_log(level, "   i:%s\n", issuer);
        if (with_pem && ia_log_enabled(kDebugCertDump)) {
          ia_log(kDebugCertDump, "--- Peer Certificate\n");
          velmor::iap::log_certificate_pem(kDebugCertDump, cert);
        }
      }
      ia_log(level, "--- End of Certificate chain\n");
    }
    if (peer != nullptr) {
      name_oneline(X509_get_subject_name(peer), subject, sizeof subject);
      name_oneline(X509_get_issuer_name(peer), issuer, sizeof issuer);
      ia_log(level, "--- Server certificate\n");
      ia_log(level, "  subject=%s\n", subject);
      ia_log(level, "  issuer=%s\n", issuer);
    } else {
      ia_log(level, "--- no peer certificate available\n");
    }
    STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
    if (names != nullptr && sk_X509_NAME_num(names) > 0) {
      ia_log(level, "--- Acceptable client certificate CA names\n");
      for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        name_oneline(sk_X509_NAME_value(names, i), subject, sizeof subject);
        ia_log(level, "%s\n", subject);
      }
    } else {
      ia_log(level, "--- No client certificate CA names sent\n");
    }
    // These counts are whatever the read and write BIOs have moved so far, not only the handshake.
    ia_log(level, "--- SSL handshake has read %ld bytes and written %ld bytes\n",
           static_cast<long>(BIO_number_read(SSL_get_rbio(ssl))),
           static_cast<long>(BIO_number_written(SSL_get_wbio(ssl))));
  }
  ia_log(level, "%s%s, Cipher is %s\n", SSL_session_reused(ssl) != 0 ? "--- Reused, " : "--- New, ",
         SSL_get_version(ssl), SSL_get_cipher(ssl));
  // Key size needs the peer certificate, so it is skipped when none was received.
  if (peer != nullptr) {
    ia_log(level, "--- Server public key is %d bit\n", EVP_PKEY_get_bits(X509_get0_pubkey(peer)));
  }
  ia_log(level, "== END Peer Certificates ==================\n");
}
