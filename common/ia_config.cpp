// The system configuration file: loading it with OpenSSL's CONF loader, the
// [default] section, the walk over process_names that fills the partner tables
// and gives every IAP and interface process its transport port, and the own
// section. Runs on the main thread during start-up only.
#include "common/ia_config.h"

#include <openssl/err.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/conf_text.h"
#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/installation.h"
#include "common/ossl_ptr.h"

using velmor::conf_text;
using velmor::copy_cut;
using velmor::split_list;

const char* const section_types[10] = {
    "CLIENT_PROCESS",          "STD_SERVER_PROCESS",   "HPR_SERVER_PROCESS", "IAP_PROCESS",
    "DIRECTORY_INTER_PROCESS", "SOCKET_INTER_PROCESS", "SOAP_INTER_PROCESS", "RAW_INTER_PROCESS",
    "ECHO_INTER_PROCESS",      "LOGGER_PROCESS",
};

namespace {

constexpr const char* kDefaultSection = "default";
constexpr const char* kProcessNames = "process_names";
constexpr const char* kProcessType = "process_type";
constexpr const char* kListenKey = "transport_listen_port";
constexpr int kFirstSlotPort = 8004;

// The parsed file, held from the first read until read_ng_config is done.
velmor::ConfPtr held_conf;
// The certificate an IAP presents, for its expiry check.
char own_section_cert_file[velmor::kPathSize];

// Loads `file` unless a parsed file is held; parse errors go to stderr.
bool load_config(const char* file) {
  if (held_conf) return true;
  velmor::ConfPtr conf(NCONF_new(nullptr));
  if (!conf) return false;
  long eline = 0;
  if (NCONF_load(conf.get(), file, &eline) <= 0) {
    if (eline > 0) {
      std::fprintf(stderr, "ERROR: Error on line %ld of the Velmor configuration file (%s)\n",
                   eline, file);
    }
    ERR_clear_error();
    return false;
  }
  held_conf = std::move(conf);
  return true;
}

void local_addr(char (&out)[velmor::kSocAddrSize], int port) {
  std::snprintf(out, sizeof out, "127.0.0.1:%d", port);
}

// Decimal integer as the file gives it: leading number, 0 without one, clamped
// to the int range.
int config_int(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int section_type_index(const char* value) {
  for (int i = 0; i < 10; ++i) {
    if (std::strcmp(section_types[i], value) == 0) return i;
  }
  return -1;
}

// Counters of the walk: table entries taken and the next port slot.
struct WalkState {
  const char* file;
  const char* own;
  int iap_count = 0;
  int inter_count = 0;
  int slot = 0;
};

constexpr int kStopWalk = -2;  // a limit was exceeded: the walk ends at once

// The files named by an IAP section, checked at start-up (the last one wins).
void remember_own_files(const char* section) {
  if (const char* cert = conf_text(held_conf.get(), section, "cert")) {
    copy_cut(ia_own_cert_file, sizeof ia_own_cert_file, cert);
  }
  if (const char* key = conf_text(held_conf.get(), section, "key")) {
    copy_cut(ia_own_key_file, sizeof ia_own_key_file, key);
  }
}

// Records a section's listen address (its own key, or the slot's default) as
// one of the installation's report addresses.
void remember_section_address(const char* name, const char* default_addr) {
  const char* own = conf_text(held_conf.get(), name, kListenKey);
  ia_add_installation_address(own != nullptr ? own : default_addr);
}

// A section that fails takes neither a table entry nor a port slot: both go
// to the next section.
int walk_iap(WalkState& st, const char* name) {
  if (st.iap_count >= kMaxIapSections) {
    ia_log(-1, "ERROR: Too many IAP processes in the Velmor configuration file: %s\n", st.file);
    return kStopWalk;
  }
  char addr[velmor::kSocAddrSize];
  local_addr(addr, kFirstSlotPort + ia_cluster_num + st.slot);
  if (load_lcert_table(held_conf.get(), name, addr, st.iap_count) != 0) {
    ia_log(-1, "ERROR: skipping section %s\n", name);
    return -1;
  }
  remember_own_files(name);
  remember_section_address(name, addr);
  if (std::strcmp(name, st.own) == 0 &&
      process_iap_section(name, st.iap_count, kSectIap, CFG_CFILE) != 0) {
    ia_log(-1, "ERROR: Assignment to globals failed, skipping section %s\n", name);
    return -1;
  }
  ++st.iap_count;
  ++st.slot;
  return 0;
}

// A socket or SOAP interface keeps its two application slots even when its
// section fails; its own slot and table entry go to the next section.
int walk_interface(WalkState& st, const char* name, int type) {
  const bool app_side = type == kSectSocket || type == kSectSoap;
  const int base = st.slot;
  if (app_side) st.slot += 2;  // its insocket_port and outsocket_port
  if (st.inter_count >= kMaxInterfaceSections) {
    ia_log(-1, "ERROR: Too many interface processes in the Velmor configuration file: %s\n",
           st.file);
    return kStopWalk;
  }
  char addr[velmor::kSocAddrSize];
  local_addr(addr, kFirstSlotPort + ia_cluster_num + st.slot);
  if (load_inter_table(held_conf.get(), name, addr, st.inter_count) != 0) {
    ia_log(-1, "ERROR: skipping section %s\n", name);
    return -1;
  }
  remember_section_address(name, addr);
  if (std::strcmp(name, st.own) == 0) {
    process_std_section(name, type, CFG_CFILE);
    if (app_side) {
      // Uses the cluster number as the own section may just have changed it.
      char app[velmor::kSocAddrSize];
      local_addr(app, kFirstSlotPort + ia_cluster_num + base);
      set_socket_default("insocket_port", app);
      local_addr(app, kFirstSlotPort + 1 + ia_cluster_num + base);
      set_socket_default("outsocket_port", app);
    }
    set_socket_addr(name, ia_listen_socaddr, addr, kListenKey);
  }
  ++st.inter_count;
  ++st.slot;
  return 0;
}

// One name of process_names; 0, -1 for a section error, kStopWalk.
int walk_section(WalkState& st, const char* name) {
  const char* type_text = conf_text(held_conf.get(), name, kProcessType);
  if (type_text == nullptr) {
    ia_log(-1, "ERROR: Cannot find REQUIRED field (%s) for process [%s], skipping section\n",
           kProcessType, name);
    return -1;
  }
  int type = section_type_index(type_text);
  switch (type) {
    case -1:
      ia_log(-1,
             "ERROR: Cannot find a valid value for field (%s) for process [%s]. Found [%s], "
             "valid values are: %s, %s, %s, %s, %s, %s, %s, %s, %s, or %s, skipping section\n",
             kProcessType, name, type_text, section_types[0], section_types[1], section_types[2],
             section_types[3], section_types[4], section_types[5], section_types[6],
             section_types[7], section_types[8], section_types[9]);
      return -1;
    case kSectIap:
      return walk_iap(st, name);
    case kSectDirectory:
    case kSectSocket:
    case kSectSoap:
    case kSectRaw:
    case kSectEcho:
      return walk_interface(st, name, type);
    default:
      if (std::strcmp(name, st.own) == 0) process_std_section(name, type, CFG_CFILE);
      return 0;
  }
}

void apply_core_defaults() {
  static constexpr struct {
    const char* key;
    int port;
  } kCore[] = {
      {"server_transport_port", 8001},
      {"hipri_transport_port", 8002},
      {"client_transport_port", 8003},
      {"logger_transport_port", 8000},
  };
  for (const auto& core : kCore) {
    char addr[velmor::kSocAddrSize];
    local_addr(addr, core.port + ia_cluster_num);
    set_socket_default(core.key, addr);
  }
}

int walk_process_names_list(const char* file, const char* own) {
  apply_core_defaults();
  init_lcert_table();
  init_inter_table();
  ia_clear_installation_addresses();

  const char* list = conf_text(held_conf.get(), kDefaultSection, kProcessNames);
  if (list == nullptr) {
    ia_log(-1, "ERROR: Cannot find REQUIRED field (%s) in the Velmor configuration file (%s)\n",
           kProcessNames, file);
    return -1;
  }
  std::vector<std::string> names = split_list(list, velmor::kCommaOrBlank);
  if (names.empty()) {
    ia_log(-1,
           "ERROR: Cannot find any process names in the %s field in the Velmor configuration "
           "file (%s)\n",
           kProcessNames, file);
    return -1;
  }

  WalkState st{file, own};
  int result = 0;
  for (const std::string& name : names) {
    int r = walk_section(st, name.c_str());
    if (r == kStopWalk) return -1;
    if (r != 0) result = -1;
  }
  return result;
}

}  // namespace

CONF* ia_config_handle() { return held_conf.get(); }

void ia_config_release() { held_conf.reset(); }

int read_config_default_section(const char* file) {
  if (file == nullptr || !load_config(file)) return -1;
  if (conf_text(held_conf.get(), kDefaultSection, kProcessNames) == nullptr) {
    std::fprintf(stderr,
                 "ERROR: Cannot find REQUIRED field (%s) in the Velmor configuration file (%s).\n"
                 "  Cannot continue.\n",
                 kProcessNames, file);
    ia_config_release();
    return -1;
  }
  process_std_section(kDefaultSection, -1, CFG_DFLTSECT);
  return 0;
}

int read_ng_config(const char* file, const char* program_name) {
  if (file == nullptr || program_name == nullptr || !load_config(file)) return -1;
  dump_config(2048, CFG_CLARGS);
  dump_config(2048, CFG_DFLTSECT);
  int result = walk_process_names_list(file, program_name);
  ia_config_release();
  dump_config(2048, CFG_CFILE);
  dump_config(2048, CFG_DEFAULT);
  return result;
}

void process_std_section(const char* section, int type, int source) {
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    if (const char* value = conf_text(held_conf.get(), section, sw->long_name)) {
      load_config_pairs(sw->long_name, value, type, source);
    }
  }
}

void load_config_pairs(const char* key, const char* value, int /*type*/, int source) {
  ia_switch* sw = find_switch(key);
  if (sw == nullptr || value == nullptr || sw->source == CFG_CLARGS) return;
  switch (sw->kind) {
    case kOptFlag:
      if (value[0] == '\0') return;
      *static_cast<int*>(sw->value) = 1;
      break;
    case kOptClearFlag:
      *static_cast<int*>(sw->value) = 0;
      break;
    case kOptString:
      copy_cut(static_cast<char*>(sw->value), sw->size, value);
      break;
    case kOptChar:
      *static_cast<char*>(sw->value) = value[0];
      break;
    case kOptInt:
      *static_cast<int*>(sw->value) = config_int(value);
      break;
    default:
      return;
  }
  sw->source = source;
}

void set_socket_default(const char* key, const char* address) {
  ia_switch* sw = find_switch(key);
  if (sw == nullptr || sw->kind != kOptString || sw->source != CFG_DEFAULT) return;
  copy_cut(static_cast<char*>(sw->value), sw->size, address);
  ia_log(1, "Setting default value %s for %s\n", address, key);
}

void set_socket_addr(const char* section, char* target, const char* default_addr, const char* key) {
  if (const char* value = conf_text(held_conf.get(), section, key)) {
    copy_cut(target, velmor::kSocAddrSize, value);
    return;
  }
  copy_cut(target, velmor::kSocAddrSize, default_addr);
  ia_log(1, "Using default socket [%s] for interface process [%s]\n", default_addr, section);
}

const char* ia_own_section_cert_file() { return own_section_cert_file; }

int process_iap_section(const char* section, int index, int type, int source) {
  const char* cert = conf_text(held_conf.get(), section, "cert");
  copy_cut(own_section_cert_file, sizeof own_section_cert_file, cert != nullptr ? cert : "");
  if (get_lcert_entry(index, &ia_iap_version, &ia_own_x509, &ia_own_pkey, ia_listen_socaddr,
                      &ia_own_pacing_delay) != 0) {
    return -1;
  }
  process_std_section(section, type, source);
  return 0;
}
