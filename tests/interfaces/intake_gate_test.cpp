// The application port's gate over real loopback TCP connections: which
// readers it cuts off (the oldest when full, a silent one at the first-bytes
// limit, a slow one at the whole-request limit), that a connection done
// reading counts no more, and the cap on requests being handed on.
#include "interfaces/intake_gate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "tests/common/transport_test_util.h"

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using velmor::Fd;
using velmor::intake::CutOff;
using velmor::intake::GateLimits;
using velmor::intake::IntakeGate;
using velmor::intake::IntakeTicket;

// A loopback connection: the application's end and ours, as accepted.
struct Conn {
  Fd app;
  Fd ours;
};

class Port {
 public:
  Port() : sock_(::socket(AF_INET, SOCK_STREAM, 0)) {
    port_ = velmor_test::bind_loopback(sock_.get());
    ::listen(sock_.get(), 64);
  }
  Conn connect() {
    Conn c;
    c.app = velmor_test::connect_loopback(port_);
    c.ours = Fd(::accept(sock_.get(), nullptr, nullptr));
    return c;
  }

 private:
  Fd sock_;
  int port_ = -1;
};

// What our end reads once the gate has cut it off: what the application sent
// before, then the end of the stream; nothing when the end has not come
// within `wait`.
std::optional<std::string> read_until_cut(int fd, milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string got;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(IntakeGate, CutsOffTheOldestReaderToMakeRoom) {
  IntakeGate gate(GateLimits{2, hours(1), hours(1), 50, 4});
  Port port;
  std::vector<Conn> conns;
  std::vector<IntakeTicket> tickets;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(port.connect());
    ASSERT_TRUE(conns.back().ours);
    tickets.push_back(gate.admit(conns.back().ours.get(), "127.0.0.1", 1000 + i));
  }
  EXPECT_EQ(gate.reading(), 2);
  // The first two made room for the last two, in order.
  EXPECT_EQ(read_until_cut(conns[0].ours.get(), milliseconds(5000)), "");
  EXPECT_EQ(read_until_cut(conns[1].ours.get(), milliseconds(5000)), "");
  const CutOff expected[] = {CutOff::kMakingRoom, CutOff::kMakingRoom, CutOff::kNone,
                             CutOff::kNone};
  for (size_t i = 0; i < tickets.size(); ++i) {
    tickets[i].end_reading();
    EXPECT_EQ(tickets[i].cut_off(), expected[i]) << "connection " << i;
  }
  EXPECT_EQ(gate.reading(), 0);
}

TEST(IntakeGate, AConnectionDoneReadingTakesNoRoom) {
  IntakeGate gate(GateLimits{1, hours(1), hours(1), 50, 4});
  Port port;
  Conn first = port.connect();
  IntakeTicket done = gate.admit(first.ours.get(), "127.0.0.1", 1000);
  done.end_reading();
  Conn second = port.connect();
  IntakeTicket reading = gate.admit(second.ours.get(), "127.0.0.1", 1001);
  EXPECT_EQ(gate.reading(), 1);
  reading.end_reading();
  EXPECT_EQ(done.cut_off(), CutOff::kNone);
  EXPECT_EQ(reading.cut_off(), CutOff::kNone);
}

TEST(IntakeGate, CutsOffASilentReaderAtTheFirstBytesLimitAndASlowOneAtTheWholeLimit) {
  IntakeGate gate(GateLimits{8, milliseconds(200), milliseconds(1500), 50, 4});
  Port port;
  Conn silent = port.connect();
  Conn slow = port.connect();
  ASSERT_TRUE(silent.ours && slow.ours);
  IntakeTicket silent_ticket = gate.admit(silent.ours.get(), "127.0.0.1", 1000);
  IntakeTicket slow_ticket = gate.admit(slow.ours.get(), "127.0.0.1", 1001);
  ASSERT_TRUE(velmor::write_all(slow.app.get(), "ISA", 3));

  EXPECT_EQ(read_until_cut(silent.ours.get(), milliseconds(10000)), "");
  silent_ticket.end_reading();
  EXPECT_EQ(silent_ticket.cut_off(), CutOff::kSilent);
  // Bytes already read count as sent: what the kernel received decides.
  EXPECT_EQ(read_until_cut(slow.ours.get(), milliseconds(10000)), "ISA");
  slow_ticket.end_reading();
  EXPECT_EQ(slow_ticket.cut_off(), CutOff::kSlow);
  // The application can still be answered.
  EXPECT_TRUE(velmor::write_all(slow.ours.get(), "+35|\n", 5));
  EXPECT_EQ(read_until_cut(slow.app.get(), milliseconds(100)), std::nullopt);
}

TEST(IntakeGate, RefusesWorkBeyondTheCapUntilAWorkerIsDone) {
  IntakeGate gate(GateLimits{64, hours(1), hours(1), 3, 1});
  Port port;
  std::vector<Conn> conns;
  std::vector<IntakeTicket> tickets;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(port.connect());
    tickets.push_back(gate.admit(conns.back().ours.get(), "127.0.0.1", 1000 + i));
  }
  EXPECT_TRUE(tickets[0].start_work("test"));
  EXPECT_TRUE(tickets[1].start_work("test"));
  // The third would make three at work.
  EXPECT_FALSE(tickets[2].start_work("test"));
  EXPECT_EQ(gate.working(), 2);
  EXPECT_EQ(gate.reading(), 1);
  tickets[0] = IntakeTicket();
  EXPECT_TRUE(tickets[3].start_work("test"));
  EXPECT_EQ(gate.working(), 2);
  EXPECT_EQ(gate.reading(), 0);
}

}  // namespace
