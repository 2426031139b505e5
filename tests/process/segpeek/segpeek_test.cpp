// Runs the built segpeek program on hand-made files and checks its standard
// output, standard error and exit status byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/common_test_support.h"

namespace {

namespace fs = std::filesystem;

// What one segpeek run leaves behind: both output streams as captured bytes and how the process
// ended.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status as the shell sees it, -1 if it did not exit
};

class SegpeekTest : public ::testing::Test {
 protected:
  // Places the file in the scratch directory and returns its full path, which is also the name
  // segpeek prints back.
  fs::path write_file(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    velmor_test::write_file(p, bytes);
    return p;
  }

  // Runs segpeek with args, its output streams sent to files in the scratch dir.
  RunResult run(const std::vector<std::string>& args) {
    // Every run reuses the same two files, truncated on open, so each result holds only that run's
    // output.
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // A child that cannot redirect its streams exits 127, the same status as a failed exec, so a
      // status of 127 means segpeek never ran.
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
      std::string prog = std::string(VELMOR_BIN_DIR) + "/segpeek";
      // argv[0] is the full path of the built program, followed by the test's arguments.
      std::vector<char*> argv{const_cast<char*>(prog.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    RunResult r;
    int ws = 0;
    // The status stays -1 when fork or waitpid fails or the program dies from a signal, so no
    // expected status can match by accident.
    if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    r.out = velmor_test::read_file(out);
    r.err = velmor_test::read_file(err);
    return r;
  }

  velmor_test::ScratchDir scratch_;
  // This only works because scratch_ is declared first and so is constructed before dir_ reads its
  // path.
  const fs::path dir_ = scratch_.path();
};

// A well-formed ISA segment of exactly 105 characters.
const std::string kIsa =
    "ISA*00*          *00*          *ZZ*SENDERID0000001*ZZ*RECEIVERID00002*010101*0101*U*00401*"
    "000000905*0*P*>";

// Matched byte for byte, tabs included, as the first line of every successful output.
const std::string kBanner = "segpeek, version 1.3 \t\t(http://www.velmor.example)\n";

// For example, the 105-byte file gives the banner, a tab and its path, then three tab-indented
// bracketed fields and a closing blank line.
std::string expected_output(const std::string& file, const std::string& sender,
                            const std::string& receiver, const std::string& control) {
  return kBanner + "\tFile: " + file + "\n" + "\t  ISA Sender ID =      [" + sender + "]\n" +
         "\t  ISA Receiver ID =    [" + receiver + "]\n" + "\t  ISA Control Number = [" + control +
         "]\n" + "\n";
}

TEST_F(SegpeekTest, PrintsHeaderOfExact105ByteFile) {
  ASSERT_EQ(kIsa.size(), 105u);
  fs::path f = write_file("order.edi", kIsa);
  RunResult r = run({f.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_output(f.string(), "SENDERID0000001", "RECEIVERID00002", "000000905"));
}

TEST_F(SegpeekTest, ReadsOnlyTheFirstFileAndOnly105Bytes) {
  fs::path f = write_file("long.edi", kIsa + "~GS*PO*X*Y~ST*850*0001~");
  RunResult r = run({f.string(), (dir_ / "missing").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_output(f.string(), "SENDERID0000001", "RECEIVERID00002", "000000905"));
}

TEST_F(SegpeekTest, PrintsShiftedFieldsAsTheyStandAndStopsAtNul) {
  // Identifiers two characters shorter than the fixed width shift every field.
  std::string narrow =
      "ISA*00*          *00*          *ZZ*SENDERID00001*ZZ*RECEIVERID002*010101*0101*U*00401*"
      "000000905*0*P*>~GS*PO";
  // At least 105 bytes, so substr(0, 105) yields a full-length header.
  ASSERT_GE(narrow.size(), 105u);
  std::string with_nul = kIsa;
  // Offset 40 is five characters into the sender field, which starts at 35, so the sender prints
  // as "SENDE" while the later fields print whole.
  with_nul[40] = '\0';
  struct Case {
    std::string bytes, sender, receiver, control;
  } cases[] = {
      {narrow.substr(0, 105), "SENDERID00001*Z", "CEIVERID002*010", "00905*0*P"},
      {with_nul, "SENDE", "RECEIVERID00002", "000000905"},
  };
  for (const Case& c : cases) {
    fs::path f = write_file("shifted.edi", c.bytes);
    RunResult r = run({f.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_output(f.string(), c.sender, c.receiver, c.control));
  }
}

TEST_F(SegpeekTest, FailuresPrintTheirMessageAndStatusAndNoOutput) {
  fs::path short_file = write_file("short.edi", kIsa.substr(0, 50));
  fs::path almost = write_file("almost.edi", kIsa.substr(0, 104));
  fs::path empty = write_file("empty.edi", "");
  fs::path missing = dir_ / "missing.edi";
  // Opening a directory for reading succeeds; reading it fails (EISDIR).
  fs::path directory = dir_ / "subdir";
  fs::create_directory(directory);
  // The count after "errno" is the number of bytes read. The cases expect that same count as the
  // exit status, except for the empty file, where it is 0 and the status is 1.
  auto truncated = [](const fs::path& p, int n) {
    return "segpeek: ERROR: Cannot read past ISA in " + p.string() + ", returned errno " +
           std::to_string(n) + " (file/ISA could be truncated)\n";
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {"no argument", {}, "Usage: segpeek EDI_filename\n", 1},
      {"unopenable",
       {missing.string()},
       "segpeek: ERROR: Cannot open " + missing.string() + " for reading\n",
       255},
      {"50 bytes", {short_file.string()}, truncated(short_file, 50), 50},
      {"104 bytes", {almost.string()}, truncated(almost, 104), 104},
      {"empty file", {empty.string()}, truncated(empty, 0), 1},
      {"read error",
       {directory.string()},
       "segpeek: ERROR: Cannot read " + directory.string() + ", returned errno 1\n",
       1},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case, since all cases share the same assertions.
    SCOPED_TRACE(c.what);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // A failure prints nothing on standard output, not even the banner.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
