// Certificate fields as the operator reads them: the subject's common name and
// a validity time in UTC, written alike by the IAP's expiry lines and the
// tools that list certificates.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <string>

namespace velmor {

// The first common name of `name` in UTF-8; empty when `name` is null, has no
// common name or its value cannot be converted.
std::string common_name_text(X509_NAME* name);

// `when` as "YYYY-MM-DD HH:MM:SS UTC", or "?" when it cannot be read.
std::string utc_time_text(const ASN1_TIME* when);

}  // namespace velmor
