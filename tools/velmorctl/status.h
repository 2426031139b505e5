// The status command's pieces: whether a process runs (its pid file, and the
// pid alive in the process's own directory, so a stale file whose number was
// reused does not count), whether its transport address is listened on
// (the kernel's TCP tables, which nothing on the other side notices), and
// which partners last asked to stop.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/velmorctl/installation.h"

namespace velmor::ctl {

enum class RunState { kRunning, kStopped, kStale };
const char* run_state_name(RunState state);

struct ProcessState {
  RunState state = RunState::kStopped;
  pid_t pid = 0;    // from the pid file; 0 when none could be read
  std::string why;  // what is wrong with a pid file that is there
};
// `proc` is the /proc to look in (tests give their own tree).
ProcessState process_state(const Process& p, const std::filesystem::path& proc = "/proc");

// A socket in LISTEN state of /proc/net/tcp or tcp6.
struct Listener {
  std::string ip;  // numeric, as inet_ntop writes it ("127.0.0.1", "::")
  int port = 0;
};
// The listening sockets of one table's text (tcp6 when `v6`).
std::vector<Listener> parse_tcp_listeners(std::string_view table, bool v6);
// The listening sockets of both tables under `proc`/net.
std::vector<Listener> read_listeners(const std::filesystem::path& proc = "/proc");
// Whether "host:port" is listened on: a socket on that port bound to one of
// the host's IPv4 addresses, or to any address.
bool address_listened(const std::string& address, const std::vector<Listener>& listeners);

// An endpoint whose partner's last status request was a stop (STOP_WAN or
// STOP_OSS). The servers leave NAME.stop and NAME.start in their working
// directory, each replacing its own earlier file and always written later than
// its counterpart, so the newer of the two is the last request. The daemons
// record a stop; they do not refuse the partner's traffic for it.
struct PartnerStop {
  std::string endpoint;
  std::time_t since = 0;  // NAME.stop's modification time
  std::filesystem::path file;
};
// The stopped ones among `endpoints` (names, each looked at once), in order,
// from the files in `dir`.
std::vector<PartnerStop> partner_stops(const std::filesystem::path& dir,
                                       const std::vector<std::string>& endpoints);

}  // namespace velmor::ctl
