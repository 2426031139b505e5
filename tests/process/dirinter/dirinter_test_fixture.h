// The directory interface's process-test site: a scratch installation with a
// real logger and client hub, directory interface sections for the cases that
// need a process of their own, a stand-in IAP that keeps what the hub forwards
// and a stand-in server that keeps the reports about inbound documents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/process/client/client_test_fixture.h"
#include "tests/support/scratch_install.h"

namespace velmor::testing {

// Transport slots: the core processes' fixed ones, then the IAP and the
// interface sections in the order of process_names.
enum DirSlot { kServerSlot = 1, kHubSlot = 3, kIapSlot = 4, kFirstInterSlot = 5 };
inline const std::vector<std::string> kInterNames = {"dinter", "rinter", "doneshot", "dgone"};

// One endpoint per interface process: the hub accepts a document only from
// the interface that serves the endpoint of its ISA receiver ID.
inline constexpr char kDirTpartner[] = R"(trading_partners = rc
local_certificates = lc
local_interfaces = nd nr no
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[lc]
iap_name = iap
endpoints = PART PARTHI PARTRAW PARTONE

[PART]
remote_partner_id = PPART
ip_address = 10.0.0.1
ip_port = 7101
[PARTHI]
remote_partner_id = PPARTHI
ip_address = 10.0.0.2
ip_port = 7102
priority = 1
[PARTRAW]
remote_partner_id = PPARTRAW
ip_address = 10.0.0.3
ip_port = 7103
[PARTONE]
remote_partner_id = PPARTONE
ip_address = 10.0.0.4
ip_port = 7104

[rc]
certificate_common_name = partner1
endpoints = PART

[nd]
int_name = dinter
endpoints = PART PARTHI
[nr]
int_name = rinter
endpoints = PARTRAW
[no]
int_name = doneshot
endpoints = PARTONE
)";

// A scratch installation laid out for the directory interface. Nothing runs
// until a test starts it; the stand-ins listen from the start.
struct DirSite {
  std::unique_ptr<ScratchInstall> install;
  X509Ptr cert;
  std::unique_ptr<StandIn> iap;
  std::unique_ptr<StandIn> server;
  std::map<std::string, pid_t> pids;

  static std::unique_ptr<DirSite> create() {
    auto site = std::make_unique<DirSite>();
    // Each interface runs in a subdirectory named after its section; every
    // one polls each second and logs level-1 lines.
    auto inter = [](const char* name, const char* type, KeyValues extra = {}) {
      KeyValues keys = {{"dirpolldelay", "1"}, {"debug", "1"}};
      keys.insert(keys.end(), extra.begin(), extra.end());
      return ProcessSection{name, type, name, keys};
    };
    InstallLayout layout;
    layout.processes = {
        {"logger", "LOGGER_PROCESS", "logger", {}},
        {"client", "CLIENT_PROCESS", "", {}},
        {"iap", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
        inter(kInterNames[0].c_str(), "DIRECTORY_INTER_PROCESS"),
        inter(kInterNames[1].c_str(), "RAW_INTER_PROCESS"),
        inter(kInterNames[2].c_str(), "DIRECTORY_INTER_PROCESS", {{"oneshot", "1"}}),
        inter(kInterNames[3].c_str(), "DIRECTORY_INTER_PROCESS"),
    };
    site->install = ScratchInstall::create(layout);
    if (site->install == nullptr) return nullptr;
    ScratchInstall& install = *site->install;
    site->cert = write_iap_files(install);
    install.write_file(install.core() / "tpartner.conf", kDirTpartner);
    site->iap = std::make_unique<StandIn>(install.address(kIapSlot), false);
    site->server = std::make_unique<StandIn>(install.address(kServerSlot), false);
    return site;
  }

  bool start_logger() { return start("logger", "logger", "logger"); }
  bool start_client() { return start("client", "client", ""); }
  // A directory interface process under the name of its section.
  bool start_inter(const std::string& name) { return start("dirinter", name, name); }

  bool start(const std::string& binary, const std::string& name, const std::string& subdir) {
    std::optional<pid_t> pid = install->start(binary, name, subdir);
    if (!pid.has_value()) {
      ADD_FAILURE() << name << " did not start: " << install->stderr_of(name) << logs();
      return false;
    }
    pids[name] = *pid;
    return true;
  }

  // The transport address of an interface section.
  std::string address(const std::string& name) const {
    const auto at = std::find(kInterNames.begin(), kInterNames.end(), name);
    return install->address(kFirstInterSlot + static_cast<int>(at - kInterNames.begin()));
  }
  fs::path dir(const std::string& name) const { return install->dir(name); }
  // The input directory as the process sees it: absolute, links resolved.
  fs::path in_dir(const std::string& name) const { return fs::canonical(dir(name) / "in_dir"); }
  fs::path in_file(const std::string& name, const std::string& file) const {
    return in_dir(name) / file;
  }
  fs::path out_dir(const std::string& name) const { return dir(name) / "out_dir"; }
  fs::path seq_dir(const std::string& name) const { return dir(name) / "seq_dir"; }
  fs::path failed_dir(const std::string& name) const {
    return dir(name) / "to_remote_failed_messages";
  }
  fs::path trans_log(const std::string& name) const { return dir(name) / "client_trans.log"; }

  // Writes the file beside the input directory and moves it in, so the
  // reader never sees it half written.
  void drop(const std::string& name, const std::string& file, const std::string& bytes) const {
    const fs::path staged = dir(name) / ("staged-" + file);
    install->write_file(staged, bytes);
    fs::rename(staged, dir(name) / "in_dir" / file);
  }

  // The sequence number whose mapping file names `path`, if one does.
  std::optional<int> seq_of(const std::string& name, const fs::path& path) const {
    for (const fs::path& map : files_with_prefix(seq_dir(name), "seq")) {
      if (read_file(map) == path.string()) return std::stoi(map.filename().string().substr(3));
    }
    return std::nullopt;
  }

  // Waits for `file` to be taken and returns the record the hub forwarded
  // for it to the IAP.
  std::optional<tctl> forwarded(const std::string& name, const std::string& file) {
    const fs::path prepared = in_file(name, file + ".prepared");
    if (!wait_until([&] { return fs::exists(prepared); }, milliseconds(10000))) {
      ADD_FAILURE() << file << " was not taken\n" << logs();
      return std::nullopt;
    }
    std::optional<int> seq = seq_of(name, in_file(name, file));
    if (!seq.has_value()) {
      ADD_FAILURE() << "no mapping file names " << in_file(name, file);
      return std::nullopt;
    }
    std::optional<tctl> rec = iap->take(*seq);
    if (!rec.has_value()) ADD_FAILURE() << file << " did not reach the IAP\n" << logs();
    return rec;
  }

  // Acknowledges a forwarded record as the IAP does: the record itself goes
  // back to its report address as a Transaction Report with `status`.
  bool report(tctl rec, int status) {
    const std::string to = rec.report_socaddr;
    rec.report_tctl_type = rec.tctl_type;
    rec.tctl_type = kTctlTransactionReport;
    rec.status = status;
    rec.tp_index = -1;
    rec.local_x509.reset();
    rec.remote_x509.reset();
    rec.digest[0] = '\0';
    rec.digest_length = 0;
    return install->send(std::move(rec), to);
  }

  bool wait_exists(const fs::path& path) const {
    return wait_until([&] { return fs::exists(path); }, milliseconds(15000));
  }

  std::string logs() const {
    return read_file(install->err_file()) + read_file(install->log_file()) +
           read_file(install->alert_file());
  }
};

// An inbound document as the server hands it to an interface process.
inline tctl inbound(int tctl_type, int priority, const std::string& text, int seq,
                    const std::string& report_to) {
  tctl rec = record(tctl_type, priority, text, report_to, seq);
  std::snprintf(rec.isa_line, sizeof rec.isa_line, "%s", text.substr(0, 105).c_str());
  return rec;
}

inline std::string seq_text(const int seq_id[3]) {
  return std::to_string(seq_id[0]) + "-" + std::to_string(seq_id[1]) + "-" +
         std::to_string(seq_id[2]);
}

}  // namespace velmor::testing
