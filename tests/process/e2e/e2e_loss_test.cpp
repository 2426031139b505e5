// Nothing is lost when a process of either site goes away mid-run: documents
// that cannot reach B's stopped IAPs end ".failed" at A with their bytes kept
// and go out once each when the operator renames them back; documents that
// wait for A's killed hub stay with the directory interface and go out once
// each when the hub is back. Each test has sites of its own, as it stops
// their processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/process/e2e/e2e_trips.h"

namespace velmor::testing {
namespace {

// How long a failed connect keeps the other senders to its partner waiting.
constexpr milliseconds kRetryDelay{31000};

// True when `holds` stays true for the whole `window` (checked every 50 ms).
bool stays_for(const std::function<bool()>& holds, milliseconds window) {
  return !wait_until([&] { return !holds(); }, window);
}

// One document per outbound key of A's IAPs (issue and priority): a sender
// whose connect failed keeps its key's other senders waiting for the retry
// delay, so documents on one key would fail one per delay.
std::vector<Trip> one_per_key(const Site& a, int first_control) {
  std::vector<Trip> trips;
  int control = first_control;
  for (const char* road : {"2BASIC", "2HIGH", "3BASIC", "3HIGH"}) {
    trips.push_back(submit(a, road, interchange(a, road, control++)));
  }
  return trips;
}

// Started sites that have carried one document on `road`: what the test
// then stops, it stops mid-run.
std::unique_ptr<Trading> trading_mid_run(const std::string& road, int control) {
  std::unique_ptr<Trading> trading = Trading::start();
  if (trading != nullptr) {
    Trip before = submit(trading->a(), road, interchange(trading->a(), road, control));
    expect_delivered(*trading, before);
  }
  return trading;
}

TEST(Loss, DocumentsForStoppedIapsFailWithTheirBytesKeptAndGoOutOnceWhenResent) {
  std::unique_ptr<Trading> trading = trading_mid_run("2INTEG", 3001);
  ASSERT_NE(trading, nullptr);
  Site& a = trading->a();
  Site& b = trading->b();

  EXPECT_EQ(trading->pair->stop_process(b, "iap2", SIGTERM), 0);
  EXPECT_EQ(trading->pair->stop_process(b, "iap3", SIGTERM), 0);
  std::vector<Trip> trips = one_per_key(a, 3002);
  for (Trip& trip : trips) {
    SCOPED_TRACE(trip.file);
    expect_sender_done(trip, "failed");
    const fs::path log = a.path("DIR_DIR") / "client_trans.log";
    EXPECT_EQ(wait_for_line(log, trip.isa(), 5).size(), 1u) << log;
    EXPECT_EQ(lines_about(log, trip.isa()).size(), 1u) << log;
    EXPECT_EQ(saved_copies(a.path("DIR_FAILED"), trip.text).size(), 1u) << a.path("DIR_FAILED");
    EXPECT_FALSE(trading->pending(a).made(trip.pending_name()));
    expect_not_delivered(b, trip.text);
  }

  // The operator's way back: start the IAPs, rename each file to its name.
  ASSERT_TRUE(trading->pair->restart_process(b, "iap2"));
  ASSERT_TRUE(trading->pair->restart_process(b, "iap3"));
  for (const Trip& trip : trips) {
    fs::rename(a.path("DIR_IN") / (trip.file + ".failed"), a.path("DIR_IN") / trip.file);
  }
  // Each key's failed connect holds the next sender for the retry delay.
  for (const Trip& trip : trips) {
    const fs::path sent = a.path("DIR_IN") / (trip.file + ".sent");
    EXPECT_TRUE(wait_until([&] { return fs::exists(sent); }, kRetryDelay + kTrip)) << sent;
  }
  for (Trip& trip : trips) expect_delivered(*trading, trip);
}

TEST(Loss, DocumentsWaitingForAKilledHubStayWithTheInterfaceAndGoOutOnceItIsBack) {
  std::unique_ptr<Trading> trading = trading_mid_run("2SIGNED", 4001);
  ASSERT_NE(trading, nullptr);
  Site& a = trading->a();
  Site& b = trading->b();

  EXPECT_EQ(trading->pair->stop_process(a, "client", SIGKILL), 128 + SIGKILL);
  std::vector<Trip> trips = one_per_key(a, 4002);
  trips.push_back(submit(a, "2SIGNED", interchange(a, "2SIGNED", 4010)));
  // The interface takes one file and holds it, waiting for the hub; the
  // others wait their turn under their names. Over two of its polls nothing
  // changes and nothing reaches B.
  const fs::path in = a.path("DIR_IN");
  auto taken = [&] {
    int prepared = 0;
    for (const Trip& trip : trips) {
      const bool waits = fs::exists(in / trip.file);
      prepared += fs::exists(in / (trip.file + ".prepared")) ? 1 : 0;
      if (!waits && !fs::exists(in / (trip.file + ".prepared"))) return -1;
    }
    return prepared;
  };
  ASSERT_TRUE(wait_until([&] { return taken() == 1; }, kTrip)) << "no file taken";
  EXPECT_TRUE(stays_for([&] { return taken() == 1; }, milliseconds(2500)));
  for (const Trip& trip : trips) expect_not_delivered(b, trip.text);

  ASSERT_TRUE(trading->pair->restart_process(a, "client"));
  for (Trip& trip : trips) expect_delivered(*trading, trip);
}

}  // namespace
}  // namespace velmor::testing
