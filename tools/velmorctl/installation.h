// What velmorctl knows of an installation: its configuration file read as the
// daemons read it (OpenSSL CONF, process_names, every section's keys with the
// [default] fall-back), the transport address of every process computed as
// the daemons compute it, and where each process runs and keeps its files.
#pragma once

#include <openssl/conf.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ossl_ptr.h"

namespace velmor::ctl {

namespace fs = std::filesystem;

// One name of process_names.
struct Process {
  std::string name;       // section name, also the name of the link it runs as
  std::string type;       // process_type as written; empty when missing
  int section_type = -1;  // index into section_types (SectionType); -1 unknown
  // Whether it runs in the core directory (hub, servers, IAPs: the roles by
  // the name's first letter) or in a subdirectory (logger, interfaces).
  bool core = false;
  fs::path dir;       // its working directory
  fs::path pid_file;  // dir / "<name>.pid"
  // Its transport address ("host:port"): the listen address of an IAP or
  // interface (transport_listen_port or its slot), the core processes' own
  // *_transport_port key or default. Empty for a section the walk skips.
  std::string address;
  // Socket and SOAP interfaces: where the application submits (insocket_port)
  // and listens (outsocket_port). Empty for other kinds.
  std::string app_in;
  std::string app_out;
};

class Installation {
 public:
  // Reads `config` (the core directory's velmor.conf when empty; a relative
  // path is taken from the current directory) for the installation whose core
  // directory is `core_dir`. Throws CtlError(kExitInstall) when the file
  // cannot be read or has no process_names.
  static Installation load(const fs::path& core_dir, const fs::path& config = {});

  const fs::path& core_dir() const { return core_dir_; }
  const fs::path& config_file() const { return config_file_; }
  // TPconfig of [default] (tpartner.conf), from the core directory.
  fs::path tpartner_file() const;
  // clusternum of [default], 0 without one.
  int cluster() const { return cluster_; }

  // In process_names order.
  const std::vector<Process>& processes() const { return processes_; }
  const Process* find(std::string_view name) const;
  // The processes of one SectionType, in order.
  std::vector<const Process*> of_type(int section_type) const;

  // A key of `section`, or of [default] when the section lacks it (as the
  // daemons look keys up); nothing when missing or empty.
  std::optional<std::string> key(const std::string& section, const std::string& key) const;

  // The core addresses the processes reach one another at (the [default]
  // section's keys, or 8000..8003 plus the cluster number).
  std::string logger_address() const;
  std::string hub_address() const;  // client_transport_port
  std::string server_address() const;
  std::string hipri_address() const;

  // The shared stores of the core directory.
  fs::path pending_dir() const { return core_dir_ / "pending_receipts"; }
  fs::path receipts_dir() const { return core_dir_ / "receipts"; }
  // A process's directories of failed and invalid messages.
  static fs::path to_remote_failed_dir(const Process& p) {
    return p.dir / "to_remote_failed_messages";
  }
  static fs::path from_remote_failed_dir(const Process& p) {
    return p.dir / "from_remote_failed_messages";
  }
  static fs::path invalid_dir(const Process& p) { return p.dir / "invalid_messages"; }
  // A path key of a process's section (indir, outdir, seqdir, ...) resolved
  // from the process's working directory; `fallback` when the key is missing
  // (empty fallback: nothing).
  std::optional<fs::path> process_path(const Process& p, const std::string& key,
                                       const std::string& fallback = {}) const;

 private:
  Installation() = default;
  void place_processes();
  void compute_addresses();

  fs::path core_dir_;
  fs::path config_file_;
  ConfPtr conf_;
  int cluster_ = 0;
  std::vector<Process> processes_;
};

// ---- Pieces the reader is built from, open for tests --------------------------

// The working directories named by a site.env file's PROCESSES ("name:subdir"
// entries, "." the core directory), by process name; empty without the file
// or the key.
std::map<std::string, std::string> site_env_dirs(const fs::path& site_env);
// Whether a process of this name runs in the core directory: the daemons pick
// their role, and with it their directory, by the name's first letter.
bool runs_in_core(std::string_view name);

}  // namespace velmor::ctl
