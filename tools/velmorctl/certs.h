// The certs command's pieces: the certificates an installation names (each
// IAP section's own certificate and CA file, the partner CNs of the trading
// partner file) with their expiry, judged by the IAP's own warning rule.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/velmorctl/installation.h"

namespace velmor::ctl {

enum class CertState { kOk, kExpiring, kExpired, kUnreadable, kKnown };
const char* cert_state_name(CertState state);

struct CertInfo {
  std::string kind;                   // "own", "ca" or "partner"
  std::vector<std::string> sections;  // the sections that name it
  std::filesystem::path file;         // empty for a partner CN
  std::string common_name;
  std::string subject;    // one line; empty for a partner CN
  std::string not_after;  // "YYYY-MM-DD HH:MM:SS UTC"; empty without a certificate
  long days_left = 0;     // whole days to not_after; negative once expired
  CertState state = CertState::kKnown;
  std::string problem;  // why unreadable
};

// Every certificate of a PEM file at `now`: one entry each, or one
// unreadable entry when the file holds none.
std::vector<CertInfo> read_cert_file(const std::filesystem::path& file, const std::string& kind,
                                     std::time_t now);
// The installation's certificates: own and CA files of the IAP sections (each
// file once, with the sections naming it), then the partner CNs.
std::vector<CertInfo> installation_certs(const Installation& inst, std::time_t now);

}  // namespace velmor::ctl
