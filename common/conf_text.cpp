// Values of a parsed CONF file and the copies into fixed-size fields: the one
// place the system configuration and the trading-partner loader read them.
#include "common/conf_text.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstring>

namespace velmor {

const char* conf_text(const CONF* conf, const char* section, const char* key) {
  // NCONF reads the environment when it has no file: never let it.
  if (conf == nullptr) return nullptr;
  ERR_set_mark();
  const char* v = NCONF_get_string(conf, section, key);
  ERR_pop_to_mark();
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

std::vector<std::string> split_list(const char* text, const char* separators) {
  std::vector<std::string> names;
  if (text == nullptr) return names;
  std::string current;
  for (const char* p = text; *p != '\0'; ++p) {
    if (std::strchr(separators, *p) != nullptr) {
      if (!current.empty()) names.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) names.push_back(current);
  return names;
}

void copy_cut(char* target, int size, const char* text) {
  if (size > 0) std::snprintf(target, static_cast<size_t>(size), "%s", text);
}

}  // namespace velmor
