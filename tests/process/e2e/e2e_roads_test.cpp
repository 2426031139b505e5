// Every road between the two sites once, real programs on both sides and real
// TLS between them: each kind of message at each IA issue and priority, with
// each kind of receipt coming back, submitted through a site's directory or
// socket interface and delivered through the other site's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/process/e2e/e2e_trips.h"

namespace velmor::testing {
namespace {

class Roads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trading_ = Trading::start().release(); }
  static void TearDownTestSuite() {
    delete trading_;
    trading_ = nullptr;
  }
  void SetUp() override {
    if (trading_ == nullptr) GTEST_SKIP() << "the sites did not start (see the failure above)";
  }

  // Sends each document, then follows each one to its end.
  struct Doc {
    std::string road;
    std::string text;
    std::string file = "";
    bool from_b = false;
  };
  static void trade(const std::vector<Doc>& docs) {
    std::vector<Trip> trips;
    for (const Doc& doc : docs) {
      const Site& from = doc.from_b ? trading_->b() : trading_->a();
      trips.push_back(submit(from, doc.road, doc.text, doc.file));
    }
    for (Trip& trip : trips) expect_delivered(*trading_, trip);
  }
  static std::string order(const std::string& road, int control) {
    return interchange(trading_->a(), road, control);
  }

  static Trading* trading_;
};
Trading* Roads::trading_ = nullptr;

// Basic, integrity and signed EDI at Issue 2, each answered by the receipt
// of its kind; the signed one is the sample purchase order.
TEST_F(Roads, Issue2CarriesEachMessageKindAndItsReceiptBack) {
  trade({
      {"2BASIC", order("2BASIC", 1001)},
      {"2INTEG", order("2INTEG", 1002)},
      {"2SIGNED", sample("a2b-850-purchase-order.edi"), "a2b-850-purchase-order.edi"},
  });
}

// Basic and signed EDI at Issue 3, over the connection the IAPs keep, with
// their receipts; the basic one is the sample functional acknowledgement.
TEST_F(Roads, Issue3CarriesBasicAndSignedEdiWithTheirReceipts) {
  trade({
      {"3BASIC", sample("a2b-997-acknowledgment.edi"), "a2b-997-acknowledgment.edi"},
      {"3SIGNED", order("3SIGNED", 1011)},
      {"3SIGNED", order("3SIGNED", 1012)},
  });
}

// A ".hpr" file goes to the partner's high-priority port, through its H
// server, and comes out as ".hpr"; at Issue 2 from A (the sample invoice),
// at Issue 3 from B to A (the sample acknowledgement).
TEST_F(Roads, HighPriorityGoesThroughTheHighPriorityPortAndServer) {
  trade({
      {"2HIGH", sample("a2b-810-invoice.hpr"), "a2b-810-invoice.hpr"},
      {"3HIGH", order("3HIGH", 1021)},
      {"3HIGH", sample("b2a-997-acknowledgment.hpr"), "b2a-997-acknowledgment.hpr", true},
  });
}

// Framed text in through A's socket interface, answered there with its line
// once sent; out through B's directory interface or to B's socket
// application, with and without receipts, at both issues.
TEST_F(Roads, SocketInterfaceSubmitsAndDelivers) {
  trade({
      {"2SOCKDIR", order("2SOCKDIR", 1031)},
      {"2SOCKPLAIN", order("2SOCKPLAIN", 1032)},
      {"2SOCKSIGNED", order("2SOCKSIGNED", 1033)},
      {"3SOCKPLAIN", order("3SOCKPLAIN", 1034)},
  });
}

}  // namespace
}  // namespace velmor::testing
