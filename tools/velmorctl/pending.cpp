#include "tools/velmorctl/commands.h"

namespace velmor::ctl {

int run_pending(const Installation&, const std::vector<std::string>&, Output&) {
  throw CtlError(kExitUsage, "pending is not available yet");
}

}  // namespace velmor::ctl
