// Text lines as they come, or one JSON document at the end of the run.
#include "tools/velmorctl/ctl.h"

namespace velmor::ctl {

void Output::line(const std::string& text) {
  if (!json_) out_ << text << '\n';
}

void Output::warn(const std::string& text) { err_ << "velmorctl: " << text << '\n'; }

void Output::finish() {
  if (json_) out_ << doc_.dump(2) << '\n';
}

}  // namespace velmor::ctl
