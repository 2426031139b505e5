// A test certificate authority: a CA made per test (RSA-2048, SHA-256) that
// issues partner and IAP certificates, chains of intermediates, expired and
// self-signed certificates, all written as PEM files beside their keys, so TLS
// tests can present exactly the certificate a case needs.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/ossl_ptr.h"
#include "tests/support/test_cert.h"

namespace velmor::testing {

struct IssueOptions {
  // Validity relative to now, in seconds (negative: in the past).
  long not_before = -3600;
  long not_after = 30L * 24 * 3600;
  // Intermediate CAs between the root and the leaf (0: the root signs it).
  // The leaf of a chain with n intermediates sits at depth n + 1 from the root.
  int intermediates = 0;
  // Signed by its own key instead of the CA (nothing in the CA file trusts it).
  bool self_signed = false;
  // Extra subject entries written before the CN, such as {"O", "Partner"}.
  CertName subject_prefix;
};

struct IssuedCert {
  std::filesystem::path cert;   // the leaf certificate alone
  std::filesystem::path key;    // its private key, unencrypted
  std::filesystem::path chain;  // the leaf followed by its intermediates
  X509Ptr x509;
  EvpPkeyPtr pkey;
};

class TestPki {
 public:
  // Makes the root CA and writes "<stem>.pem" (certificate) and
  // "<stem>.key" into `dir`.
  explicit TestPki(std::filesystem::path dir, const std::string& stem = "ca",
                   const std::string& ca_cn = "Velmor Test CA");
  // The CA certificate as a trusted bundle (the IAP's CAfile).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  X509* ca_cert() const { return ca_cert_.get(); }

  // Issues a certificate with common name `cn`; files "<stem>.pem",
  // "<stem>.key" and "<stem>.chain.pem" in the CA's directory.
  IssuedCert issue(const std::string& stem, const std::string& cn,
                   const IssueOptions& options = {}) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  X509Ptr ca_cert_;
  EvpPkeyPtr ca_key_;
};

}  // namespace velmor::testing
