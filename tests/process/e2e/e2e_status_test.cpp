// IA status messages between the sites: STOP_WAN and RESTART requested at A's
// directory interface ("IAS:" text) reach B, which marks A's endpoint inactive
// and refuses its documents with 22 until the restart, and leaves a file
// saying so each time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/process/e2e/e2e_trips.h"

namespace velmor::testing {
namespace {

// The status request's field of a transaction log line: the partner name as
// the hub keeps it (15 characters, right-aligned), padded like an ISA line.
std::string status_field(const std::string& name) {
  std::string field = std::string(15 - name.size(), ' ') + name;
  field.resize(104, ' ');
  return field;
}

// Drops a status request for A's endpoint of `road` and waits until A's
// interface has seen it sent and B has logged the status message; `earlier`
// requests went before it.
void request(Trading& trading, const std::string& road, const std::string& command, int earlier) {
  SCOPED_TRACE(command);
  const Site& a = trading.a();
  const Site& b = trading.b();
  const std::string endpoint = a.road(road, "ENDPOINT");
  const std::string file = command + ".edi";
  drop(a, file, status_request(endpoint, command));
  EXPECT_TRUE(wait_until([&] { return fs::exists(a.path("DIR_IN") / (file + ".sent")); }, kTrip));
  const fs::path sent_log = a.path("DIR_DIR") / "client_trans.log";
  const std::vector<TransLine> sent = lines_about(sent_log, status_field(endpoint), 0);
  ASSERT_EQ(sent.size(), static_cast<size_t>(earlier + 1)) << sent_log;
  EXPECT_EQ(sent.back().msg_type, 9);
  // B logs every status message it takes as kind 9.
  const fs::path status_log = b.logger_log("rec_inc_trans.log");
  auto status_lines = [&] {
    std::vector<TransLine> found;
    for (const TransLine& line : trans_lines(status_log)) {
      if (line.msg_type == 9 && line.status == 0) found.push_back(line);
    }
    return found;
  };
  EXPECT_TRUE(
      wait_until([&] { return static_cast<int>(status_lines().size()) == earlier + 1; }, kTrip))
      << status_log;
}

TEST(Status, StopWanMakesBRefuseTheRoadUntilRestart) {
  std::unique_ptr<Trading> trading = Trading::start();
  ASSERT_NE(trading, nullptr);
  const Site& a = trading->a();
  const Site& b = trading->b();
  // B acts on the first endpoint of A's certificate at standard priority.
  const std::string road = "2BASIC";
  const fs::path stop_file = b.dir() / (b.road(road, "ENDPOINT") + ".stop");
  const fs::path start_file = b.dir() / (b.road(road, "ENDPOINT") + ".start");

  request(*trading, road, "STOP_WAN", 0);
  EXPECT_TRUE(wait_until([&] { return fs::exists(stop_file); }, kTrip)) << stop_file;
  EXPECT_FALSE(fs::exists(start_file));

  // The next document on the road is sent by A and refused by B with 22; no
  // receipt comes back, so its pending receipt stays at A. Another road of
  // the same partner still delivers.
  Trip refused = submit(a, road, interchange(a, road, 2001));
  Trip other = submit(a, "2INTEG", interchange(a, "2INTEG", 2002));
  expect_sender_done(refused, "sent");
  const fs::path server_log = b.logger_log("server_trans.log");
  EXPECT_EQ(wait_for_line(server_log, refused.isa(), 22).size(), 1u) << server_log;
  EXPECT_EQ(lines_about(server_log, refused.isa()).size(), 1u) << server_log;
  EXPECT_FALSE(lines_with(b.alert_file(), "|22|").empty());
  expect_not_delivered(b, refused.text);
  EXPECT_TRUE(fs::exists(a.path("PENDING_DIR") / refused.pending_name()));
  expect_delivered(*trading, other);

  request(*trading, road, "RESTART", 1);
  EXPECT_TRUE(wait_until([&] { return fs::exists(start_file); }, kTrip)) << start_file;

  Trip accepted = submit(a, road, interchange(a, road, 2003));
  expect_delivered(*trading, accepted);
}

}  // namespace
}  // namespace velmor::testing
