// The logrotate snippet of scripts/logrotate run for real by logrotate against
// a scratch installation whose logger receives a steady stream of Transaction
// Reports: every line reaches exactly one of the current and rotated files,
// and each file the logger reopens begins afresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_install.h"

namespace velmor::testing {
namespace {

constexpr const char* kLoggerDir = "logger";
// The line the logger writes to velmor.err per report it records (debug bit 1).
constexpr const char* kReportLine = "transaction log, tctl_type = 8, status = 0";
constexpr const char* kRestart = "Restarting log for logger Process";
constexpr int kRotations = 3;

std::string source_path(const std::string& rel) {
  return std::string(VELMOR_SOURCE_DIR) + "/" + rel;
}

// The text of a current or rotated log file, unpacked when compressed.
std::string read_any(const fs::path& path) {
  if (path.extension() != ".gz") return read_file(path);
  std::string text;
  FILE* in = ::popen(("gzip -dc '" + path.string() + "'").c_str(), "r");
  if (in == nullptr) return text;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) text.append(buf.data(), n);
  ::pclose(in);
  return text;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LogRotation, RotatesWhileReportsFlowWithoutLosingOrMisplacingALine) {
  if (std::system("command -v logrotate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh installs it)";
  }
  auto install = ScratchInstall::create({{{"logger", "LOGGER_PROCESS", kLoggerDir, {}}}, {}});
  ASSERT_NE(install, nullptr);
  auto pid = install->start("logger", "logger", kLoggerDir, {"-d", "1"});
  ASSERT_TRUE(pid.has_value()) << install->stderr_of("logger");

  // The snippet as an operator instantiates it, for this installation.
  std::string conf = read_file(source_path("scripts/logrotate/velmor"));
  ASSERT_NE(conf.find("@SITE_DIR@"), std::string::npos);
  conf = replace_all(conf, "@SITE_DIR@", install->core().string());
  conf = replace_all(conf, "@VELMOR_REOPEN@", source_path("scripts/logrotate/velmor-reopen"));
  const fs::path conf_file = install->root() / "logrotate.conf";
  const fs::path state_file = install->root() / "logrotate.state";
  install->write_file(conf_file, conf);
  const std::string rotate_cmd = "logrotate -f -s '" + state_file.string() + "' '" +
                                 conf_file.string() + "' 2>'" +
                                 (install->root() / "logrotate.err").string() + "'";

  // Rotations run beside the stream; each waits until the logger has reopened
  // the previous round's file and written into it.
  std::atomic<bool> rotating{true};
  std::vector<int> statuses;
  std::thread rotator([&] {
    for (int round = 0; round < kRotations; ++round) {
      wait_until([&] { return count_of(read_file(install->err_file()), kReportLine) >= 5; },
                 milliseconds(10000));
      statuses.push_back(std::system(rotate_cmd.c_str()));
    }
    rotating = false;
  });
  int sent = 0;
  while (rotating || sent < 50) {
    if (!install->send(make_report(8, 0, {51, 0, sent + 1}), install->logger_address())) break;
    ++sent;
  }
  rotator.join();
  for (int status : statuses) EXPECT_EQ(status, 0) << read_file(install->root() / "logrotate.err");
  // Reports are handled in order: once the last is in the newest file, all are.
  ASSERT_TRUE(wait_until([&] { return count_of(read_file(install->err_file()), kReportLine) > 0; },
                         milliseconds(10000)));

  // Oldest first: velmor.err.3.gz, velmor.err.2.gz, velmor.err.1, velmor.err.
  std::vector<fs::path> files;
  for (int n = kRotations; n >= 1; --n) {
    fs::path plain = install->core() / ("velmor.err." + std::to_string(n));
    files.push_back(fs::exists(plain) ? plain : fs::path(plain.string() + ".gz"));
  }
  files.push_back(install->err_file());
  size_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    ASSERT_TRUE(fs::exists(files[i]));
    const std::string text = read_any(files[i]);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Each file after the first was opened by the reopen, so it starts with
    // its banner and holds none besides: no line went to a file after it had
    // been replaced.
    if (i > 0) {
      EXPECT_EQ(count_of(text, kRestart), 1u) << text;
      EXPECT_LT(text.find(kRestart), text.find('\n')) << text;
    }
    total += count_of(text, kReportLine);
  }
  EXPECT_EQ(total, static_cast<size_t>(sent));
  // velmor.log is rotated and reopened the same way.
  EXPECT_TRUE(fs::exists(install->core() / "velmor.log.1"));
  EXPECT_TRUE(wait_for_text(install->log_file(), kRestart, milliseconds(1000)));
  EXPECT_TRUE(install->alive(*pid));
}

// velmor-reopen signals only processes that work in their pid file's
// directory, and refuses what is not an installation's directory.
TEST(LogRotation, ReopenHelperSkipsStalePidFilesAndRefusesABadSite) {
  auto install = ScratchInstall::create({{{"logger", "LOGGER_PROCESS", kLoggerDir, {}}}, {}});
  ASSERT_NE(install, nullptr);
  const std::string helper = source_path("scripts/logrotate/velmor-reopen");
  // The test process itself stands behind a pid file in a directory it does
  // not work in; a SIGUSR1 would end it.
  install->write_file(install->core() / "stale.pid", std::to_string(::getpid()));
  install->write_file(install->core() / "junk.pid", "not a pid");
  EXPECT_EQ(std::system(("'" + helper + "' '" + install->core().string() + "'").c_str()), 0);
  EXPECT_NE(
      std::system(
          ("'" + helper + "' '" + (install->root() / "none").string() + "' 2>/dev/null").c_str()),
      0);
}

}  // namespace
}  // namespace velmor::testing
