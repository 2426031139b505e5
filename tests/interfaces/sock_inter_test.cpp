// The socket interface's pieces driven directly over socket pairs: the
// framing read from an application however it splits its bytes, the framing
// written to one, the report line, and the slot table that lets a report
// reach only the connection that submitted its message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/ia_globals.h"
#include "interfaces/sockinter/sock_framing.h"
#include "interfaces/sockinter/sock_listen.h"
#include "interfaces/sockinter/sock_table.h"
#include "tests/common/transport_test_util.h"
#include "tests/support/globals_guard.h"

namespace {

using std::chrono::milliseconds;
using velmor::Fd;
using velmor::sockinter::AppConn;
using velmor::sockinter::Deadline;
using velmor::sockinter::kSocketBufferSize;
using velmor::sockinter::SocketTable;
using Clock = std::chrono::steady_clock;

std::string frame(int32_t length, uint16_t priority, const std::string& text) {
  const auto u = static_cast<uint32_t>(length);
  const std::string header = {
      static_cast<char>(u & 0xff),         static_cast<char>((u >> 8) & 0xff),
      static_cast<char>((u >> 16) & 0xff), static_cast<char>(u >> 24),
      static_cast<char>(priority & 0xff),  static_cast<char>(priority >> 8)};
  return header + text;
}
std::string frame(const std::string& text, uint16_t priority) {
  return frame(static_cast<int32_t>(text.size()), priority, text);
}

// Each chunk a write of its own, a few milliseconds apart.
std::vector<std::string> bytewise(const std::string& bytes) {
  std::vector<std::string> chunks;
  for (char c : bytes) chunks.emplace_back(1, c);
  return chunks;
}

// A record as an accept thread prepares it for reading.
tctl reading_record() {
  tctl rec{};
  rec.ibufferp.reset(new char[kSocketBufferSize]);
  rec.ibuf_length = kSocketBufferSize;
  return rec;
}

// The application's end sends `chunks` from a thread of its own, then ends
// its side or stays open until the reader is done.
class Application {
 public:
  Application(int fd, std::vector<std::string> chunks, bool end_after)
      : thread_([fd, chunks = std::move(chunks), end_after] {
          for (const std::string& chunk : chunks) {
            velmor_test::write_all(fd, velmor_test::Bytes(chunk.begin(), chunk.end()));
            if (chunks.size() > 1) std::this_thread::sleep_for(milliseconds(3));
          }
          if (end_after) ::shutdown(fd, SHUT_WR);
        }) {}
  ~Application() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(SocketFraming, ReadsTheTextPriorityAndIsaOfAFramedMessage) {
  const std::string isa = std::string("ISA*00*") + std::string(98, 'x');
  const std::string edi = isa + "~GS*PO~" + std::string(300, 'y');
  const std::string largest(65535, 'z');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string text;
    int priority;
    std::string isa_line;
  };
  const Case cases[] = {
      {"whole", {frame("ABCDE", 1)}, "ABCDE", 1, "ABCDE"},
      {"header and text a byte at a time", bytewise(frame("ABCDE", 0)), "ABCDE", 0, "ABCDE"},
      {"empty text", {frame("", 0)}, "", 0, ""},
      {"isa line cut at 105", {frame(edi, 0)}, edi, 0, isa},
      {"isa line ends at a NUL",
       {frame(std::string("ISA*0\0rest", 10), 1)},
       std::string("ISA*0\0rest", 10),
       1,
       "ISA*0"},
      {"largest text", {frame(largest, 0)}, largest, 0, largest.substr(0, 105)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmor_test::SocketPair pair;
    ASSERT_TRUE(pair.opened);
    AppConn conn(pair.conn, 1);
    Application app(pair.peer.get(), c.chunks, false);
    tctl rec = reading_record();
    ASSERT_EQ(velmor::sockinter::iSoc_read(&rec, conn.fd(), Clock::now() + milliseconds(10000)), 0);
    EXPECT_EQ(rec.imsg_length, static_cast<int>(c.text.size()));
    EXPECT_EQ(std::string(rec.ibufferp.get(), c.text.size()), c.text);
    EXPECT_EQ(rec.ibufferp[c.text.size()], '\0');
    EXPECT_EQ(rec.iPriority, c.priority);
    EXPECT_EQ(std::string(rec.isa_line), c.isa_line);
  }
}

TEST(SocketFraming, RefusesAMessageThatCannotBeTakenWhole) {
  const std::string text = "ISA*00*refused";
  struct Case {
    const char* name;
    std::string bytes;
    bool end_after;  // otherwise the application stays silent until the deadline
  };
  const Case cases[] = {
      {"priority 2", frame(text, 2), false},
      {"priority 256", frame(text, 256), false},
      {"length 65,536", frame(65536, 0, text), false},
      {"negative length", frame(-5, 0, text), false},
      // Network byte order: 14 reads as 14 << 24.
      {"big-endian length", std::string("\0\0\0\x0e\0\0", 6) + text, false},
      {"end inside the length", frame(text, 0).substr(0, 3), true},
      {"end after the length", frame(text, 0).substr(0, 4), true},
      {"end inside the text", frame(text, 0).substr(0, 10), true},
      {"silence inside the priority", frame(text, 0).substr(0, 5), false},
      {"silence inside the text", frame(text, 0).substr(0, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmor_test::SocketPair pair;
    ASSERT_TRUE(pair.opened);
    AppConn conn(pair.conn, 1);
    Application app(pair.peer.get(), {c.bytes}, c.end_after);
    tctl rec = reading_record();
    const auto started = Clock::now();
    EXPECT_EQ(velmor::sockinter::iSoc_read(&rec, conn.fd(), started + milliseconds(300)), -1);
    // Refused as soon as the bytes say so; only silence waits for the deadline.
    EXPECT_LT(Clock::now() - started, milliseconds(5000));
    EXPECT_STREQ(rec.isa_line, "");
    EXPECT_EQ(rec.imsg_length, 0);
  }
}

TEST(SocketFraming, WritesLengthAndPriorityLittleEndianThenTheText) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd ours(sv[0]), app(sv[1]);
  ASSERT_EQ(velmor::sockinter::iSoc_write("ABCDE", 5, 1, ours.get()), 0);
  ours.reset();
  const velmor_test::Bytes expected = {5, 0, 0, 0, 1, 0, 'A', 'B', 'C', 'D', 'E'};
  EXPECT_EQ(velmor_test::read_to_end(app.get()), expected);

  // An application that has gone: a failure, not a signal.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ours.reset(sv[0]);
  app.reset(sv[1]);
  app.reset();
  EXPECT_EQ(velmor::sockinter::iSoc_write("ABCDE", 5, 0, ours.get()), -1);
}

TEST(SocketReportLine, GivesTheStatusSignedAndTheIsaLine) {
  struct Case {
    int status;
    const char* isa;
    const char* line;
  };
  const Case cases[] = {
      {0, "ABCDE", "+00|ABCDE\n"}, {35, "", "+35|\n"},   {5, "ISA*00", "+05|ISA*00\n"},
      {-30, "ISA", "-30|ISA\n"},   {-5, "x", "-05|x\n"}, {100, "", "+100|\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmor::sockinter::report_line(c.status, c.isa), c.line) << c.status;
  }
}

// A connection of the table's kind, its application end kept by the test.
struct TableConn {
  explicit TableConn(int seq) {
    if (pair.opened) conn = std::make_shared<AppConn>(pair.conn, seq);
  }
  velmor_test::SocketPair pair;
  std::shared_ptr<AppConn> conn;
};

TEST(SocketTable, GivesAConnectionOnlyToItsOwnSequenceNumber) {
  SocketTable table;
  TableConn first(7), late(107);
  ASSERT_TRUE(first.conn && late.conn);

  EXPECT_EQ(table.put(first.conn), nullptr);
  EXPECT_EQ(table.take(107), nullptr);  // same slot, another connection
  EXPECT_EQ(table.take(7), first.conn);
  EXPECT_EQ(table.take(7), nullptr);  // taken once

  EXPECT_EQ(table.put(first.conn), nullptr);
  EXPECT_EQ(table.put(late.conn), first.conn);  // displaced, for the caller to close
  EXPECT_EQ(table.take(7), nullptr);
  EXPECT_EQ(table.take(107), late.conn);

  // Numbers no connection has find nothing (and no slot outside the table).
  for (int seq : {0, -1, -93, -100}) {
    EXPECT_EQ(SocketTable::slot_of(seq), -1) << seq;
    EXPECT_EQ(table.take(seq), nullptr) << seq;
  }
}

// Accept threads throttled for long enough wake out of order: the connection
// 100 later may claim the slot first. Whichever comes first, the older one
// loses the slot (the caller closes it with 34) and the newer one keeps it;
// sequence numbers go round from INT_MAX to 1.
TEST(SocketTable, TheOlderOfTwoConnectionsLosesTheSlotWhicheverClaimsFirst) {
  struct Case {
    int first, second, older;
  };
  constexpr int kBeforeTurn = 2147483601;  // slot 1, 47 numbers before 1
  const Case cases[] = {
      {7, 107, 7},
      {107, 7, 7},
      {kBeforeTurn, 1, kBeforeTurn},
      {1, kBeforeTurn, kBeforeTurn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    SocketTable table;
    TableConn first(c.first), second(c.second);
    ASSERT_TRUE(first.conn && second.conn);
    const TableConn& older = c.older == c.first ? first : second;
    const TableConn& newer = c.older == c.first ? second : first;

    EXPECT_EQ(table.put(first.conn), nullptr);
    EXPECT_EQ(table.put(second.conn), older.conn);
    EXPECT_EQ(table.take(older.conn->seq()), nullptr);
    EXPECT_EQ(table.take(newer.conn->seq()), newer.conn);
  }
}

TEST(SocketTable, TheLastHolderClosesAndHangingUpEndsTheStreamAtOnce) {
  TableConn held(3);
  ASSERT_TRUE(held.conn);
  std::shared_ptr<AppConn> reader = held.conn;  // the accept thread's share
  held.conn->hang_up();
  EXPECT_TRUE(velmor_test::read_to_end(held.pair.peer.get()).empty());
  const int fd = reader->fd();
  held.conn.reset();
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);  // still reserved for the reader
  reader.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

class SocketReport : public ::testing::Test {
 protected:
  void SetUp() override { ia_pid = static_cast<int>(::getpid()); }
  velmor::testing::GlobalsGuard globals_;
};

TEST_F(SocketReport, WritesTheLineToTheSubmittingConnectionOnlyAndClosesIt) {
  TableConn waiting(42);
  ASSERT_TRUE(waiting.conn);
  velmor::sockinter::socket_tbl().put(waiting.conn);
  waiting.conn.reset();  // the table's alone now

  tctl report{};
  report.status = 0;
  std::snprintf(report.isa_line, sizeof report.isa_line, "ABCDE");
  // An earlier run's report with the same number, and one for the number 100
  // later, find nothing.
  report.seq_id[0] = ia_pid + 1;
  report.seq_id[2] = 42;
  velmor::sockinter::socket_send_report(&report, 42);
  report.seq_id[0] = ia_pid;
  report.seq_id[2] = 142;
  velmor::sockinter::socket_send_report(&report, 142);
  pollfd pfd{waiting.pair.peer.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);

  report.seq_id[2] = 42;
  velmor::sockinter::socket_send_report(&report, 42);
  const velmor_test::Bytes line = velmor_test::read_to_end(waiting.pair.peer.get());
  EXPECT_EQ(std::string(line.begin(), line.end()), "+00|ABCDE\n");
  EXPECT_EQ(velmor::sockinter::socket_tbl().take(42), nullptr);
}

}  // namespace
