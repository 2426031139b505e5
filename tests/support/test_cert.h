// A signer for tests and benches: one RSA key per process (a 2048-bit key
// takes a while to make), self-signed certificates over any key with the names
// a test asks for, and both written as PEM files. Header-only, so the codec
// tests and the benches use it without the process-test support library.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ossl_ptr.h"

namespace velmor::testing {

// Subject (and issuer) entries in order, such as {"C", "US"}, {"CN", "iap"}.
using CertName = std::vector<std::pair<std::string, std::string>>;

// The process's RSA 2048 key, made on first use.
inline EVP_PKEY* test_key() {
  static const EvpPkeyPtr key(EVP_RSA_gen(2048));
  return key.get();
}

// A version 3 certificate for `key`, signed by itself, valid from now for
// `valid_seconds`; null when it cannot be signed.
inline X509Ptr self_signed_cert(EVP_PKEY* key, const CertName& name, uint64_t serial,
                                long valid_seconds = 3600) {
  X509Ptr cert(X509_new());
  if (cert == nullptr) return nullptr;
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_seconds);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : name) {
    X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

inline bool write_cert_pem(const std::string& path, X509* cert) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  return bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1;
}

// The private key, unencrypted, as the IAP's "key" option reads it.
inline bool write_key_pem(const std::string& path, EVP_PKEY* key) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  return bio != nullptr &&
         PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace velmor::testing
