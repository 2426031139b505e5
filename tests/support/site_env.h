// A site's site.env, as scripts/sites writes it for its callers: NAME=VALUE
// lines, lists in double quotes, # comments.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace velmor::testing {

using SiteEnv = std::map<std::string, std::string>;

// The file's values, quotes taken off; nothing when it cannot be read.
inline std::optional<SiteEnv> read_site_env(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  SiteEnv env;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    env[line.substr(0, eq)] = value;
  }
  return env;
}

}  // namespace velmor::testing
