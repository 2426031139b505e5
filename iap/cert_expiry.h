// Certificate expiry warnings: the IAP looks at its own certificate and every
// CA certificate it trusts at start-up and once a day, so an operator learns of
// an expiring certificate weeks before partners start refusing the links.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace velmor::iap {

// Certificates with fewer days than this left are reported.
inline constexpr int kCertWarnDays = 30;

struct CertExpiry {
  std::string file;
  std::string common_name;  // empty when the subject has none
  std::string not_after;    // "YYYY-MM-DD HH:MM:SS UTC"
  long days_left = 0;       // whole days until not_after; negative once expired
  bool expired = false;
};

// Every certificate of the PEM file `file` that has expired or expires within
// kCertWarnDays of `now`. An unreadable or empty file yields none: the TLS
// set-up reports missing files.
std::vector<CertExpiry> expiring_certs(const std::string& file, std::time_t now);

// The same for one certificate already loaded, reported under `file`.
std::optional<CertExpiry> cert_expiry(X509* cert, const std::string& file, std::time_t now);

// Examines the own certificate (the one in use, loaded from `own_cert_file`)
// and every certificate of the CA file at `now`: a WARNING line for each
// certificate expiring soon, an ERROR line and an alert line for each expired
// one. Either may be null. Returns the number of certificates reported.
int report_cert_expiry(X509* own_cert, const char* own_cert_file, const char* ca_file,
                       std::time_t now);

}  // namespace velmor::iap
