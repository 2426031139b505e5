// The logger beside a peer that connects and stops short of a whole record:
// the logger serves one record at a time, so the peer must be dropped once the
// transport's limit has passed, with the receive failure logged, and the
// Transaction Report queued behind it must still be recorded.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "common/fd.h"
#include "common/transport.h"
#include "tests/common/transport_test_util.h"
#include "tests/support/scratch_install.h"

namespace velmor::testing {
namespace {

using velmor_test::Bytes;
using velmor_test::make_packet;

constexpr const char* kLoggerDir = "logger";
// A guard against a hang: the limit and plenty for a loaded machine.
constexpr milliseconds kPastTheLimit(kTransportReceiveLimitSeconds * 1000 + 30000);

// A Transaction Report whose input buffer is announced as 2500 bytes but
// stops in the middle of its second packet.
Bytes half_a_report() {
  tctl rec = make_report(kTctlStdIncoming, 0, {51, 0, 1});
  set_input(&rec, std::string(2499, 'h'));
  Bytes header(kTransTctlSize);
  encode_trans_tctl(rec, 0, 0, header.data());
  Bytes wire = make_packet(kTagHeader, header);
  const Bytes packet = make_packet(kTagIBuffer, Bytes(1000, 'h'));
  wire.insert(wire.end(), packet.begin(), packet.end());
  wire.insert(wire.end(), packet.begin(), packet.begin() + 502);
  return wire;
}

struct SilentCase {
  const char* name;
  Bytes sent;  // what the peer sends before it goes silent
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class LoggerSilentPeer : public ::testing::TestWithParam<SilentCase> {};

TEST_P(LoggerSilentPeer, IsDroppedAfterTheLimitAndTheNextReportIsRecorded) {
  std::unique_ptr<ScratchInstall> install =
      ScratchInstall::create({{{"logger", "LOGGER_PROCESS", kLoggerDir, {}}}, {}});
  ASSERT_NE(install, nullptr);
  std::optional<pid_t> pid = install->start("logger", "logger", kLoggerDir);
  ASSERT_TRUE(pid.has_value()) << install->stderr_of("logger");

  Fd peer = velmor_test::connect_loopback(install->port(0));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(velmor_test::write_all(peer.get(), GetParam().sent));

  // Accepted after the silent peer, so only its drop lets the report in.
  ASSERT_TRUE(install->send(make_report(kTctlStdIncoming, 0, {52, 0, 1}), install->logger_address(),
                            kPastTheLimit));
  const fs::path server_log = install->dir(kLoggerDir) / "server_trans.log";
  EXPECT_TRUE(wait_for_text(server_log, "|52-0-1|0|No Error")) << read_file(install->err_file());
  EXPECT_EQ(lines_with(install->alert_file(),
                       "|0|||0-0-0|-29|This process cannot receive an internal message from "
                       "another process")
                .size(),
            1u)
      << read_file(install->alert_file());
  EXPECT_EQ(lines_with(install->err_file(), "without a packet, connection dropped").size(), 1u)
      << read_file(install->err_file());
  // Hung up on without an acknowledgement; nothing of the cut report is kept.
  EXPECT_TRUE(velmor_test::read_to_end(peer.get()).empty());
  EXPECT_TRUE(lines_with(server_log, "|51-0-1|").empty());
  EXPECT_TRUE(install->alive(*pid));
}

INSTANTIATE_TEST_SUITE_P(Peers, LoggerSilentPeer,
                         ::testing::Values(SilentCase{"SendsNothing", {}},
                                           SilentCase{"SendsHalfAReport", half_a_report()}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmor::testing
