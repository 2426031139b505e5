// Tests of closing transactions and of record dumps: the alert line, which
// closings write one and which send a Transaction Report, the end of the
// process on a fatal code, and the dump lines at the caller's level.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/installation.h"
#include "common/transport.h"
#include "tests/common/common_test_support.h"
#include "tests/common/transport_test_util.h"
#include "tests/support/globals_guard.h"

namespace {

using velmor_test::ScratchDir;
using velmor_test::set_text;
using velmor_test::TestReceiver;

// Sends the error log and the alert file into a scratch directory.
class LogFiles : public ::testing::Test {
 protected:
  // Names the program "Ltest", which the dump lines show as "Ltest(<pid>)". It opens only the
  // error log and the alert file, with no main log, and at debug level 0.
  void SetUp() override {
    std::snprintf(program, sizeof(program), "Ltest");
    debug_level = 0;
    ia_log_init(nullptr, err_.c_str(), alert_.c_str());
    // Empties whatever opening the logs wrote, so each step's take_err_lines sees only that step's
    // lines.
    take(err_);
  }
  void TearDown() override { ia_log_close(); }

  // What a file holds, emptied for the next step.
  static std::string take(const std::string& path) {
    // Returns the text even when the truncate fails. That failure is only recorded, and the next
    // step would then also see these lines.
    std::string text = velmor_test::read_file(path);
    if (::truncate(path.c_str(), 0) != 0) ADD_FAILURE() << "truncate " << path;
    return text;
  }
  std::string take_alerts() { return take(alert_); }

  // Error-log lines without their time, program and thread prefix.
  std::vector<std::string> take_err_lines() {
    std::vector<std::string> lines;
    for (const std::string& line : velmor_test::split_lines(take(err_))) {
      // Cuts at the first "):" and keeps what follows it. A line without one is kept whole, so a
      // prefix in another form shows up in full in a failed comparison.
      const size_t at = line.find("):");
      lines.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return lines;
  }

  velmor::testing::GlobalsGuard globals_;  // declared first, so it restores last
  ScratchDir dir_;
  // Built from dir_, which works only because dir_ is declared above these two members and so is
  // constructed first.
  std::string err_ = dir_.file("velmor.err");
  std::string alert_ = dir_.file("velmor.alert");
};

// The alert line without its time stamp ("%Y%m%d %H%M%S"), which is checked
// for its form.
std::string without_stamp(const std::string& line) {
  // Fifteen characters of stamp ('d' for a digit, one space), then the '|' that opens the fields.
  const std::string form = "dddddddd dddddd|";
  // The line must be longer than the 16-character form, so a line that is only a stamp fails too.
  bool ok = line.size() > form.size();
  for (size_t i = 0; ok && i < form.size(); ++i) {
    // The cast keeps isdigit defined for bytes above 127.
    ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                        : line[i] == form[i];
  }
  // The whole line comes back behind this prefix, so a failed EXPECT_EQ shows what was written.
  if (!ok) return "bad stamp: " + line;
  // Starts at index 15 and keeps the '|', so "dddddddd dddddd|1|..." becomes "|1|...", matching
  // the wants below.
  return line.substr(form.size() - 1);
}

// A record with no partner (tp_index -1) and sequence 3, 0, 17, which the alert line writes as
// "3-0-17".
tctl message_record(int tctl_type, int msg_type) {
  tctl rec{};
  rec.tctl_type = tctl_type;
  rec.msg_type = msg_type;
  rec.tp_index = -1;
  rec.seq_id[0] = 3;
  rec.seq_id[1] = 0;
  rec.seq_id[2] = 17;
  return rec;
}

using AlertLines = LogFiles;

TEST_F(AlertLines, FormatWithAndWithoutPartner) {
  struct Case {
    const char* name;
    int tp_index;
    const char* ip;
    int code;
    const char* want;  // after the time stamp; empty for no line
  } const cases[] = {
      {"no partner", -1, "10.1.2.3", -24,
       "|1|||3-0-17|-24|Cannot send receipt for received message to remote IA\n"},
      {"partner with address", 0, "10.1.2.3", 5,
       "|1||10.1.2.3:6999|3-0-17|5|Cannot connect to remote IA server\n"},
      {"partner without address", 0, "", 5, "|1|||3-0-17|5|Cannot connect to remote IA server\n"},
      {"fatal code", -1, "", -7,
       "|1|||3-0-17|-7|Unknown (and unsupported) Receipt message type set in Trading Partner "
       "configuration file - Cannot continue\n"},
      {"code without alert flag", -1, "", -25, "|1|||3-0-17|-25|Cannot build receipt for return\n"},
      {"code 0", -1, "", 0, ""},
      {"code not in the catalogue", -1, "", 40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tctl rec = message_record(kTctlSslClient, 1);
    rec.tp_index = c.tp_index;
    set_text(rec.dest_ip_port.ip, sizeof(rec.dest_ip_port.ip), c.ip);
    rec.dest_ip_port.port = 6999;
    alert_logging(&rec, c.code);
    const std::string line = take_alerts();
    // Code 0 and a code outside the catalogue write nothing. Every other code here writes one
    // line, including -25 when alert_logging is called directly.
    if (c.want[0] == '\0') {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_EQ(without_stamp(line), c.want);
    }
  }
  // A null record writes nothing even with code 5, which writes a line for a real record.
  alert_logging(nullptr, 5);
  EXPECT_EQ(take_alerts(), "");
}

using TransactionLogging = LogFiles;

// When transaction_logging closes a message record, -25 writes no alert line. It still sends the
// report, which the record is turned into.
TEST_F(TransactionLogging, MessageRecordBecomesReportWithoutAlertForMinus25) {
  TestReceiver receiver;
  tctl rec = message_record(kTctlSslClient, 2);
  rec.tp_index = 0;
  set_text(rec.report_socaddr, sizeof(rec.report_socaddr), receiver.address());
  // Makes the receiver's address count as inside the installation, so the report goes there and
  // not to the logger, as the outside-address test shows.
  ia_add_installation_address(receiver.address().c_str());
  // Six zeroed bytes hold "hello" with its NUL, so the received buffer can be compared as a C
  // string.
  rec.ibufferp.reset(new char[6]());
  std::memcpy(rec.ibufferp.get(), "hello", 5);
  rec.ibuf_length = rec.imsg_length = 5;
  rec.ibuf_alloc_length = 6;
  rec.omsg_length = 7;  // no output buffer: these must not travel
  rec.obuf_alloc_length = 8;
  set_text(rec.digest, sizeof(rec.digest), "abc");
  rec.digest_length = 3;
  // The report that arrives has no digest. Afterwards the sender's own record holds no
  // certificate, because the record itself became the report.
  rec.local_x509.reset(X509_new());

  EXPECT_EQ(transaction_logging(&rec, -25), 0);
  EXPECT_EQ(take_alerts(), "");
  ASSERT_TRUE(receiver.wait_for(1));
  const tctl& report = receiver.record(0);
  EXPECT_EQ(report.tctl_type, kTctlTransactionReport);
  EXPECT_EQ(report.report_tctl_type, kTctlSslClient);
  EXPECT_EQ(report.status, -25);
  // The partner index 0 of the message is not carried into the report.
  EXPECT_EQ(report.tp_index, -1);
  EXPECT_EQ(report.digest_length, 0);
  EXPECT_EQ(report.omsg_length, 0);
  EXPECT_EQ(report.obuf_alloc_length, 0);
  EXPECT_EQ(report.obufferp, nullptr);
  ASSERT_NE(report.ibufferp, nullptr);
  EXPECT_STREQ(report.ibufferp.get(), "hello");
  EXPECT_EQ(report.seq_id[2], 17);
  // The sender's record was turned into the report.
  EXPECT_EQ(rec.tctl_type, kTctlTransactionReport);
  EXPECT_EQ(rec.local_x509, nullptr);
}

TEST_F(TransactionLogging, AlertCodeWritesLineAndSendsReport) {
  TestReceiver receiver;
  tctl rec = message_record(kTctlStdClient, 1);
  set_text(rec.report_socaddr, sizeof(rec.report_socaddr), receiver.address());
  ia_add_installation_address(receiver.address().c_str());
  // Code 5 both writes the alert line and sends a report with that status.
  EXPECT_EQ(transaction_logging(&rec, 5), 0);
  EXPECT_EQ(without_stamp(take_alerts()), "|1|||3-0-17|5|Cannot connect to remote IA server\n");
  ASSERT_TRUE(receiver.wait_for(1));
  EXPECT_EQ(receiver.record(0).status, 5);
}

TEST_F(TransactionLogging, SuccessWritesNoAlert) {
  TestReceiver receiver;
  tctl rec = message_record(kTctlStdIncoming, 1);
  set_text(rec.report_socaddr, sizeof(rec.report_socaddr), receiver.address());
  ia_add_installation_address(receiver.address().c_str());
  // The report keeps the closed record's type in report_tctl_type.
  EXPECT_EQ(transaction_logging(&rec, 0), 0);
  EXPECT_EQ(take_alerts(), "");
  ASSERT_TRUE(receiver.wait_for(1));
  EXPECT_EQ(receiver.record(0).report_tctl_type, kTctlStdIncoming);
}

TEST_F(TransactionLogging, ReportForAnAddressOutsideTheInstallationGoesToTheLogger) {
  TestReceiver logger;
  char saved_logger[velmor::kSocAddrSize];
  // ia_logger_socaddr is a process-wide global; it is saved here and copied back at the end.
  std::memcpy(saved_logger, ia_logger_socaddr, sizeof saved_logger);
  set_text(ia_logger_socaddr, sizeof ia_logger_socaddr, logger.address());
  // Nobody listens on port 1: a sender would retry that connect for ever.
  for (const char* elsewhere : {"127.0.0.1:1", "", "10.9.8.7:8013"}) {
    SCOPED_TRACE(elsewhere);
    tctl rec = message_record(kTctlStdClient, 1);
    set_text(rec.report_socaddr, sizeof(rec.report_socaddr), elsewhere);
    EXPECT_EQ(transaction_logging(&rec, 0), 0);
  }
  ASSERT_TRUE(logger.wait_for(3));
  EXPECT_EQ(logger.record(0).status, 0);
  std::memcpy(ia_logger_socaddr, saved_logger, sizeof saved_logger);
}

TEST_F(TransactionLogging, BlankRecordWritesAlertAndSendsNoReport) {
  TestReceiver receiver;
  // make_blank_tctl sets the fields, and the alert line shows them as "|0|||0-0-0|".
  tctl rec{};
  make_blank_tctl(&rec);
  set_text(rec.report_socaddr, sizeof(rec.report_socaddr), receiver.address());
  ia_add_installation_address(receiver.address().c_str());
  EXPECT_EQ(transaction_logging(&rec, -25), 0);
  EXPECT_EQ(without_stamp(take_alerts()), "|0|||0-0-0|-25|Cannot build receipt for return\n");
  // Sending is synchronous: a report would have arrived before the return.
  EXPECT_EQ(receiver.count(), 0u);
  // A blank record is not turned into a report.
  EXPECT_EQ(rec.tctl_type, kTctlBlank);
}

TEST_F(TransactionLogging, FatalCodeEndsProcessAfterReportWasSent) {
  TestReceiver receiver;
  tctl rec = message_record(kTctlStdClient, 1);
  set_text(rec.report_socaddr, sizeof(rec.report_socaddr), receiver.address());
  ia_add_installation_address(receiver.address().c_str());
  // Forked, so that the report reaches this process's receiver.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child exits with -8; only the low eight bits of an exit status survive, so the parent sees
  // 248. The parent's receiver gets the report the child sent before exiting.
  EXPECT_EXIT(transaction_logging(&rec, -8), ::testing::ExitedWithCode(-8 & 0xff), "");
  ASSERT_TRUE(receiver.wait_for(1));
  EXPECT_EQ(receiver.record(0).status, -8);
  // The child wrote this line to the shared alert file before it exited. Its text differs from the
  // -7 line in the table above.
  EXPECT_NE(take_alerts().find("|-8|Unknown (and unsupported) EDI message type set in Trading "
                               "Partner configuration file - Cannot continue\n"),
            std::string::npos);
}

// ---- Dumps ---------------------------------------------------------------------------

using Dumps = LogFiles;

TEST_F(Dumps, RecordDumpLinesAtTheCallersLevel) {
  tctl rec = message_record(kTctlTransactionReport, 2);
  rec.report_tctl_type = kTctlSslClient;
  rec.iPriority = 1;
  rec.iap_version = 3;
  rec.status = 5;
  rec.ibuf_length = 12;
  set_text(rec.isa_line, sizeof(rec.isa_line), "ISA*00*");
  set_text(rec.digest, sizeof(rec.digest), "abc");
  const std::string pid = std::to_string(getpid());

  debug_level = 0;
  // Level 8 above debug level 0 writes nothing.
  dump_tctlp(8, &rec);
  EXPECT_TRUE(take_err_lines().empty());

  debug_level = 8;
  dump_tctlp(8, &rec);
  const std::vector<std::string> want = {
      "-- dump_tctlp -----------------------------",
      "  tctl_type= Transaction Report, Ltest(" + pid + ")",
      "  report_tctl_type = 4",
      "  tp_index= -1, iPriority= 1, iap_version= 3",
      "  seq_id= [3,0,17], msg_type= 2",
      "  isa_line= ISA*00*" + std::string(104 - 7, ' '),
      "  status= 5",
      "  ibuf_length= 12",
      "  obuf_length= 0",
      "  digest= abc",
      "-- END of dump_tctlp ----------------------",
  };
  EXPECT_EQ(take_err_lines(), want);

  struct TypeLine {
    int tctl_type;
    std::string want;
  } const types[] = {
      {kTctlStdClient, "  tctl_type= Std Client, Ltest(" + pid + ")"},
      {kTctlHipriStatusIncoming, "  tctl_type= High Prio. Stautus Inc, Ltest(" + pid + ")"},
      {kTctlBlank, "  tctl_type= Unknown process (-1), Ltest(" + pid + ")"},
      {20, "  tctl_type= Unknown process (20), Ltest(" + pid + ")"},
  };
  for (const TypeLine& t : types) {
    rec.tctl_type = t.tctl_type;
    dump_tctlp(8, &rec);
    const std::vector<std::string> lines = take_err_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], t.want);
    // The line after the type is tp_index for each of these types, so only a Transaction Report
    // has the report_tctl_type line.
    EXPECT_EQ(lines[2].rfind("  tp_index=", 0), 0u);  // no report line for other types
  }
}

TEST_F(Dumps, PartnerLinesAndBufferBytes) {
  tctl rec = message_record(kTctlSslClient, 1);
  rec.tp_index = 2;
  set_text(rec.dest_ip_port.ip, sizeof(rec.dest_ip_port.ip), "10.1.2.3");
  rec.dest_ip_port.port = 6999;
  rec.ibufferp.reset(new char[3]{'A', 'B', 'C'});
  rec.ibuf_alloc_length = 3;  // fewer than the six bytes the line shows
  rec.imsg_length = 3;
  debug_level = 8;
  dump_tctlp_all(8, &rec, 7);
  const std::vector<std::string> lines = take_err_lines();
  ASSERT_GE(lines.size(), 4u);
  // The number passed to dump_tctlp_all shows as two digits, so 7 prints as 07.
  EXPECT_EQ(lines.front(), "-- dump_tctlp_all 07 ------------------------");
  EXPECT_EQ(lines.back(), "-- END of dump_tctlp_all 07 -----------------");
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("  dest_ip_port= 10.1.2.3:6999"));
  EXPECT_TRUE(has("  isaid= "));
  EXPECT_TRUE(has("  ibuf_alloc_length = 3"));
  char addr[64];
  std::snprintf(addr, sizeof(addr), "0x%X",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(rec.ibufferp.get())));
  // The buffer's address is printed with "0x%X" after being cut to unsigned. It is followed by six
  // bytes in hex, and 'A', 'B', 'C' print as 41 42 43.
  EXPECT_TRUE(has(std::string("  ibufferp = ") + addr + " [41 42 43 0 0 0]"));
  // A null output buffer is printed as address 0x0 and the word NULL.
  EXPECT_TRUE(has("  obufferp = 0x0 NULL"));
}

}  // namespace
