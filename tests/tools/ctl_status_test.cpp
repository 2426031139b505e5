// status's judgements: a pid file against a /proc tree (running only when the
// pid lives in the process's own directory), the kernel's listening sockets,
// the exit code of the whole command, and the partners that asked to stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "tests/tools/ctl_fixture.h"
#include "tools/velmorctl/status.h"

namespace velmor::ctl::testing {
namespace {

class StatusTest : public TreeTest {};

TEST_F(StatusTest, PidFilesAreJudgedAgainstTheProcessDirectory) {
  // A fake /proc under the temporary core. process_state takes its root as an argument, so the
  // test chooses each pid's cwd link and stat file.
  const fs::path proc = core_ / "proc";
  const fs::path dir = core_ / "site";
  fs::create_directories(dir);
  fs::create_directories(proc / "100");
  // pid 100's cwd link points at the process directory itself, which is what running requires.
  fs::create_symlink(dir, proc / "100" / "cwd");  // ours
  fs::create_directories(proc / "200");
  // pid 200 exists but its cwd is elsewhere, so the pid file is stale.
  fs::create_symlink("/elsewhere", proc / "200" / "cwd");  // a reused number
  fs::create_directories(proc / "300");                    // another user's: no cwd
  // pid 300 has a stat file but no cwd to compare, and is judged not to be this process rather
  // than running.
  write("proc/300/stat", "300 (client) S 1 300 300 0 -1\n");
  // The command name "a) b" contains a closing parenthesis, so the state Z must be read after the
  // last ')'. A zombie counts as stopped but keeps its pid.
  write("proc/500/stat", "500 (a) b) Z 1 500 500 0 -1\n");  // ended, not yet reaped
  Process p;
  p.name = "client";
  p.dir = dir;
  p.pid_file = dir / "client.pid";
  struct Case {
    const char* what;
    const char* pid_file;  // null: none
    RunState state;
    pid_t pid;
    const char* why;
  };
  // pid 400 has no /proc entry at all. Empty, non-numeric and negative contents all give kStale
  // with pid 0. A missing trailing newline is accepted.
  const Case cases[] = {
      {"no pid file", nullptr, RunState::kStopped, 0, ""},
      {"running", "100\n", RunState::kRunning, 100, ""},
      {"running, no newline", "100", RunState::kRunning, 100, ""},
      {"reused pid", "200\n", RunState::kStale, 200, "pid 200 runs in /elsewhere"},
      {"unreadable", "300\n", RunState::kStale, 300, "pid 300 is not this process"},
      {"zombie", "500\n", RunState::kStopped, 500, "pid 500 has ended and is not yet reaped"},
      {"gone", "400\n", RunState::kStopped, 400, "pid file left behind: no process 400"},
      {"empty", "", RunState::kStale, 0, "pid file without a pid"},
      {"garbage", "12ab\n", RunState::kStale, 0, "pid file without a pid"},
      {"negative", "-5\n", RunState::kStale, 0, "pid file without a pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The pid file is removed before each case so the no-pid-file case sees none, whatever the
    // case before wrote.
    fs::remove(p.pid_file, ec);
    if (c.pid_file != nullptr) write("site/client.pid", c.pid_file);
    const ProcessState s = process_state(p, proc);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.pid, c.pid);
    EXPECT_EQ(s.why, c.why);
  }
}

TEST(StatusListeners, ReadsListeningSocketsOfBothTables) {
  // Lines as the kernel writes them: 127.0.0.1:8003 listening, 0.0.0.0:8010
  // listening, 127.0.0.1:8004 only connected, [::]:8020 and ::ffff:127.0.0.1:8030
  // listening.
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 0100007F:1F43 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   1: 00000000:1F4A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   2: 0100007F:1F44 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0\n";
  const char* v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000000000000:1F54 00000000000000000000000000000000:0000 0A\n"
      "   1: 0000000000000000FFFF00000100007F:1F5E 00000000000000000000000000000000:0000 0A\n";
  std::vector<Listener> all = parse_tcp_listeners(v4, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ip, "127.0.0.1");
  EXPECT_EQ(all[0].port, 8003);
  EXPECT_EQ(all[1].ip, "0.0.0.0");
  // The flag marks the IPv6 table. 1F54 is 8020 and 1F5E is 8030; the latter is an IPv4-mapped
  // address, printed in its ::ffff: form.
  for (Listener& l : parse_tcp_listeners(v6, true)) all.push_back(l);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].ip, "::");
  EXPECT_EQ(all[3].ip, "::ffff:127.0.0.1");

  struct Case {
    const char* address;
    bool listened;
  };
  const Case cases[] = {
      {"127.0.0.1:8003", true},  {"localhost:8003", true},
      {"10.9.9.9:8003", false},  {"127.0.0.1:8004", false},  // connected, not listening
      {"10.9.9.9:8010", true},                               // bound to any address
      {"127.0.0.1:8020", true},  {"127.0.0.1:8030", true},
      {"127.0.0.1:8031", false}, {"no port", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_listened(c.address, all), c.listened) << c.address;
  }
}

TEST_F(StatusTest, AnyProcessDownMakesTheExitOne) {
  write("velmor.conf",
        "[default]\nprocess_names = client\nclusternum = 1\n"
        "[client]\nprocess_type = CLIENT_PROCESS\nclient_transport_port = 127.0.0.1:1\n");
  const Run r = ctl({"--json", "status"});
  EXPECT_EQ(r.code, kExitFound);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["processes"][0]["state"], "stopped");
  // A process with no pid file reports pid as JSON null, not 0.
  EXPECT_TRUE(doc["processes"][0]["pid"].is_null());
  EXPECT_EQ(doc["processes"][0]["listening"], false);
}

// An endpoint counts as stopped by its partner while its .stop file is newer
// than its .start file (or has none); the time shown is the stop file's.
TEST_F(StatusTest, PartnerStopsAreTheStopFilesNewerThanTheirStartFiles) {
  // Writes the file, then sets both its access and modification times to the given second and
  // nanosecond.
  const auto at = [this](const std::string& file, std::time_t seconds, long nanos = 0) {
    const fs::path path = write(file, "x");
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  at("ONLYSTOP.stop", 1700000000);
  at("RESTARTED.stop", 1700000000);
  at("RESTARTED.start", 1700000100);
  at("STOPPEDAGAIN.start", 1700000000);
  // A stop one nanosecond after its start still counts, so the comparison must include the
  // nanosecond part of the times.
  at("STOPPEDAGAIN.stop", 1700000000, 1);  // later by a nanosecond
  at("ONLYSTART.start", 1700000000);
  // NOTLISTED's stop file is left out because it is not among the endpoints passed in.
  at("NOTLISTED.stop", 1700000000);
  // A directory named like a stop file is not counted.
  fs::create_directories(core_ / "DIRECTORY.stop");
  // ONLYSTOP is passed twice but reported once. NOFILES and ONLYSTART have no stop file, and
  // RESTARTED's start is 100 seconds newer than its stop.
  const std::vector<PartnerStop> stops = partner_stops(
      core_,
      {"ONLYSTOP", "RESTARTED", "STOPPEDAGAIN", "ONLYSTART", "NOFILES", "DIRECTORY", "ONLYSTOP"});
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].endpoint, "ONLYSTOP");
  EXPECT_EQ(stops[0].since, 1700000000);
  EXPECT_EQ(stops[0].file, core_ / "ONLYSTOP.stop");
  EXPECT_EQ(stops[1].endpoint, "STOPPEDAGAIN");
}

TEST_F(StatusTest, StatusListsTheEndpointsWhosePartnerAskedToStop) {
  write("velmor.conf",
        "[default]\nprocess_names = client\nclusternum = 1\nTPconfig = tpartner.conf\n"
        "[client]\nprocess_type = CLIENT_PROCESS\nclient_transport_port = 127.0.0.1:1\n");
  write("tpartner.conf",
        "local_certificates = l1\n[l1]\nendpoints = ACME OTHER\n"
        "[ACME]\nremote_partner_id = ACME\n[OTHER]\nremote_partner_id = OTHER\n");
  // A stop file whose content ends in a NUL byte is still counted.
  const fs::path stop =
      write("ACME.stop", std::string("Received an IA Status STOP request") + '\0');
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  // The modification time is fixed so the reported time is known: 1700000000 is 2023-11-14
  // 22:13:20 UTC.
  ASSERT_EQ(::utimensat(AT_FDCWD, stop.c_str(), times, 0), 0);

  const Run json_run = ctl({"--json", "status"});
  const nlohmann::json doc = nlohmann::json::parse(json_run.out);
  ASSERT_EQ(doc["partner_stops"].size(), 1u) << json_run.out;
  EXPECT_EQ(doc["partner_stops"][0]["endpoint"], "ACME");
  EXPECT_EQ(doc["partner_stops"][0]["since"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(doc["partner_stops"][0]["since_epoch"], 1700000000);
  // A partner's stop is shown, not counted as a fault.
  EXPECT_EQ(json_run.code, kExitFound);  // the hub is not running here
  const Run text_run = ctl({"status"});
  // The text form pads the endpoint name into a column before the UTC time.
  EXPECT_NE(text_run.out.find("ACME             2023-11-14 22:13:20 UTC"), std::string::npos)
      << text_run.out;
  // OTHER is an endpoint of the local certificate but has no stop file, so it is not listed.
  EXPECT_EQ(text_run.out.find("OTHER "), std::string::npos) << text_run.out;
}

}  // namespace
}  // namespace velmor::ctl::testing
