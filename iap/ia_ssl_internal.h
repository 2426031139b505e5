// What the IAP's two TLS sides share beyond the public seam of ia_ssl.h: the
// protocol range of an IA issue, loading the trusted CAs and the own
// credentials into a context, the two-step shutdown, the common-name rule and
// the length framer of inbound messages.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

namespace velmor::iap {

// Sets the protocol range (and the security level it needs) of `ctx` for IA
// issue `iap_version`: Issue 2 speaks TLS 1.0 to 1.2, or TLS 1.2 only when
// `ssl_version` is 12; Issue 3 speaks TLS 1.0 only; never TLS 1.3. Contexts
// that allow TLS 1.0 get security level 0. False for another issue (nothing
// logged) or when the library refuses the range (its errors logged).
bool apply_protocol_range(SSL_CTX* ctx, int iap_version, int ssl_version);

// Logs "Using CAfileName" and loads the CA file (option CAfile) as the only
// trusted certificates: never the library's default paths, so a partner's
// chain must end at a CA the operator chose. False after logging the
// library's errors; the caller writes its own fatal line.
bool load_ca_file(SSL_CTX* ctx);

// Which step of installing the own certificate and key failed.
enum class OwnCredentials { kInstalled, kNoCertificate, kNoKey, kKeyMismatch };

// Installs the process's own certificate and private key (ia_own_x509,
// ia_own_pkey) into `ctx` with the progress lines "<side>: Initializing local
// certificate" / "... private key" (debug bit 1), the certificate dump (debug
// bit 0x80) and the key's public facts (debug bit 0x40). On failure the
// library's errors and the step's ERROR line are logged; the caller reports
// its own status.
OwnCredentials install_own_credentials(SSL_CTX* ctx, const char* side);

// Logs the PEM form of `cert` at `level`, one log line per PEM line.
void log_certificate_pem(int level, X509* cert);

// SSL shutdown, with the second call that completes the two-way close when the
// first one answers 0. Returns the last result.
int shutdown_twice(SSL* ssl);

// The outcome of decoding the length field of an inbound message.
enum class DerLengthKind {
  kDefinite,      // `content_length` and `remaining` are set
  kIndefinite,    // first length octet 0x80
  kFieldTooLong,  // the field does not fit in the bytes available (or > 8 bytes)
  kTooLarge,      // content length above kMaxMessageLength
  kTooShort,      // the message ends within the bytes already read
};

struct DerLength {
  DerLengthKind kind = DerLengthKind::kFieldTooLong;
  uint64_t content_length = 0;  // L, as announced (also set for kTooLarge)
  unsigned int remaining = 0;   // bytes of the message after the `available` + 1 read
};

// Decodes the length field at `bytes` (`available` bytes there, the tag byte
// already read before them).
DerLength decode_der_length(const unsigned char* bytes, int available);

}  // namespace velmor::iap
