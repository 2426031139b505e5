// The command line: usage errors and their exit code, help, errors of an
// unreadable installation in text and JSON, and --json wherever it is given.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/tools/ctl_fixture.h"

namespace velmor::ctl::testing {
namespace {

// Uses TreeTest unchanged; each test writes only the files it needs.
class CliTest : public TreeTest {};

TEST_F(CliTest, BadCommandLinesGiveUsageAndTwo) {
  // A valid installation, so every failure below comes from the command line.
  write("velmor.conf",
        "[default]\nprocess_names = client\n[client]\nprocess_type = CLIENT_PROCESS\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"--verbose", "status"}, "unknown option --verbose"},
      {{"--config"}, "--config needs a value"},
      {{"status", "extra"}, "status takes no arguments"},
      {{"pending", "--older-than", "soon"}, "pending: not a duration: soon"},
      {{"pending", "--older-than"}, "pending: --older-than needs a DURATION"},
      {{"pending", "--newer"}, "pending: unexpected argument --newer"},
  };
  // Each case must exit with kExitUsage, print "velmorctl: " and its message followed by the usage
  // text on stderr, and print nothing on stdout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Run r = ctl(c.args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find(std::string("velmorctl: ") + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: velmorctl"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, HelpListsEveryCommandOnStandardOutput) {
  // Both spellings must list every entry of command_table, each indented by two spaces, with
  // nothing on stderr.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}}) {
    const Run r = ctl(args);
    EXPECT_EQ(r.code, kExitOk);
    for (const Command& c : command_table()) {
      EXPECT_NE(r.out.find(std::string("  ") + c.name), std::string::npos) << c.name;
    }
    EXPECT_EQ(r.err, "");
  }
  // Help after a command prints that command's own synopsis, and the exit is still kExitOk.
  const Run one = ctl({"pending", "--help"});
  EXPECT_EQ(one.code, kExitOk);
  EXPECT_NE(one.out.find("pending [--older-than DURATION]"), std::string::npos) << one.out;
}

TEST_F(CliTest, AnUnreadableInstallationIsThreeInTextAndJson) {
  // No velmor.conf is written, so loading the installation fails and the error names its path
  // under core_.
  const Run text = ctl({"status"});
  EXPECT_EQ(text.code, kExitInstall);
  EXPECT_NE(text.err.find("velmorctl: cannot read the configuration file " +
                          (core_ / "velmor.conf").string()),
            std::string::npos)
      << text.err;
  EXPECT_EQ(text.out, "");

  // With --json given before the command, the error arrives on stdout as an object carrying "exit"
  // and "error".
  const Run json = ctl({"--json", "certs"});
  EXPECT_EQ(json.code, kExitInstall);
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["exit"], kExitInstall);
  EXPECT_NE(doc["error"].get<std::string>().find("cannot read"), std::string::npos);
}

TEST_F(CliTest, ConfigAndJsonAreTakenWhereOperatorsWriteThem) {
  // A configuration outside the core directory, named by --config=...
  write("etc/other.conf",
        "[default]\nprocess_names = client\nclusternum = 7\n"
        "[client]\nprocess_type = CLIENT_PROCESS\n");
  // Here --config uses the "=" form, and --json comes after the command.
  const Run r = ctl({"--config=" + (core_ / "etc/other.conf").string(), "status", "--json"});
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["processes"].size(), 1u);
  EXPECT_EQ(doc["processes"][0]["name"], "client");
  EXPECT_EQ(doc["processes"][0]["address"], "127.0.0.1:8010");
}

}  // namespace
}  // namespace velmor::ctl::testing
