// Unit tests of the logging routine: routing by level and debug bits, the
// error-log prefix, cut of over-long lines, the alert file, the reopen after
// SIGUSR1 and logging from many threads while the files are reopened.
#include "common/ia_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_globals.h"
#include "common/thread_registry.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"

namespace {

using velmor_test::CapturedFd;
using velmor_test::read_file;
using velmor_test::ScratchDir;
using velmor_test::split_lines;

// "YYYYmmdd HHMMSS.mmm:tester(ppppp:tt):"
const char kPrefixPattern[] = R"(\d{8} \d{6}\.\d{3}:tester\(\d{5,}:\d{2}\):)";

// The message of an error-log line after a well-formed prefix, or nullopt.
// (Keeps std::regex off long messages, which it matches recursively.)
std::optional<std::string> message_of(const std::string& line) {
  // The stamp ends at the first "):", after the pid and slot. Only that short head goes through
  // the regex; for example, a line ending ":tester(01234:00):next" yields "next".
  size_t end = line.find("):");
  if (end == std::string::npos) return std::nullopt;
  // nullopt tells the caller that the line lacks a well-formed stamp, so comparing the result with
  // a string fails rather than throwing.
  if (!std::regex_match(line.substr(0, end + 2), std::regex(kPrefixPattern))) return std::nullopt;
  return line.substr(end + 2);
}

class LogTest : public ::testing::Test {
 protected:
  // The globals that decide routing and the pid field are reset, then all three files are opened
  // in the scratch directory. The files may already hold lines written when they opened, which is
  // why capture works from differences.
  void SetUp() override {
    std::snprintf(program, sizeof program, "%s", "tester");
    debug_level = 0;
    verbose_flag = 0;
    ia_pid = 0;
    ia_flushlogs = 0;
    log_ = dir_.file("velmor.log");
    err_ = dir_.file("velmor.err");
    alert_ = dir_.file("velmor.alert");
    ia_log_init(log_.c_str(), err_.c_str(), alert_.c_str());
  }

  void TearDown() override { ia_log_close(); }

  // What each destination received while `action` ran.
  struct Output {
    std::string out, err_stream, log, err_log;
  };
  // capture notes the file contents before the action and returns only what was appended; stdout
  // and stderr are caught at the descriptor level for the action's duration.
  template <typename F>
  Output capture(F action) {
    std::string log_before = read_file(log_);
    std::string err_before = read_file(err_);
    CapturedFd out(STDOUT_FILENO);
    CapturedFd err(STDERR_FILENO);
    action();
    Output o;
    o.err_stream = err.release();
    o.out = out.release();
    // Taking the text past the earlier size assumes that the files only grow while the action
    // runs.
    o.log = read_file(log_).substr(log_before.size());
    o.err_log = read_file(err_).substr(err_before.size());
    return o;
  }

  velmor::testing::GlobalsGuard globals_;  // declared first, so it restores last
  ScratchDir dir_;
  std::string log_, err_, alert_;
};

// One row of the routing table: the level given to ia_log, the debug and verbose globals, and
// which of the four destinations must get the line.
struct RouteCase {
  int level;
  int debug;
  int verbose;
  bool to_stdout, to_stderr, to_log, to_err_log;
};

TEST_F(LogTest, RoutesEachLevelAsTheTableSays) {
  // By the table: -1 goes to stderr and the error log; -2 goes to stdout only with verbose and to
  // the error log only with a nonzero debug; -3 goes to stdout, -4 to the log file, -5 to the
  // error log, and 0 to stdout and the log file. Positive levels reach only the error log: with
  // debug 9, levels 1 and 8 are logged but 2 is not; 4096 is logged with debug 0x1000; level 3
  // with debug 3 and 8192 with debug -1 are not.
  const RouteCase cases[] = {
      // level, debug, verbose: stdout, stderr, log file, error log
      {-1, 0, 0, false, true, false, true},      {-2, 0, 0, false, false, false, false},
      {-2, 0, 1, true, false, false, false},     {-2, 1, 0, false, false, false, true},
      {-2, 1, 1, true, false, false, true},      {-3, 0, 0, true, false, false, false},
      {-4, 0, 0, false, false, true, false},     {-5, 0, 0, false, false, false, true},
      {0, 0, 0, true, false, true, false},       {-6, -1, 1, false, false, false, false},
      {1, 0, 0, false, false, false, false},     {1, 9, 0, false, false, false, true},
      {8, 9, 0, false, false, false, true},      {2, 9, 0, false, false, false, false},
      {3, 3, 0, false, false, false, false},     {4096, 0x1000, 0, false, false, false, true},
      {8192, -1, 0, false, false, false, false},
  };
  // Only the error log gets the stamp; stdout, stderr and the log file get the bare formatted
  // text.
  const std::regex stamped(std::string("^") + kPrefixPattern + "routed line\n$");
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "level " << c.level << " debug " << c.debug << " verbose " << c.verbose);
    debug_level = c.debug;
    verbose_flag = c.verbose;
    // ia_log_enabled must agree with the table: it is true exactly when at least one destination
    // receives the line.
    EXPECT_EQ(ia_log_enabled(c.level), c.to_stdout || c.to_stderr || c.to_log || c.to_err_log);
    Output o = capture([&] { ia_log(c.level, "routed %s\n", "line"); });
    EXPECT_EQ(o.out, c.to_stdout ? "routed line\n" : "");
    EXPECT_EQ(o.err_stream, c.to_stderr ? "routed line\n" : "");
    EXPECT_EQ(o.log, c.to_log ? "routed line\n" : "");
    if (c.to_err_log) {
      EXPECT_TRUE(std::regex_match(o.err_log, stamped)) << o.err_log;
    } else {
      EXPECT_EQ(o.err_log, "");
    }
  }
}

TEST_F(LogTest, PrefixCarriesTimeProgramPidAndSlot) {
  // An ia_pid of 4242 shows as 04242, padded to five digits.
  ia_pid = 4242;
  char before[32], after[32];
  // time() reads the coarse clock, which can lag the log's own clock by a
  // tick across a second boundary; read the same clock the log reads.
  auto now_seconds = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::time_t>(ts.tv_sec);
  };
  // The two readings bracket the call, so the stamp's seconds must lie between them. Text of the
  // form "YYYYmmdd HHMMSS" sorts in time order, so plain string comparison works.
  std::time_t t0 = now_seconds();
  Output o = capture([] { ia_log(-5, "hello %d\n", 7); });
  std::time_t t1 = now_seconds();
  std::strftime(before, sizeof before, "%Y%m%d %H%M%S", std::localtime(&t0));
  std::strftime(after, sizeof after, "%Y%m%d %H%M%S", std::localtime(&t1));

  std::smatch m;
  const std::regex line(R"(^(\d{8} \d{6})\.\d{3}:tester\(04242:(\d{2})\):hello 7\n$)");
  ASSERT_TRUE(std::regex_match(o.err_log, m, line)) << o.err_log;
  EXPECT_GE(m[1].str(), std::string(before));
  EXPECT_LE(m[1].str(), std::string(after));
  // The two-digit field after the pid is the calling thread's slot as ia_get_thread reports it.
  EXPECT_EQ(std::stoi(m[2].str()), ia_get_thread());
}

// SetUp leaves ia_pid at 0, so the prefix falls back to getpid(), also padded to five digits.
TEST_F(LogTest, PrefixUsesOwnProcessIdUntilRecorded) {
  Output o = capture([] { ia_log(-5, "x\n"); });
  char pid[16];
  std::snprintf(pid, sizeof pid, "(%05d:", static_cast<int>(getpid()));
  EXPECT_NE(o.err_log.find(pid), std::string::npos) << o.err_log;
}

// A 100000-character message overflows the buffer. The stamped error-log line is cut to
// kLogBufferSize - 1 bytes including its newline, and the -3 copy on stdout is cut to the same
// size and still ends in a newline. The following short call is unaffected.
TEST_F(LogTest, CutsLinesLongerThanTheBuffer) {
  const std::string big(100000, 'x');
  Output o = capture([&] {
    ia_log(-5, "%s\n", big.c_str());
    ia_log(-3, "%s\n", big.c_str());
    ia_log(-5, "next\n");
  });
  std::vector<std::string> lines = split_lines(o.err_log);
  ASSERT_EQ(lines.size(), 2u);
  // split_lines drops the newline, hence the + 1.
  EXPECT_EQ(lines[0].size() + 1, kLogBufferSize - 1);
  std::optional<std::string> cut = message_of(lines[0]);
  ASSERT_TRUE(cut.has_value());
  // Only the leading x's survive the cut; nothing else follows the stamp.
  EXPECT_EQ(cut->find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(message_of(lines[1]), "next");
  EXPECT_EQ(o.out.size(), kLogBufferSize - 1);
  EXPECT_EQ(o.out.back(), '\n');
}

// -1 writes bare text to stderr and the same text with a stamp to the error log.
TEST_F(LogTest, LevelMinusOneIsPlainOnStderrAndStampedInErrorLog) {
  Output o = capture([] { ia_log(-1, "ERROR: %s\n", "bad"); });
  EXPECT_EQ(o.err_stream, "ERROR: bad\n");
  EXPECT_TRUE(
      std::regex_match(o.err_log, std::regex(std::string("^") + kPrefixPattern + "ERROR: bad\n$")));
}

TEST_F(LogTest, AlertsGoToTheAlertFile) {
  const std::string line = "20240101|tester|-6|Generic Error\n";
  // The alert bytes are written exactly as given, with no stamp added.
  ia_write_alert(line.data(), line.size());
  EXPECT_EQ(read_file(alert_), line);
}

// When no file can be opened, each destination falls back: the log file to stdout, and the error
// log and alerts both to stderr. Each fallback is announced on stderr.
TEST_F(LogTest, UnopenableFilesFallBackToStandardStreams) {
  const std::string bad_err = dir_.file("missing/velmor.err");
  const std::string bad_log = dir_.file("missing/velmor.log");
  const std::string bad_alert = dir_.file("missing/velmor.alert");
  // Capture begins before ia_log_init so that the notices about the failed opens are caught too.
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  ia_log_init(bad_log.c_str(), bad_err.c_str(), bad_alert.c_str());
  ia_log(-4, "to the log\n");
  ia_log(-5, "to the error log\n");
  ia_write_alert("alert|line\n", 11);
  std::string err_text = err.release();
  std::string out_text = out.release();

  EXPECT_NE(err_text.find("Can't open " + bad_err + ", error Log to stderr\n"), std::string::npos);
  EXPECT_NE(err_text.find("Can't open " + bad_log + ", Log to stdout\n"), std::string::npos);
  EXPECT_NE(err_text.find("Can't open " + bad_alert + ", Logging all alerts to " + bad_err),
            std::string::npos);
  EXPECT_TRUE(
      std::regex_search(err_text, std::regex(kPrefixPattern + std::string("to the error"))));
  EXPECT_NE(err_text.find("alert|line\n"), std::string::npos);
  EXPECT_NE(out_text.find("to the log\n"), std::string::npos);
}

// While the files are closed, lines meant for them are lost rather than redirected to the standard
// streams; -1 still reaches stderr.
TEST_F(LogTest, FileLinesAreDroppedWhileTheFilesAreClosed) {
  ia_log_close();
  Output o = capture([] {
    ia_log(-4, "lost\n");
    ia_log(-5, "lost\n");
    ia_log(-1, "kept\n");
  });
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(o.err_log, "");
  EXPECT_EQ(o.err_stream, "kept\n");
}

// At debug 0 nothing is dumped. At debug 1 each non-empty input line becomes one stamped error-log
// line indented by two spaces, including a final line with no newline. The empty line is skipped,
// so four input lines give three.
TEST_F(LogTest, DumpsRawInputOneLinePerNonEmptyLine) {
  const std::string text = "ISA*00\n\nGS*PO\nIEA*1";
  Output quiet = capture([&] { dump_raw_input(text.data(), static_cast<int>(text.size())); });
  EXPECT_EQ(quiet.err_log, "");

  debug_level = 1;
  Output o = capture([&] { dump_raw_input(text.data(), static_cast<int>(text.size())); });
  std::vector<std::string> lines = split_lines(o.err_log);
  ASSERT_EQ(lines.size(), 3u);
  const std::string p = std::string("^") + kPrefixPattern;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(p + "  ISA\\*00$")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(p + "  GS\\*PO$")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(p + "  IEA\\*1$")));
}

// Both files are renamed away before the flag is set. The next ia_log call writes its line to the
// old error log, clears the flag and reopens, so new files at the old names begin with the restart
// banner.
TEST_F(LogTest, ReopensAfterTheFlushFlag) {
  const std::string old_err = err_ + ".old";
  const std::string old_log = log_ + ".old";
  ASSERT_EQ(std::rename(err_.c_str(), old_err.c_str()), 0);
  ASSERT_EQ(std::rename(log_.c_str(), old_log.c_str()), 0);

  ia_flushlogs = 1;
  ia_log(-5, "last line of the old file\n");
  // The same call clears the flag, so only one reopen happens.
  EXPECT_EQ(ia_flushlogs.load(), 0);
  ia_log(-5, "first line after\n");

  std::vector<std::string> old_lines = split_lines(read_file(old_err));
  ASSERT_FALSE(old_lines.empty());
  EXPECT_NE(old_lines.back().find("last line of the old file"), std::string::npos);

  std::vector<std::string> new_lines = split_lines(read_file(err_));
  ASSERT_EQ(new_lines.size(), 2u);
  const std::string p = std::string("^") + kPrefixPattern;
  EXPECT_TRUE(std::regex_match(new_lines[0],
                               std::regex(p + "Restarting log for tester Process ========$")));
  EXPECT_TRUE(std::regex_match(new_lines[1], std::regex(p + "first line after$")));
  // The plain log file gets the restart banner without a stamp and nothing else.
  EXPECT_EQ(read_file(log_), "Restarting log for tester Process ========\n");
}

// Runs in a fresh process, so this is the first opening of the files there.
TEST(LogFirstOpen, WritesStartingLines) {
  // The threadsafe style runs the child by re-executing the test binary, so no earlier test has
  // opened the log files there; only a first open writes the Starting banner.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string log = dir.file("velmor.log");
  const std::string err = dir.file("velmor.err");
  // The child builds its own ScratchDir and ends with _Exit, which skips destructors, so it
  // removes that directory itself. Its alert path is null.
  EXPECT_EXIT(
      {
        std::snprintf(program, sizeof program, "%s", "tester");
        ia_log_init(log.c_str(), err.c_str(), nullptr);
        bool ok = read_file(log) == "Starting tester Process ==================\n" &&
                  std::regex_match(read_file(err),
                                   std::regex(std::string("^") + kPrefixPattern +
                                              "Starting tester Process ==================\n$"));
        ia_log_close();
        std::filesystem::remove_all(dir.path());  // the child's own directory
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Writers on many threads while another thread renames the files and asks for
// reopens: every line lands whole, exactly once, in one of the files.
TEST_F(LogTest, ConcurrentWritersSurviveReopens) {
  // Six writers write 1500 lines each, 9000 in all, and send an alert every tenth line, 150 each.
  // Meanwhile 40 renames and reopens run.
  constexpr int kWriters = 6;
  constexpr int kLinesPerWriter = 1500;
  constexpr int kReopens = 40;
  const std::string payload(200, 'p');

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLinesPerWriter; ++i) {
        ia_log(-5, "W%d L%d %s\n", w, i, payload.c_str());
        if (i % 10 == 0) {
          char alert[64];
          int n = std::snprintf(alert, sizeof alert, "A%d|%d|alert\n", w, i);
          ia_write_alert(alert, static_cast<size_t>(n));
        }
      }
    });
  }
  std::vector<std::string> err_files;
  std::thread reopener([&] {
    for (int r = 0; r < kReopens; ++r) {
      std::string moved = err_ + "." + std::to_string(r);
      // Only names that were actually renamed are kept; a rename made before the file was
      // re-created fails and is skipped. err_files is used only by the reopener until it is
      // joined.
      if (std::rename(err_.c_str(), moved.c_str()) == 0) err_files.push_back(moved);
      ia_flushlogs = 1;
      // Setting the flag makes the next ia_log call on any thread reopen the files; this call may
      // be that one.
      ia_log(-5, "reopen %d\n", r);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::thread& t : writers) t.join();
  reopener.join();
  // The current name is read last, since it holds the lines written after the final reopen.
  err_files.push_back(err_);

  const std::regex writer_line(std::string("^") + kPrefixPattern + "W(\\d+) L(\\d+) " + payload +
                               "$");
  const std::regex reopen_line(std::string("^") + kPrefixPattern + "reopen \\d+$");
  const std::regex restart_line(std::string("^") + kPrefixPattern +
                                "(Restarting log for tester Process ========|"
                                "Starting tester Process ==================)$");
  // writer_lines counts every match, while seen counts distinct (writer, line) pairs, so both
  // reach 9000 only if each line appears exactly once. Any other line must be a whole reopen line,
  // so a torn or mixed line fails.
  std::set<std::pair<int, int>> seen;
  int writer_lines = 0, restarts = 0;
  for (const std::string& file : err_files) {
    for (const std::string& line : split_lines(read_file(file))) {
      std::smatch m;
      if (std::regex_match(line, m, writer_line)) {
        ++writer_lines;
        seen.insert({std::stoi(m[1].str()), std::stoi(m[2].str())});
      } else if (std::regex_match(line, restart_line)) {
        ++restarts;
      } else {
        EXPECT_TRUE(std::regex_match(line, reopen_line)) << file << ": " << line;
      }
    }
  }
  EXPECT_EQ(writer_lines, kWriters * kLinesPerWriter);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLinesPerWriter));
  // At least one banner shows that reopens happened during the run.
  EXPECT_GE(restarts, 1);

  const std::regex alert_line(R"(^A\d+\|\d+\|alert$)");
  std::vector<std::string> alerts = split_lines(read_file(alert_));
  // 1500 / 10 = 150 alerts per writer, 900 in all, each whole. The alert file is never renamed, so
  // it holds all of them.
  EXPECT_EQ(alerts.size(), static_cast<size_t>(kWriters * (kLinesPerWriter / 10)));
  for (const std::string& line : alerts) EXPECT_TRUE(std::regex_match(line, alert_line)) << line;
}

}  // namespace
