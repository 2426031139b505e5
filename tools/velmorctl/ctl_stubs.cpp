// Placeholders for the commands still being written; this file goes when
// their own files come.
#include "tools/velmorctl/commands.h"

namespace velmor::ctl {

int run_track(const Installation&, const std::vector<std::string>&, Output&) {
  throw CtlError(kExitUsage, "track is not available yet");
}

int run_resend(const Installation&, const std::vector<std::string>&, Output&) {
  throw CtlError(kExitUsage, "resend is not available yet");
}

}  // namespace velmor::ctl
