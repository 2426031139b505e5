// The installation's transport addresses: the four core processes' from the
// process's settings, the IAP and interface sections' from the walk over the
// system configuration file.
#include "common/installation.h"

#include <cstring>

#include "common/conf_text.h"
#include "common/ia_config.h"
#include "common/ia_globals.h"

namespace {

constexpr int kSectionAddresses = kMaxIapSections + kMaxInterfaceSections;

// Written by the configuration walk at start-up, before any other thread
// runs; read-only afterwards.
char section_addresses[kSectionAddresses][velmor::kSocAddrSize];
int section_address_count = 0;

bool same(const char* a, const char* b) { return std::strncmp(a, b, velmor::kSocAddrSize) == 0; }

}  // namespace

void ia_clear_installation_addresses() { section_address_count = 0; }

void ia_add_installation_address(const char* address) {
  if (address == nullptr || address[0] == '\0' || ia_is_installation_address(address)) return;
  if (section_address_count >= kSectionAddresses) return;
  velmor::copy_cut(section_addresses[section_address_count++], velmor::kSocAddrSize, address);
}

bool ia_is_installation_address(const char* address) {
  if (address == nullptr || address[0] == '\0') return false;
  for (const char* core :
       {ia_logger_socaddr, ia_client_socaddr, ia_server_socaddr, ia_hpserver_socaddr}) {
    if (same(address, core)) return true;
  }
  for (int i = 0; i < section_address_count; ++i) {
    if (same(address, section_addresses[i])) return true;
  }
  return false;
}
