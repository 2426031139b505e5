// The directory interface started for real beside a logger and a client hub:
// files dropped in its input directory must reach a stand-in IAP and be
// renamed by the report that comes back; inbound documents must land in its
// output directory as complete files; and it must outlive a missing input
// directory and wait out a hub that is down.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/dirinter/dirinter_test_fixture.h"

namespace velmor::testing {
namespace {

// A document for `remote` whose text says which case it belongs to.
std::string document(const std::string& remote, const std::string& label) {
  return edi(remote) + "REF*ZZ*" + label + "~SE*3*1~";
}

fs::path mapping_file(const DirSite& site, const std::string& name, int seq) {
  char file[16];
  std::snprintf(file, sizeof file, "seq%04d", seq % 10000);
  return site.seq_dir(name) / file;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
  return fields;
}

// The files of `dir` named with `prefix` that hold exactly `bytes`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& prefix,
                                    const std::string& bytes) {
  std::vector<fs::path> found;
  for (const fs::path& file : files_with_prefix(dir, prefix)) {
    if (read_file(file) == bytes) found.push_back(file);
  }
  return found;
}

// One installation for the suite: logger, client hub, and the directory
// interface in both its roles. Processes used by one test only are started
// by that test.
class DirInterface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = DirSite::create().release();
    if (site_ == nullptr) return;
    if (!site_->start_logger() || !site_->start_client() || !site_->start_inter("dinter") ||
        !site_->start_inter("rinter")) {
      delete site_;
      site_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_, nullptr) << "the installation did not start"; }

  // Sends an inbound document to an interface and returns the report the
  // stand-in server gets about it.
  std::optional<tctl> deliver(const std::string& name, int type, int priority,
                              const std::string& text, int seq) {
    tctl rec = inbound(type, priority, text, seq, site_->install->address(kServerSlot));
    if (!site_->install->send(std::move(rec), site_->address(name))) return std::nullopt;
    return site_->server->take(seq);
  }

  static inline DirSite* site_ = nullptr;
};

TEST_F(DirInterface, TakesADroppedFileAndMarksItSentAfterTheReport) {
  struct Case {
    const char* process;
    const char* file;
    const char* remote;
  };
  const Case cases[] = {
      {"dinter", "order.edi", "PPART"},
      // The mapping file gives the path back whole, blank included.
      {"dinter", "my order.edi", "PPART"},
      // Role R behaves as role D.
      {"rinter", "order.edi", "PPARTRAW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.process) + " " + c.file);
    const std::string text = document(c.remote, std::string(c.process) + c.file);
    site_->drop(c.process, c.file, text);
    std::optional<tctl> rec = site_->forwarded(c.process, c.file);
    ASSERT_TRUE(rec.has_value());
    EXPECT_FALSE(fs::exists(site_->in_file(c.process, c.file)));
    EXPECT_EQ(input_of(*rec), text);
    EXPECT_EQ(std::string(rec->isa_line), isa("OURID", c.remote));
    EXPECT_EQ(rec->iPriority, 0);
    EXPECT_EQ(rec->seq_id[0], site_->pids[c.process]);
    EXPECT_EQ(std::string(rec->report_socaddr), site_->address(c.process));

    const fs::path mapping = mapping_file(*site_, c.process, rec->seq_id[2]);
    EXPECT_EQ(read_file(mapping), site_->in_file(c.process, c.file).string());
    const std::string seq = seq_text(rec->seq_id);
    ASSERT_TRUE(site_->report(std::move(*rec), 0));

    ASSERT_TRUE(site_->wait_exists(site_->in_file(c.process, std::string(c.file) + ".sent")))
        << site_->logs();
    EXPECT_FALSE(fs::exists(site_->in_file(c.process, std::string(c.file) + ".prepared")));
    EXPECT_FALSE(fs::exists(mapping));
    EXPECT_EQ(lines_with(site_->trans_log(c.process), "|" + seq + "|0|No Error").size(), 1u);
    EXPECT_TRUE(files_with_prefix(site_->failed_dir(c.process), "ascii-" + seq + "-").empty());
  }
}

TEST_F(DirInterface, MarksTheFileFailedAndKeepsItsTextWhenTheReportFails) {
  struct Case {
    const char* file;
    const char* remote;
    bool refused_by_hub;  // otherwise the IAP reports the status
    int status;
  };
  const Case cases[] = {
      {"unreachable.edi", "PPART", false, 5},
      // No endpoint has this receiver ID: the hub itself reports.
      {"stranger.edi", "NOBODY", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = document(c.remote, c.file);
    site_->drop("dinter", c.file, text);
    std::string encoded;
    if (!c.refused_by_hub) {
      std::optional<tctl> rec = site_->forwarded("dinter", c.file);
      ASSERT_TRUE(rec.has_value());
      encoded = output_of(*rec);
      ASSERT_FALSE(encoded.empty());
      ASSERT_TRUE(site_->report(std::move(*rec), c.status));
    }
    const fs::path failed = site_->in_file("dinter", std::string(c.file) + ".failed");
    ASSERT_TRUE(site_->wait_exists(failed)) << site_->logs();
    EXPECT_EQ(read_file(failed), text);
    EXPECT_FALSE(fs::exists(site_->in_file("dinter", std::string(c.file) + ".prepared")));

    const std::string pid = std::to_string(site_->pids["dinter"]);
    std::vector<fs::path> ascii;
    ASSERT_TRUE(wait_until(
        [&] {
          ascii = files_holding(site_->failed_dir("dinter"), "ascii-" + pid + "-", text);
          return !ascii.empty();
        },
        milliseconds(10000)));
    ASSERT_EQ(ascii.size(), 1u);
    // ascii-<seq_id>-XXXXXX
    const std::string name = ascii[0].filename().string();
    const std::string seq = name.substr(6, name.size() - 6 - 7);
    const std::string logged = "|" + seq + "|" + std::to_string(c.status) + "|";
    EXPECT_EQ(lines_with(site_->trans_log("dinter"), logged).size(), 1u);
    const std::vector<fs::path> asn1 =
        files_with_prefix(site_->failed_dir("dinter"), "asn1-" + seq + "-");
    if (c.refused_by_hub) {
      EXPECT_TRUE(asn1.empty());
    } else {
      ASSERT_EQ(asn1.size(), 1u);
      EXPECT_EQ(read_file(asn1[0]), encoded);
    }
  }
}

TEST_F(DirInterface, SkipsOtherNamesAndTakesHprFilesAtHighPriority) {
  const std::string junk_text = document("PPART", "junk");
  const std::vector<std::string> junk = {"order.EDI", "order.edi.bak", "edi"};
  for (const std::string& file : junk) site_->drop("dinter", file, junk_text);

  const std::string rush = document("PPARTHI", "rush");
  site_->drop("dinter", "rush.hpr", rush);
  std::optional<tctl> rec = site_->forwarded("dinter", "rush.hpr");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->iPriority, 1);
  EXPECT_EQ(input_of(*rec), rush);
  ASSERT_TRUE(site_->report(std::move(*rec), 0));
  ASSERT_TRUE(site_->wait_exists(site_->in_file("dinter", "rush.hpr.sent"))) << site_->logs();

  // A file dropped now is taken by a pass that began after the others were
  // there: whatever that pass skipped stays as it was.
  site_->drop("dinter", "marker.edi", document("PPART", "marker"));
  rec = site_->forwarded("dinter", "marker.edi");
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(site_->report(std::move(*rec), 0));
  ASSERT_TRUE(site_->wait_exists(site_->in_file("dinter", "marker.edi.sent")));
  for (const std::string& file : junk) {
    SCOPED_TRACE(file);
    EXPECT_EQ(read_file(site_->in_file("dinter", file)), junk_text);
    for (const char* state : {".prepared", ".sent", ".failed"}) {
      EXPECT_FALSE(fs::exists(site_->in_file("dinter", file + state)));
    }
  }
}

// A name is reused while its first document is still in flight: the later
// file waits under its own name, and each document ends in a state file of
// its own holding its own bytes.
TEST_F(DirInterface, AReusedNameWaitsAndEveryDocumentKeepsAStateFileOfItsOwn) {
  struct Case {
    const char* label;
    int status;
    const char* ends_as;
  };
  const Case cases[] = {
      {"first", 0, "dup.edi.sent"},
      {"second", 5, "dup.edi.failed"},
      // A final state never replaces an older file of the same name.
      {"third", 0, "dup.edi.sent.1"},
      {"fourth", 5, "dup.edi.failed.1"},
  };
  const size_t count = std::size(cases);
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(document("PPART", std::string("dup ") + c.label));
  const fs::path waiting = site_->in_file("dinter", "dup.edi");
  const fs::path prepared = site_->in_file("dinter", "dup.edi.prepared");
  const std::string warning = "WARNING: " + waiting.string() + " waits";

  site_->drop("dinter", "dup.edi", texts[0]);
  std::optional<tctl> rec = site_->forwarded("dinter", "dup.edi");
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(input_of(*rec), texts[i]);
    const bool last = i + 1 == count;
    if (!last) {
      site_->drop("dinter", "dup.edi", texts[i + 1]);
      if (i == 0) {
        ASSERT_TRUE(wait_for_text(site_->install->err_file(), warning)) << site_->logs();
        // Several poll delays: the file is named once, not on every pass.
        std::this_thread::sleep_for(milliseconds(2500));
        EXPECT_EQ(lines_with(site_->install->err_file(), warning).size(), 1u);
      }
      EXPECT_EQ(read_file(waiting), texts[i + 1]);
      EXPECT_EQ(read_file(prepared), texts[i]);
    }
    ASSERT_TRUE(site_->report(std::move(*rec), cases[i].status));
    ASSERT_TRUE(site_->wait_exists(site_->in_file("dinter", cases[i].ends_as))) << site_->logs();
    if (!last) rec = site_->forwarded("dinter", "dup.edi");
  }
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(read_file(site_->in_file("dinter", cases[i].ends_as)), texts[i]) << cases[i].ends_as;
  }
  EXPECT_FALSE(fs::exists(waiting));
  EXPECT_FALSE(fs::exists(prepared));
}

// Line ends and other control characters near the start of a document would
// split its transaction log line; they are logged as blanks.
TEST_F(DirInterface, ControlCharactersOfTheIsaAreLoggedAsBlanksOnOneLine) {
  std::string text = document("PPART", "controls");
  // Inside the authorization information, which is all blanks.
  const size_t at = 8;
  const std::string controls = std::string("\r\n\t\x7f\x01", 5);
  text.replace(at, controls.size(), controls);
  site_->drop("dinter", "controls.edi", text);
  std::optional<tctl> rec = site_->forwarded("dinter", "controls.edi");
  ASSERT_TRUE(rec.has_value());
  const std::string seq = seq_text(rec->seq_id);
  ASSERT_TRUE(site_->report(std::move(*rec), 0));
  ASSERT_TRUE(site_->wait_exists(site_->in_file("dinter", "controls.edi.sent"))) << site_->logs();

  const std::vector<std::string> lines = lines_with(site_->trans_log("dinter"), "|" + seq + "|");
  ASSERT_EQ(lines.size(), 1u) << read_file(site_->trans_log("dinter"));
  const std::vector<std::string> fields = fields_of(lines[0]);
  ASSERT_EQ(fields.size(), 7u) << lines[0];
  std::string logged_isa = text.substr(0, 104);
  logged_isa.replace(at, controls.size(), std::string(controls.size(), ' '));
  EXPECT_EQ(fields[2], logged_isa);
  EXPECT_EQ(fields[5], "0");
  EXPECT_EQ(fields[6], "No Error");
}

TEST_F(DirInterface, WritesInboundDocumentsAsCompleteFilesAndReportsToTheServer) {
  struct Case {
    int tctl_type;
    int priority;
    const char* suffix;
    int seq;
    std::string text;
  };
  // Line ends and a trailing newline travel as they are.
  const std::string text = document("PPART", "inbound") + "\r\nGE*1*905~\n";
  const Case cases[] = {
      {kTctlHipriIncoming, 1, ".hpr", 9001, text},
      {kTctlStdIncoming, 0, ".edi", 9002, text},
      // The text is bytes with a length: a NUL and X12's 0x1C-0x1F separators
      // never cut it short.
      {kTctlStdIncoming, 0, ".edi", 9003, text + std::string("AB\0CD\034EF\035\0", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    std::optional<tctl> report = deliver("dinter", c.tctl_type, c.priority, c.text, c.seq);
    ASSERT_TRUE(report.has_value()) << site_->logs();
    EXPECT_EQ(report->tctl_type, kTctlTransactionReport);
    EXPECT_EQ(report->report_tctl_type, c.tctl_type);
    EXPECT_EQ(report->status, 0);

    const std::string prefix = "ia-777-1-" + std::to_string(c.seq) + "-";
    // The report follows the rename: no temporary name is left by then.
    const std::vector<fs::path> written = files_with_prefix(site_->out_dir("dinter"), prefix);
    ASSERT_EQ(written.size(), 1u);
    const std::string name = written[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(prefix + "[A-Za-z0-9]{6}\\" + c.suffix))) << name;
    EXPECT_EQ(read_file(written[0]), c.text);
    EXPECT_TRUE(wait_for_text(site_->install->err_file(), "Message file written, seq_id = [777,1," +
                                                              std::to_string(c.seq) + "]\n"));
  }
}

TEST_F(DirInterface, OneshotTakesTheFilesOfItsFirstPassThenStopsReading) {
  for (const char* file : {"a.edi", "b.edi"}) {
    site_->drop("doneshot", file, document("PPARTONE", file));
  }
  ASSERT_TRUE(site_->start_inter("doneshot"));
  for (const char* file : {"a.edi", "b.edi"}) {
    SCOPED_TRACE(file);
    std::optional<tctl> rec = site_->forwarded("doneshot", file);
    ASSERT_TRUE(rec.has_value());
    ASSERT_TRUE(site_->report(std::move(*rec), 0));
    EXPECT_TRUE(site_->wait_exists(site_->in_file("doneshot", std::string(file) + ".sent")));
  }
  ASSERT_TRUE(wait_for_text(site_->install->err_file(), "Done with readdir OneShot loop\n"))
      << site_->logs();

  site_->drop("doneshot", "c.edi", document("PPARTONE", "c.edi"));
  // Several poll delays: a reader still running would have taken it.
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_TRUE(fs::exists(site_->in_file("doneshot", "c.edi")));
  EXPECT_FALSE(fs::exists(site_->in_file("doneshot", "c.edi.prepared")));
  EXPECT_TRUE(site_->install->alive(site_->pids["doneshot"]));
}

TEST_F(DirInterface, KeepsDeliveringInboundDocumentsAfterTheInputDirectoryGoes) {
  ASSERT_TRUE(site_->start_inter("dgone"));
  fs::remove_all(site_->dir("dgone") / "in_dir");

  // The reader reports the directory, then its own end.
  auto alert_order = [&] {
    const std::vector<std::string> lines = lines_with(site_->install->alert_file(), "|");
    size_t cannot_open = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (cannot_open == lines.size() &&
          lines[i].find("|27|Cannot open directory (for reading)") != std::string::npos) {
        cannot_open = i;
      }
      if (i > cannot_open && lines[i].find("|-31|") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(alert_order, milliseconds(15000)))
      << read_file(site_->install->alert_file()) << site_->logs();
  EXPECT_TRUE(site_->install->alive(site_->pids["dgone"]));

  const std::string text = document("PPART", "after the reader");
  std::optional<tctl> report = deliver("dgone", kTctlStdIncoming, 0, text, 9101);
  ASSERT_TRUE(report.has_value()) << site_->logs();
  EXPECT_EQ(report->status, 0);
  const std::vector<fs::path> written =
      files_with_prefix(site_->out_dir("dgone"), "ia-777-1-9101-");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(read_file(written[0]), text);
  EXPECT_EQ(written[0].extension(), ".edi");
}

// What is not a regular file is never opened for reading or followed: a FIFO
// would block the reader for good, a link would send whatever it points at.
// Each is marked failed with one warning, and later files are still taken.
TEST(DirInterfaceOddFiles, MarksWhatIsNotARegularFileFailedWithoutReadingIt) {
  std::unique_ptr<DirSite> site = DirSite::create();
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->start_logger());
  ASSERT_TRUE(site->start_client());
  ASSERT_TRUE(site->start_inter("dinter"));

  const fs::path in = site->in_dir("dinter");
  // A link to a document the hub would accept: only the link's kind stops it.
  const fs::path elsewhere = site->dir("dinter") / "elsewhere.edi";
  const std::string elsewhere_text = document("PPART", "reached through a link");
  site->install->write_file(elsewhere, elsewhere_text);
  struct Case {
    const char* file;
    const char* kind;
    fs::file_type type;
  };
  const Case cases[] = {
      {"z.edi", "a FIFO", fs::file_type::fifo},
      {"y.edi", "a symbolic link", fs::file_type::symlink},
      {"x.hpr", "a directory", fs::file_type::directory},
  };
  ASSERT_EQ(::mkfifo((in / "z.edi").c_str(), 0644), 0);
  fs::create_symlink(elsewhere, in / "y.edi");
  fs::create_directory(in / "x.hpr");

  site->drop("dinter", "after.edi", document("PPART", "after"));
  std::optional<tctl> rec = site->forwarded("dinter", "after.edi");
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(site->report(std::move(*rec), 0));
  ASSERT_TRUE(site->wait_exists(in / "after.edi.sent")) << site->logs();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path failed = in / (std::string(c.file) + ".failed");
    ASSERT_TRUE(wait_until([&] { return fs::symlink_status(failed).type() == c.type; },
                           milliseconds(15000)))
        << site->logs();
    EXPECT_FALSE(fs::exists(fs::symlink_status(in / c.file)));
    const std::string path = (in / c.file).string();
    EXPECT_EQ(lines_with(site->install->err_file(), "WARNING: " + path + " is " + c.kind).size(),
              1u)
        << site->logs();
    EXPECT_TRUE(lines_with(site->install->err_file(), "Processing file " + path).empty());
    EXPECT_FALSE(site->seq_of("dinter", in / c.file).has_value());
  }
  EXPECT_EQ(read_file(elsewhere), elsewhere_text);
  EXPECT_EQ(fs::read_symlink(in / "y.edi.failed"), elsewhere);
}

// Starts an interface process that permission bits bind even though it runs as
// root: the starting thread gives up, for the programs it starts, the
// capabilities that let root read any file. Only that thread's bounding set
// changes, so nothing else the test starts is touched.
bool start_inter_bound_by_permissions(DirSite& site, const std::string& name) {
  bool started = false;
  std::thread([&] {
    if (::geteuid() == 0 && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                             ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
      ADD_FAILURE() << "cannot drop the file-reading capabilities, errno " << errno;
      return;
    }
    started = site.start_inter(name);
  }).join();
  return started;
}

// A file the process may not read is taken and failed with 25 once, its errno
// logged once, instead of being tried and logged again on every pass.
TEST(DirInterfaceUnreadable, MarksTheFileFailedWith25AndLogsItOnce) {
  std::unique_ptr<DirSite> site = DirSite::create();
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->start_logger());
  ASSERT_TRUE(site->start_client());
  ASSERT_TRUE(start_inter_bound_by_permissions(*site, "dinter"));

  const std::string text = document("PPART", "locked");
  const fs::path staged = site->dir("dinter") / "staged-locked.edi";
  site->install->write_file(staged, text);
  fs::permissions(staged, fs::perms::none);
  const fs::path path = site->in_file("dinter", "locked.edi");
  fs::rename(staged, path);
  const fs::path failed = site->in_file("dinter", "locked.edi.failed");
  ASSERT_TRUE(site->wait_exists(failed)) << site->logs();

  // A file dropped now is taken by a later pass, which leaves the failed one
  // alone.
  site->drop("dinter", "after.edi", document("PPART", "after"));
  ASSERT_TRUE(site->forwarded("dinter", "after.edi").has_value());
  const fs::path err = site->install->err_file();
  EXPECT_EQ(lines_with(err, "ERROR: Cannot read " + path.string() + ", returned errno " +
                                std::to_string(EACCES))
                .size(),
            1u)
      << site->logs();
  EXPECT_TRUE(lines_with(err, "Cannot open " + path.string()).empty()) << site->logs();
  EXPECT_EQ(
      lines_with(site->trans_log("dinter"), "|25|Cannot read input file (could be permissions)")
          .size(),
      1u)
      << site->logs();
  EXPECT_FALSE(lines_with(site->install->alert_file(), "|25|").empty());
  EXPECT_EQ(read_file(failed), text);
}

// Size limits, seen at a stand-in hub: the real hub could not wrap a
// 65,534-byte text in an IA message, so only a stand-in shows that the whole
// file was handed over.
TEST(DirInterfaceLimits, HandsOverUpTo65534BytesAndFailsLongerFilesWithCode26) {
  std::unique_ptr<DirSite> site = DirSite::create();
  ASSERT_NE(site, nullptr);
  StandIn hub(site->install->address(kHubSlot), false);
  ASSERT_TRUE(site->start_logger());
  ASSERT_TRUE(site->start_inter("dinter"));

  const std::string head = document("PPART", "size");
  const std::string too_long = head + std::string(65535 - head.size(), 'x');
  site->drop("dinter", "big.edi", too_long);
  ASSERT_TRUE(site->wait_exists(site->in_file("dinter", "big.edi.failed"))) << site->logs();
  EXPECT_EQ(read_file(site->in_file("dinter", "big.edi.failed")), too_long);
  const std::vector<std::string> lines =
      lines_with(site->trans_log("dinter"), "|26|Cannot find EOF for input file");
  ASSERT_EQ(lines.size(), 1u) << site->logs();
  EXPECT_FALSE(lines_with(site->install->alert_file(), "|26|").empty());
  const std::vector<std::string> fields = fields_of(lines[0]);
  ASSERT_EQ(fields.size(), 7u);
  const int big_seq = std::stoi(fields[4].substr(fields[4].rfind('-') + 1));
  // A file that never reached the hub has no text worth saving.
  EXPECT_TRUE(files_with_prefix(site->failed_dir("dinter"), "").empty());

  const std::string largest = head + std::string(65534 - head.size(), 'x');
  site->drop("dinter", "largest.edi", largest);
  ASSERT_TRUE(site->wait_exists(site->in_file("dinter", "largest.edi.prepared")));
  std::optional<int> seq = site->seq_of("dinter", site->in_file("dinter", "largest.edi"));
  ASSERT_TRUE(seq.has_value());
  std::optional<tctl> rec = hub.take(*seq);
  ASSERT_TRUE(rec.has_value()) << site->logs();
  EXPECT_EQ(rec->tctl_type, kTctlStdClient);
  EXPECT_EQ(rec->imsg_length, 65534);
  EXPECT_EQ(input_of(*rec), largest);
  EXPECT_EQ(std::string(rec->isa_line), largest.substr(0, 105));
  // Handed over one at a time: the failed file would have come first.
  EXPECT_FALSE(hub.holds(big_seq));
  ASSERT_TRUE(site->report(std::move(*rec), 0));
  EXPECT_TRUE(site->wait_exists(site->in_file("dinter", "largest.edi.sent")));
}

// Started while the hub is down, the interface holds the file it took and
// takes no other until the hub listens; then everything goes through.
TEST(DirInterfaceHubDown, HoldsTheFileUntilTheHubListensAndLosesNothing) {
  std::unique_ptr<DirSite> site = DirSite::create();
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->start_logger());
  ASSERT_TRUE(site->start_inter("dinter"));

  site->drop("dinter", "first.edi", document("PPART", "first.edi"));
  ASSERT_TRUE(site->wait_exists(site->in_file("dinter", "first.edi.prepared"))) << site->logs();
  site->drop("dinter", "second.edi", document("PPART", "second.edi"));
  // Several poll delays: a reader that was not waiting would have taken it.
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_TRUE(fs::exists(site->in_file("dinter", "first.edi.prepared")));
  EXPECT_TRUE(fs::exists(site->in_file("dinter", "second.edi")));

  ASSERT_TRUE(site->start_client());
  for (const char* file : {"first.edi", "second.edi"}) {
    SCOPED_TRACE(file);
    std::optional<tctl> rec = site->forwarded("dinter", file);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(input_of(*rec), document("PPART", file));
    ASSERT_TRUE(site->report(std::move(*rec), 0));
    EXPECT_TRUE(site->wait_exists(site->in_file("dinter", std::string(file) + ".sent")))
        << site->logs();
  }
}

// Stopped while it waits for the hub, the interface ends at once and cleanly;
// the file it held keeps the prepared state and the alert names the failed
// hand-over.
TEST(DirInterfaceHubDown, StopsCleanlyWhileWaitingAndLeavesTheFilePrepared) {
  std::unique_ptr<DirSite> site = DirSite::create();
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->start_logger());
  ASSERT_TRUE(site->start_inter("dinter"));

  site->drop("dinter", "held.edi", document("PPART", "held.edi"));
  ASSERT_TRUE(site->wait_exists(site->in_file("dinter", "held.edi.prepared"))) << site->logs();
  std::optional<int> status = site->install->stop(site->pids["dinter"]);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << site->logs();
  EXPECT_TRUE(fs::exists(site->in_file("dinter", "held.edi.prepared")));
  EXPECT_FALSE(lines_with(site->install->alert_file(), "|-30|").empty()) << site->logs();
}

}  // namespace
}  // namespace velmor::testing
