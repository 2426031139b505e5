// The logger process started for real in a scratch installation: start-up in
// role L, Transaction Reports sent over the transport and what they leave in
// the transaction logs and failed-message directories, refused records,
// signals, and the start-ups it must refuse.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/fd.h"
#include "tests/support/scratch_install.h"

namespace velmor::testing {
namespace {

// Subdirectory of the scratch installation that the logger runs in; its pid file, transaction logs
// and failed-message directories all sit under it.
constexpr const char* kLoggerDir = "logger";
// Every transaction log the logger can write. Each check walks all five, so a record that lands in
// the wrong log fails as surely as one that lands nowhere.
constexpr const char* kTransLogs[] = {"client_trans.log", "receipt_trans.log", "server_trans.log",
                                      "hipri_trans.log", "rec_inc_trans.log"};
// Directories where the logger keeps the text and message of failed or invalid documents. Each
// check looks in all three so that stray files are caught.
constexpr const char* kFailedDirs[] = {"to_remote_failed_messages", "from_remote_failed_messages",
                                       "invalid_messages"};

// Header line used as a record's isa_line. The checks compare its first 104 characters against the
// logged field.
const std::string kIsa =
    "ISA*00*          *00*          *ZZ*SENDERID0000001*ZZ*RECEIVERID00002*010101*0101*U*00401*"
    "000000905*0*P*>";

// Layout with a single process: "logger" of type LOGGER_PROCESS in kLoggerDir, with no other
// process or extra settings.
InstallLayout logger_only() { return {{{"logger", "LOGGER_PROCESS", kLoggerDir, {}}}, {}}; }

// Formats a seq_id the way log lines and saved file names show it, e.g. {11, 0, 2} becomes
// "11-0-2".
std::string seq_text(const std::array<int, 3>& seq) {
  return std::to_string(seq[0]) + "-" + std::to_string(seq[1]) + "-" + std::to_string(seq[2]);
}

// A Transaction Report with the document fields the logger records.
tctl report_with(int type, int status, const std::array<int, 3>& seq, int msg_type = 1,
                 const std::string& isa = "", const std::string& input = "",
                 const std::string& output = "") {
  // Starts from make_report and overwrites only the document fields. Defaults (msg_type 1, empty
  // strings) leave a plain report.
  tctl rec = make_report(type, status, seq);
  rec.msg_type = msg_type;
  // snprintf truncates to the buffer and always NUL-terminates, so an empty isa leaves an empty
  // header field.
  std::snprintf(rec.isa_line, sizeof rec.isa_line, "%s", isa.c_str());
  // Text and message are set only when given, so a case without them keeps what make_report put
  // there.
  if (!input.empty()) set_input(&rec, input);
  if (!output.empty()) set_output(&rec, output);
  return rec;
}

// Splits a transaction log line on '|'. "a||b" gives {"a", "", "b"}, but a trailing '|' adds no
// empty last field.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
  return fields;
}

// Fixture: a fresh scratch installation for each test. The logger is started only by tests that
// call start_logger, so start-up failure tests can run it themselves.
class LoggerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = ScratchInstall::create(logger_only());
    // A failed ASSERT in SetUp ends the test before its body runs.
    ASSERT_NE(install_, nullptr);
  }

  // Starts the logger (debug bit 1 on, for the dumps and the exit line) and
  // waits until start-up has finished with the banner.
  void start_logger() {
    auto pid = install_->start("logger", "logger", kLoggerDir, {"-d", "1"});
    ASSERT_TRUE(pid.has_value()) << install_->stderr_of("logger");
    pid_ = *pid;
    // The "TCIF" text of the banner is the sign that start-up finished; until then, sends could
    // reach a logger that is not yet listening.
    ASSERT_TRUE(
        wait_until([&] { return install_->stdout_of("logger").find("TCIF") != std::string::npos; },
                   milliseconds(10000)))
        << install_->stderr_of("logger");
  }

  fs::path logger_dir() const { return install_->dir(kLoggerDir); }
  fs::path trans_log(const std::string& name) const { return logger_dir() / name; }
  std::vector<fs::path> saved(const std::string& dir, const std::string& prefix) const {
    return files_with_prefix(logger_dir() / dir, prefix);
  }
  // Sends one record to the logger's transport address and reports whether the send succeeded.
  bool send(tctl rec) { return install_->send(std::move(rec), install_->logger_address()); }

  std::unique_ptr<ScratchInstall> install_;
  // Stays -1 until start_logger succeeds; signal and alive checks depend on it.
  pid_t pid_ = -1;
};

TEST_F(LoggerProcess, StartsInRoleLWithBannerPidFileAndLogsInParent) {
  start_logger();
  std::string out = install_->stdout_of("logger");
  // rfind with position 0 only matches at the start, so stdout must begin with two newlines.
  EXPECT_EQ(out.rfind("\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("Velmor"), std::string::npos);
  EXPECT_NE(out.find("3.3.0"), std::string::npos);
  const std::string issues =
      "\n\tThis version supports both TCIF-98-006 Issue 2 Revision 1 (06/2001)\n\tand TCIF-98-006 "
      "Issue 3 Revision 2 (12/2001)\n\n\n";
  EXPECT_NE(out.find(issues), std::string::npos) << out;
  EXPECT_EQ(out.find("Starting in COMBINED mode"), std::string::npos);

  // The pid file holds just the pid, with nothing else in it.
  EXPECT_EQ(read_file(logger_dir() / "logger.pid"), std::to_string(pid_));
  EXPECT_TRUE(install_->alive(pid_));
  // The logger runs one level down and logs into the core directory.
  EXPECT_TRUE(wait_for_text(install_->log_file(), issues));
  // Logs go to the core directory's files, one level above the logger directory, and never beside
  // it.
  EXPECT_TRUE(fs::exists(install_->err_file()));
  EXPECT_FALSE(fs::exists(logger_dir() / "velmor.log"));
  EXPECT_FALSE(fs::exists(logger_dir() / "velmor.err"));
}

TEST_F(LoggerProcess, RecordsTransactionReportsInTheirLogsAndKeepsFailedBuffers) {
  start_logger();
  struct Case {
    const char* what;
    int type, status;
    std::array<int, 3> seq;
    std::string isa, input, output;
    const char* log;      // null: no line anywhere
    const char* message;  // last field of the line
    // Expected files by directory: {dir, prefix, bytes}.
    std::vector<std::array<std::string, 3>> files;
  };
  const std::string text = kIsa + "~GS*PO*SENDER*RECEIVER~ST*850*0001~SE*2*0001~";
  // Nine bytes of message content, compared byte for byte with the saved asn1 files. The explicit
  // length keeps the embedded zero bytes.
  const std::string der("\x30\x82\x00\x05\x02\x01\x00\x04\x00", 9);
  // Each case names the one log that must hold its line, or null for none, plus the exact
  // failed-message files it must leave. Every directory and prefix not listed must stay empty.
  const std::vector<Case> cases = {
      {"inbound delivered", 8, 0, {11, 0, 1}, "", "", "", "server_trans.log", "No Error", {}},
      {"hipri inbound unparsable",
       9,
       15,
       {11, 0, 2},
       kIsa,
       text,
       der,
       "hipri_trans.log",
       "Cannot parse internal ASN.1 format of data message",
       {{"from_remote_failed_messages", "asn1-11-0-2-", der},
        {"from_remote_failed_messages", "ascii-11-0-2-", text}}},
      {"outbound connect failed",
       4,
       5,
       {3, 0, 17},
       kIsa,
       text,
       der,
       "client_trans.log",
       "Cannot connect to remote IA server",
       {{"to_remote_failed_messages", "asn1-3-0-17-", der},
        {"to_remote_failed_messages", "ascii-3-0-17-", text}}},
      {"signature mismatch",
       2,
       17,
       {11, 0, 4},
       "",
       der,
       "",
       "server_trans.log",
       "IA EDI Message Signiture invalid, signitures do not match",
       {{"invalid_messages", "asn1-11-0-4-", der}}},
      {"code without text",
       8,
       40,
       {11, 0, 5},
       kIsa,
       "",
       "",
       "server_trans.log",
       "No text found",
       {}},
      {"report about a report", 19, 5, {11, 0, 6}, kIsa, text, der, nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    // msg_type 2 is passed for every case, which is why field 1 of each logged line is expected to
    // be "2".
    ASSERT_TRUE(send(report_with(c.type, c.status, c.seq, 2, c.isa, c.input, c.output))) << c.what;
  }
  // Reports are handled one at a time, in order: once the last line is in,
  // every earlier report is complete.
  ASSERT_TRUE(send(make_report(8, 0, {99, 99, 99})));
  // Sentinel report sent last: records are handled in order, so when its line appears every case
  // above is finished.
  ASSERT_TRUE(wait_for_text(trans_log("server_trans.log"), "|99-99-99|"));

  // Timestamp field: eight digits, a blank, then six digits.
  const std::regex when("[0-9]{8} [0-9]{6}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string seq = "|" + seq_text(c.seq) + "|";
    for (const char* name : kTransLogs) {
      std::vector<std::string> lines = lines_with(trans_log(name), seq);
      // A case with no log, or a log other than its own, must leave no line with its seq_id there.
      if (c.log == nullptr || std::string(name) != c.log) {
        EXPECT_TRUE(lines.empty()) << name;
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << name;
      std::vector<std::string> fields = split_fields(lines[0]);
      // Seven fields: time, msg_type, header, an empty field, seq_id, status and message text.
      ASSERT_EQ(fields.size(), 7u) << lines[0];
      EXPECT_TRUE(std::regex_match(fields[0], when)) << fields[0];
      EXPECT_EQ(fields[1], "2");
      // The header is truncated to 104 characters; an empty header is logged as 104 dots.
      EXPECT_EQ(fields[2], c.isa.empty() ? std::string(104, '.') : c.isa.substr(0, 104));
      EXPECT_EQ(fields[3], "");
      EXPECT_EQ(fields[4], seq_text(c.seq));
      EXPECT_EQ(fields[5], std::to_string(c.status));
      EXPECT_EQ(fields[6], c.message);
    }
    for (const char* dir : kFailedDirs) {
      for (const char* prefix : {"ascii-", "asn1-"}) {
        const std::string name = std::string(prefix) + seq_text(c.seq) + "-";
        std::vector<fs::path> found = saved(dir, name);
        // Finds the case's expected file for this directory and prefix. A null result means the
        // file must not exist.
        const std::array<std::string, 3>* expected = nullptr;
        for (const auto& f : c.files) {
          if (f[0] == dir && f[1] == name) expected = &f;
        }
        if (expected == nullptr) {
          EXPECT_TRUE(found.empty()) << dir << "/" << name;
          continue;
        }
        ASSERT_EQ(found.size(), 1u) << dir << "/" << name;
        // The saved name is the prefix, the seq and '-', followed by exactly six more characters;
        // "asn1-11-0-2-" (12 characters) gives an 18-character name.
        EXPECT_EQ(found[0].filename().string().size(), name.size() + 6);
        EXPECT_EQ(read_file(found[0]), (*expected)[2]);
        struct stat st {};
        ASSERT_EQ(stat(found[0].c_str(), &st), 0);
        // Saved documents are readable and writable by the owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
  }
  // Only the type 19 case, a report about a report, produces this error. It writes no log line and
  // saves no file.
  EXPECT_EQ(lines_with(install_->err_file(), "ERROR: write_trans_log, unexpected tctl_type").size(),
            1u);
}

TEST_F(LoggerProcess, RefusesRecordsThatAreNotReportsWithWarningAndDump) {
  start_logger();
  for (int type : {12, 8}) {
    // Built as a type 0 report, then relabelled below. Only the type 8 record carries a message
    // ("DER").
    tctl rec = report_with(0, 0, {12, 0, type}, 1, kIsa, "text", type == 8 ? "DER" : "");
    rec.tctl_type = type;
    ASSERT_TRUE(send(std::move(rec))) << type;
  }
  // Each refused record is dumped to the error log, so two dump endings mean both have been
  // handled.
  ASSERT_TRUE(wait_until(
      [&] { return lines_with(install_->err_file(), "-- END of dump_tctlp").size() == 2; },
      milliseconds(10000)))
      << read_file(install_->err_file());
  for (int type : {12, 8}) {
    const std::string warning = "WARNING: received unexpected tctl_type " + std::to_string(type);
    EXPECT_EQ(lines_with(install_->err_file(), warning).size(), 1u) << warning;
    EXPECT_NE(install_->stderr_of("logger").find(warning + "\n"), std::string::npos);
  }
  // Both dumps show their seq_id, which begins with 12,0.
  EXPECT_EQ(lines_with(install_->err_file(), "seq_id= [12,0,").size(), 2u);
  // Refused records write no transaction log line, so no log file is even created.
  for (const char* name : kTransLogs) EXPECT_FALSE(fs::exists(trans_log(name))) << name;
  // The inbound document is not lost: its text and its message are kept as
  // from-remote failed-message files.
  EXPECT_TRUE(wait_until([&] { return saved("from_remote_failed_messages", "").size() == 2; },
                         milliseconds(10000)));
  const auto text = saved("from_remote_failed_messages", "ascii-12-0-8-");
  const auto message = saved("from_remote_failed_messages", "asn1-12-0-8-");
  ASSERT_EQ(text.size(), 1u);
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(read_file(text[0]), "text");
  EXPECT_EQ(read_file(message[0]), "DER");
  EXPECT_EQ(saved("from_remote_failed_messages", "").size(), 2u);
  EXPECT_TRUE(saved("to_remote_failed_messages", "").empty());
  EXPECT_TRUE(saved("invalid_messages", "").empty());
}

TEST_F(LoggerProcess, Sigusr1ReopensTheLogFilesOnTheNextSupervisionRound) {
  start_logger();
  // Once a report has been handled, start-up has logged its last line and
  // only the supervision round can carry out the reopen.
  ASSERT_TRUE(send(make_report(8, 0, {31, 0, 1})));
  ASSERT_TRUE(wait_for_text(trans_log("server_trans.log"), "|31-0-1|"));
  // Moving the logs away lets the reopen create fresh files under the original names; the old ones
  // stay readable at the new paths.
  fs::path old_err = install_->core() / "velmor.err.old";
  fs::path old_log = install_->core() / "velmor.log.old";
  fs::rename(install_->err_file(), old_err);
  fs::rename(install_->log_file(), old_log);
  ASSERT_TRUE(install_->signal(pid_, SIGUSR1));
  // The supervision loop wakes every 10 seconds; its flush line is the last
  // one in the old error log, then the files start afresh.
  EXPECT_TRUE(wait_for_text(install_->err_file(),
                            "Restarting log for logger Process ========", milliseconds(15000)));
  EXPECT_TRUE(wait_for_text(install_->log_file(),
                            "Restarting log for logger Process ========", milliseconds(1000)));
  // Exactly one flush line, and it went to the old file, so nothing after the reopen reached it.
  EXPECT_EQ(lines_with(old_err, "logger: Doing flush of log files").size(), 1u);
  EXPECT_TRUE(install_->alive(pid_));
}

TEST_F(LoggerProcess, SigintIsLoggedAndIgnored) {
  start_logger();
  ASSERT_TRUE(install_->signal(pid_, SIGINT));
  // Signal 2 is SIGINT. The line proves it was caught, and the report below proves the process
  // went on serving.
  EXPECT_TRUE(wait_for_text(install_->err_file(), "ERROR: logger, signal 2 caught and ignored\n"));
  // Still serving.
  ASSERT_TRUE(send(make_report(8, 0, {21, 0, 1})));
  EXPECT_TRUE(wait_for_text(trans_log("server_trans.log"), "|21-0-1|"));
  EXPECT_TRUE(install_->alive(pid_));
}

TEST_F(LoggerProcess, SigtermEndsItThroughVIaExit) {
  start_logger();
  ASSERT_TRUE(install_->signal(pid_, SIGTERM));
  // Ending on SIGTERM still gives exit status 0.
  EXPECT_EQ(install_->wait_exit(pid_, milliseconds(10000)), 0);
  EXPECT_FALSE(install_->alive(pid_));
  EXPECT_NE(install_->stderr_of("logger").find("logger process terminating\n"), std::string::npos);
  EXPECT_EQ(lines_with(install_->err_file(), "Process exit with vIAExit()").size(), 1u);
  // Ending the listener on purpose is no listener failure.
  EXPECT_EQ(read_file(install_->alert_file()), "");
}

TEST_F(LoggerProcess, DropsAnUnreadableMessageWithAnAlertAndGoesOn) {
  start_logger();
  // A peer that connects and hangs up without a message.
  sockaddr_in addr{};
  // Loopback address on the logger's first port, to connect without going through the send helper.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(install_->port(0)));
  // Retries until a connection is accepted, for up to 5 s. Each attempt sends nothing.
  ASSERT_TRUE(wait_until(
      [&] {
        Fd peer(::socket(AF_INET, SOCK_STREAM, 0));
        return ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      },
      milliseconds(5000)));
  // The alert has seq 0-0-0 and status -29, since no record was read to take them from.
  EXPECT_TRUE(wait_for_text(install_->alert_file(),
                            "|0|||0-0-0|-29|This process cannot receive an internal message from "
                            "another process\n"));
  // A normal report after the dropped connection still gets logged.
  ASSERT_TRUE(send(make_report(8, 0, {41, 0, 1})));
  EXPECT_TRUE(wait_for_text(trans_log("server_trans.log"), "|41-0-1|"));
}

// A start-up that fails is a failed start for whoever started the daemon:
// the command exits with the daemon's status and no pid file is left behind.
TEST_F(LoggerProcess, AnyBadSectionOfTheSharedConfigurationStopsStartUp) {
  InstallLayout layout = logger_only();
  // A second process whose type is not accepted, with no directory; the whole configuration read
  // must fail on it.
  layout.processes.push_back({"dirinter", "DIRECTORY_PROCESS", "", {}});
  install_->write_config(layout);
  const ProgramRun run = install_->run("logger", "logger", kLoggerDir);
  // Status 255 is what a failed start-up exits with. The pid file check shows nothing was left
  // behind.
  EXPECT_EQ(run.status, 255);
  EXPECT_FALSE(fs::exists(logger_dir() / "logger.pid"));
  std::string err = install_->stderr_of("logger");
  EXPECT_NE(err.find("ERROR: Cannot find a valid value for field (process_type) for process "
                     "[dirinter]. Found [DIRECTORY_PROCESS]"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("FATAL ERROR: Could not read \"velmor.conf\" - cannot continue.\n"),
            std::string::npos)
      << err;
  // The banner never appears, so start-up stopped before it.
  EXPECT_EQ(install_->stdout_of("logger").find("TCIF"), std::string::npos);
}

TEST_F(LoggerProcess, AMissingFailedMessageDirectoryIsAFailedStart) {
  // Removing one required directory before start-up must make it fail.
  fs::remove_all(logger_dir() / "from_remote_failed_messages");
  const ProgramRun run = install_->run("logger", "logger", kLoggerDir);
  EXPECT_EQ(run.status, 255);
  EXPECT_FALSE(fs::exists(logger_dir() / "logger.pid"));
  // The error log names the missing directory, so an operator can tell which one is absent.
  EXPECT_NE(read_file(install_->err_file()).find("from_remote_failed_messages"), std::string::npos)
      << read_file(install_->err_file()) << install_->stderr_of("logger");

  // Put back, the same command starts the logger (and exits 0).
  fs::create_directory(logger_dir() / "from_remote_failed_messages");
  start_logger();
}

TEST_F(LoggerProcess, RefusesBadCommandLinesAndProgramNames) {
  // One run of the logger binary under a given program name and arguments, with its expected exit
  // status and a text each output stream must hold. Null means that stream must be empty.
  struct Case {
    const char* what;
    const char* as_name;
    std::vector<std::string> args;
    int status;
    const char* out_has;  // null: stdout must be empty
    const char* err_has;  // null: stderr must be empty
  } cases[] = {
      {"debug 0",
       "logger",
       {"-d", "0"},
       2,
       nullptr,
       "the `-d' option requires a positive integer argument"},
      {"version only", "logger", {"-V"}, 0, "3.3.0", nullptr},
      {"unsupported name",
       "xlogger",
       {},
       255,
       nullptr,
       "FATAL ERROR: Encountered an unsupported program name (xlogger), only names starting "
       "with c,r,s,h,i, or f are supported, terminating\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each run uses the installed logger binary, started under the name as_name.
    ProgramRun run = install_->run("logger", c.as_name, kLoggerDir, c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.out_has == nullptr) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    }
    if (c.err_has == nullptr) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    }
  }
  // The command-line error shows the usage text on standard error.
  EXPECT_NE(install_->run("logger", "logger", kLoggerDir, {"-d", "0"})
                .err.find("Usage: logger [options] [target] ...\n"),
            std::string::npos);
  // None of the refused runs leaves a pid file.
  EXPECT_FALSE(fs::exists(install_->dir(kLoggerDir) / "logger.pid"));
}

}  // namespace
}  // namespace velmor::testing
