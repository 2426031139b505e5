// Unit tests of the file helpers: existence and removal, safe_rename with its
// error and fatal branches, basename2, and millisleep under signals.
#include "common/ia_filesup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/ia_globals.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"

namespace {

using velmor_test::CapturedFd;
using velmor_test::read_file;
using velmor_test::ScratchDir;
using velmor_test::write_file;

// A direct filesystem check, so the removal and rename tests do not depend on iFileExists, which
// is itself under test.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// iFileExists is not a boolean. It answers 1 for any existing path, including a directory, and 2
// for a missing path or an empty string.
TEST(FileExists, AnswersOneForAnExistingPathAndTwoOtherwise) {
  ScratchDir dir;
  write_file(dir.file("a"), "x");
  EXPECT_EQ(iFileExists(dir.file("a").c_str()), 1);
  EXPECT_EQ(iFileExists(dir.path().c_str()), 1);
  EXPECT_EQ(iFileExists(dir.file("missing").c_str()), 2);
  EXPECT_EQ(iFileExists(""), 2);
}

// Each of the three calls with a null path writes one assertion line to stderr, so the captured
// text must hold exactly three lines. rfind(prefix, 0) == 0 checks that the text starts with the
// shared prefix.
TEST(FileExists, ReportsAMissingArgument) {
  CapturedFd err(STDERR_FILENO);
  EXPECT_EQ(iFileExists(nullptr), 2);
  EXPECT_EQ(iFileRemove(nullptr), -1);
  // fatal is 0 here, so the null-source report returns -1 and the process carries on.
  EXPECT_EQ(safe_rename(nullptr, "n", "/tmp", 0), -1);
  std::string text = err.release();
  EXPECT_EQ(velmor_test::split_lines(text).size(), 3u) << text;
  EXPECT_EQ(text.rfind("ASSERT Failed: ia_filesup: line ", 0), 0u) << text;
}

TEST(FileRemove, RemovesOnlyAnExistingPath) {
  ScratchDir dir;
  write_file(dir.file("a"), "x");
  EXPECT_EQ(iFileRemove(dir.file("a").c_str()), 0);
  EXPECT_FALSE(exists(dir.file("a")));
  // A second removal of the same path fails with -1, as does an empty path.
  EXPECT_EQ(iFileRemove(dir.file("a").c_str()), -1);
  EXPECT_EQ(iFileRemove(""), -1);
}

class SafeRenameTest : public ::testing::Test {
 protected:
  // The target directory "to" is made for every test, but source_ is only a name; each test that
  // needs a source writes it itself.
  void SetUp() override {
    std::snprintf(program, sizeof program, "%s", "tester");
    std::filesystem::create_directory(dir_.file("to"));
    source_ = dir_.file("order.edi");
  }

  velmor::testing::GlobalsGuard globals_;
  ScratchDir dir_;
  std::string source_;
};

TEST_F(SafeRenameTest, MovesTheSourceIntoTheDirectory) {
  write_file(source_, "ISA*00");
  // The new path is the directory and the new name joined by a slash: dir/to plus order.edi.sent
  // gives dir/to/order.edi.sent, as the "/x" in the error messages also shows.
  EXPECT_EQ(safe_rename(source_.c_str(), "order.edi.sent", dir_.file("to").c_str(), 1), 0);
  EXPECT_FALSE(exists(source_));
  EXPECT_EQ(read_file(dir_.file("to/order.edi.sent")), "ISA*00");
}

TEST_F(SafeRenameTest, MissingSourceIsReportedAndFails) {
  const std::string target = dir_.file("to") + "/x";
  // Both fatal values give -1 and the same ERROR line, so a missing source never ends the process,
  // unlike the failed rename below.
  for (int fatal : {0, 1}) {
    CapturedFd err(STDERR_FILENO);
    EXPECT_EQ(safe_rename(source_.c_str(), "x", dir_.file("to").c_str(), fatal), -1);
    EXPECT_EQ(err.release(), "ERROR: Couldn't open() source file when attempting to rename " +
                                 source_ + " to " + target + ".\n");
  }
}

TEST_F(SafeRenameTest, RenameFailureOfAReadableSourceFails) {
  write_file(source_, "ISA*00");
  const std::string missing_dir = dir_.file("nowhere");
  CapturedFd err(STDERR_FILENO);
  // The source opens, but the rename into a missing directory fails, so the message differs from
  // the missing-source one and the source stays where it was.
  EXPECT_EQ(safe_rename(source_.c_str(), "x", missing_dir.c_str(), 0), -1);
  EXPECT_EQ(err.release(), "ERROR: Error encountered in attempting to rename " + source_ + " to " +
                               missing_dir + "/x.\n");
  EXPECT_TRUE(exists(source_));
}

TEST_F(SafeRenameTest, FatalRenameFailureEndsTheProcess) {
  write_file(source_, "ISA*00");
  const std::string missing_dir = dir_.file("nowhere");
  // With fatal 1 the same failure exits with status 255 and a FATAL prefix; EXPECT_EXIT runs it in
  // a child so the test process survives.
  EXPECT_EXIT(safe_rename(source_.c_str(), "x", missing_dir.c_str(), 1),
              ::testing::ExitedWithCode(255),
              "FATAL ERROR: Error encountered in attempting to rename .*order.edi to");
}

TEST(Basename2, ReturnsThePartAfterTheLastSlash) {
  EXPECT_STREQ(basename2("/in_dir/order.edi"), "order.edi");
  EXPECT_STREQ(basename2("./a/b/c"), "c");
  // A trailing slash yields an empty name, while a path with no slash comes back whole.
  EXPECT_STREQ(basename2("dir/"), "");
  EXPECT_STREQ(basename2("plain"), "plain");
}

// Both helpers answer 0 when stat succeeds and -1 when the path is missing; the label passed to
// vVerifyFile does not change the result.
TEST(VerifyPath, AnswersZeroWhenStatSucceeds) {
  ScratchDir dir;
  write_file(dir.file("cert.pem"), "x");
  EXPECT_EQ(verify_dir(dir.path().c_str()), 0);
  EXPECT_EQ(verify_dir(dir.file("none").c_str()), -1);
  EXPECT_EQ(vVerifyFile(dir.file("cert.pem").c_str(), "Own Certificate File"), 0);
  EXPECT_EQ(vVerifyFile(dir.file("none").c_str(), "Own Certificate File"), -1);
}

TEST(Millisleep, ZeroReturnsAtOnce) { EXPECT_EQ(millisleep(0), 0); }

std::atomic<int> signals_caught{0};
void count_signal(int) { signals_caught.fetch_add(1); }

// The handler is installed without SA_RESTART, so each signal cuts the sleep short with EINTR.
// millisleep must go on sleeping for the remaining time, so at least 1500 ms pass even though a
// signal arrives about every 20 ms.
TEST(Millisleep, SleepsTheWholeTimeWhenSignalsInterrupt) {
  struct sigaction action = {};
  action.sa_handler = count_signal;  // no SA_RESTART: nanosleep sees EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);

  // The handle is taken on the test thread, so pthread_kill interrupts the sleeper rather than the
  // interrupter.
  pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(sleeper, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  constexpr int kWanted = 1500;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(millisleep(kWanted), 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The interrupter is stopped and joined before the old action is restored, so no SIGUSR2 arrives
  // after the counting handler is gone.
  done = true;
  interrupter.join();
  sigaction(SIGUSR2, &saved, nullptr);

  EXPECT_GE(elapsed, std::chrono::milliseconds(kWanted));
  // A nonzero count proves the sleep was really interrupted, so the elapsed-time check is not met
  // by an undisturbed sleep alone.
  EXPECT_GT(signals_caught.load(), 0);
}

}  // namespace
