// Loading of the PEM certificates and PEM RSA private keys named in the
// configuration files. Failures are reported on standard error and the OpenSSL
// error queue goes into the log.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

// Reads one PEM certificate (plain or trusted form) into *cert, which the
// caller owns; *cert is null on any failure. Always returns 0.
int load_cert_struct_from_file(X509** cert, const char* file);

// Reads one unencrypted PEM RSA private key (traditional or PKCS #8) into
// *key, which the caller owns. An encrypted key is refused without asking for
// a pass phrase; so is a key of another type. 0 on success, -1 on failure.
int load_private_key_from_file(const char* file, EVP_PKEY** key);
