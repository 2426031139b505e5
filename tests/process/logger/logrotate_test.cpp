// The logrotate snippet of scripts/logrotate run for real by logrotate against
// a scratch installation whose logger receives a steady stream of Transaction
// Reports: every line of the logs and the transaction logs reaches exactly one
// of the current and rotated files, and each file the logger reopens begins
// afresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_install.h"

namespace velmor::testing {
namespace {

constexpr const char* kLoggerDir = "logger";
// The line the logger writes to velmor.err per report it records (debug bit 1).
constexpr const char* kReportLine = "transaction log, tctl_type = ";
constexpr const char* kRestart = "Restarting log for logger Process";
constexpr int kRotations = 3;
// Reports alternate between an inbound and an outbound record, so two of the
// logger's transaction logs fill at once.
constexpr int kReportTypes[] = {8, 4};
constexpr const char* kTransLogs[] = {"server_trans.log", "client_trans.log"};
constexpr int kSeqProcess = 51;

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

// A current log and its rotated files, oldest first: NAME.3.gz, NAME.2.gz,
// NAME.1, NAME (whichever of NAME.n and NAME.n.gz exists).
std::vector<fs::path> generations(const fs::path& current) {
  std::vector<fs::path> files;
  for (int n = kRotations; n >= 1; --n) {
    fs::path plain = current.string() + "." + std::to_string(n);
    files.push_back(fs::exists(plain) ? plain : fs::path(plain.string() + ".gz"));
  }
  files.push_back(current);
  return files;
}

// The report numbers (third seq_id part) of a transaction log's lines, in file
// order; -1 for a line that is not one whole line of a report.
std::vector<int> report_numbers(const std::string& text) {
  static const std::regex line(R"(\d{8} \d{6}\|0\|\.{104}\|\|)" + std::to_string(kSeqProcess) +
                               R"(-0-(\d+)\|0\|No Error)");
  std::vector<int> numbers;
  std::istringstream in(text);
  for (std::string one; std::getline(in, one);) {
    std::smatch m;
    numbers.push_back(std::regex_match(one, m, line) ? std::stoi(m[1].str()) : -1);
  }
  return numbers;
}

TEST(LogRotation, RotatesWhileReportsFlowWithoutLosingOrMisplacingALine) {
  if (std::system("command -v logrotate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh installs it)";
  }
  auto install = ScratchInstall::create({{{"logger", "LOGGER_PROCESS", kLoggerDir, {}}}, {}});
  ASSERT_NE(install, nullptr);
  auto pid = install->start("logger", "logger", kLoggerDir, {"-d", "1"});
  ASSERT_TRUE(pid.has_value()) << install->stderr_of("logger");
  // An interface's transaction log, one directory below the site's as the
  // logger's are: the snippet rotates it too.
  const fs::path interface_log = install->core() / "dirorders" / "client_trans.log";
  fs::create_directories(interface_log.parent_path());
  install->write_file(interface_log, "an interface's transaction\n");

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
  std::vector<fs::path> trans_logs;
  for (const char* name : kTransLogs) trans_logs.push_back(install->dir(kLoggerDir) / name);

  // Rotations run beside the stream; each waits until the logger has reopened
  // the previous round's files and written into each.
  std::atomic<bool> rotating{true};
  std::vector<int> statuses;
  std::thread rotator([&] {
    for (int round = 0; round < kRotations; ++round) {
      wait_until(
          [&] {
            if (count_of(read_file(install->err_file()), kReportLine) < 5) return false;
            for (const fs::path& log : trans_logs) {
              if (read_file(log).empty()) return false;
            }
            return true;
          },
          milliseconds(10000));
      statuses.push_back(std::system(rotate_cmd.c_str()));
    }
    rotating = false;
  });
  // Reports go on after the last rotation, so the newest files are written too.
  int sent = 0;
  for (int after = 0; rotating || after < 5 || sent < 50; after += rotating ? 0 : 1) {
    const int type = kReportTypes[sent % 2];
    if (!install->send(make_report(type, 0, {kSeqProcess, 0, sent + 1}),
                       install->logger_address())) {
      break;
    }
    ++sent;
  }
  rotator.join();
  for (int status : statuses) EXPECT_EQ(status, 0) << read_file(install->root() / "logrotate.err");
  // Reports are handled in order: once the last is in the newest file, all are.
  EXPECT_TRUE(wait_until(
      [&] {
        const std::vector<int> numbers = report_numbers(read_file(trans_logs[(sent - 1) % 2]));
        return !numbers.empty() && numbers.back() == sent;
      },
      milliseconds(10000)));

  // reports_in_err[i]: report lines in velmor.err's generations up to i.
  const std::vector<fs::path> err_files = generations(install->err_file());
  std::vector<size_t> reports_in_err;
  size_t total = 0;
  for (size_t i = 0; i < err_files.size(); ++i) {
    SCOPED_TRACE(err_files[i].string());
    ASSERT_TRUE(fs::exists(err_files[i]));
    const std::string text = read_any(err_files[i]);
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
    reports_in_err.push_back(total);
  }
  EXPECT_EQ(total, static_cast<size_t>(sent));

  // The transaction logs: every report's line, whole, exactly once, and in
  // the order sent across the generations, oldest first, so no line reached a
  // file after a newer one had taken its place. The logger moves to the new
  // transaction logs on the reopen that starts the new velmor.err: at most the
  // report in hand at that moment has its velmor.err line in the old
  // generation and its transaction line in the new one.
  std::vector<std::vector<int>> numbers_by_log(std::size(kTransLogs));
  size_t trans_lines = 0;
  for (size_t g = 0; g < err_files.size(); ++g) {
    for (size_t t = 0; t < trans_logs.size(); ++t) {
      const fs::path file = generations(trans_logs[t])[g];
      SCOPED_TRACE(file.string());
      ASSERT_TRUE(fs::exists(file));
      const std::string text = read_any(file);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      for (int number : report_numbers(text)) {
        EXPECT_NE(number, -1) << text;
        numbers_by_log[t].push_back(number);
        ++trans_lines;
      }
    }
    EXPECT_LE(trans_lines, reports_in_err[g]) << "generation " << g;
    EXPECT_GE(trans_lines + 1, reports_in_err[g]) << "generation " << g;
  }
  for (size_t t = 0; t < trans_logs.size(); ++t) {
    std::vector<int> expected;
    for (int n = static_cast<int>(t) + 1; n <= sent; n += 2) expected.push_back(n);
    EXPECT_EQ(numbers_by_log[t], expected) << kTransLogs[t];
  }
  EXPECT_EQ(read_any(interface_log.string() + ".1"), "an interface's transaction\n");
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
