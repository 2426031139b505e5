// Certificate fields as text for log lines and listings.
#include "common/cert_text.h"

#include <ctime>
#include <utility>

#include "common/ossl_ptr.h"

namespace velmor {

// Only the first common-name entry is read, found by searching from index -1; any later common
// names are ignored, unlike certificate_common_name, which refuses a subject that has more than
// one.
std::string common_name_text(X509_NAME* name) {
  const int at = name != nullptr ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer and returns its length, or a negative value when the
  // entry cannot be converted. The copy uses that length, not the first NUL, so a NUL inside the
  // value stays in the returned text.
  const int len =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (len < 0) return {};
  OsslBytesPtr owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
}

SubjectCommonName certificate_common_name(X509* cert) {
  SubjectCommonName name;
  X509_NAME* subject = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
  if (subject == nullptr) {
    name.why = "no certificate";
    return name;
  }
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) {
    name.why = "no common name";
    return name;
  }
  // A second search starting just after `at` finds any further common name, and a subject with two
  // of them does not name one partner.
  if (X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) {
    name.why = "more than one common name";
    return name;
  }
  unsigned char* utf8 = nullptr;
  const int len =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (len < 0) {
    name.why = "common name not readable as UTF-8";
    return name;
  }
  OsslBytesPtr owned(utf8);
  std::string value(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  // A name with a NUL inside would read as a shorter name wherever it is handled as C text, so it
  // is refused along with an empty one.
  if (value.empty() || value.find('\0') != std::string::npos) {
    name.why = value.empty() ? "empty common name" : "NUL inside the common name";
    return name;
  }
  name.named = true;
  name.value = std::move(value);
  return name;
}

std::string utc_time_text(const ASN1_TIME* when) {
  tm parts{};
  // ASN1_TIME_to_tm returns 1 on success. The 32-byte buffer holds the 23 characters of a
  // four-digit-year stamp plus its terminator.
  if (ASN1_TIME_to_tm(when, &parts) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace velmor
