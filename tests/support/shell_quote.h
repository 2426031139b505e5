// Quoting for command lines the tests hand to /bin/sh.
#pragma once

#include <string>

namespace velmor::testing {

// `word` as one single-quoted shell word, whatever it holds.
inline std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace velmor::testing
