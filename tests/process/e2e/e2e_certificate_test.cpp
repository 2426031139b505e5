// A wrong certificate never gets through: an impostor site whose certificate
// carries B's CN but was issued by another CA stands where B does (B's ports,
// B's identifiers). A's IAPs refuse it as a partner coming in (12) and refuse
// to send to it as the server A's endpoints name (6); nothing is delivered
// either way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/process/e2e/e2e_trips.h"

namespace velmor::testing {
namespace {

class Impostor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = SitePair::create().release();
    if (pair_ == nullptr) return;
    impostor_ = pair_->lay_out_impostor();
    pending_ = new DirWatch(pair_->a().path("PENDING_DIR"));
    if (impostor_ == nullptr || !pair_->start(pair_->a()) || !pair_->start(*impostor_)) {
      TearDownTestSuite();
    }
  }
  static void TearDownTestSuite() {
    delete pending_;
    delete pair_;
    pending_ = nullptr;
    pair_ = nullptr;
    impostor_ = nullptr;
  }
  void SetUp() override {
    if (pair_ == nullptr) GTEST_SKIP() << "the sites did not start (see the failure above)";
  }

  static SitePair* pair_;
  static Site* impostor_;
  static DirWatch* pending_;
};
SitePair* Impostor::pair_ = nullptr;
Site* Impostor::impostor_ = nullptr;
DirWatch* Impostor::pending_ = nullptr;

// The impostor sends as B at both issues; A's IAP of each issue ends the
// handshake on the certificate's chain and logs 12, and A delivers nothing.
TEST_F(Impostor, IsRefusedAsAPartnerByBothOfAsIaps) {
  const Site& a = pair_->a();
  std::vector<Trip> trips;
  for (const char* road : {"2BASIC", "3BASIC"}) {
    trips.push_back(submit(*impostor_, road,
                           interchange(*impostor_, road, 5001 + static_cast<int>(trips.size()))));
  }
  for (Trip& trip : trips) expect_sender_done(trip, "failed");

  const fs::path log = a.logger_log("server_trans.log");
  for (const char* iap : {"iap2", "iap3"}) {
    SCOPED_TRACE(iap);
    const std::string seq = std::to_string(a.pid_file(iap).value_or(0)) + "-";
    auto refused = [&] {
      for (const TransLine& line : trans_lines(log)) {
        if (line.seq.rfind(seq, 0) == 0 && line.status == 12) return true;
      }
      return false;
    };
    EXPECT_TRUE(wait_until(refused, kTrip)) << log;
  }
  EXPECT_GE(lines_with(a.err_file(), "ERROR: verify error:").size(), 2u);
  for (const Trip& trip : trips) expect_not_delivered(a, trip.text);
}

// A sends to B's address at both issues and meets the impostor there: each
// document fails with 6, its text kept at A; no pending receipt was filed,
// as nothing was written, and the impostor delivers nothing.
TEST_F(Impostor, IsRefusedAsTheServerAsEndpointsName) {
  const Site& a = pair_->a();
  std::vector<Trip> trips;
  for (const char* road : {"2BASIC", "3BASIC"}) {
    trips.push_back(submit(a, road, interchange(a, road, 6001 + static_cast<int>(trips.size()))));
  }
  const fs::path log = a.path("DIR_DIR") / "client_trans.log";
  for (Trip& trip : trips) {
    SCOPED_TRACE(trip.road);
    expect_sender_done(trip, "failed");
    EXPECT_EQ(wait_for_line(log, trip.isa(), 6).size(), 1u) << log;
    EXPECT_EQ(lines_about(log, trip.isa()).size(), 1u) << log;
    EXPECT_FALSE(pending_->made(trip.pending_name()));
    EXPECT_EQ(saved_copies(a.path("DIR_FAILED"), trip.text).size(), 1u) << a.path("DIR_FAILED");
    expect_not_delivered(*impostor_, trip.text);
  }
  EXPECT_GE(lines_with(a.err_file(), "ERROR: Server certificate not verified:").size(), 2u);
}

}  // namespace
}  // namespace velmor::testing
