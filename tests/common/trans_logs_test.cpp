// Unit tests of the transaction log files: they follow the reopen of the log
// files after SIGUSR1 (a renamed file is let go, the next line goes to a new
// file of the same name), also one that could not be opened before, and many
// writers racing reopens lose, tear or misplace no line.
#include "common/trans_logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"

namespace {

using velmor_test::CapturedFd;
using velmor_test::read_file;
using velmor_test::ScratchDir;
using velmor_test::split_lines;

constexpr int kClientClass = 0;  // client_trans.log
constexpr int kServerClass = 2;  // server_trans.log

// Runs each test in a scratch directory (the transaction logs are named
// relative to the working directory) with the log files open there.
class TransLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(program, sizeof program, "%s", "tester");
    debug_level = 0;
    ia_flushlogs = 0;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ia_trans_logs_close();
    ia_log_init(dir_.file("velmor.log").c_str(), dir_.file("velmor.err").c_str(), nullptr);
  }

  void TearDown() override {
    ia_trans_logs_close();
    ia_log_close();
    std::filesystem::current_path(old_cwd_);
  }

  static void write(int tctl_class, const std::string& line) {
    ASSERT_EQ(ia_trans_log_write(tctl_class, line.data(), line.size()), 0);
  }

  // What a SIGUSR1 does: the handler only sets the flag.
  static void signal_reopen() { ia_flushlogs = 1; }

  velmor::testing::GlobalsGuard globals_;  // declared first, so it restores last
  ScratchDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(TransLogTest, NextLineAfterAReopenGoesToANewFileOfTheSameName) {
  write(kClientClass, "one\n");
  write(kServerClass, "server one\n");
  ASSERT_EQ(std::rename("client_trans.log", "client_trans.log.1"), 0);
  ASSERT_EQ(std::rename("server_trans.log", "server_trans.log.1"), 0);

  signal_reopen();
  write(kClientClass, "two\n");
  // The flag is taken by the first writer; the log files were reopened too.
  EXPECT_EQ(ia_flushlogs.load(), 0);
  EXPECT_NE(read_file(dir_.file("velmor.err")).find("Restarting log for tester Process"),
            std::string::npos);
  write(kClientClass, "three\n");
  // Another file follows the same reopen at its own next line.
  write(kServerClass, "server two\n");

  EXPECT_EQ(read_file(dir_.file("client_trans.log.1")), "one\n");
  EXPECT_EQ(read_file(dir_.file("client_trans.log")), "two\nthree\n");
  EXPECT_EQ(read_file(dir_.file("server_trans.log.1")), "server one\n");
  EXPECT_EQ(read_file(dir_.file("server_trans.log")), "server two\n");
}

TEST_F(TransLogTest, LogFilesReopenedByALogLineAreFollowedToo) {
  write(kClientClass, "one\n");
  ASSERT_EQ(std::rename("client_trans.log", "client_trans.log.1"), 0);
  signal_reopen();
  // The log line carries out the reopen and clears the flag before any
  // transaction line is written.
  ia_log(-5, "a log line\n");
  ASSERT_EQ(ia_flushlogs.load(), 0);
  write(kClientClass, "two\n");

  EXPECT_EQ(read_file(dir_.file("client_trans.log.1")), "one\n");
  EXPECT_EQ(read_file(dir_.file("client_trans.log")), "two\n");
}

TEST_F(TransLogTest, FileThatCouldNotBeOpenedIsTriedAgainAfterAReopen) {
  // A directory in the file's place: the open fails, lines go to stderr.
  std::filesystem::create_directory(dir_.file("client_trans.log"));
  {
    CapturedFd err(STDERR_FILENO);
    write(kClientClass, "to stderr\n");
    write(kClientClass, "to stderr too\n");
    const std::string text = err.release();
    EXPECT_NE(text.find("to stderr\nto stderr too\n"), std::string::npos) << text;
    // Said once, not per line.
    const std::string complaint = "can't open client_trans.log, Log to stderr";
    EXPECT_EQ(text.find(complaint), text.rfind(complaint)) << text;
    EXPECT_NE(text.find(complaint), std::string::npos) << text;
  }

  std::filesystem::remove(dir_.file("client_trans.log"));
  signal_reopen();
  write(kClientClass, "to the file\n");
  EXPECT_EQ(read_file(dir_.file("client_trans.log")), "to the file\n");
}

// Writers on many threads, on two files, while another thread renames the
// files and asks for reopens: every line lands whole, exactly once, and each
// writer's lines run in order across the generations, oldest first, so no
// line went to a file after a newer one had replaced it.
TEST_F(TransLogTest, ConcurrentWritersSurviveReopens) {
  constexpr int kWriters = 6;
  constexpr int kMinLinesPerWriter = 1500;
  constexpr int kReopens = 40;
  const std::string payload(200, 'p');
  const int classes[] = {kClientClass, kServerClass};
  const char* names[] = {"client_trans.log", "server_trans.log"};

  // Writers go on until every reopen is done, so each round finds them busy.
  std::atomic<bool> reopening{true};
  std::vector<int> written(kWriters, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      int i = 0;
      for (; reopening || i < kMinLinesPerWriter; ++i) {
        const std::string line =
            "W" + std::to_string(w) + " L" + std::to_string(i) + " " + payload + "\n";
        ia_trans_log_write(classes[w % 2], line.data(), line.size());
      }
      written[w] = i;
    });
  }
  // Generations of each file, oldest first; the current one is added last.
  std::map<std::string, std::vector<std::string>> generations;
  std::thread reopener([&] {
    for (int r = 0; r < kReopens; ++r) {
      for (const char* name : names) {
        const std::string moved = std::string(name) + "." + std::to_string(r);
        if (std::rename(name, moved.c_str()) == 0) generations[name].push_back(moved);
      }
      signal_reopen();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reopening = false;
  });
  reopener.join();
  for (std::thread& t : writers) t.join();

  const std::regex writer_line("^W(\\d+) L(\\d+) " + payload + "$");
  std::map<int, int> next_of_writer;
  int lines = 0;
  size_t files_with_lines = 0;
  for (const char* name : names) {
    generations[name].push_back(name);
    for (const std::string& file : generations[name]) {
      const std::vector<std::string> file_lines = split_lines(read_file(dir_.file(file)));
      if (!file_lines.empty()) ++files_with_lines;
      for (const std::string& line : file_lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, writer_line)) << file << ": " << line;
        const int w = std::stoi(m[1].str());
        const int i = std::stoi(m[2].str());
        ASSERT_EQ(i, next_of_writer[w]) << file << ": writer " << w;
        next_of_writer[w] = i + 1;
        ++lines;
      }
    }
  }
  int total = 0;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(next_of_writer[w], written[w]) << w;
    total += written[w];
  }
  EXPECT_EQ(lines, total);
  // The reopens really moved the writers on: more than one file per log.
  EXPECT_GT(files_with_lines, std::size(names));
}

}  // namespace
