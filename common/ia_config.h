// The system configuration file: [default] section, the walk over
// process_names that assigns transport ports, and the own section.
#pragma once

#include <openssl/conf.h>

enum ConfigSource : int { CFG_DEFAULT = 0, CFG_CLARGS = 1, CFG_DFLTSECT = 2, CFG_CFILE = 3 };

constexpr int kMaxIapSections = 64;
constexpr int kMaxInterfaceSections = 64;

// section_types: accepted values of process_type, by index.
enum SectionType : int {
  kSectClient = 0,
  kSectStdServer = 1,
  kSectHprServer = 2,
  kSectIap = 3,
  kSectDirectory = 4,
  kSectSocket = 5,
  kSectSoap = 6,
  kSectRaw = 7,
  kSectEcho = 8,
  kSectLogger = 9,
};
extern const char* const section_types[10];

int read_config_default_section(const char* file);
int read_ng_config(const char* file, const char* program_name);
void process_std_section(const char* section, int type, int source);
void load_config_pairs(const char* key, const char* value, int type, int source);
void set_socket_default(const char* key, const char* address);
void set_socket_addr(const char* section, char* target, const char* default_addr, const char* key);
int process_iap_section(const char* section, int index, int type, int source);
// The certificate file of the running IAP's own section (empty in any other
// process). Start-up's file check keeps using the last section's, as before.
const char* ia_own_section_cert_file();
// The parsed file while it is held (between the two reads above), else null.
CONF* ia_config_handle();
// Drops the parsed file, so the next read loads the file again.
void ia_config_release();
