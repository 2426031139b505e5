// The socket interface started for real beside a logger and a client hub: a
// framed message on the input socket must reach a stand-in IAP and be
// answered, once its final report is in, with one report line and the end of
// the stream; broken submissions are answered with 35 and reach nobody; a
// report goes only to the connection that submitted its message; inbound
// documents reach the application's output socket framed, and an
// application that does not listen is reported. The process outlives every
// refusal.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/sockinter/sockinter_test_fixture.h"

namespace velmor::testing {
namespace {

constexpr milliseconds kReplyWait(20000);

// A document for `remote` whose text says which case it belongs to.
std::string document(const std::string& remote, const std::string& label) {
  return edi(remote) + "REF*ZZ*" + label + "~SE*3*1~";
}

// One installation for the suite: logger, client hub and the socket
// interface.
class SockInterface : public SharedSockSiteTest<SockInterface> {
 public:
  static std::unique_ptr<SockSite> make_site() {
    std::unique_ptr<SockSite> site = SockSite::create();
    if (site != nullptr && !site->start_all()) return nullptr;
    return site;
  }
};

TEST_F(SockInterface, AnswersASubmissionWithItsFinalStatusOnceTheReportIsIn) {
  struct Case {
    const char* label;
    std::string text;
    uint16_t priority;
    bool one_byte_writes;           // the 6-byte header in six segments
    std::optional<int> iap_status;  // none: the hub refuses the text itself
    int final_status;
    const char* line_start;
  };
  const Case cases[] = {
      // Not EDI at all: the hub refuses it with 1.
      {"ABCDE", "ABCDE", 1, false, std::nullopt, 1, "+01|"},
      {"sent", document("PPART", "sent"), 0, false, 0, 0, "+00|"},
      {"high priority, failed", document("PPARTHI", "high"), 1, false, 5, 5, "+05|"},
      {"negative status", document("PPART", "negative"), 0, false, -34, -34, "-34|"},
      {"header split", document("PPART", "split header"), 0, true, 0, 0, "+00|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int seq = 0;
    Fd conn;
    if (c.one_byte_writes) {
      conn = site_->connect(&seq);
      const std::string header = frame(c.text, c.priority).substr(0, 6);
      for (char byte : header) {
        ASSERT_TRUE(send_bytes(conn.get(), std::string(1, byte)));
        std::this_thread::sleep_for(milliseconds(30));
      }
      ASSERT_TRUE(send_bytes(conn.get(), c.text));
    } else {
      conn = site_->submit(frame(c.text, c.priority), &seq);
    }
    ASSERT_TRUE(conn);
    if (c.iap_status.has_value()) {
      std::optional<tctl> rec = site_->forwarded(seq);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(input_of(*rec), c.text);
      EXPECT_EQ(rec->iPriority, c.priority);
      EXPECT_EQ(std::string(rec->isa_line), c.text.substr(0, 105));
      EXPECT_EQ(rec->seq_id[0], site_->pid);
      EXPECT_EQ(std::string(rec->report_socaddr), site_->address());
      // The line waits for the final report.
      EXPECT_TRUE(stays_silent(conn.get(), milliseconds(300)));
      ASSERT_TRUE(site_->report(std::move(*rec), *c.iap_status));
    }
    std::optional<std::string> reply = read_until_end(conn.get(), kReplyWait);
    ASSERT_TRUE(reply.has_value()) << site_->logs();
    EXPECT_EQ(*reply, c.line_start + c.text.substr(0, 105) + "\n");
    EXPECT_EQ(
        site_->lines_about(site_->trans_log(), seq, std::to_string(c.final_status) + "|").size(),
        1u)
        << read_file(site_->trans_log());
  }
}

TEST_F(SockInterface, RefusesABrokenSubmissionWith35AndSendsNothingOn) {
  // Text the hub would forward at once, had it been handed over.
  const std::string text = document("PPART", "refused");
  const int32_t size = static_cast<int32_t>(text.size());
  struct Case {
    const char* label;
    std::string bytes;
    bool end_writing;  // the application ends its side after the bytes
    std::string logged;
  };
  const Case cases[] = {
      {"priority 2", frame(text, 2), false,
       "ERROR: cannot set message priority (with value of 2) from socket - message invalid"},
      {"length 65,536", frame(65536, 0, text), false,
       "ERROR: cannot read message (of 65536 bytes) from socket"},
      {"negative length", frame(-1, 0, text), false,
       "ERROR: cannot read message (of -1 bytes) from socket"},
      // Network byte order is not the framing's: 5 reads as 5 << 24.
      {"big-endian length", std::string("\0\0\0\5\0\0", 6) + "ABCDE", false,
       "soc_read: found message size of 83886080 bytes"},
      {"ends inside the text", frame(size + 10, 0, text), true,
       "ERROR: cannot read message (of " + std::to_string(size + 10) + " bytes) from socket"},
      {"ends after the length", frame(text, 0).substr(0, 4), true,
       "ERROR: cannot read message priority bytes(2) from socket"},
  };
  const long reached_iap = site_->iap->received();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t logged_before = lines_with(site_->install->err_file(), c.logged).size();
    int seq = 0;
    Fd conn = site_->submit(c.bytes, &seq);
    ASSERT_TRUE(conn);
    if (c.end_writing) ::shutdown(conn.get(), SHUT_WR);
    std::optional<std::string> reply = read_until_end(conn.get(), kReplyWait);
    ASSERT_TRUE(reply.has_value()) << site_->logs();
    EXPECT_EQ(*reply, "+35|\n");
    EXPECT_EQ(site_->lines_about(site_->trans_log(), seq, "35|Socket read failed").size(), 1u);
    EXPECT_EQ(site_->lines_about(site_->install->alert_file(), seq, "35|Socket read failed").size(),
              1u);
    EXPECT_EQ(lines_with(site_->install->err_file(), c.logged).size(), logged_before + 1)
        << site_->logs();
  }
  // A good message after them is the only one the IAP ever sees.
  int seq = 0;
  Fd conn = site_->submit(frame(text, 0), &seq);
  std::optional<tctl> rec = site_->forwarded(seq);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(site_->iap->received(), reached_iap + 1);
  ASSERT_TRUE(site_->report(std::move(*rec), 0));
  EXPECT_EQ(read_until_end(conn.get(), kReplyWait), "+00|" + text.substr(0, 105) + "\n");
}

// Gone before the report of its 35, the application gets nothing, but its
// slot is still emptied by that report.
TEST_F(SockInterface, AClientGoneAfterTheLengthHasItsSlotFreedByThe35Report) {
  int seq = 0;
  Fd conn = site_->submit(frame(document("PPART", "gone"), 0).substr(0, 4), &seq);
  ASSERT_TRUE(conn);
  conn.reset();
  ASSERT_TRUE(
      wait_until([&] { return !site_->lines_about(site_->trans_log(), seq, "35|").empty(); },
                 milliseconds(15000)))
      << site_->logs();
  ASSERT_TRUE(wait_until(
      [&] {
        return !site_->logged_about("Acknowledgement for seq_id = ", seq).empty() ||
               !site_->logged_about("WARNING: Reporting message status for seq_id = ", seq).empty();
      },
      milliseconds(15000)))
      << site_->logs();
  EXPECT_TRUE(site_->logged_about("WARNING: Found closed socket", seq).empty());
}

// The connection 100 later takes the slot of one still waiting: the waiting
// one is closed without a line (34), and its report, when it comes, is
// dropped instead of reaching the newer connection.
TEST_F(SockInterface, The101stConnectionClosesTheFirstWhoseLateReportIsDropped) {
  const std::string first_text = document("PPART", "first");
  int first_seq = 0;
  Fd first = site_->submit(frame(first_text, 0), &first_seq);
  std::optional<tctl> first_rec = site_->forwarded(first_seq);
  ASSERT_TRUE(first_rec.has_value());

  // 99 connections between them, each ended after its length.
  for (int i = 1; i < 100; ++i) {
    Fd filler = site_->submit(frame(first_text, 0).substr(0, 4));
    ASSERT_TRUE(filler);
    ::shutdown(filler.get(), SHUT_WR);
    ASSERT_EQ(read_until_end(filler.get(), kReplyWait), "+35|\n") << i;
  }
  const std::string late_text = document("PPART", "a hundred and first");
  int late_seq = 0;
  Fd late = site_->submit(frame(late_text, 0), &late_seq);
  ASSERT_EQ(late_seq, first_seq + 100);
  EXPECT_EQ(read_until_end(first.get(), kReplyWait), "");
  std::optional<tctl> late_rec = site_->forwarded(late_seq);
  ASSERT_TRUE(late_rec.has_value());
  EXPECT_EQ(site_
                ->lines_about(site_->install->alert_file(), first_seq,
                              "34|Didn't get a report about this transaction in time")
                .size(),
            1u)
      << site_->logs();
  EXPECT_EQ(lines_with(site_->install->err_file(), "ERROR: Socket table entry[" +
                                                       std::to_string(first_seq % 100) +
                                                       "] found used, closing conn")
                .size(),
            1u);

  ASSERT_TRUE(site_->report(std::move(*first_rec), 0));
  ASSERT_TRUE(wait_until(
      [&] {
        return !site_
                    ->logged_about(
                        "WARNING: Found closed socket while sending report for seq_id = ",
                        first_seq)
                    .empty();
      },
      milliseconds(15000)))
      << site_->logs();
  EXPECT_TRUE(stays_silent(late.get(), milliseconds(300)));
  ASSERT_TRUE(site_->report(std::move(*late_rec), 0));
  EXPECT_EQ(read_until_end(late.get(), kReplyWait), "+00|" + late_text.substr(0, 105) + "\n");
}

TEST_F(SockInterface, DeliversInboundDocumentsFramedToTheApplicationsSocket) {
  AppListener app(site_->out_port());
  ASSERT_TRUE(app.listening());
  struct Case {
    int tctl_type;
    uint16_t priority;
    int seq;
    std::string text;
  };
  // Line ends travel as they are.
  const std::string text = document("PPART", "inbound") + "\r\nGE*1*905~\n";
  const Case cases[] = {
      {kTctlStdIncoming, 0, 9001, text},
      {kTctlHipriIncoming, 1, 9002, text},
      // The text is bytes with a length: a NUL and X12's 0x1C-0x1F separators
      // never cut it short.
      {kTctlStdIncoming, 0, 9003, text + std::string("AB\0CD\034EF\035\0", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    ASSERT_TRUE(site_->install->send(
        inbound(c.tctl_type, c.priority, c.text, c.seq, site_->install->address(kServerSlot)),
        site_->address()));
    std::optional<std::string> delivered = app.next();
    ASSERT_TRUE(delivered.has_value()) << site_->logs();
    EXPECT_EQ(*delivered, frame(c.text, c.priority));
    std::optional<tctl> report = site_->server->take(c.seq);
    ASSERT_TRUE(report.has_value()) << site_->logs();
    EXPECT_EQ(report->tctl_type, kTctlTransactionReport);
    EXPECT_EQ(report->report_tctl_type, c.tctl_type);
    EXPECT_EQ(report->status, 0);
    EXPECT_EQ(lines_with(site_->install->err_file(),
                         "Message successfully sent to (" + site_->install->address(kOutSlot) +
                             "), seq_id = [777,1," + std::to_string(c.seq) + "]")
                  .size(),
              1u);
  }
}

TEST_F(SockInterface, ReportsCode32WhenTheApplicationIsNotListening) {
  const std::string text = document("PPART", "nobody listens");
  const int seq = 9101;
  ASSERT_TRUE(site_->install->send(
      inbound(kTctlStdIncoming, 0, text, seq, site_->install->address(kServerSlot)),
      site_->address()));
  std::optional<tctl> report = site_->server->take(seq);
  ASSERT_TRUE(report.has_value()) << site_->logs();
  EXPECT_EQ(report->report_tctl_type, kTctlStdIncoming);
  EXPECT_EQ(report->status, 32);
  // The report carries the text, so the server's side can keep it.
  EXPECT_EQ(input_of(*report), text);
  EXPECT_EQ(
      lines_with(site_->install->alert_file(), "|777-1-9101|32|Connect for socket write failed")
          .size(),
      1u)
      << site_->logs();
  EXPECT_EQ(
      lines_with(site_->install->err_file(),
                 "Connect for socket write to (" + site_->install->address(kOutSlot) + ") failed")
          .size(),
      1u);
}

}  // namespace
}  // namespace velmor::testing
