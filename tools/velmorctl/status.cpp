// status: every process of process_names, running or not, and listening or
// not on its transport address; then the endpoints whose partner last asked
// to stop. Exit 1 when a process is down or not listening.
#include "tools/velmorctl/status.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "common/transport.h"
#include "tools/velmorctl/commands.h"
#include "tools/velmorctl/track.h"

namespace velmor::ctl {

namespace {

// Reads the whole file into a string. A file that cannot be opened gives an empty text, which each
// caller treats as nothing found: no listeners, not ended, or a pid file without a pid.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The IPv4 addresses of a host, numeric; a numeric host is itself.
std::vector<std::string> host_addresses(const std::string& host) {
  in_addr numeric{};
  // A dotted IPv4 text parses with inet_pton and is returned as it is, with no name lookup.
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return {host};
  std::vector<std::string> found;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A failed lookup gives an empty list, so address_listened can then match only sockets bound to
  // any address.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    // Each result is turned back into dotted text so it compares as a string with Listener::ip.
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) found.push_back(text);
  }
  freeaddrinfo(list);
  return found;
}

// Whether /proc/PID/stat shows a process that has ended (zombie or dead):
// the state letter follows the command name's closing parenthesis.
bool ended(const fs::path& stat) {
  const std::string text = read_all(stat);
  // The last ')' is used because the command name in parentheses may itself contain ')'. In "12
  // (a) b) Z 1", the letter two places after the last ')' is 'Z'.
  const size_t paren = text.rfind(')');
  // A missing, empty or cut-short stat file counts as not ended.
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  return state == 'Z' || state == 'X';
}

// The kernel writes an address as the hex of its bytes in 32-bit words of
// host order.
bool hex_address(std::string_view hex, bool v6, std::string* ip) {
  // An IPv6 address is four words and an IPv4 address one word, each written as 8 hex digits, so
  // the text must be 8 or 32 characters long.
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  unsigned char bytes[16];
  for (size_t w = 0; w < words; ++w) {
    uint32_t word = 0;
    for (size_t k = 0; k < 8; ++k) {
      const char c = hex[w * 8 + k];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return false;
      // Digits build the word's value most significant first, so "0100007F" gives the value
      // 0x0100007F.
      word = word << 4 | static_cast<uint32_t>(digit);
    }
    // Copying the value into memory in host order undoes the kernel's printing, so the bytes come
    // out in network order. On a little-endian host "0100007F" lays down 7F 00 00 01, which is
    // 127.0.0.1.
    std::memcpy(bytes + w * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN];
  // inet_ntop writes the usual short form, for example "::" for an all-zero IPv6 address, which is
  // what the any-address checks in address_listened compare against.
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) return false;
  *ip = text;
  return true;
}

}  // namespace

// kStopped, and any value outside the enum, falls through to "stopped".
const char* run_state_name(RunState state) {
  switch (state) {
    case RunState::kRunning:
      return "running";
    case RunState::kStale:
      return "stale";
    case RunState::kStopped:
      break;
  }
  return "stopped";
}

// The checks run in order. With no pid file the result is the default kStopped with an empty why.
// Once the file exists the state is kStale, and only a pid that is alive in the process's own
// directory is raised to kRunning.
ProcessState process_state(const Process& p, const fs::path& proc) {
  ProcessState s;
  std::error_code ec;
  if (!fs::exists(p.pid_file, ec)) return s;
  s.state = RunState::kStale;
  const std::string text = read_all(p.pid_file);
  long pid = 0;
  char extra = 0;
  // The number must be positive and be followed by nothing or by a newline, so "123\n" passes and
  // "123x" or "0" fail. Only the one character right after the number is checked.
  if (std::sscanf(text.c_str(), "%ld%c", &pid, &extra) < 1 || pid <= 0 ||
      (extra != 0 && extra != '\n')) {
    s.why = "pid file without a pid";
    return s;
  }
  s.pid = static_cast<pid_t>(pid);
  // The cwd link of a process cannot be read when the process is gone or when its link is not
  // readable; the branch below tells these apart.
  const fs::path cwd = fs::read_symlink(proc / std::to_string(pid) / "cwd", ec);
  if (ec) {
    if (!fs::exists(proc / std::to_string(pid), ec)) {
      // The daemons leave their pid file behind when they end.
      s.state = RunState::kStopped;
      s.why = "pid file left behind: no process " + std::to_string(pid);
    } else if (ended(proc / std::to_string(pid) / "stat")) {
      s.state = RunState::kStopped;
      s.why = "pid " + std::to_string(pid) + " has ended and is not yet reaped";
    } else {
      // The process exists and has not ended, but its directory cannot be read, so it stays
      // kStale.
      s.why = "pid " + std::to_string(pid) + " is not this process";
    }
    return s;
  }
  // weakly_canonical resolves symlinks and ".." so that the configured directory can equal the
  // resolved path the kernel gives for cwd.
  const fs::path own = fs::weakly_canonical(p.dir, ec);
  // A pid reused by another process, running in some other directory, counts as stale, and why
  // names that directory.
  if (cwd != own) {
    s.why = "pid " + std::to_string(pid) + " runs in " + cwd.string();
    return s;
  }
  s.state = RunState::kRunning;
  return s;
}

std::vector<Listener> parse_tcp_listeners(std::string_view table, bool v6) {
  std::vector<Listener> found;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    Listener l;
    unsigned port = 0;
    if (!hex_address(std::string_view(local).substr(0, colon), v6, &l.ip) ||
        std::sscanf(local.c_str() + colon + 1, "%x", &port) != 1) {
      continue;
    }
    l.port = static_cast<int>(port);
    found.push_back(std::move(l));
  }
  return found;
}

std::vector<Listener> read_listeners(const fs::path& proc) {
  // When tcp6 is missing, for example on a host without IPv6, its empty text adds no listeners.
  std::vector<Listener> all = parse_tcp_listeners(read_all(proc / "net" / "tcp"), false);
  for (Listener& l : parse_tcp_listeners(read_all(proc / "net" / "tcp6"), true)) {
    all.push_back(std::move(l));
  }
  return all;
}

bool address_listened(const std::string& address, const std::vector<Listener>& listeners) {
  char host[256];
  int port = 0;
  // The address is split into host and port with the transport's prepare_addr. A nonzero result
  // counts as not listened.
  if (prepare_addr(address.c_str(), host, sizeof host, &port) != 0) return false;
  const std::vector<std::string> ips = host_addresses(host);
  for (const Listener& l : listeners) {
    if (l.port != port) continue;
    // A socket bound to any address, IPv4 or IPv6, serves every host name on that port.
    if (l.ip == "0.0.0.0" || l.ip == "::") return true;
    for (const std::string& ip : ips) {
      if (l.ip == ip || l.ip == "::ffff:" + ip) return true;
    }
  }
  return false;
}

std::vector<PartnerStop> partner_stops(const fs::path& dir,
                                       const std::vector<std::string>& endpoints) {
  std::vector<PartnerStop> stopped;
  std::set<std::string> seen;
  for (const std::string& name : endpoints) {
    // Empty names and repeated names are skipped, so each endpoint is looked at once and the first
    // order is kept.
    if (name.empty() || !seen.insert(name).second) continue;
    const fs::path stop = dir / (name + ".stop");
    struct stat st;
    struct stat start;
    // Only a regular NAME.stop file counts. A missing stop file, or one that is a directory, means
    // no stop.
    if (::stat(stop.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::stat((dir / (name + ".start")).c_str(), &start) == 0) {
      const timespec& a = st.st_mtim;
      const timespec& b = start.st_mtim;
      // If NAME.start is as new as the stop file or newer, comparing seconds and then nanoseconds,
      // the last request was a start. A tie also counts as a start. A stop at 100.5 s and a start
      // at 100.2 s report the stop.
      if (a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec)) continue;
    }
    stopped.push_back({name, st.st_mtim.tv_sec, stop});
  }
  return stopped;
}

namespace {

// Formats the time as UTC; the two formats used fit easily in the 64-byte buffer.
std::string utc_text(std::time_t t, const char* format) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

// The partner-stop part of status: a table after the processes (when there
// is one to show) and "partner_stops" in JSON. Does not change the exit code.
void show_partner_stops(const Installation& inst, Output& out) {
  std::vector<std::string> names;
  std::error_code ec;
  // With no trading-partner file the list of names stays empty, so nothing is shown and JSON gets
  // an empty array.
  if (fs::exists(inst.tpartner_file(), ec)) {
    try {
      for (const Endpoint& e : read_endpoints(inst.tpartner_file())) names.push_back(e.name);
    } catch (const CtlError& e) {
      out.warn(std::string("cannot tell which partners asked to stop: ") + e.what());
    }
  }
  // The servers write the files in their working directory, the core one.
  const std::vector<PartnerStop> stops = partner_stops(inst.core_dir(), names);
  nlohmann::json rows = nlohmann::json::array();
  // The blank line and the heading are printed only when there is at least one stop to list.
  if (!stops.empty()) {
    out.line("");
    char line[512];
    std::snprintf(line, sizeof line, "%-16s %s", "ENDPOINT", "PARTNER ASKED TO STOP AT");
    out.line(line);
  }
  for (const PartnerStop& s : stops) {
    // Each JSON row gives the time both as ISO UTC text and as epoch seconds.
    rows.push_back({{"endpoint", s.endpoint},
                    {"since", utc_text(s.since, "%Y-%m-%dT%H:%M:%SZ")},
                    {"since_epoch", static_cast<long long>(s.since)},
                    {"file", s.file.string()}});
    char line[512];
    std::snprintf(line, sizeof line, "%-16s %s", s.endpoint.c_str(),
                  utc_text(s.since, "%Y-%m-%d %H:%M:%S UTC").c_str());
    out.line(line);
  }
  // The key is always set, and holds an empty array when no partner asked to stop.
  out.doc()["partner_stops"] = std::move(rows);
}

}  // namespace

int run_status(const Installation& inst, const std::vector<std::string>& args, Output& out) {
  // status takes no arguments; any argument is a usage error.
  if (!args.empty()) throw CtlError(kExitUsage, "status takes no arguments");
  // Both TCP tables are read once and shared by every process's check.
  const std::vector<Listener> listeners = read_listeners();
  bool all_well = true;
  nlohmann::json rows = nlohmann::json::array();
  char line[512];
  std::snprintf(line, sizeof line, "%-16s %-24s %-8s %-8s %-22s %s", "NAME", "TYPE", "STATE", "PID",
                "ADDRESS", "LISTENING");
  out.line(line);
  for (const Process& p : inst.processes()) {
    const ProcessState s = process_state(p);
    const bool has_address = !p.address.empty();
    const bool listens = has_address && address_listened(p.address, listeners);
    // A process without an address is judged only by whether it runs. A process with an address
    // must also have a listener, or the exit code becomes kExitFound.
    if (s.state != RunState::kRunning || (has_address && !listens)) all_well = false;
    // The pid, address and listening fields are JSON null when there is no pid (0) or no address.
    nlohmann::json row = {{"name", p.name},
                          {"type", p.type},
                          {"state", run_state_name(s.state)},
                          {"pid", s.pid > 0 ? nlohmann::json(s.pid) : nlohmann::json()},
                          {"address", has_address ? nlohmann::json(p.address) : nlohmann::json()},
                          {"listening", has_address ? nlohmann::json(listens) : nlohmann::json()},
                          {"dir", p.dir.string()},
                          {"pid_file", p.pid_file.string()}};
    if (!s.why.empty()) row["why"] = s.why;
    if (!p.app_in.empty()) row["app_in"] = p.app_in;
    if (!p.app_out.empty()) row["app_out"] = p.app_out;
    rows.push_back(std::move(row));
    // In the text table, "-" stands for a missing pid, address or listening value, and "?" for an
    // empty type.
    const std::string pid = s.pid > 0 ? std::to_string(s.pid) : "-";
    std::snprintf(line, sizeof line, "%-16s %-24s %-8s %-8s %-22s %s", p.name.c_str(),
                  p.type.empty() ? "?" : p.type.c_str(), run_state_name(s.state), pid.c_str(),
                  has_address ? p.address.c_str() : "-",
                  !has_address ? "-"
                  : listens    ? "yes"
                               : "no");
    std::string text = line;
    // The reason for a stale or stopped state is added in parentheses after the row.
    if (!s.why.empty()) text += " (" + s.why + ")";
    out.line(text);
  }
  out.doc()["processes"] = std::move(rows);
  // Partner stops are shown after the process table and do not change all_well.
  show_partner_stops(inst, out);
  out.doc()["ok"] = all_well;
  // Exits kExitFound when any process is down or not listening on its address.
  return all_well ? kExitOk : kExitFound;
}

}  // namespace velmor::ctl
