// certs: the certificates known to the installation and their expiry; a
// certificate under the IAP's warning threshold, expired or unreadable makes
// the exit 1.
#include "tools/velmorctl/certs.h"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/cert_text.h"
#include "common/conf_text.h"
#include "common/ia_config.h"
#include "common/ossl_ptr.h"
#include "iap/cert_expiry.h"
#include "tools/velmorctl/commands.h"

namespace velmor::ctl {

namespace {

// The whole name on one line.
std::string subject_text(X509_NAME* name) {
  // A null name gives an empty string, and so does a failed BIO or print, so callers never get
  // part of a name.
  if (name == nullptr) return {};
  BioPtr out(BIO_new(BIO_s_mem()));
  // Clearing ASN1_STRFLGS_ESC_MSB from the one-line flags writes bytes above 0x7F as they are
  // rather than as escapes, so UTF-8 names stay readable.
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return {};
  }
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the string is built from the returned length.
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The names and the expiry text are always filled; the state comes from the gap between `now` and
// notAfter.
CertInfo describe(X509* cert, const std::filesystem::path& file, const std::string& kind,
                  std::time_t now) {
  CertInfo info;
  info.kind = kind;
  info.file = file;
  info.common_name = common_name_text(X509_get_subject_name(cert));
  info.subject = subject_text(X509_get_subject_name(cert));
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  info.not_after = utc_time_text(not_after);
  // ASN1_TIME_diff needs `now` as an ASN1_TIME. If that allocation or the diff fails, the entry is
  // unreadable and days_left stays 0.
  Asn1TimePtr at(ASN1_TIME_set(nullptr, now));
  int days = 0;
  int seconds = 0;
  if (at == nullptr || ASN1_TIME_diff(&days, &seconds, at.get(), not_after) != 1) {
    info.state = CertState::kUnreadable;
    info.problem = "unreadable expiry date";
    return info;
  }
  info.days_left = days;
  // The diff gives days and seconds with the same sign, so either being negative means notAfter
  // has passed, and a gap of exactly zero counts as expired too. For example, 2 hours left gives
  // days 0 and seconds 7200, which goes on to the threshold test.
  if (days < 0 || seconds < 0 || (days == 0 && seconds == 0)) {
    info.state = CertState::kExpired;
  } else {
    // Only whole days are compared, so 10 days and 23 hours left counts as 10.
    info.state = days < iap::kCertWarnDays ? CertState::kExpiring : CertState::kOk;
  }
  return info;
}

// Adds `section` to the entry of `file` when one exists; false when not.
bool add_section(std::vector<CertInfo>& certs, const std::filesystem::path& file,
                 const std::string& kind, const std::string& section) {
  // Every matching entry gets the section, not just the first. A PEM file with three certificates
  // has three entries, and each lists every section that names the file.
  bool found = false;
  for (CertInfo& c : certs) {
    if (c.kind == kind && c.file == file) {
      c.sections.push_back(section);
      found = true;
    }
  }
  return found;
}

std::filesystem::path from_core(const Installation& inst, const std::string& file) {
  std::filesystem::path path(file);
  // Relative names resolve against the core directory, so ca_cert.pem becomes CORE/ca_cert.pem;
  // absolute paths are kept as they are.
  return path.is_absolute() ? path : inst.core_dir() / path;
}

void partner_certs(const Installation& inst, std::vector<CertInfo>& certs) {
  const std::filesystem::path file = inst.tpartner_file();
  ConfPtr conf(NCONF_new(nullptr));
  long eline = 0;
  // A file that cannot be loaded gives one unreadable entry with no sections. The OpenSSL error
  // queue is cleared so the error does not show up in later calls.
  if (!conf || NCONF_load(conf.get(), file.c_str(), &eline) <= 0) {
    ERR_clear_error();
    CertInfo c;
    c.kind = "partner";
    c.file = file;
    c.state = CertState::kUnreadable;
    c.problem = "cannot read the trading partner file";
    certs.push_back(std::move(c));
    return;
  }
  // There is one entry per name in [default] trading_partners. No certificate is read for a
  // partner, so a found CN leaves the state at kKnown with no date, and run_certs neither warns
  // about it nor fails on it.
  for (const std::string& section :
       split_list(conf_text(conf.get(), "default", "trading_partners"), kCommaOrSpace)) {
    CertInfo c;
    c.kind = "partner";
    c.sections = {section};
    c.file = file;
    if (const char* cn = conf_text(conf.get(), section.c_str(), "certificate_common_name")) {
      c.common_name = cn;
    } else {
      c.state = CertState::kUnreadable;
      c.problem = "no certificate_common_name";
    }
    certs.push_back(std::move(c));
  }
}

}  // namespace

// kKnown leaves the switch and reaches the fallback, as would any value outside the enum.
const char* cert_state_name(CertState state) {
  switch (state) {
    case CertState::kOk:
      return "ok";
    case CertState::kExpiring:
      return "expiring";
    case CertState::kExpired:
      return "expired";
    case CertState::kUnreadable:
      return "unreadable";
    case CertState::kKnown:
      break;
  }
  return "known";
}

std::vector<CertInfo> read_cert_file(const std::filesystem::path& file, const std::string& kind,
                                     std::time_t now) {
  std::vector<CertInfo> found;
  BioPtr in(BIO_new_file(file.c_str(), "r"));
  if (in != nullptr) {
    // Certificates are read one after another until PEM_read_bio_X509 returns null; each X509Ptr
    // frees its certificate once describe has built the entry.
    while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
      found.push_back(describe(cert.get(), file, kind, now));
    }
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (found.empty()) {
    CertInfo c;
    c.kind = kind;
    c.file = file;
    c.state = CertState::kUnreadable;
    // The problem text separates a file that could not be opened from one that opened but held no
    // PEM certificate.
    c.problem = in == nullptr ? "cannot open the file" : "no PEM certificate in the file";
    found.push_back(std::move(c));
  }
  return found;
}

std::vector<CertInfo> installation_certs(const Installation& inst, std::time_t now) {
  std::vector<CertInfo> certs;
  // Entries come per IAP section in process_names order, own certificate then CA file, followed by
  // all partner entries.
  for (const Process* iap : inst.of_type(kSectIap)) {
    const std::optional<std::string> own = inst.key(iap->name, "cert");
    // A section without a cert key gets an unreadable entry with an empty file. It is never
    // merged, so each such section has its own entry.
    if (!own) {
      CertInfo c;
      c.kind = "own";
      c.sections = {iap->name};
      c.state = CertState::kUnreadable;
      c.problem = "no cert key in the section";
      certs.push_back(std::move(c));
    } else if (const auto file = from_core(inst, *own);
               !add_section(certs, file, "own", iap->name)) {
      for (CertInfo& c : read_cert_file(file, "own", now)) {
        c.sections = {iap->name};
        certs.push_back(std::move(c));
      }
    }
    // The option's default when neither the section nor [default] names one.
    const auto ca = from_core(inst, inst.key(iap->name, "CAfile").value_or("ca_cert.pem"));
    if (!add_section(certs, ca, "ca", iap->name)) {
      for (CertInfo& c : read_cert_file(ca, "ca", now)) {
        c.sections = {iap->name};
        certs.push_back(std::move(c));
      }
    }
  }
  partner_certs(inst, certs);
  return certs;
}

int run_certs(const Installation& inst, const std::vector<std::string>& args, Output& out) {
  if (!args.empty()) throw CtlError(kExitUsage, "certs takes no arguments");
  const std::vector<CertInfo> certs = installation_certs(inst, std::time(nullptr));
  bool all_well = true;
  nlohmann::json rows = nlohmann::json::array();
  // Rows longer than the 1024-byte buffer are cut short by snprintf; the JSON rows keep the full
  // values.
  char line[1024];
  std::snprintf(line, sizeof line, "%-8s %-10s %6s  %-23s  %-24s %s", "KIND", "STATE", "DAYS",
                "NOT AFTER", "CN", "FILE [SECTIONS]");
  out.line(line);
  for (const CertInfo& c : certs) {
    const bool has_date = !c.not_after.empty();
    std::string sections;
    // Sections are joined with single spaces, so {iap1, iap2} prints as [iap1 iap2].
    for (const std::string& s : c.sections) sections += (sections.empty() ? "" : " ") + s;
    // Entries without a certificate date show '-' for both days and date instead of their default
    // days_left of 0.
    const std::string days = has_date ? std::to_string(c.days_left) : "-";
    std::snprintf(line, sizeof line, "%-8s %-10s %6s  %-23s  %-24s %s [%s]", c.kind.c_str(),
                  cert_state_name(c.state), days.c_str(), has_date ? c.not_after.c_str() : "-",
                  c.common_name.empty() ? "-" : c.common_name.c_str(), c.file.c_str(),
                  sections.c_str());
    std::string text = line;
    if (!c.problem.empty()) text += " (" + c.problem + ")";
    out.line(text);
    // Only expiring, expired and unreadable entries print a warning and turn the exit into
    // kExitFound; kOk and kKnown entries pass.
    switch (c.state) {
      case CertState::kExpiring:
        out.warn("certificate " + c.file.string() + " (CN=" + c.common_name + ") expires on " +
                 c.not_after + ", " + std::to_string(c.days_left) + " days left");
        all_well = false;
        break;
      case CertState::kExpired:
        out.warn("certificate " + c.file.string() + " (CN=" + c.common_name + ") expired on " +
                 c.not_after);
        all_well = false;
        break;
      case CertState::kUnreadable:
        out.warn(c.kind + " certificate " + c.file.string() + ": " + c.problem);
        all_well = false;
        break;
      default:
        break;
    }
    nlohmann::json row = {{"kind", c.kind},
                          {"state", cert_state_name(c.state)},
                          {"sections", c.sections},
                          {"file", c.file.string()},
                          {"common_name", c.common_name}};
    // subject, not_after and days_left are left out of the JSON row when no certificate was read.
    if (has_date) {
      row["subject"] = c.subject;
      row["not_after"] = c.not_after;
      row["days_left"] = c.days_left;
    }
    if (!c.problem.empty()) row["problem"] = c.problem;
    rows.push_back(std::move(row));
  }
  out.doc()["certificates"] = std::move(rows);
  out.doc()["warn_days"] = iap::kCertWarnDays;
  out.doc()["ok"] = all_well;
  return all_well ? kExitOk : kExitFound;
}

}  // namespace velmor::ctl
