// Inbound refusals of real IAP processes: partners (Python's ssl module)
// without a certificate, with one the IAP does not trust or know, beyond their
// connection limit, cutting their message short, announcing too much or never
// finishing the handshake. Each refused connection is closed, its worker's
// one report reaches the logger's transaction log of its record type with its
// status, nothing is handed over, and the IAP goes on serving.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/process/iap/iap_fixture.h"

namespace velmor::testing::iap_test {
namespace {

class IapRefusal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = IapSite::start(inbound_iaps(), kInboundPartners).release();
    if (site_ == nullptr) return;
    site_->cert("alpha-two");
    site_->cert("alpha-three");
    site_->cert("std-only");
    site_->cert("limited");
    site_->cert("stranger");
    // Any certificate of the CA, dressed as alpha-two.
    site_->cert("forged", "mallory", {.subject_prefix = {{"C", "US"}, {"O", "x/CN=alpha-two"}}});
    site_->cert("two-names", "mallory", {.subject_prefix = {{"CN", "alpha-two"}}});
    site_->cert("self-signed", "alpha-two", {.self_signed = true});
    site_->cert("expired", "alpha-two", {.not_before = -7200, .not_after = -3600});
    // Five intermediates: the root sits at depth 6.
    site_->cert("deep", "alpha-two", {.intermediates = 5});
    if (!site_->learn_slots("iap2", "alpha-two") || !site_->learn_slots("iap3", "alpha-three")) {
      delete site_;
      site_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (site_ != nullptr) site_->stop_iaps();
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_, nullptr) << "the installation did not start"; }

  // A good message still reaches the server through `iap` (and it runs).
  static void ExpectStillServing(const std::string& iap, const std::string& cert) {
    EXPECT_TRUE(site_->install().alive(site_->iap(iap).pid)) << site_->logs();
    const std::string message = der_message(120, "still serving " + iap);
    PartnerClient partner = site_->client(iap, 0, cert, {"send:" + site_->file(message), "close"});
    ASSERT_NE(partner.peer, nullptr);
    EXPECT_TRUE(site_->server(0).take(message).has_value())
        << partner.peer->describe() << site_->logs();
  }

  static inline IapSite* site_ = nullptr;
};

TEST_F(IapRefusal, EachRefusedPartnerIsClosedAndReportedWithItsStatus) {
  // 17 MiB announced in a length field of four octets.
  const std::string oversized = std::string("\x30\x84\x01\x10\x00\x00", 6) + std::string(64, 'x');
  const struct {
    const char* name;
    int priority;
    const char* cert;  // empty: none presented
    size_t send;       // bytes of the case's 500-byte message sent (all: 500)
    bool oversized;    // sends the 17 MiB announcement instead
    int status;
    const char* line;  // written to the IAP's logs for the case (empty: none checked)
  } cases[] = {
      {"no client certificate", 0, "", 500, false, 13, "Client does not have certificate."},
      {"unknown common name", 0, "stranger", 500, false, 3,
       "WARNING: Unknown CommonName (CN) of [/CN=stranger] found in client certificate"},
      {"common name of the other priority only", 1, "std-only", 500, false, 3,
       "WARNING: Unknown CommonName (CN) of [/CN=std-only]"},
      {"a configured common name inside another entry", 0, "forged", 500, false, 3,
       "WARNING: Unknown CommonName (CN) of [/C=US/O=x\\/CN=alpha-two/CN=mallory]"},
      {"two common names", 0, "two-names", 500, false, 12,
       "names no partner (more than one common name)"},
      {"self-signed with a configured common name", 0, "self-signed", 500, false, 12,
       "ERROR: verify error: "},
      {"expired", 0, "expired", 500, false, 12, "ERROR: Cert has expired, notAfter= "},
      {"chain of depth 6", 0, "deep", 500, false, 12,
       "ERROR: Certificate Verification: Certificate Chain too long"},
      {"cut within the leading bytes", 0, "alpha-two", 5, false, 36, ""},
      {"cut after 100 of 500 bytes", 0, "alpha-two", 100, false, 36,
       "ended 400 bytes before the end of its message of 500 bytes"},
      {"17 MiB announced", 0, "alpha-two", 0, true, 8,
       "announces 17825792 bytes, above the limit of 16777216 bytes"},
  };
  const RunningIap& iap = site_->iap("iap2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = der_message(500, c.name);
    std::vector<std::string> actions;
    if (c.oversized) {
      actions = {"send:" + site_->file(oversized), "wait-close:10000"};
    } else if (c.send < message.size()) {
      actions = {"send-part:" + site_->file(message) + ":" + std::to_string(c.send), "cut"};
    } else {
      actions = {"send:" + site_->file(message), "wait-close:10000"};
    }
    const std::string line = c.line;
    const size_t lines_before = line.empty() ? 0 : site_->count_in_logs(line);
    PartnerClient partner = site_->client("iap2", c.priority, c.cert, actions);
    ASSERT_NE(partner.peer, nullptr);

    EXPECT_EQ(site_->inbound_status(iap, c.priority, partner.seq), c.status)
        << partner.peer->describe() << site_->logs() << site_->trans_logs();
    if (!line.empty()) {
      EXPECT_GT(site_->count_in_logs(line), lines_before) << site_->logs();
    }
    // Closed: a partner that got through the handshake sees its connection end.
    ASSERT_TRUE(partner.peer->wait_exit().has_value()) << partner.peer->describe();
    EXPECT_FALSE(partner.peer->wait_event("still_open", milliseconds(0)))
        << partner.peer->describe();
    EXPECT_FALSE(site_->server(c.priority).holds(message));
  }
  ExpectStillServing("iap2", "alpha-two");
}

TEST_F(IapRefusal, APartnerAtItsConnectionLimitIsRefusedUntilOneCloses) {
  const RunningIap& iap = site_->iap("iap3");
  // Issue 3 keeps a connection open after its message: two are held.
  const std::string held_a = der_message(90, "held a"), held_b = der_message(90, "held b");
  PartnerClient a =
      site_->client("iap3", 0, "limited", {"send:" + site_->file(held_a), "wait-close:60000"});
  PartnerClient b =
      site_->client("iap3", 0, "limited", {"send:" + site_->file(held_b), "wait-close:60000"});
  ASSERT_NE(a.peer, nullptr);
  ASSERT_NE(b.peer, nullptr);
  ASSERT_TRUE(site_->server(0).take(held_a).has_value()) << a.peer->describe() << site_->logs();
  ASSERT_TRUE(site_->server(0).take(held_b).has_value()) << b.peer->describe() << site_->logs();

  const std::string third = der_message(90, "third");
  PartnerClient c =
      site_->client("iap3", 0, "limited", {"send:" + site_->file(third), "wait-close:10000"});
  ASSERT_NE(c.peer, nullptr);
  EXPECT_EQ(site_->inbound_status(iap, 0, c.seq), 23) << c.peer->describe() << site_->trans_logs();
  EXPECT_NE(site_->logs().find("Too many open connections from [127.0.0.1], - skipping message"),
            std::string::npos)
      << site_->logs();
  EXPECT_TRUE(c.peer->wait_event("peer_closed").has_value()) << c.peer->describe();
  EXPECT_FALSE(site_->server(0).holds(third));

  // One of the two goes away; once the IAP has seen it end (its reader
  // reports the end of the stream), a new connection is counted again.
  const std::string ends = "|" + std::to_string(iap.pid) + "-";
  const auto ended = [&] {
    size_t n = 0;
    for (const std::string& line : lines_with(site_->trans_log("server_trans.log"), "|36|")) {
      if (line.find(ends) != std::string::npos) ++n;
    }
    return n;
  };
  const size_t ended_before = ended();
  ASSERT_EQ(::kill(a.peer->pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return ended() > ended_before; }, kWait)) << site_->trans_logs();
  const std::string fourth = der_message(90, "fourth");
  PartnerClient d = site_->client("iap3", 0, "limited", {"send:" + site_->file(fourth), "close"});
  ASSERT_NE(d.peer, nullptr);
  EXPECT_TRUE(site_->server(0).take(fourth).has_value()) << d.peer->describe() << site_->logs();
  ExpectStillServing("iap3", "alpha-three");
}

TEST_F(IapRefusal, AHandshakeThatNeverEndsIsClosedAtTheLimitWithoutHoldingOthersUp) {
  const RunningIap& iap = site_->iap("iap2");
  // Connects and sends nothing; the IAP's limit is 2 s.
  PartnerClient stalled = site_->client("iap2", 0, "", {}, {"--stall-handshake", "15000"});
  ASSERT_NE(stalled.peer, nullptr);
  // Meanwhile another partner is served by the same listener.
  ExpectStillServing("iap2", "alpha-two");

  std::optional<PeerEvent> end = stalled.peer->wait_event("peer_closed", milliseconds(15000));
  EXPECT_TRUE(end.has_value()) << stalled.peer->describe();
  // The two partners took the listener's next two numbers in either order;
  // only the stalled one's worker reports.
  std::vector<Report> found;
  wait_until(
      [&] {
        found = site_->inbound_reports(iap, 0, stalled.seq);
        for (Report& r : site_->inbound_reports(iap, 0, stalled.seq + 1)) found.push_back(r);
        return !found.empty();
      },
      kWait);
  ASSERT_EQ(found.size(), 1u) << site_->trans_logs();
  EXPECT_EQ(found[0].status, 11) << found[0].line;
  EXPECT_NE(site_->logs().find("ERROR: Client handshake not finished within 2 seconds"),
            std::string::npos)
      << site_->logs();
  ExpectStillServing("iap2", "alpha-two");
}

}  // namespace
}  // namespace velmor::testing::iap_test
