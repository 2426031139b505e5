// Certificate and private-key loading from PEM files. Daemons run without a
// terminal, so no pass phrase is ever asked for: an encrypted key fails.
#include "formats/ia_keys.h"

#include <openssl/pem.h>

#include <cstdio>

#include "common/ia_log.h"
#include "common/ossl_ptr.h"
#include "formats/ia_dump.h"

namespace {

// Pass-phrase callback that supplies none, so OpenSSL never prompts.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// Opens `file` for reading; failures are reported as the loaders report them.
velmor::BioPtr open_pem_file(const char* file) {
  velmor::BioPtr bio(BIO_new(BIO_s_file()));
  if (!bio || file == nullptr) {
    print_ssl_errors();
    return nullptr;
  }
  if (BIO_read_filename(bio.get(), file) <= 0) {
    std::perror(file);
    return nullptr;
  }
  return bio;
}

}  // namespace

int load_cert_struct_from_file(X509** cert, const char* file) {
  if (cert == nullptr) {
    ia_assert_failed("ia_keys", __LINE__);
    return 0;
  }
  *cert = nullptr;
  velmor::BioPtr bio = open_pem_file(file);
  if (bio) *cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, no_pass_phrase, nullptr);
  if (*cert == nullptr) {
    std::fputs("unable to load certificate\n", stderr);
    print_ssl_errors();
  }
  return 0;
}

int load_private_key_from_file(const char* file, EVP_PKEY** key) {
  if (key == nullptr) {
    ia_assert_failed("ia_keys", __LINE__);
    return -1;
  }
  *key = nullptr;
  if (file == nullptr) std::fputs("no keyfile specified\n", stderr);
  velmor::EvpPkeyPtr loaded;
  if (velmor::BioPtr bio = file != nullptr ? open_pem_file(file) : nullptr) {
    loaded.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  }
  // Signatures are RSA only; another key type would fail later, less clearly.
  if (loaded && EVP_PKEY_get_base_id(loaded.get()) != EVP_PKEY_RSA) loaded.reset();
  if (!loaded) {
    std::fputs("unable to load Private Key\n", stderr);
    print_ssl_errors();
    return -1;
  }
  *key = loaded.release();
  return 0;
}
