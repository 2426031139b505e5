// velmorctl status against a running scratch installation: a real logger and
// client hub, stand-ins listening where the IAPs and interfaces would, a stale
// pid file, and a process stopped while the test looks on. The tool is the
// built program, run in the core directory as an operator runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/process/client/client_test_fixture.h"

namespace velmor::testing {
namespace {

nlohmann::json by_name(const nlohmann::json& doc, const std::string& name) {
  for (const nlohmann::json& p : doc["processes"]) {
    if (p["name"] == name) return p;
  }
  ADD_FAILURE() << "no process " << name << " in " << doc.dump();
  return nlohmann::json::object();
}

TEST(VelmorctlStatus, ShowsRunningStoppedAndStaleProcessesAndTheirListeners) {
  std::unique_ptr<Hub> hub = start_hub();
  ASSERT_NE(hub, nullptr);
  ScratchInstall& install = *hub->install;
  const std::optional<pid_t> logger = [&]() -> std::optional<pid_t> {
    const std::string text = read_file(install.dir("logger") / "logger.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }();
  ASSERT_TRUE(logger.has_value());
  // iap3's pid file names a live process of another directory: this test.
  install.write_file(install.core() / "iap3.pid", std::to_string(::getpid()) + "\n");
  // inter2's stand-in goes: nothing listens on its address any more.
  hub->inter2.reset();

  ProgramRun run = install.run("velmorctl", "velmorctl", "", {"--json", "status"});
  EXPECT_EQ(run.status, 1) << run.err;
  nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["processes"].size(), 7u);

  nlohmann::json p = by_name(doc, "logger");
  EXPECT_EQ(p["state"], "running");
  EXPECT_EQ(p["pid"], *logger);
  EXPECT_EQ(p["address"], install.address(0));
  EXPECT_EQ(p["listening"], true);
  EXPECT_EQ(p["dir"], install.dir("logger").string());

  p = by_name(doc, "client");
  EXPECT_EQ(p["state"], "running");
  EXPECT_EQ(p["pid"], hub->client);
  EXPECT_EQ(p["address"], install.address(3));
  EXPECT_EQ(p["listening"], true);

  // Not running, though a stand-in holds its address.
  p = by_name(doc, "iap2");
  EXPECT_EQ(p["state"], "stopped");
  EXPECT_TRUE(p["pid"].is_null());
  EXPECT_EQ(p["address"], install.address(kIap2));
  EXPECT_EQ(p["listening"], true);

  p = by_name(doc, "iap3");
  EXPECT_EQ(p["state"], "stale");
  EXPECT_EQ(p["pid"], ::getpid());
  EXPECT_NE(p["why"].get<std::string>().find("runs in"), std::string::npos);

  p = by_name(doc, "inter2");
  EXPECT_EQ(p["state"], "stopped");
  EXPECT_EQ(p["address"], install.address(kInter2));
  EXPECT_EQ(p["listening"], false);

  // The hub stopped: it leaves its pid file, but no process and no listener.
  ASSERT_EQ(install.stop(hub->client), 0);
  run = install.run("velmorctl", "velmorctl", "", {"status"});
  EXPECT_EQ(run.status, 1);
  const size_t at = run.out.find("\nclient ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string client_line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
  EXPECT_NE(client_line.find("stopped"), std::string::npos) << client_line;
  EXPECT_NE(client_line.find(install.address(3)), std::string::npos) << client_line;
  EXPECT_NE(client_line.find(" no (pid file left behind: no process " +
                             std::to_string(hub->client) + ")"),
            std::string::npos)
      << client_line;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace velmor::testing
