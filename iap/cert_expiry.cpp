// Certificate expiry warnings. The own certificate is the one loaded at
// start-up (the one the links present); the CA file is read at each check.
#include "iap/cert_expiry.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "common/cert_text.h"
#include "common/ia_log.h"
#include "common/ossl_ptr.h"

namespace velmor::iap {
namespace {

// The alert file's layout of a transaction alert, with no transaction: the
// fields of message type, partner, address, seq_id and code stay empty.
void write_expiry_alert(const CertExpiry& c, std::time_t now) {
  char stamp[32];
  tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &local);
  char line[1024];
  const int n = std::snprintf(line, sizeof line, "%s||||||Certificate %s (CN=%s) expired on %s\n",
                              stamp, c.file.c_str(), c.common_name.c_str(), c.not_after.c_str());
  if (n <= 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  line[len - 1] = '\n';
  ia_write_alert(line, len);
}

}  // namespace

std::optional<CertExpiry> cert_expiry(X509* cert, const std::string& file, std::time_t now) {
  const ASN1_TIME* not_after = cert != nullptr ? X509_get0_notAfter(cert) : nullptr;
  Asn1TimePtr at(ASN1_TIME_set(nullptr, now));
  int days = 0;
  int seconds = 0;
  if (not_after == nullptr || at == nullptr ||
      ASN1_TIME_diff(&days, &seconds, at.get(), not_after) != 1) {
    return std::nullopt;
  }
  const bool expired = days < 0 || seconds < 0 || (days == 0 && seconds == 0);
  if (!expired && days >= kCertWarnDays) return std::nullopt;
  return CertExpiry{file, common_name_text(X509_get_subject_name(cert)), utc_time_text(not_after),
                    days, expired};
}

std::vector<CertExpiry> expiring_certs(const std::string& file, std::time_t now) {
  std::vector<CertExpiry> found;
  if (file.empty()) return found;
  BioPtr in(BIO_new_file(file.c_str(), "r"));
  if (in != nullptr) {
    while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
      if (auto c = cert_expiry(cert.get(), file, now)) found.push_back(std::move(*c));
    }
  }
  // The read that ends the loop leaves "no start line" behind.
  ERR_clear_error();
  return found;
}

int report_cert_expiry(X509* own_cert, const char* own_cert_file, const char* ca_file,
                       std::time_t now) {
  std::vector<std::pair<const char*, CertExpiry>> found;
  if (auto c = cert_expiry(own_cert, own_cert_file != nullptr ? own_cert_file : "", now)) {
    found.emplace_back("Own certificate", std::move(*c));
  }
  if (ca_file != nullptr) {
    for (CertExpiry& c : expiring_certs(ca_file, now)) {
      found.emplace_back("CA certificate", std::move(c));
    }
  }
  for (const auto& [what, c] : found) {
    if (c.expired) {
      ia_log(-1, "ERROR: %s %s (CN=%s) expired on %s, %ld days ago\n", what, c.file.c_str(),
             c.common_name.c_str(), c.not_after.c_str(), -c.days_left);
      write_expiry_alert(c, now);
    } else {
      ia_log(-1, "WARNING: %s %s (CN=%s) expires on %s, %ld days left\n", what, c.file.c_str(),
             c.common_name.c_str(), c.not_after.c_str(), c.days_left);
    }
  }
  return static_cast<int>(found.size());
}

}  // namespace velmor::iap
