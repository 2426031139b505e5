// The command line: global options, the command table, and turning what a
// command raises into its message and exit code.
#include <ostream>
#include <string>
#include <vector>

#include "tools/velmorctl/commands.h"

namespace velmor::ctl {

namespace {

// Heads shorter than this are padded to it so every description starts in the same column;
// 'status' (6 characters) gets 24 spaces.
constexpr size_t kHelpColumn = 30;  // width of "COMMAND SYNOPSIS" in the usage

void usage(std::ostream& to) {
  to << "usage: velmorctl [--dir SITE_DIR] [--config FILE] [--json] COMMAND [ARGS...]\n"
        "\n"
        "  --dir SITE_DIR  the installation's core directory, where velmor.conf is\n"
        "                  (default: the current directory)\n"
        "  --config FILE   the configuration file (default: SITE_DIR/velmor.conf)\n"
        "  --json          one JSON document on standard output\n"
        "  --help          this text\n"
        "\n"
        "commands:\n";
  for (const Command& c : command_table()) {
    // An empty synopsis adds no space, so the head is just the name, e.g. 'certs'.
    const std::string head = std::string(c.name) + (c.synopsis[0] != '\0' ? " " : "") + c.synopsis;
    // A synopsis too long for the column puts the description on the next line.
    if (head.size() < kHelpColumn) {
      to << "  " << head << std::string(kHelpColumn - head.size(), ' ') << " " << c.help << "\n";
    } else {
      // A head of exactly kHelpColumn characters also takes this two-line form.
      to << "  " << head << "\n  " << std::string(kHelpColumn, ' ') << " " << c.help << "\n";
    }
  }
  to << "\nexit codes: 0 fine, 1 something wrong found, 2 usage or refused, 3 installation "
        "unreadable\n";
}

// The name must match exactly, case included; an unknown name gives null.
const Command* find_command(const std::string& name) {
  for (const Command& c : command_table()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// "--opt VALUE" or "--opt=VALUE" at args[*i]; advances past the value.
bool option_value(const std::vector<std::string>& args, size_t* i, const std::string& opt,
                  std::string* value, bool* missing) {
  // Returns true whenever args[*i] is this option in either form. The next argument is taken as
  // the value whatever it is, so '--dir --json' sets dir to '--json'.
  const std::string& arg = args[*i];
  if (arg == opt) {
    if (*i + 1 >= args.size()) {
      *missing = true;
      return true;
    }
    *value = args[++*i];
    return true;
  }
  // This is a prefix test: '--config=/etc/v.conf' gives '/etc/v.conf', while '--dir=' gives an
  // empty value and leaves missing false.
  if (arg.rfind(opt + "=", 0) == 0) {
    *value = arg.substr(opt.size() + 1);
    return true;
  }
  return false;
}

// Prints the reason and then the full usage, both on the error stream, and always returns exit
// code 2.
int usage_error(std::ostream& err, const std::string& why) {
  err << "velmorctl: " << why << "\n";
  usage(err);
  return kExitUsage;
}

}  // namespace

const std::vector<Command>& command_table() {
  // The table is built once, on the first call, and shared by usage and find_command.
  static const std::vector<Command> table = {
      {"status", "", "every process: running, pid, transport address, listening", run_status},
      {"track", "ID", "a document by ISA control number or seq_id, in time order", run_track},
      {"pending", "[--older-than DURATION]", "pending receipts by partner", run_pending},
      {"resend", "FILE [--yes] [--priority 0|1] [--wait SECONDS]",
       "hand a saved failed outbound text to the hub again", run_resend},
      {"certs", "", "own, CA and partner certificates and their expiry", run_certs},
  };
  return table;
}

int velmorctl_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string dir = ".";
  std::string config;
  bool json = false;
  size_t i = 0;
  // Options are read up to the first argument that does not start with '-', which is taken as the
  // command; '--' ends them, so the argument after it is the command.
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool missing = false;
    // --help before the command prints the full usage on standard output and exits 0 without
    // loading the installation.
    if (arg == "--help" || arg == "-h") {
      usage(out);
      return kExitOk;
    }
    if (arg == "--json") {
      json = true;
    } else if (option_value(args, &i, "--dir", &dir, &missing) ||
               option_value(args, &i, "--config", &config, &missing)) {
      if (missing) return usage_error(err, arg + " needs a value");
    } else if (arg == "--") {
      ++i;
      break;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage_error(err, "unknown option " + arg);
    } else {
      break;
    }
  }
  if (i >= args.size()) return usage_error(err, "no command given");
  const Command* command = find_command(args[i]);
  if (command == nullptr) return usage_error(err, "unknown command " + args[i]);

  // --json is taken after the command too, where operators tend to add it.
  std::vector<std::string> rest;
  // --json and --help are taken wherever they appear after the command, so no command can receive
  // them as arguments; everything else passes on in order.
  for (size_t j = i + 1; j < args.size(); ++j) {
    if (args[j] == "--json") {
      json = true;
    } else if (args[j] == "--help" || args[j] == "-h") {
      out << "usage: velmorctl [--dir SITE_DIR] [--config FILE] [--json] " << command->name
          << (command->synopsis[0] != '\0' ? " " : "") << command->synopsis << "\n  "
          << command->help << "\n";
      return kExitOk;
    } else {
      rest.push_back(args[j]);
    }
  }

  // Output is created before loading, so a CtlError from Installation::load (exit 3) is reported
  // the same way as one from the command.
  Output output(json, out, err);
  try {
    const Installation inst = Installation::load(dir, config);
    const int code = command->run(inst, rest, output);
    // finish runs here only on success. On error the JSON path below replaces the whole document
    // with the error and its exit code, dropping any partial results.
    output.finish();
    return code;
  } catch (const CtlError& e) {
    output.warn(e.what());
    // The command's short usage is added only for usage errors in text mode.
    if (e.code() == kExitUsage && !json) {
      err << "usage: velmorctl " << command->name << (command->synopsis[0] != '\0' ? " " : "")
          << command->synopsis << "\n";
    }
    if (json) {
      output.doc() = {{"error", e.what()}, {"exit", e.code()}};
      output.finish();
    }
    return e.code();
  }
}

}  // namespace velmor::ctl
