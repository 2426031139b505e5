// resend: the checks of a saved text, the plan shown before anything is done,
// the hand-over to the hub as an interface makes it, and the wait for the
// hub's report in the interface's transaction log.
#include "tools/velmorctl/resend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include "client/ia_client.h"
#include "common/error_catalogue.h"
#include "common/ia_filesup.h"
#include "common/tctl.h"
#include "common/transport.h"
#include "formats/isa_layout.h"
#include "tools/velmorctl/commands.h"
#include "tools/velmorctl/status.h"

namespace velmor::ctl {

namespace {

// The default --wait for the report, the interval for polling the log and the failed directory,
// and how long a failed copy is waited for after a non-zero status.
constexpr int kDefaultWaitSeconds = 120;
constexpr auto kPollStep = std::chrono::milliseconds(200);
constexpr auto kCopyWait = std::chrono::seconds(3);

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every check of outbound_text ends here, as a usage error that names the file and the reason.
[[noreturn]] void refuse(const fs::path& file, const std::string& why) {
  throw CtlError(kExitUsage, "resend refuses " + file.string() + ": " + why);
}

// A non-zero return from the catalogue lookup means it does not know the code.
std::string meaning_of(int status) {
  char message[256] = "";
  if (iFindMessageByCode(status, message) != 0) return "no such status in the catalogue";
  return message;
}

// The options after the command name.
struct ResendArgs {
  fs::path file;
  bool yes = false;
  std::optional<int> priority;
  int wait_seconds = kDefaultWaitSeconds;
};

// The whole value must be a base-10 number within [low, high]: "2" for --priority or "5s" for
// --wait are rejected.
int number_arg(const std::string& option, const std::string& value, int low, int high) {
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || n < low || n > high) {
    throw CtlError(kExitUsage, "resend: " + option + " takes a number from " + std::to_string(low) +
                                   " to " + std::to_string(high));
  }
  return static_cast<int>(n);
}

// Exactly one positional FILE; an unknown dash argument or a second positional is a usage error,
// and a repeated option keeps its last value.
ResendArgs parse_args(const std::vector<std::string>& args) {
  ResendArgs parsed;
  bool have_file = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Consumes the next argument as the option's value by advancing `i`, and fails when none is
    // left.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw CtlError(kExitUsage, "resend: " + arg + " needs a value");
      return args[++i];
    };
    if (arg == "--yes" || arg == "-y") {
      parsed.yes = true;
    } else if (arg == "--priority") {
      parsed.priority = number_arg(arg, value(), 0, 1);
    } else if (arg == "--wait") {
      parsed.wait_seconds = number_arg(arg, value(), 0, 86400);
    } else if (arg.rfind("-", 0) == 0 || have_file) {
      throw CtlError(kExitUsage, "resend: unexpected argument " + arg +
                                     " (resend FILE [--yes] [--priority 0|1] [--wait SECONDS])");
    } else {
      parsed.file = arg;
      have_file = true;
    }
  }
  if (!have_file) throw CtlError(kExitUsage, "resend takes the FILE to resend");
  return parsed;
}

// Bytes of `log` from `offset` on (none when it does not exist yet); all of
// it when it is shorter, as a log rotated meanwhile is.
std::string read_from(const fs::path& log, std::streamoff offset) {
  // A missing log gives nothing; after seeking to the end, tellg gives the current size, and a
  // file shorter than `offset` is read from its start.
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  in.seekg(in.tellg() < offset ? 0 : offset);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 0 when the log does not exist yet, so a log created by the interface after the hand-over is read
// from its beginning.
std::streamoff size_of(const fs::path& log) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  return ec ? 0 : static_cast<std::streamoff>(size);
}

// The status of the transaction-log line for `seq` among `lines`.
std::optional<int> status_for(const std::string& lines, const std::string& seq) {
  // Returns the status of the first parsed line carrying this seq, converted with atoi.
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const std::optional<LogLine> parsed = parse_log_line(line);
    if (parsed && parsed->seq == seq) return std::atoi(parsed->status.c_str());
  }
  return std::nullopt;
}

// The interface's new copy of a text that failed again.
std::optional<fs::path> failed_copy(const fs::path& dir, const std::string& seq) {
  std::error_code ec;
  // The first entry named "ascii-<seq>-...", e.g. "ascii-4242-0-1-..." for seq "4242-0-1"; a
  // missing directory gives nothing.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind("ascii-" + seq + "-", 0) == 0) return entry.path();
  }
  return std::nullopt;
}

void show_plan(const ResendPlan& plan, Output& out) {
  // In JSON mode the plan goes under "resend" and nothing is printed; run_resend later adds its
  // result keys to that same object.
  if (out.json()) {
    out.doc()["resend"] = {{"file", plan.file.string()},
                           {"sender", plan.isa.sender},
                           {"receiver", plan.isa.receiver},
                           {"control", plan.isa.control},
                           {"endpoint", plan.endpoint.name},
                           {"priority", plan.endpoint.priority},
                           {"interface", plan.endpoint.interface},
                           {"interface_address", plan.interface_address},
                           {"hub", plan.hub_address}};
    return;
  }
  out.line("file:      " + plan.file.string() + " (" + std::to_string(plan.text.size()) +
           " bytes)");
  out.line("ISA:       sender " + plan.isa.sender + ", receiver " + plan.isa.receiver +
           ", control number " + plan.isa.control);
  out.line("endpoint:  " + plan.endpoint.name + " (priority " +
           std::to_string(plan.endpoint.priority) + ", IAP " + plan.endpoint.iap + ")");
  out.line("interface: " + plan.endpoint.interface + " at " + plan.interface_address +
           " (its reports)");
  out.line("hub:       " + plan.hub_address);
}

// Asks on the terminal; without one, only --yes lets it go.
bool confirmed(const ResendPlan& plan, bool yes, Output& out) {
  // --yes skips the question; without a terminal there is no one to ask, so it stops with a usage
  // error.
  if (yes) return true;
  if (::isatty(STDIN_FILENO) == 0) {
    throw CtlError(kExitUsage,
                   "resend asks before it sends, and standard input is no terminal: "
                   "add --yes to resend " +
                       plan.file.string());
  }
  out.err() << "Resend " << plan.file.string() << " to " << plan.endpoint.name << "? [y/N] "
            << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  // Only "y", "Y" or "yes" confirm; end of input leaves the answer empty, which is a no.
  return answer == "y" || answer == "Y" || answer == "yes";
}

// The record the interface would send: the text with its NUL, the ISA line,
// the priority, its own address for the reports, and a seq_id of this run.
int hand_to_hub(const ResendPlan& plan, const int seq_id[3]) {
  // tp_index -1 and kTctlStdClient mark the record as coming from a standard client, and
  // report_socaddr carries the interface's address so the hub reports to it.
  tctl rec{};
  rec.tctl_type = kTctlStdClient;
  rec.tp_index = -1;
  rec.iPriority = plan.endpoint.priority;
  std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                plan.interface_address.c_str());
  // Copies at most kIsaLength leading bytes of the text as the ISA line, also bounded by the
  // field's size.
  std::snprintf(rec.isa_line, sizeof rec.isa_line, "%.*s", velmor::kIsaLength, plan.text.c_str());
  const int length = static_cast<int>(plan.text.size());
  // The length fits an int because outbound_text refused any text of kClientBufferSize bytes or
  // more; the buffer gets one more byte for the NUL, counted in ibuf_length but not in
  // imsg_length.
  rec.ibufferp.reset(new char[static_cast<size_t>(length) + 1]);
  std::memcpy(rec.ibufferp.get(), plan.text.data(), static_cast<size_t>(length));
  rec.ibufferp[length] = '\0';
  rec.ibuf_length = length + 1;
  rec.imsg_length = length;
  rec.ibuf_alloc_length = length + 1;
  std::copy(seq_id, seq_id + 3, rec.seq_id);
  return send_transport_msg(&rec, plan.hub_address.c_str());
}

}  // namespace

std::string outbound_text(const fs::path& file) {
  const std::string name = file.filename().string();
  if (ends_with(name, kResentSuffix)) refuse(file, "it has been resent already");
  struct stat st {};
  // lstat does not follow links, so a symlink fails the regular-file test below.
  if (::lstat(file.c_str(), &st) != 0) {
    // A FILE that is gone while FILE.resent exists gets the clearer reason of an earlier resend.
    const fs::path resent = file.string() + kResentSuffix;
    if (fs::exists(resent))
      refuse(file, "it has been resent already (now " + resent.string() + ")");
    refuse(file, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) refuse(file, "not a regular file");
  if (name.rfind("asn1-", 0) == 0) refuse(file, "an encoded IA message, not a document text");
  const std::string dir = file.parent_path().filename().string();
  if (dir == "from_remote_failed_messages" || dir == "invalid_messages") {
    refuse(file, "a message that came in from a partner, not an outbound text");
  }
  // At most kClientBufferSize - 1 bytes, leaving room for the NUL that hand_to_hub appends.
  if (st.st_size >= kClientBufferSize) {
    refuse(file, "longer than the hub takes (" + std::to_string(kClientBufferSize - 1) + " bytes)");
  }
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a failure other than reaching end of file counts as unreadable.
  if (!in.good() && !in.eof()) refuse(file, "cannot be read");
  if (text.find('\0') != std::string::npos) refuse(file, "binary, not a document text");
  if (text.rfind("ISA", 0) != 0)
    refuse(file, "not an X12 interchange (it does not start with ISA)");
  // Requires a whole ISA segment that isa_fields can parse; plan_resend dereferences isa_fields on
  // the strength of this check.
  if (text.size() < static_cast<size_t>(velmor::kIsaSegmentLength) || !isa_fields(text)) {
    refuse(file, "its ISA segment is cut short or has no control number");
  }
  return text;
}

// Matches our ID to the ISA sender and the partner's to the receiver, then keeps only the given
// priority when there is one.
const Endpoint& endpoint_for(const std::vector<Endpoint>& endpoints, const IsaFields& isa,
                             std::optional<int> priority) {
  std::vector<const Endpoint*> found;
  for (const Endpoint& e : endpoints) {
    if (e.local_id == isa.sender && e.remote_id == isa.receiver &&
        (!priority || e.priority == *priority)) {
      found.push_back(&e);
    }
  }
  const std::string pair = "from " + isa.sender + " to " + isa.receiver;
  if (found.empty()) {
    throw CtlError(kExitUsage, "resend: no endpoint sends " + pair +
                                   (priority ? " at priority " + std::to_string(*priority) : ""));
  }
  // The hub takes the first endpoint of the pair at the document's priority.
  const Endpoint* chosen = found.front();
  // A match at a different priority makes the pair ambiguous; with --priority every match shares
  // it, so this never throws then.
  for (const Endpoint* e : found) {
    if (e->priority != chosen->priority) {
      throw CtlError(kExitUsage, "resend: endpoints " + chosen->name + " and " + e->name +
                                     " both send " + pair + ": choose one with --priority 0|1");
    }
  }
  return *chosen;
}

// Only reads and checks in this order: the text, its ISA fields, the endpoint from tpartner.conf,
// and the interface process with its address; nothing is sent or renamed.
ResendPlan plan_resend(const Installation& inst, const fs::path& file,
                       std::optional<int> priority) {
  ResendPlan plan;
  plan.file = file;
  plan.text = outbound_text(file);
  plan.isa = *isa_fields(plan.text);
  plan.endpoint = endpoint_for(read_endpoints(inst.tpartner_file()), plan.isa, priority);
  if (plan.endpoint.interface.empty()) {
    throw CtlError(kExitUsage,
                   "resend: endpoint " + plan.endpoint.name + " has no interface to speak for it");
  }
  // The endpoint's interface must be a process of this installation with a computed address, or
  // its reports would have nowhere to go.
  const Process* interface = inst.find(plan.endpoint.interface);
  if (interface == nullptr || interface->address.empty()) {
    throw CtlError(kExitUsage, "resend: interface " + plan.endpoint.interface + " of endpoint " +
                                   plan.endpoint.name + " is not a process of " +
                                   inst.config_file().string());
  }
  plan.interface_address = interface->address;
  plan.interface_log = interface->dir / "client_trans.log";
  plan.interface_failed_dir = Installation::to_remote_failed_dir(*interface);
  plan.hub_address = inst.hub_address();
  return plan;
}

// The order matters: plan and confirm, check both listeners, rename, hand over, then wait; each
// refusal before the rename leaves FILE untouched.
int run_resend(const Installation& inst, const std::vector<std::string>& args, Output& out) {
  const ResendArgs parsed = parse_args(args);
  const ResendPlan plan = plan_resend(inst, parsed.file, parsed.priority);
  show_plan(plan, out);
  if (!confirmed(plan, parsed.yes, out)) {
    out.warn("not resent");
    return kExitFound;
  }
  // The transport retries a refused connection without end, and the report
  // of a silent interface would hold the sender that owes it.
  const std::vector<Listener> listeners = read_listeners();
  for (const auto& [what, address] :
       {std::pair<std::string, std::string>{"the hub", plan.hub_address},
        {"interface " + plan.endpoint.interface, plan.interface_address}}) {
    if (!address_listened(address, listeners)) {
      out.warn(what + " is not listening at " + address + ": nothing resent");
      return kExitFound;
    }
  }
  // The rename comes before the hand-over so the file is marked before the hub can have it; if the
  // rename fails, nothing is sent.
  const fs::path resent = plan.file.string() + kResentSuffix;
  if (rename_no_replace(plan.file.c_str(), resent.c_str()) != 0) {
    throw CtlError(kExitUsage, "resend refuses " + plan.file.string() + ": cannot rename it to " +
                                   resent.string() + " (" + std::strerror(errno) + ")");
  }
  // The seq_id is the process ID with 0 and 1, and `seq` is its text as the log line carries it,
  // e.g. pid 4242 gives "4242-0-1".
  const int seq_id[3] = {static_cast<int>(::getpid()), 0, 1};
  const std::string seq = std::to_string(seq_id[0]) + "-0-1";
  // The log size is taken before sending, so only lines written afterwards are searched and an
  // older line with the same seq cannot match.
  const std::streamoff log_start = size_of(plan.interface_log);
  // A non-zero return means the hub did not take the text, so the rename is undone below.
  if (hand_to_hub(plan, seq_id) != 0) {
    // Not taken: the file keeps its name for another try.
    out.warn("the hub at " + plan.hub_address + " did not take the text: nothing resent");
    if (rename_no_replace(resent.c_str(), plan.file.c_str()) != 0) {
      out.warn("cannot rename " + resent.string() + " back to " + plan.file.string() + " (" +
               std::strerror(errno) + "): rename it by hand to resend it");
    }
    return kExitFound;
  }
  out.warn("handed to the hub as seq_id " + seq + "; " + plan.file.string() + " is now " +
           resent.string());

  std::optional<int> status;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(parsed.wait_seconds);
  // Each poll rereads everything after log_start; with --wait 0 the log is read once.
  for (;;) {
    status = status_for(read_from(plan.interface_log, log_start), seq);
    if (status || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollStep);
  }
  nlohmann::json result = {{"seq_id", seq}, {"renamed_to", resent.string()}};
  // On timeout the file stays renamed, because the hub has already taken the document.
  if (!status) {
    out.warn("no report for seq_id " + seq + " in " + plan.interface_log.string() + " within " +
             std::to_string(parsed.wait_seconds) + " s; the hub has the document");
    result["status"] = nullptr;
  } else {
    const std::string meaning = meaning_of(*status);
    result["status"] = *status;
    result["meaning"] = meaning;
    out.line("status:    " + std::to_string(*status) + " " + meaning +
             (*status == 0 ? " (handed on to the partner)" : ""));
    // A failed text is saved by the interface after its log line, so the copy is polled for up to
    // kCopyWait.
    if (*status != 0) {
      // The interface logs the line first and then saves the text.
      std::optional<fs::path> copy;
      const auto saved_by = std::chrono::steady_clock::now() + kCopyWait;
      while (!(copy = failed_copy(plan.interface_failed_dir, seq)) &&
             std::chrono::steady_clock::now() < saved_by) {
        std::this_thread::sleep_for(kPollStep);
      }
      if (copy) {
        out.line("the interface kept the text again as " + copy->string());
        result["failed_copy"] = copy->string();
      }
    }
  }
  // Merges the result keys into the "resend" object that show_plan wrote.
  if (out.json()) {
    for (auto& [key, value] : result.items()) out.doc()["resend"][key] = value;
  }
  // kExitOk only for status 0; a missing status is not equal to 0, so a timeout gives kExitFound.
  return status == 0 ? kExitOk : kExitFound;
}

}  // namespace velmor::ctl
