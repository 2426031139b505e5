// The commands of velmorctl and the table the command line dispatches by.
// Every command takes the installation, its own arguments (after the command
// name) and the output, and returns an exit code (see ctl.h); it may also
// throw CtlError.
#pragma once

#include <string>
#include <vector>

#include "tools/velmorctl/ctl.h"
#include "tools/velmorctl/installation.h"

namespace velmor::ctl {

using CommandFn = int (*)(const Installation&, const std::vector<std::string>& args, Output&);

struct Command {
  const char* name;
  const char* synopsis;  // arguments, for the usage text
  const char* help;      // one line
  CommandFn run;
};

// Every command, in the order the usage lists them.
const std::vector<Command>& command_table();

int run_status(const Installation& inst, const std::vector<std::string>& args, Output& out);
int run_pending(const Installation& inst, const std::vector<std::string>& args, Output& out);
int run_certs(const Installation& inst, const std::vector<std::string>& args, Output& out);
int run_track(const Installation& inst, const std::vector<std::string>& args, Output& out);
int run_resend(const Installation& inst, const std::vector<std::string>& args, Output& out);

// The whole program: global options, the command, its exit code. `args` are
// argv[1..]; output goes to `out` and `err`.
int velmorctl_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmor::ctl
