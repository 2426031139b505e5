// Reads an OpenMetrics exposition with the reference parser of the Python
// client (prometheus_client, run by Debian's /usr/bin/python3), so tests check
// what a real scraper accepts rather than what our own writer meant.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velmor_test {

// Each family as "NAME TYPE UNIT" ("-" for no unit), each sample under its
// canonical key (openmetrics_key) with its value.
struct ParsedMetrics {
  bool ok = false;
  std::string error;  // the parser's complaint when not ok
  std::vector<std::string> families;
  std::map<std::string, double> samples;
};

inline bool openmetrics_parser_available() {
  return std::system(
             "/usr/bin/python3 -c 'import prometheus_client.openmetrics.parser' "
             ">/dev/null 2>&1") == 0;
}

// A label value quoted as Python's json.dumps writes it (ASCII text only).
inline std::string json_quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// NAME{label=json,...} with the labels sorted by name.
inline std::string openmetrics_key(const std::string& name,
                                   std::map<std::string, std::string> labels = {}) {
  std::string key = name + "{";
  const char* separator = "";
  for (const auto& [label, value] : labels) {
    key += separator + label + "=" + json_quoted(value);
    separator = ",";
  }
  return key + "}";
}

inline ParsedMetrics parse_openmetrics(const std::string& text) {
  ParsedMetrics parsed;
  std::string input = (std::filesystem::temp_directory_path() / "velmor-om-XXXXXX").string();
  const int fd = ::mkstemp(input.data());
  if (fd < 0) {
    parsed.error = "cannot make a temporary file";
    return parsed;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const char* script =
      "import json, sys\n"
      "from prometheus_client.openmetrics.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    print('family %s %s %s' % (f.name, f.type, f.unit or '-'))\n"
      "    for s in f.samples:\n"
      "        labels = ','.join('%s=%s' % (k, json.dumps(v)) for k, v in "
      "sorted(s.labels.items()))\n"
      "        print('sample %s{%s} %r' % (s.name, labels, float(s.value)))\n";
  std::string command = "/usr/bin/python3 -c \"$(cat <<'EOF'\n" + std::string(script) +
                        "EOF\n)\" '" + input + "' 2>&1";
  std::string output;
  if (std::FILE* pipe = written ? ::popen(command.c_str(), "r") : nullptr) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int status = ::pclose(pipe);
    parsed.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::unlink(input.c_str());
  if (!parsed.ok) {
    parsed.error = output.empty() ? "the parser did not run" : output;
    return parsed;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("family ", 0) == 0) {
      parsed.families.push_back(line.substr(7));
    } else if (line.rfind("sample ", 0) == 0) {
      const size_t space = line.rfind(' ');
      parsed.samples[line.substr(7, space - 7)] = std::stod(line.substr(space + 1));
    }
  }
  return parsed;
}

}  // namespace velmor_test
