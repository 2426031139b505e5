// Reading an installation the way its daemons do: the configuration through
// OpenSSL's CONF loader and the suite's own key look-up, the transport ports
// by the same walk over process_names, and the working directories by the
// rules the daemons and the site scripts follow.
#include "tools/velmorctl/installation.h"

#include <openssl/err.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/conf_text.h"
#include "common/ia_config.h"
#include "tools/velmorctl/ctl.h"

namespace velmor::ctl {

namespace {

constexpr const char* kDefault = "default";
// The daemons' port plan: the four core processes at fixed offsets from the
// cluster number, then one slot per IAP and interface section (two more
// before a socket or SOAP interface's own, for its application).
constexpr int kLoggerPort = 8000;
constexpr int kServerPort = 8001;
constexpr int kHipriPort = 8002;
constexpr int kClientPort = 8003;
constexpr int kFirstSlotPort = 8004;

std::string local_addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// A number as the daemons read one from the file: its leading decimal digits,
// 0 without any, clamped to int.
int config_int(const char* text) {
  if (text == nullptr) return 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int section_type_index(const std::string& text) {
  for (int i = 0; i < static_cast<int>(std::size(section_types)); ++i) {
    if (text == section_types[i]) return i;
  }
  return -1;
}

// The key that holds a core process's own transport address.
const char* core_address_key(int type, int* default_port) {
  switch (type) {
    case kSectLogger:
      *default_port = kLoggerPort;
      return "logger_transport_port";
    case kSectStdServer:
      *default_port = kServerPort;
      return "server_transport_port";
    case kSectHprServer:
      *default_port = kHipriPort;
      return "hipri_transport_port";
    case kSectClient:
      *default_port = kClientPort;
      return "client_transport_port";
    default:
      return nullptr;
  }
}

std::string unquote(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::map<std::string, std::string> site_env_dirs(const fs::path& site_env) {
  std::map<std::string, std::string> dirs;
  std::ifstream in(site_env);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PROCESSES=", 0) != 0) continue;
    for (const std::string& entry :
         split_list(unquote(line.substr(std::strlen("PROCESSES="))).c_str(), kCommaOrSpace)) {
      const size_t colon = entry.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      dirs[entry.substr(0, colon)] = entry.substr(colon + 1);
    }
  }
  return dirs;
}

bool runs_in_core(std::string_view name) {
  if (name.empty()) return false;
  switch (name[0]) {
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'h':
    case 'H':
    case 'i':
    case 'I':
      return true;
    default:
      return false;
  }
}

Installation Installation::load(const fs::path& core_dir, const fs::path& config) {
  Installation inst;
  std::error_code ec;
  inst.core_dir_ = fs::absolute(core_dir.empty() ? fs::path(".") : core_dir, ec).lexically_normal();
  if (!fs::is_directory(inst.core_dir_, ec)) {
    throw CtlError(kExitInstall, "no installation directory " + core_dir.string());
  }
  inst.config_file_ = config.empty() ? inst.core_dir_ / "velmor.conf" : fs::absolute(config, ec);

  inst.conf_.reset(NCONF_new(nullptr));
  long eline = 0;
  if (!inst.conf_ || NCONF_load(inst.conf_.get(), inst.config_file_.c_str(), &eline) <= 0) {
    ERR_clear_error();
    std::string why = "cannot read the configuration file " + inst.config_file_.string();
    if (eline > 0) why += " (error on line " + std::to_string(eline) + ")";
    throw CtlError(kExitInstall, why);
  }
  const char* names = conf_text(inst.conf_.get(), kDefault, "process_names");
  if (names == nullptr) {
    throw CtlError(kExitInstall, "no process_names in [default] of " + inst.config_file_.string());
  }
  inst.cluster_ = config_int(conf_text(inst.conf_.get(), kDefault, "clusternum"));
  for (const std::string& name : split_list(names, kCommaOrBlank)) {
    Process p;
    p.name = name;
    if (const char* type = conf_text(inst.conf_.get(), name.c_str(), "process_type")) p.type = type;
    p.section_type = section_type_index(p.type);
    p.core = runs_in_core(name);
    inst.processes_.push_back(std::move(p));
  }
  inst.place_processes();
  inst.compute_addresses();
  return inst;
}

// A process named in site.env's PROCESSES runs where that says; a core role
// in the core directory; any other in the subdirectory named after it, or the
// one holding its link or pid file.
void Installation::place_processes() {
  const std::map<std::string, std::string> listed = site_env_dirs(core_dir_ / "site.env");
  std::error_code ec;
  for (Process& p : processes_) {
    if (auto it = listed.find(p.name); it != listed.end()) {
      p.dir = it->second == "." ? core_dir_ : core_dir_ / it->second;
    } else if (p.core) {
      p.dir = core_dir_;
    } else if (fs::is_directory(core_dir_ / p.name, ec)) {
      p.dir = core_dir_ / p.name;
    } else {
      p.dir = core_dir_ / p.name;
      for (const fs::directory_entry& sub : fs::directory_iterator(core_dir_, ec)) {
        if (!sub.is_directory(ec)) continue;
        if (fs::exists(fs::symlink_status(sub.path() / p.name, ec)) ||
            fs::exists(sub.path() / (p.name + ".pid"), ec)) {
          p.dir = sub.path();
          break;
        }
      }
    }
    p.pid_file = p.dir / (p.name + ".pid");
  }
}

// The walk every daemon makes over process_names: a section without a valid
// process_type takes no slot, nor does an IAP section without its cert and
// key (the daemons cannot load it); a socket or SOAP interface takes its two
// application slots before its own, whatever becomes of its section.
void Installation::compute_addresses() {
  const CONF* conf = conf_.get();
  int slot = 0;
  for (Process& p : processes_) {
    const char* name = p.name.c_str();
    int default_port = 0;
    if (const char* key = core_address_key(p.section_type, &default_port)) {
      const char* own = conf_text(conf, name, key);
      p.address = own != nullptr ? own : local_addr(default_port + cluster_);
      continue;
    }
    switch (p.section_type) {
      case kSectIap:
        if (conf_text(conf, name, "cert") == nullptr || conf_text(conf, name, "key") == nullptr) {
          continue;
        }
        break;
      case kSectSocket:
      case kSectSoap: {
        // The application's defaults use the cluster number of the section
        // itself, which may set its own.
        const int own_cluster = config_int(conf_text(conf, name, "clusternum"));
        const char* in = conf_text(conf, name, "insocket_port");
        const char* out = conf_text(conf, name, "outsocket_port");
        p.app_in = in != nullptr ? in : local_addr(kFirstSlotPort + own_cluster + slot);
        p.app_out = out != nullptr ? out : local_addr(kFirstSlotPort + 1 + own_cluster + slot);
        slot += 2;
        break;
      }
      case kSectDirectory:
      case kSectRaw:
      case kSectEcho:
        break;
      default:
        continue;
    }
    const char* listen = conf_text(conf, name, "transport_listen_port");
    p.address = listen != nullptr ? listen : local_addr(kFirstSlotPort + cluster_ + slot);
    ++slot;
  }
}

fs::path Installation::tpartner_file() const {
  const char* file = conf_text(conf_.get(), kDefault, "TPconfig");
  return core_dir_ / (file != nullptr ? file : "tpartner.conf");
}

const Process* Installation::find(std::string_view name) const {
  for (const Process& p : processes_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::vector<const Process*> Installation::of_type(int section_type) const {
  std::vector<const Process*> found;
  for (const Process& p : processes_) {
    if (p.section_type == section_type) found.push_back(&p);
  }
  return found;
}

std::optional<std::string> Installation::key(const std::string& section,
                                             const std::string& key) const {
  const char* value = conf_text(conf_.get(), section.c_str(), key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string Installation::logger_address() const {
  return key(kDefault, "logger_transport_port").value_or(local_addr(kLoggerPort + cluster_));
}
std::string Installation::hub_address() const {
  return key(kDefault, "client_transport_port").value_or(local_addr(kClientPort + cluster_));
}
std::string Installation::server_address() const {
  return key(kDefault, "server_transport_port").value_or(local_addr(kServerPort + cluster_));
}
std::string Installation::hipri_address() const {
  return key(kDefault, "hipri_transport_port").value_or(local_addr(kHipriPort + cluster_));
}

std::optional<fs::path> Installation::process_path(const Process& p, const std::string& key_name,
                                                   const std::string& fallback) const {
  std::optional<std::string> value = key(p.name, key_name);
  if (!value) {
    if (fallback.empty()) return std::nullopt;
    value = fallback;
  }
  fs::path path(*value);
  return path.is_absolute() ? path : p.dir / path;
}

}  // namespace velmor::ctl
