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

// A certificate's subject read as the name of one partner: its one common
// name, taken from the subject's name entries (never from the one-line text,
// where a '/' escaped inside another value reads like a new pair). A subject
// with no common name, with more than one, or whose common name is not plain
// UTF-8 text (a NUL inside) names nobody: `named` is false and `why` says
// which. The partner lookup, the IAP's check of a server and the server's
// check of a sender all take the name from here.
struct SubjectCommonName {
  bool named = false;
  std::string value;     // the common name when `named`
  const char* why = "";  // when not: "no common name", "more than one common name", ...
};
SubjectCommonName certificate_common_name(X509* cert);

// `when` as "YYYY-MM-DD HH:MM:SS UTC", or "?" when it cannot be read.
std::string utc_time_text(const ASN1_TIME* when);

}  // namespace velmor
