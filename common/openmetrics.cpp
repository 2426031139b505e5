// OpenMetrics text exposition of in-memory counters and gauges, and its file
// replaced whole by a rename.
#include "common/openmetrics.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fd.h"
#include "common/ia_log.h"

namespace velmor::openmetrics {

// No check is made for an existing name. find stops at the first family with a given name, so a
// repeated declaration is never updated.
void Registry::declare(std::string name, Type type, std::string help, std::string unit) {
  std::lock_guard lock(mutex_);
  families_.push_back({std::move(name), type, std::move(help), std::move(unit), {}});
}

// The caller must hold mutex_. The first family with the name decides: if its type differs, the
// result is null and the search does not go on, so add on a gauge name is ignored.
Registry::Family* Registry::find(std::string_view name, Type type) {
  for (Family& family : families_) {
    if (family.name == name) return family.type == type ? &family : nullptr;
  }
  return nullptr;
}

void Registry::add(std::string_view name, const Labels& labels, std::int64_t delta) {
  std::lock_guard lock(mutex_);
  // operator[] inserts a missing sample at 0 before adding, which is why a delta of 0 makes the
  // sample appear. Labels compare as an ordered vector, so {a,b} and {b,a} are two different
  // samples.
  if (Family* family = find(name, Type::kCounter)) family->samples[labels] += delta;
}

void Registry::set(std::string_view name, const Labels& labels, std::int64_t value) {
  std::lock_guard lock(mutex_);
  if (Family* family = find(name, Type::kGauge)) family->samples[labels] = value;
}

// The lock is held for the whole render, so the text is one consistent snapshot. A family with no
// samples still writes its TYPE and HELP lines. For example, counter "req" with labels {peer:x}
// and value 3 renders as req_total{peer="x"} 3.
std::string Registry::render() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const Family& family : families_) {
    const bool counter = family.type == Type::kCounter;
    text += "# TYPE " + family.name + (counter ? " counter\n" : " gauge\n");
    if (!family.unit.empty()) text += "# UNIT " + family.name + " " + family.unit + "\n";
    text += "# HELP " + family.name + " " + family.help + "\n";
    for (const auto& [labels, value] : family.samples) {
      text += family.name;
      if (counter) text += "_total";
      if (!labels.empty()) {
        char separator = '{';
        for (const auto& [label, label_value] : labels) {
          text += separator;
          text += label + "=\"" + escape_label_value(label_value) + "\"";
          separator = ',';
        }
        text += '}';
      }
      text += " " + std::to_string(value) + "\n";
    }
  }
  text += "# EOF\n";
  return text;
}

std::string escape_label_value(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        escaped += c;
        break;
    }
  }
  return escaped;
}

// "/m/ia.prom" gives the temporary file "/m/.ia.prom.XXXXXX", and a path with no slash uses the
// current directory. Keeping the temporary file in the target's directory lets rename replace the
// target in one step.
int replace_file(const std::string& path, std::string_view text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "." + base + ".XXXXXX";
  Fd file(::mkstemp(temp.data()));
  if (!file) return errno;
  int error = 0;
  // errno is cleared first so that a failed write which leaves errno at 0 is still reported, as
  // EIO.
  errno = 0;
  // mkstemp makes the file private; the collector may run as another user.
  if (::fchmod(file.get(), 0644) != 0 || !write_all(file.get(), text.data(), text.size())) {
    error = errno != 0 ? errno : EIO;
  }
  // release hands the descriptor over so Fd does not close it a second time. A failed close counts
  // as a failed write, and the target is not replaced.
  if (error == 0 && ::close(file.release()) != 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

// failing_ keeps only the last outcome, so an error is logged when a run of failures begins and a
// message is logged when the first success ends it.
bool PublishedFile::write(std::string_view text) {
  const int error = replace_file(path_, text);
  if (error != 0 && !failing_) {
    ia_log(-1, "ERROR: Can't write metrics file %s: %s - trying again at the next write\n",
           path_.c_str(), std::strerror(error));
  } else if (error == 0 && failing_) {
    ia_log(-1, "Metrics file %s written again\n", path_.c_str());
  }
  failing_ = error != 0;
  return error == 0;
}

}  // namespace velmor::openmetrics
