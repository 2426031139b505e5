// The directory interface's pieces driven directly: file states, mapping
// files, taking one file (the hand-over to a stand-in hub and the failures
// reported back), the reader loop, reports and inbound files.
#include "interfaces/dirinter/dir_inter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ia_globals.h"
#include "common/installation.h"
#include "tests/common/common_test_support.h"
#include "tests/common/transport_test_util.h"
#include "tests/support/globals_guard.h"

namespace {

namespace fs = std::filesystem;
using velmor_test::read_file;
using velmor_test::ScratchDir;
using velmor_test::TestReceiver;
using velmor_test::write_file;

// A fixed-width ISA header that starts most documents here. TakingAFile compares the first 105
// characters of each text with the isa_line the hub receives.
const std::string kIsa =
    "ISA*00*          *00*          *ZZ*OURID          *ZZ*PARTNER        "
    "*010101*0101*U*00401*000000905*0*P*>";

// Sorted, so that comparisons do not depend on the order in which the directory is iterated.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A scratch working directory with in/, out/ and seq/, a stand-in hub on the
// client address and a stand-in for this process's own listener, which
// receives the reports this process sends itself.
class DirInter : public ::testing::Test {
 protected:
  // Moves into the scratch directory because the reader is given relative paths such as ./in.
  // snprintf truncates each address to the size of its global array.
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    for (const char* sub : {"in", "out", "seq"}) fs::create_directory(dir_.file(sub));
    std::snprintf(ia_seqpath, sizeof ia_seqpath, "%s", dir_.file("seq").c_str());
    std::snprintf(ia_client_socaddr, sizeof ia_client_socaddr, "%s", hub_.address().c_str());
    std::snprintf(ia_listen_socaddr, sizeof ia_listen_socaddr, "%s", self_.address().c_str());
    // This process's own section address, as the configuration walk records it.
    ia_add_installation_address(self_.address().c_str());
    ia_pid = static_cast<int>(::getpid());
    oneshot_flag = 0;
    dir_poll_delay = 1;
    ia_interface_delay = 0;
    // Starting the counter at 0 makes the first file taken get 1, which TakingAFile expects as
    // seq0001.
    set_dir_sequence(0);
  }
  // Restores the working directory before dir_ removes the scratch tree.
  void TearDown() override { fs::current_path(saved_cwd_); }

  std::string in(const std::string& name) const { return dir_.file("in/" + name); }

  // Takes one file as the reader does.
  int take(const std::string& name, int priority) {
    velmor::Fd file(::open(in(name).c_str(), O_RDONLY));
    return found_file(file, in(name), priority);
  }

  velmor::testing::GlobalsGuard globals_;  // declared first, so it restores last
  ScratchDir dir_;
  fs::path saved_cwd_;
  // The hub receives documents handed over, and self_ receives the reports this process addresses
  // to itself.
  TestReceiver hub_;
  TestReceiver self_;
};

TEST_F(DirInter, StateChangesRenameByTheSuffixWords) {
  struct Case {
    int from, to;
    const char* before;
    const char* after;
  } cases[] = {
      {kStateWaiting, kStatePrepared, "a.edi", "a.edi.prepared"},
      {kStatePrepared, kStateSent, "b.edi.prepared", "b.edi.sent"},
      {kStatePrepared, kStateFailed, "c.hpr.prepared", "c.hpr.failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    write_file(in(c.before), "x");
    // Every name in the cases has a five-character base, so this yields for example b.edi.
    const std::string base = std::string(c.after).substr(0, 5);
    EXPECT_EQ(update_file_stat(in(base), c.from, c.to), 0);
    EXPECT_TRUE(fs::exists(in(c.after)));
    EXPECT_FALSE(fs::exists(in(c.before)));
  }
  // A file that is not in the state named stays as it is.
  write_file(in("d.edi"), "x");
  // Returns -1 and leaves the file as it is, because d.edi is waiting rather than prepared.
  EXPECT_EQ(update_file_stat(in("d.edi"), kStatePrepared, kStateSent), -1);
  EXPECT_TRUE(fs::exists(in("d.edi")));
}

TEST_F(DirInter, StateChangesNeverReplaceAFileOfTheSameName) {
  // A prepared name in use leaves the waiting file as it is.
  write_file(in("e.edi"), "newer");
  write_file(in("e.edi.prepared"), "older");
  // A taken name gives kStateNameTaken, and both files keep their contents.
  EXPECT_EQ(update_file_stat(in("e.edi"), kStateWaiting, kStatePrepared), kStateNameTaken);
  EXPECT_EQ(read_file(in("e.edi")), "newer");
  EXPECT_EQ(read_file(in("e.edi.prepared")), "older");
  // A final state takes the first free numbered name beside the older ones.
  struct Case {
    int to;
    const char* landed;
  } cases[] = {
      {kStateSent, "e.edi.sent"},       {kStateSent, "e.edi.sent.1"},
      {kStateFailed, "e.edi.failed"},   {kStateSent, "e.edi.sent.2"},
      {kStateFailed, "e.edi.failed.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.landed);
    // Each round writes the expected landing name as the file's content, so the last loop proves
    // which rename produced which file.
    write_file(in("e.edi.prepared"), c.landed);
    EXPECT_EQ(update_file_stat(in("e.edi"), kStatePrepared, c.to), 0);
    EXPECT_FALSE(fs::exists(in("e.edi.prepared")));
  }
  for (const Case& c : cases) EXPECT_EQ(read_file(in(c.landed)), c.landed);
}

TEST_F(DirInter, MappingFilesHoldTheWholePathAndAreReadOnce) {
  struct Case {
    int n;
    const char* name;
  } names[] = {{1, "seq0001"}, {9999, "seq9999"}, {10000, "seq0000"}, {10003, "seq0003"}};
  for (const Case& c : names) {
    EXPECT_EQ(seq_file_name(c.n), dir_.file("seq/") + c.name);
  }
  // Blanks, including a trailing one, must survive unchanged in the stored path.
  for (const std::string& path : {in("plain.edi"), in("my order.edi"), in("two  blanks .hpr ")}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(save_name_for_seq(10003, path), 0);
    EXPECT_EQ(read_file(dir_.file("seq/seq0003")), path);  // no newline, nothing else
    std::string back;
    // Asking for 3 finds the mapping saved under 10003, because both use the file seq0003. Reading
    // the mapping deletes it, so the second request fails.
    ASSERT_TRUE(get_file_for_seq(3, &back));
    EXPECT_EQ(back, path);
    EXPECT_FALSE(fs::exists(dir_.file("seq/seq0003")));
    EXPECT_FALSE(get_file_for_seq(3, &back));
  }
  // Wrapping onto a number still in flight says which file keeps its state.
  ASSERT_EQ(save_name_for_seq(4, in("older.edi")), 0);
  velmor_test::CapturedFd err(2);
  velmor_test::CapturedFd out(1);
  // Both stdout and stderr are captured, so the message is found whichever stream it goes to.
  ASSERT_EQ(save_name_for_seq(10004, in("newer.edi")), 0);
  const std::string logged = err.release() + out.release();
  EXPECT_NE(logged.find("still named " + in("older.edi")), std::string::npos) << logged;
  EXPECT_EQ(read_file(dir_.file("seq/seq0004")), in("newer.edi"));
  // Without a mapping directory the document still goes out; the error says
  // its state will not change.
  std::snprintf(ia_seqpath, sizeof ia_seqpath, "%s", dir_.file("no-such-dir").c_str());
  // Here save_name_for_seq returns -1.
  EXPECT_EQ(save_name_for_seq(1, in("a.edi")), -1);
}

TEST_F(DirInter, TakingAFileHandsItsTextToTheHub) {
  struct Case {
    const char* name;
    int priority;
    std::string text;
  } cases[] = {
      {"order.edi", 0, kIsa + "~GS*PO~ST*850*1~"},
      {"urgent.hpr", 1, kIsa + "~GS*PO~"},
      {"short.edi", 0, "ISA*00"},
      // The largest document: one byte short of the read limit.
      {"largest.edi", 0, kIsa + std::string(65534 - kIsa.size(), 'x')},
  };
  // Counts files taken since SetUp reset the counter, so it matches the mapping numbers 1 to 4.
  int seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(in(c.name), c.text);
    ASSERT_EQ(take(c.name, c.priority), 0);
    ++seq;
    EXPECT_TRUE(fs::exists(in(std::string(c.name) + ".prepared")));
    // The mapping file name is the sequence padded to four digits, and it holds the full input
    // path.
    EXPECT_EQ(read_file(dir_.file("seq/seq" + std::string(4 - std::to_string(seq).size(), '0') +
                                  std::to_string(seq))),
              in(c.name));
    ASSERT_TRUE(hub_.wait_for(static_cast<size_t>(seq)));
    const tctl& got = hub_.record(static_cast<size_t>(seq - 1));
    EXPECT_EQ(got.tctl_type, kTctlStdClient);
    EXPECT_EQ(got.iPriority, c.priority);
    // seq_id carries this process's pid and the sequence number. report_socaddr points at self_,
    // so reports for the file come back to this process.
    EXPECT_EQ(got.tp_index, -1);
    EXPECT_EQ(got.seq_id[0], ia_pid);
    EXPECT_EQ(got.seq_id[2], seq);
    EXPECT_EQ(std::string(got.report_socaddr), self_.address());
    // The short text has only 6 characters, so its whole text becomes isa_line.
    EXPECT_EQ(std::string(got.isa_line), c.text.substr(0, 105));
    ASSERT_EQ(got.imsg_length, static_cast<int>(c.text.size()));
    EXPECT_EQ(std::string(got.ibufferp.get(), static_cast<size_t>(got.imsg_length)), c.text);
  }
  // A successful take sends no report to this process.
  EXPECT_EQ(self_.count(), 0u);
}

TEST_F(DirInter, AFileWithoutAnEndInSightIsReportedToThisProcessWith26) {
  // 65535 is one byte over the largest document accepted above, and 200000 is far over it. Both
  // are refused the same way.
  for (size_t size : {size_t{65535}, size_t{200000}}) {
    SCOPED_TRACE(size);
    // self_ counts across rounds, so each round waits for one more record than the round before.
    const size_t before = self_.count();
    write_file(in("big.edi"), std::string(size, 'x'));
    EXPECT_EQ(take("big.edi", 0), -1);
    ASSERT_TRUE(self_.wait_for(before + 1));
    const tctl& report = self_.record(before);
    EXPECT_EQ(report.tctl_type, kTctlTransactionReport);
    EXPECT_EQ(report.report_tctl_type, kTctlInterfacePrepare);
    EXPECT_EQ(report.status, 26);
    EXPECT_EQ(report.imsg_length, 0);  // the text does not travel with it
    EXPECT_TRUE(fs::exists(in("big.edi.prepared")));
    // Removed so the next round's file can be renamed to .prepared again.
    fs::remove(in("big.edi.prepared"));
  }
  EXPECT_EQ(hub_.count(), 0u);
}

TEST_F(DirInter, AFileThatCannotBeMarkedTakenIsNotSent) {
  // Renaming onto a non-empty directory fails even for root.
  write_file(in("order.edi"), kIsa);
  fs::create_directory(in("order.edi.prepared"));
  write_file(in("order.edi.prepared/keep"), "x");
  // The rename fails, so the file stays waiting, no mapping is written, and nothing is sent to the
  // hub or to this process.
  EXPECT_EQ(take("order.edi", 0), -1);
  EXPECT_TRUE(fs::exists(in("order.edi")));
  EXPECT_TRUE(fs::is_empty(dir_.file("seq")));
  EXPECT_EQ(hub_.count(), 0u);
  EXPECT_EQ(self_.count(), 0u);
}

TEST_F(DirInter, OneshotTakesEveryFileOfTheFirstPassThenStops) {
  oneshot_flag = 1;
  // Only a.edi and b.hpr end in an exact lower-case .edi or .hpr suffix. The others, including
  // c.edi.sent, are left alone.
  for (const char* name : {"a.edi", "b.hpr", "order.EDI", "order.edi.bak", "edi", "c.edi.sent"}) {
    write_file(in(name), kIsa);
  }
  tctl blank{};
  make_blank_tctl(&blank);
  // With oneshot_flag set, the reader returns 0 after one pass over the directory.
  EXPECT_EQ(dir_in_buf(&blank, "./in"), 0);
  ASSERT_TRUE(hub_.wait_for(2));
  EXPECT_EQ(names_in(dir_.file("in")),
            (std::vector<std::string>{"a.edi.prepared", "b.hpr.prepared", "c.edi.sent", "edi",
                                      "order.EDI", "order.edi.bak"}));
}

TEST_F(DirInter, AMissingInputDirectoryEndsTheReader) {
  tctl blank{};
  make_blank_tctl(&blank);
  EXPECT_EQ(dir_in_buf(&blank, "no-such-dir"), -1);
  EXPECT_EQ(hub_.count(), 0u);
}

TEST_F(DirInter, ReportsMoveTheirFileToSentOrFailed) {
  struct Case {
    const char* name;
    int status;
    bool own_pid;
    const char* after;
  } cases[] = {
      {"ok.edi", 0, true, "ok.edi.sent"},
      {"bad.edi", 5, true, "bad.edi.failed"},
      {"my order.edi", 0, true, "my order.edi.sent"},
      // A late report of an earlier run must not touch this run's file.
      {"other.edi", 0, false, "other.edi.prepared"},
  };
  // Starts at 100, so the mappings used are 101 to 104.
  int seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(in(std::string(c.name) + ".prepared"), "x");
    ASSERT_EQ(save_name_for_seq(++seq, in(c.name)), 0);
    tctl report{};
    report.tctl_type = kTctlStdClient;
    report.status = c.status;
    report.tp_index = -1;
    // Adding one to the pid makes the report look like it came from a different run, so its file
    // stays prepared.
    report.seq_id[0] = c.own_pid ? ia_pid : ia_pid + 1;
    report.seq_id[2] = seq;
    EXPECT_EQ(dir_trans_report(&report, 0, seq), 0);
    EXPECT_TRUE(fs::exists(in(c.after)));
  }
  // No mapping file: nothing to rename, nothing fails.
  tctl report{};
  report.tctl_type = kTctlStdClient;
  report.seq_id[0] = ia_pid;
  // 4242 has no mapping, and the report is still accepted with 0.
  EXPECT_EQ(dir_trans_report(&report, 0, 4242), 0);
}

TEST_F(DirInter, InboundDocumentsBecomeCompleteFilesInTheOutputDirectory) {
  struct Case {
    int priority;
    const char* suffix;
    std::string text;
  } cases[] = {
      {1, ".hpr", kIsa + "~GS*IN~"},
      {0, ".edi", kIsa + std::string("\0\r\n~", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    // A fresh out/ for each case lets the single-file check below see only this case's file.
    fs::remove_all(dir_.file("out"));
    fs::create_directory(dir_.file("out"));
    tctl rec{};
    rec.iPriority = c.priority;
    rec.seq_id[0] = 12;
    rec.seq_id[1] = 3;
    rec.seq_id[2] = 45;
    ASSERT_EQ(dir_out_buf(&rec, c.text.data(), static_cast<int>(c.text.size()), "./out", "ia-"), 0);
    const std::vector<std::string> names = names_in(dir_.file("out"));
    ASSERT_EQ(names.size(), 1u);  // no temporary file left behind
    const std::string& name = names[0];
    // The name is the prefix, then seq_id parts 12, 3 and 45 with dashes, then 6 more characters,
    // then a 4-character suffix: 21 characters in all.
    EXPECT_EQ(name.substr(0, 11), "ia-12-3-45-");
    EXPECT_EQ(name.size(), 11u + 6u + 4u);
    // Priority 1 gives .hpr and priority 0 gives .edi.
    EXPECT_EQ(name.substr(17), c.suffix);
    EXPECT_EQ(read_file(dir_.file("out/" + name)), c.text);
  }
}

TEST_F(DirInter, AnInboundDocumentThatCannotBeCreatedIsReportedWithMinus12) {
  tctl rec{};
  rec.tctl_type = kTctlStdIncoming;
  rec.tp_index = -1;
  rec.seq_id[2] = 7;
  std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s", hub_.address().c_str());
  // The failure report goes to the record's own report_socaddr, which here is the hub.
  EXPECT_EQ(dir_out_buf(&rec, "text", 4, "no-such-dir", "ia-"), -1);
  ASSERT_TRUE(hub_.wait_for(1));
  EXPECT_EQ(hub_.record(0).status, -12);
  EXPECT_EQ(hub_.record(0).report_tctl_type, kTctlStdIncoming);
}

}  // namespace
