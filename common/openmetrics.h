// Counters and gauges kept in memory and rendered as an OpenMetrics text
// exposition, and the file they are published in: written under a temporary
// name in the target's directory and renamed over it, so a reader such as the
// node_exporter textfile collector only ever sees a whole file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::openmetrics {

// Label names and values of one sample, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge };

// Metric families, safe to update from any thread. A family is rendered in
// the order it was declared, its samples ordered by their labels; a counter's
// samples get the "_total" suffix.
class Registry {
 public:
  // `name` without the "_total" of a counter; `unit` (may be empty) must be
  // the name's last word, as the format requires.
  void declare(std::string name, Type type, std::string help, std::string unit = "");
  // Adds to a counter sample, which starts at zero (`delta` 0 makes it
  // appear). Updates of an undeclared family or of the wrong type are ignored.
  void add(std::string_view name, const Labels& labels, std::int64_t delta = 1);
  void set(std::string_view name, const Labels& labels, std::int64_t value);
  // The whole exposition, "# EOF" line included.
  std::string render() const;

 private:
  struct Family {
    std::string name;
    Type type;
    std::string help;
    std::string unit;
    std::map<Labels, std::int64_t> samples;
  };
  Family* find(std::string_view name, Type type);

  mutable std::mutex mutex_;
  std::vector<Family> families_;
};

// A label value as the format writes it between quotes: backslash, double
// quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// Replaces `path` with a file holding `text`: written under a temporary name
// in the same directory (".NAME.XXXXXX", a pattern the textfile collector
// does not read), made readable by all and renamed over `path`. 0, or the
// errno of the step that failed (the temporary file is then removed).
int replace_file(const std::string& path, std::string_view text);

// A file replaced again and again with fresh text (replace_file). A failed
// write is logged once per run of failures, as an error with the reason; the
// first write that succeeds after them is logged too. Not for concurrent use.
class PublishedFile {
 public:
  explicit PublishedFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // True when the file now holds `text`.
  bool write(std::string_view text);

 private:
  std::string path_;
  bool failing_ = false;
};

}  // namespace velmor::openmetrics
