// IA status messages between the sites: STOP_WAN and RESTART requested at A's
// directory interface ("IAS:" text) reach B, which records each (a file
// saying so, shown by velmorctl status) and refuses nothing for it: A's
// documents still arrive, and A's receipts for what B sent still count.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/process/e2e/e2e_trips.h"

namespace velmor::testing {
namespace {

using nlohmann::json;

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

// velmorctl --json status at `site`: its "partner_stops" rows.
json partner_stops(const Site& site) {
  const std::vector<std::string> argv = {std::string(VELMOR_BIN_DIR) + "/velmorctl", "--dir",
                                         site.dir().string(), "--json", "status"};
  const CommandRun run =
      run_command(argv, site.dir(), site.dir() / "velmorctl-status.out", milliseconds(150000));
  const json doc = json::parse(run.output, nullptr, false);
  if (doc.is_discarded() || !doc.contains("partner_stops")) {
    ADD_FAILURE() << "velmorctl status at site " << site.name() << ": " << run.output;
    return json::array();
  }
  return doc["partner_stops"];
}

TEST(Status, StopWanIsRecordedAndShownButRefusesNothing) {
  std::unique_ptr<Trading> trading = Trading::start();
  ASSERT_NE(trading, nullptr);
  const Site& a = trading->a();
  const Site& b = trading->b();
  // B acts on the first endpoint of A's certificate at standard priority.
  const std::string road = "2BASIC";
  const std::string endpoint = b.road(road, "ENDPOINT");
  const fs::path stop_file = b.dir() / (endpoint + ".stop");
  const fs::path start_file = b.dir() / (endpoint + ".start");
  EXPECT_TRUE(partner_stops(b).empty());

  const std::time_t before = std::time(nullptr);
  request(*trading, road, "STOP_WAN", 0);
  EXPECT_TRUE(wait_until([&] { return fs::exists(stop_file); }, kTrip)) << stop_file;
  EXPECT_FALSE(fs::exists(start_file));
  const json stops = partner_stops(b);
  ASSERT_EQ(stops.size(), 1u) << stops.dump();
  EXPECT_EQ(stops[0]["endpoint"], endpoint);
  EXPECT_GE(stops[0]["since_epoch"].get<long long>(), before);
  EXPECT_LE(stops[0]["since_epoch"].get<long long>(), std::time(nullptr));
  EXPECT_TRUE(partner_stops(a).empty());

  // Recorded, not enforced: A's next document on the road arrives with its
  // receipt, and B's document to A is acknowledged by A's receipt, which B
  // takes although A asked to stop.
  Trip from_a = submit(a, road, interchange(a, road, 2001));
  expect_delivered(*trading, from_a);
  Trip from_b = submit(b, road, interchange(b, road, 2002));
  expect_delivered(*trading, from_b);
  EXPECT_TRUE(lines_with(b.alert_file(), "|22|").empty());

  request(*trading, road, "RESTART", 1);
  EXPECT_TRUE(wait_until([&] { return fs::exists(start_file); }, kTrip)) << start_file;
  EXPECT_TRUE(partner_stops(b).empty());

  Trip accepted = submit(a, road, interchange(a, road, 2003));
  expect_delivered(*trading, accepted);
}

}  // namespace
}  // namespace velmor::testing
