// A test certificate authority: a CA made per test (RSA-2048, SHA-256) that
// issues partner and IAP certificates, chains of intermediates, expired and
// self-signed certificates, all written as PEM files beside their keys, so TLS
// tests can present exactly the certificate a case needs.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/ossl_ptr.h"
#include "tests/support/test_cert.h"

namespace velmor::testing {

struct IssueOptions {
  // Validity relative to now, in seconds (negative: in the past).
  long not_before = -3600;
  long not_after = 365L * 24 * 3600;
  // Intermediate CAs between the root and the leaf (0: the root signs it).
  // The leaf of a chain with n intermediates sits at depth n + 1 from the root.
  int intermediates = 0;
  // Signed by its own key instead of the CA (nothing in the CA file trusts it).
  bool self_signed = false;
  // Extra subject entries written before the CN, such as {"O", "Partner"}.
  CertName subject_prefix = {};
  // An empty common name leaves the CN out of the subject.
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
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  // The CA certificate as a trusted bundle (the IAP's CAfile).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  X509* ca_cert() const { return ca_cert_.get(); }

  EVP_PKEY* ca_key() const { return ca_key_.get(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Issues a certificate with common name `cn`; files "<stem>.pem",
  // "<stem>.key" and "<stem>.chain.pem" in the CA's directory. The CA keeps
  // its intermediates: every chain with n intermediates shares the same n
  // ("<ca_cn> Intermediate 1" signed by the root, 2 by 1, ...). Failures are
  // test failures, with the paths still set and the objects null.
  IssuedCert issue(const std::string& stem, const std::string& cn,
                   const IssueOptions& options = {}) const;

  // The first n intermediates, nearest the leaf first (as in a chain file):
  // what a verifier is given as untrusted certificates.
  std::vector<X509*> intermediate_certs(int n) const;

 private:
  // A CA key taken from the process's pool for this CA's lifetime.
  struct CaKey {
    CaKey();
    ~CaKey();
    CaKey(const CaKey&) = delete;
    CaKey& operator=(const CaKey&) = delete;
    int slot = -1;
    EvpPkeyPtr key;
  };
  struct Intermediate {
    CaKey key;
    X509Ptr cert;
  };
  static EvpPkeyPtr leaf_key();
  // The intermediate at `depth` (1: signed by the root), made on first use;
  // null for depth 0 or when it cannot be made.
  const Intermediate* intermediate(int depth) const;

  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::string ca_cn_;
  CaKey root_key_;
  X509Ptr ca_cert_;
  EvpPkeyPtr ca_key_;
  mutable std::mutex intermediates_mu_;  // guards intermediates_
  mutable std::vector<std::unique_ptr<Intermediate>> intermediates_;
};

}  // namespace velmor::testing
