// Unit tests of process start-up: roles by program name, the start-up checks
// by role, the pid file, daemonising, signals, the once-only exit, the
// transaction log files and a whole logger start-up in a scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_config.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/trans_logs.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"

namespace {

using velmor_test::CapturedFd;
using velmor_test::read_file;
using velmor_test::ScratchDir;
using velmor_test::split_lines;
using velmor_test::write_file;

// Builds a null-terminated argv whose pointers point into `words`, so they stay valid only until
// parse returns; argc counts the words but not the trailing null.
void parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  parse_args(static_cast<int>(words.size()), argv.data());
}

// Copies into a global fixed-size buffer; snprintf truncates to kPathSize - 1 characters and
// always null-terminates, so `target` must hold at least kPathSize bytes.
void set_path(char* target, const std::string& path) {
  std::snprintf(target, velmor::kPathSize, "%s", path.c_str());
}

// Waits for a file that a daemonised grandchild writes when it is done.
std::string wait_for_file(const std::string& path) {
  // Polls up to 3000 times at 10 ms, about 30 seconds. Writers rename a finished .tmp into place,
  // so once the file exists its content is complete. On timeout read_file still runs, and the test
  // then fails on the content.
  for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_file(path);
}

// Runs with the working directory set to a scratch directory.
class InScratchDir : public ::testing::Test {
 protected:
  // Relative file names in these tests resolve in the scratch directory. The old directory is kept
  // so TearDown can go back before the ScratchDir member is destroyed.
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    load_config_defaults();
  }
  void TearDown() override {
    // Closes the transaction logs before leaving, so files opened relative to this scratch
    // directory are not carried into the next test.
    ia_trans_logs_close();
    ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0);
  }
  // Restores the process globals that the test and the code under test change.
  velmor::testing::GlobalsGuard globals_;
  ScratchDir dir_;
  std::string saved_cwd_;
};

// ---- Roles -----------------------------------------------------------------------

struct RoleCase {
  const char* argv0;
  int role;
  const char* log_path;
};
// Gives gtest the program name to print in failure messages instead of raw bytes.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.argv0; }

class RoleTest : public ::testing::TestWithParam<RoleCase> {
 protected:
  velmor::testing::GlobalsGuard globals_;
};

// The program name alone picks the role. The three log names are the log path plus fixed file
// names, e.g. "logger" gives role 4 and "../velmor.log".
TEST_P(RoleTest, ProgramNameSelectsRoleAndLogPath) {
  const RoleCase& c = GetParam();
  parse({c.argv0});
  init_globals();
  EXPECT_EQ(ia_process_id, c.role);
  EXPECT_STREQ(ia_log_path, c.log_path);
  EXPECT_EQ(std::string(ia_log_file_name), std::string(c.log_path) + "velmor.log");
  EXPECT_EQ(std::string(ia_err_file_name), std::string(c.log_path) + "velmor.err");
  EXPECT_EQ(std::string(ia_alert_file_name), std::string(c.log_path) + "velmor.alert");
}

// The cases include a full path, a "./" prefix and both capitalisations. Roles 0 to 3 log in "./"
// and the others in "../"; no name maps to role 6.
INSTANTIATE_TEST_SUITE_P(Cases, RoleTest,
                         ::testing::Values(RoleCase{"/opt/bin/Dirinter", 5, "../"},
                                           RoleCase{"client", 0, "./"}, RoleCase{"Server", 1, "./"},
                                           RoleCase{"hipri_server", 2, "./"},
                                           RoleCase{"./iap", 3, "./"}, RoleCase{"logger", 4, "../"},
                                           RoleCase{"rawinter", 7, "../"},
                                           RoleCase{"tsock", 8, "../"}, RoleCase{"W", 9, "../"},
                                           RoleCase{"Echo", 10, "../"}),
                         [](const ::testing::TestParamInfo<RoleCase>& info) {
                           // Each case has a different role, so the role number alone makes each
                           // test name unique.
                           return "Role" + std::to_string(info.param.role);
                         });

// The preset values show that init_globals overwrites rather than keeps them: remote_lifetime_dur
// goes from 1 to 14400 and ia_shutdown back to 0. With -q the verify mode is 4.
TEST(Globals, DerivedValuesSetAtStartUp) {
  velmor::testing::GlobalsGuard globals;
  parse({"client", "-q"});
  remote_lifetime_dur = 1;
  ia_shutdown = 1;
  init_globals();
  EXPECT_EQ(ia_verify_mode, 4);
  EXPECT_STREQ(ia_pending_dir, "./pending_receipts");
  EXPECT_STREQ(ia_to_remote_failed_dir, "./to_remote_failed_messages");
  EXPECT_STREQ(ia_from_remote_failed_dir, "./from_remote_failed_messages");
  EXPECT_STREQ(ia_invalid_dir, "./invalid_messages");
  EXPECT_EQ(remote_lifetime_dur, 14400);
  EXPECT_EQ(remote_inactivity_dur, 3600);
  EXPECT_EQ(ia_ssl_connect_retry_delay, 30);
  EXPECT_EQ(ia_ssl_connect_queue_max, 16);
  EXPECT_EQ(ia_shutdown, 0);
  // A second parse without -q gives mode 2, so the mode follows the current arguments and does not
  // stick from the run before.
  parse({"client"});
  init_globals();
  EXPECT_EQ(ia_verify_mode, 2);
}

// Exit code 255 is the status -1 cut to 8 bits. The message names only the base name, e.g.
// "/usr/bin/6x" reports "6x".
TEST(RoleDeathTest, UnsupportedFirstLetterEndsWithStatusMinus1) {
  for (const char* name : {"xfer", "filer", "/usr/bin/6x"}) {
    // Strips the directory part the same way the expected message does.
    std::string base = std::filesystem::path(name).filename().string();
    EXPECT_EXIT(
        {
          parse({name});
          init_globals();
        },
        ::testing::ExitedWithCode(255),
        "^FATAL ERROR: Encountered an unsupported program name \\(" + base +
            "\\), only names starting with c,r,s,h,i, or f are supported, terminating\n");
  }
}

// ---- Start-up checks ---------------------------------------------------------

struct VerifyCase {
  // Passed straight to iVerifyFilesAndDirsByProcess.
  int role;
  const char* missing;  // item removed before the check, or null
  const char* message;  // expected on standard error (with the path appended)
};
void PrintTo(const VerifyCase& c, std::ostream* os) {
  *os << c.role << " " << (c.missing ? c.missing : "-");
}

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {
 protected:
  velmor::testing::GlobalsGuard globals_;
};

// A fresh directory holds all nine items except the one named in the case, and the check must
// report exactly that path. With role 3 a missing own.key is reported as "Couldn't open" rather
// than "Couldn't stat".
TEST_P(VerifyTest, ReportsFirstMissingItem) {
  const VerifyCase& c = GetParam();
  ScratchDir dir;
  // Maps each scratch file or directory to the global path buffer that the check reads.
  const struct {
    const char* name;
    char* target;
    bool is_dir;
  } items[] = {
      {"ca.pem", CAfileName, false},
      {"own.pem", ia_own_cert_file, false},
      {"own.key", ia_own_key_file, false},
      {"pending", ia_pending_dir, true},
      {"to_remote", ia_to_remote_failed_dir, true},
      {"from_remote", ia_from_remote_failed_dir, true},
      {"invalid", ia_invalid_dir, true},
      {"in", ia_dirpath2, true},
      {"out", ia_dirpath, true},
  };
  std::string missing_path;
  for (const auto& item : items) {
    std::string path = dir.file(item.name);
    // The global is set even for the missing item, so it names a path that does not exist instead
    // of keeping an old value.
    set_path(item.target, path);
    if (c.missing != nullptr && std::string(c.missing) == item.name) {
      missing_path = path;
      continue;
    }
    if (item.is_dir) {
      std::filesystem::create_directory(path);
    } else {
      write_file(path, "x");
    }
  }
  // Captures standard error only around the check, so earlier output does not reach the
  // comparison.
  CapturedFd err(STDERR_FILENO);
  int result = iVerifyFilesAndDirsByProcess(c.role);
  std::string text = err.release();
  if (c.message == nullptr) {
    // Role 6 returns -1 with every item present and prints nothing.
    EXPECT_EQ(result, c.role == 6 ? -1 : 0);
    EXPECT_EQ(text, "");
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(text, std::string(c.message) + missing_path + "\n");
  }
}

// Each failing case pairs a role with an item that role checks, e.g. role 0 checks its own
// certificate and key, and role 7 checks both the output and invalid directories.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTest,
    ::testing::Values(VerifyCase{0, nullptr, nullptr}, VerifyCase{1, nullptr, nullptr},
                      VerifyCase{3, nullptr, nullptr}, VerifyCase{4, nullptr, nullptr},
                      VerifyCase{5, nullptr, nullptr}, VerifyCase{10, nullptr, nullptr},
                      VerifyCase{6, nullptr, nullptr},  // no role 6: -1 without a message
                      VerifyCase{0, "own.pem", "ERROR: Couldn't stat Own Certificate File, "},
                      VerifyCase{0, "own.key", "ERROR: Couldn't stat Own Private Key File, "},
                      VerifyCase{2, "pending", "ERROR: Couldn't stat Pending directory path, "},
                      VerifyCase{3, "ca.pem", "ERROR: Couldn't stat CA Certificate File, "},
                      VerifyCase{3, "own.key", "ERROR: Couldn't open Own Private Key File, "},
                      VerifyCase{3, "pending", "ERROR: Couldn't stat Pending directory path, "},
                      VerifyCase{4, "to_remote", "ERROR: Couldn't stat To remote failed path, "},
                      VerifyCase{8, "from_remote",
                                 "ERROR: Couldn't stat From remote failed path, "},
                      VerifyCase{9, "invalid", "ERROR: Couldn't stat Inavlid path, "},
                      VerifyCase{5, "in", "ERROR: Couldn't stat Input directory path, "},
                      VerifyCase{7, "out", "ERROR: Couldn't stat Output directory path, "},
                      VerifyCase{7, "invalid", "ERROR: Couldn't stat Inavlid path, "}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) {
      // gtest names allow only letters, digits and underscores, so "Role0_own.pem" becomes
      // "Role0_own_pem".
      std::string name = "Role" + std::to_string(info.param.role) + "_";
      name += info.param.missing == nullptr ? "AllPresent" : info.param.missing;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---- pid file and daemonising ------------------------------------------------

TEST_F(InScratchDir, PidFileHoldsPidWithoutNewline) {
  // The old content is longer and ends in a newline. A result of exactly the pid shows that the
  // file is truncated and gets no newline. A path in a directory that does not exist gives -1.
  write_file("prog.pid", "999999999999\n");
  ASSERT_EQ(pid_file("prog"), 0);
  EXPECT_EQ(read_file("prog.pid"), std::to_string(::getpid()));
  EXPECT_EQ(pid_file("no_such_dir/prog"), -1);
}

// with_directory picks the scratch path or null as the first argument of iDaemonize; detach is
// passed on as given.
struct DaemonCase {
  bool with_directory;
  int detach;
};
void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.with_directory << " " << c.detach; }

class DaemonizeTest : public ::testing::TestWithParam<DaemonCase> {};

// EXPECT_EXIT runs the body in a forked process. That process must end with status 0 from
// iDaemonize itself, while the daemon goes on and reports through the result file; status 3 means
// iDaemonize returned an error.
TEST_P(DaemonizeTest, ParentExitsAndChildLeadsNewGroup) {
  const DaemonCase& c = GetParam();
  ScratchDir dir;
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string result = dir.file("result");
  // Passing null must leave the working directory unchanged.
  const std::string expected_cwd = c.with_directory ? dir.path() : std::string(cwd);

  EXPECT_EXIT(
      {
        pid_t parent = ::getpid();
        if (iDaemonize(c.with_directory ? dir.path().c_str() : nullptr, c.detach) != 0) {
          ::_exit(3);
        }
        // Only the daemon gets here.
        char here[PATH_MAX] = "";
        char out[PATH_MAX] = "";
        ::getcwd(here, sizeof here);
        ssize_t n = ::readlink("/proc/self/fd/1", out, sizeof out - 1);
        out[n > 0 ? n : 0] = '\0';
        std::string text = std::to_string(::getpid() != parent) + " " +
                           std::to_string(::getpgrp() == ::getpid()) + " " + here + " " + out;
        write_file(result + ".tmp", text);
        std::rename((result + ".tmp").c_str(), result.c_str());
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The daemon is not a child the test can wait for, so the test polls for its file. With detach
  // into the scratch directory the text reads e.g. "1 1 /tmp/s /dev/null": a new pid, group
  // leader, directory, stdout.
  std::string text = wait_for_file(result);
  std::string stdout_target = c.detach ? " /dev/null" : "";
  EXPECT_EQ(text.rfind("1 1 " + expected_cwd + stdout_target, 0), 0u) << text;
  // Without detach, standard output must not have been sent to /dev/null.
  if (!c.detach) {
    EXPECT_EQ(text.find("/dev/null"), std::string::npos) << text;
  }
}

// Only these two combinations of directory and detach are run.
INSTANTIATE_TEST_SUITE_P(Cases, DaemonizeTest,
                         ::testing::Values(DaemonCase{false, 0}, DaemonCase{true, 1}),
                         [](const ::testing::TestParamInfo<DaemonCase>& info) {
                           return info.param.detach ? std::string("IntoDirectoryDetached")
                                                    : std::string("KeepsDirectoryAndStreams");
                         });

// ---- Signals -----------------------------------------------------------------

TEST(SignalsDeathTest, HandlersOnlySetFlags) {
  // The expected flag for each signal; null means that no flag may change.
  const struct {
    int sig;
    std::atomic<int>* flag;
  } cases[] = {
      {SIGTERM, &ia_shutdown},
      {SIGALRM, &ia_shutdown},
      {SIGUSR1, &ia_flushlogs},
      {SIGPIPE, nullptr},  // ignored: the process goes on
  };
  // Each signal is raised in its own forked process, so handlers and flags do not leak between
  // cases. Flags are encoded as ia_shutdown + 2 × ia_flushlogs, so SIGUSR1 should give 2. A
  // mismatch exits with 10 plus the flags, e.g. 11 if SIGPIPE had set shutdown.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ia_shutdown = 0;
          ia_flushlogs = 0;
          init_signal_handlers();
          ::raise(c.sig);
          int flags = ia_shutdown + 2 * ia_flushlogs;
          int expected = c.flag == &ia_shutdown ? 1 : c.flag == &ia_flushlogs ? 2 : 0;
          ::_exit(flags == expected ? 0 : 10 + flags);
        },
        ::testing::ExitedWithCode(0), "")
        << c.sig;
  }
}

// Standard error goes into a pipe before the handlers are installed. The blocking read waits for
// the logged line and copies it to the real standard error, where EXPECT_EXIT matches it exactly.
// Reaching _exit(0) shows the signal did not end the process.
TEST(SignalsDeathTest, HangupAndInterruptAreLoggedAndIgnored) {
  for (int sig : {SIGHUP, SIGINT}) {
    // The line carries the program name set in the body and the signal number.
    const std::string line =
        "ERROR: sigprog, signal " + std::to_string(sig) + " caught and ignored\n";
    EXPECT_EXIT(
        {
          std::snprintf(program, sizeof program, "%s", "sigprog");
          int pipe_fds[2];
          if (::pipe(pipe_fds) != 0) ::_exit(3);
          int real_err = ::dup(STDERR_FILENO);
          ::dup2(pipe_fds[1], STDERR_FILENO);
          init_signal_handlers();
          ::kill(::getpid(), sig);
          // The logging thread writes the line; the process is still here.
          char buf[256];
          ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
          if (n > 0) (void)!::write(real_err, buf, static_cast<size_t>(n));
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "^" + line + "$");
  }
}

// Success needs kill(child, 0) to fail with ESRCH within 1000 tries of 10 ms, about 10 seconds;
// otherwise the body exits with 1.
TEST(SignalsDeathTest, FinishedChildrenAreReaped) {
  auto body = [] {
    init_signal_handlers();
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // A zombie still answers kill(); only a reaped child is gone. The handler
    // may run on any thread, so poll rather than wait for the signal here.
    for (int i = 0; i < 1000; ++i) {
      if (::kill(child, 0) == -1 && errno == ESRCH) ::_exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// ---- Exit --------------------------------------------------------------------

TEST(ExitDeathTest, RunsOnceWhenThreadsRace) {
  // Four threads call vIaExit(7) at once. The process must end with 7, and the error file must
  // hold the exit line once; _exit(1) is reached only if every call returned.
  ScratchDir dir;
  const std::string err = dir.file("velmor.err");
  EXPECT_EXIT(
      {
        std::snprintf(program, sizeof program, "%s", "exiter");
        ia_log_init(nullptr, err.c_str(), nullptr);
        debug_level = 1;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([] { vIaExit(7); });
        for (std::thread& t : threads) t.join();
        ::_exit(1);
      },
      ::testing::ExitedWithCode(7), "");
  std::string text = read_file(err);
  size_t first = text.find("Process exit with vIAExit()\n");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from just past the first match finds any second copy of the line.
  EXPECT_EQ(text.find("Process exit with vIAExit()", first + 1), std::string::npos) << text;
}

// ---- Transaction logs ----------------------------------------------------------

using TransLogTest = InScratchDir;

// Each class has its own file: 0 client, 2 server, 4 rec_inc. Class 1 is never written, so its
// file is never created. The existing server log is appended to, not truncated, and classes 5 and
// -1 are rejected with -1.
TEST_F(TransLogTest, OpenedLazilyAndAppendedByClass) {
  write_file("server_trans.log", "earlier\n");
  EXPECT_FALSE(std::filesystem::exists("client_trans.log"));
  ASSERT_EQ(ia_trans_log_write(0, "c1\n", 3), 0);
  ASSERT_EQ(ia_trans_log_write(2, "s1\n", 3), 0);
  ASSERT_EQ(ia_trans_log_write(4, "r1\n", 3), 0);
  ASSERT_EQ(ia_trans_log_write(0, "c2\n", 3), 0);
  EXPECT_EQ(ia_trans_log_write(5, "x\n", 2), -1);
  EXPECT_EQ(ia_trans_log_write(-1, "x\n", 2), -1);
  ia_trans_logs_close();
  EXPECT_EQ(read_file("client_trans.log"), "c1\nc2\n");
  EXPECT_EQ(read_file("server_trans.log"), "earlier\ns1\n");
  EXPECT_EQ(read_file("rec_inc_trans.log"), "r1\n");
  EXPECT_FALSE(std::filesystem::exists("receipt_trans.log"));
}

// 8 threads × 200 lines gives 1600 lines of over 100 bytes each. The count and the check of each
// line's start and end would fail if writes from different threads interleaved inside a line.
// Class 3 goes to hipri_trans.log.
TEST_F(TransLogTest, RacingThreadsKeepLinesWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) +
                           std::string(100, 'x') + "\n";
        ia_trans_log_write(3, line.data(), line.size());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ia_trans_logs_close();
  std::vector<std::string> lines = split_lines(read_file("hipri_trans.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(std::string(100, 'x'))) << line;
  }
}

// A directory with the log's name makes the open fail. The error appears once for two writes, and
// both lines then go to standard error.
TEST_F(TransLogTest, UnopenableFileFallsBackToStderr) {
  std::filesystem::create_directory("receipt_trans.log");
  CapturedFd err(STDERR_FILENO);
  ia_trans_log_write(1, "line 1\n", 7);
  ia_trans_log_write(1, "line 2\n", 7);
  EXPECT_EQ(err.release(),
            "ERROR: write_trans_log, can't open receipt_trans.log, Log to stderr\n"
            "line 1\nline 2\n");
}

// ---- Whole start-up ------------------------------------------------------------

// A logger started in a subdirectory: it writes its pid file where it was
// started, its log files one level up, and the banner on standard output.
TEST(StartUpDeathTest, LoggerStartsInScratchInstallation) {
  // The failed-message directories are created because start-up checks them for this role; the
  // configuration declares a single logger process.
  ScratchDir dir;
  const std::string run = dir.file("run");
  std::filesystem::create_directory(run);
  for (const char* sub :
       {"to_remote_failed_messages", "from_remote_failed_messages", "invalid_messages"}) {
    std::filesystem::create_directory(run + "/" + sub);
  }
  write_file(run + "/velmor.conf",
             "process_names = Logger\n[Logger]\nprocess_type = LOGGER_PROCESS\n");
  const std::string result = dir.file("result");
  const std::string out = dir.file("stdout");

  // Runs in the forked process. Standard output is reopened to a file so the banner can be
  // compared afterwards.
  auto body = [&] {
    if (::chdir(run.c_str()) != 0) ::_exit(3);
    std::freopen(out.c_str(), "w", stdout);
    std::vector<std::string> words = {"Logger", "-c", "velmor.conf"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // Expected to return 0. The result line is "rc pid cwd", written through a .tmp rename like
    // the daemon test.
    int rc = init_ia_process(static_cast<int>(words.size()), argv.data());
    char here[PATH_MAX] = "";
    ::getcwd(here, sizeof here);
    write_file(result + ".tmp", std::to_string(rc) + " " + std::to_string(::getpid()) + " " + here);
    std::rename((result + ".tmp").c_str(), result.c_str());
    ::_exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");

  // E.g. "0 4242 /tmp/s/run" gives the pid "4242" and the directory after the second space.
  std::string text = wait_for_file(result);
  std::string pid = std::to_string(0);
  ASSERT_EQ(text.rfind("0 ", 0), 0u) << text;
  pid = text.substr(2, text.find(' ', 2) - 2);
  EXPECT_EQ(text.substr(text.find(' ', 2) + 1), run);  // working directory unchanged
  EXPECT_EQ(read_file(run + "/Logger.pid"), pid);

  const std::string banner =
      "Velmor 3.3.0 using OpenSSL\n"
      "\tThis product includes software developed by the OpenSSL Project\n"
      "\tfor use in the OpenSSL Toolkit (http://www.openssl.org/)\n"
      "\t" +
      std::string(OpenSSL_version(OPENSSL_VERSION)) +
      "\n\n\tThis version supports both TCIF-98-006 Issue 2 Revision 1 (06/2001)\n"
      "\tand TCIF-98-006 Issue 3 Revision 2 (12/2001)\n\n\n";
  // Standard output holds two newlines and then the banner. The log one level up ends with the
  // same banner, and the error file exists even if empty.
  EXPECT_EQ(read_file(out), "\n\n" + banner);
  EXPECT_TRUE(read_file(dir.file("velmor.log")).ends_with(banner));
  EXPECT_TRUE(std::filesystem::exists(dir.file("velmor.err")));
}

// A configuration file that does not exist makes init_ia_process return -1, so the body exits with
// 4; 5 would mean any other result. The pattern must match all of standard error.
TEST(StartUpDeathTest, UnreadableConfigurationStopsStartUp) {
  ScratchDir dir;
  const std::string conf = dir.file("missing.conf");
  auto body = [&] {
    std::vector<std::string> words = {"client", "-c", conf};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    ::_exit(init_ia_process(static_cast<int>(words.size()), argv.data()) == -1 ? 4 : 5);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(4),
              "^FATAL ERROR: Could not read \"" + conf + "\" - cannot continue.\n$");
}

}  // namespace
