#include "tools/velmorctl/commands.h"

namespace velmor::ctl {

int run_status(const Installation&, const std::vector<std::string>&, Output&) {
  throw CtlError(kExitUsage, "status is not available yet");
}

}  // namespace velmor::ctl
