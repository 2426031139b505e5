// Owning handles for OpenSSL objects: one unique_ptr alias per type, each with
// the type's own free function, so no OpenSSL object is ever freed by hand.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace velmor {

template <typename T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const noexcept {
    if (p != nullptr) Free(p);
  }
};

inline void bio_free_all(BIO* b) { BIO_free_all(b); }
inline void openssl_free(void* p) { OPENSSL_free(p); }

using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, bio_free_all>>;
using ConfPtr = std::unique_ptr<CONF, OsslDeleter<CONF, NCONF_free>>;
using SslPtr = std::unique_ptr<SSL, OsslDeleter<SSL, SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OsslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OsslDeleter<ASN1_TIME, ASN1_TIME_free>>;
// Bytes and texts OpenSSL allocated for the caller (i2d_*, BN_bn2hex).
using OsslBytesPtr = std::unique_ptr<unsigned char, OsslDeleter<void, openssl_free>>;
using OsslTextPtr = std::unique_ptr<char, OsslDeleter<void, openssl_free>>;

}  // namespace velmor
