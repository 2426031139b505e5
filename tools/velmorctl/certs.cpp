#include "tools/velmorctl/commands.h"

namespace velmor::ctl {

int run_certs(const Installation&, const std::vector<std::string>&, Output&) {
  throw CtlError(kExitUsage, "certs is not available yet");
}

}  // namespace velmor::ctl
