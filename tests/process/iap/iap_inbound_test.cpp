// Inbound through real IAP processes: a partner (Python's ssl module) with a
// certificate of the test CA connects to the standard or the high-priority
// listener of an Issue 2 or Issue 3 IAP; what it sends reaches the stand-in
// server of that priority whole, with the partner's certificate, endpoint
// and the worker's triple. Issue 3 keeps the connection for further
// messages; sessions resume only for endpoints that keep them.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ia_message.h"
#include "client/ia_message_v3.h"
#include "tests/process/iap/iap_fixture.h"

namespace velmor::testing::iap_test {
namespace {

class IapInbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = IapSite::start(inbound_iaps(), kInboundPartners).release();
    if (site_ == nullptr) return;
    for (const char* cn : {"alpha-two", "alpha-three", "fresh", "kept"}) site_->cert(cn);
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

  // An EDI interchange as the partner's hub builds it for `issue`; the control
  // number keeps each case's message its own.
  static std::string edi_message(int issue, int control) {
    const std::string number = std::to_string(1000000000 + control).substr(1);
    const std::string text =
        "ISA*00*          *00*          *ZZ*PARTNER        *ZZ*OURID          *010101*0101*U*"
        "00401*" +
        number + "*0*P*>~GS*PO*PARTNER*OURID*20010101*0101*905*X*004010~ST*850*1~";
    std::vector<unsigned char> out(kIaOutBufferSize);
    const int len = issue == 3 ? AsciiEDI_2_BasicEDI_v3(text.c_str(), out.data())
                               : AsciiEDI_2_BasicEDI(text.c_str(), out.data());
    EXPECT_GT(len, 0);
    return std::string(reinterpret_cast<const char*>(out.data()), len > 0 ? len : 0);
  }

  // Checks a handed-over record against the connection it came from.
  static void ExpectHandedOver(const tctl& got, const RunningIap& iap, int priority,
                               const char* endpoint_name, const std::string& cert_stem,
                               const std::string& message) {
    EXPECT_EQ(got.tctl_type, priority == 0 ? kTctlStdServer : kTctlHipriServer);
    EXPECT_EQ(got.iPriority, priority);
    EXPECT_EQ(got.iap_version, iap.spec.issue);
    EXPECT_EQ(got.tp_index, endpoint(endpoint_name));
    EXPECT_EQ(got.imsg_length, static_cast<int>(message.size()));
    EXPECT_TRUE(input_of(got) == message) << "the message differs";
    // The server gets an empty output buffer of the message's size.
    EXPECT_EQ(got.omsg_length, 0);
    EXPECT_EQ(got.obuf_alloc_length, static_cast<int>(message.size()));
    ASSERT_NE(got.remote_x509, nullptr);
    EXPECT_EQ(X509_cmp(got.remote_x509.get(), site_->cert(cert_stem).x509.get()), 0);
    EXPECT_STREQ(got.dest_ip_port.ip, "127.0.0.1");
    EXPECT_EQ(got.seq_id[0], iap.pid);
  }

  static inline IapSite* site_ = nullptr;
};

TEST_F(IapInbound, AMessageReachesTheServerOfItsListenersPriority) {
  const struct {
    const char* name;
    const char* iap;
    int priority;
    const char* endpoint;
    const char* cert;
    size_t size;  // 0: an EDI message built by the hub's builder
  } cases[] = {
      {"Issue 2, standard", "iap2", 0, "STDTWO", "alpha-two", 0},
      {"Issue 2, high priority", "iap2", 1, "HIGHTWO", "alpha-two", 0},
      {"Issue 3, standard", "iap3", 0, "STDTHREE", "alpha-three", 0},
      {"Issue 3, high priority", "iap3", 1, "HIGHTHREE", "alpha-three", 0},
      // One byte past the 64 KiB the first buffer is counted as.
      {"Issue 2, 65,537 bytes", "iap2", 0, "STDTWO", "alpha-two", 65537},
      {"Issue 3, 65,537 bytes", "iap3", 1, "HIGHTHREE", "alpha-three", 65537},
  };
  int control = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunningIap& iap = site_->iap(c.iap);
    const std::string message =
        c.size == 0 ? edi_message(iap.spec.issue, ++control) : der_message(c.size, c.name);
    PartnerClient partner =
        site_->client(c.iap, c.priority, c.cert, {"send:" + site_->file(message), "close"});
    ASSERT_NE(partner.peer, nullptr);

    std::optional<tctl> got = site_->server(c.priority).take(message);
    ASSERT_TRUE(got.has_value()) << partner.peer->describe() << site_->logs();
    ExpectHandedOver(*got, iap, c.priority, c.endpoint, c.cert, message);
    // Read by the listener's worker for this connection.
    EXPECT_EQ(got->seq_id[1], iap.slots[c.priority]);
    EXPECT_EQ(got->seq_id[2], partner.seq);
    EXPECT_EQ(partner.peer->wait_exit(), 0) << partner.peer->describe();
  }
}

TEST_F(IapInbound, Issue3ReadsASecondMessageOnTheSameConnectionInAPollThread) {
  const RunningIap& iap = site_->iap("iap3");
  const std::string first = der_message(300, "first of two");
  const std::string second = der_message(70000, "second of two");
  PartnerClient partner = site_->client("iap3", 0, "alpha-three",
                                        {"send:" + site_->file(first), "sleep:300",
                                         "send:" + site_->file(second), "sleep:300", "close"});
  ASSERT_NE(partner.peer, nullptr);

  std::optional<tctl> got_first = site_->server(0).take(first);
  std::optional<tctl> got_second = site_->server(0).take(second);
  ASSERT_TRUE(got_first.has_value()) << partner.peer->describe() << site_->logs();
  ASSERT_TRUE(got_second.has_value()) << partner.peer->describe() << site_->logs();
  ExpectHandedOver(*got_first, iap, 0, "STDTHREE", "alpha-three", first);
  ExpectHandedOver(*got_second, iap, 0, "STDTHREE", "alpha-three", second);
  EXPECT_EQ(got_first->seq_id[1], iap.slots[0]);
  EXPECT_EQ(got_first->seq_id[2], partner.seq);
  // The watcher started the second reader: its triple is not the listener's.
  EXPECT_NE(got_second->seq_id[1], iap.slots[0]);
  EXPECT_EQ(partner.peer->wait_exit(), 0) << partner.peer->describe();
}

TEST_F(IapInbound, SessionsResumeOnlyForEndpointsThatKeepThem) {
  const struct {
    const char* cert;
    bool resumed;
  } cases[] = {
      {"fresh", false},  // session_timeout 0
      {"kept", true},    // session_timeout 300
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    const std::string message = der_message(200, std::string("session of ") + c.cert);
    // The second connection offers the first one's session.
    PartnerClient partner =
        site_->client("iap2", 0, c.cert, {"send:" + site_->file(message), "close"}, {}, 2);
    ASSERT_NE(partner.peer, nullptr);
    ASSERT_EQ(partner.peer->wait_exit(), 0) << partner.peer->describe() << site_->logs();
    const auto connected = [&](int conn) {
      return partner.peer->wait_event("connected", milliseconds(0),
                                      [&](const PeerEvent& e) { return e.number("conn") == conn; });
    };
    std::optional<PeerEvent> first = connected(1), second = connected(2);
    ASSERT_TRUE(first.has_value() && second.has_value()) << partner.peer->describe();
    EXPECT_FALSE(first->flag("resumed"));
    EXPECT_EQ(second->flag("resumed"), c.resumed) << second->line;
    // Each connection's message arrived.
    EXPECT_TRUE(site_->server(0).take(message).has_value()) << site_->logs();
    EXPECT_TRUE(site_->server(0).take(message).has_value()) << site_->logs();
  }
}

}  // namespace
}  // namespace velmor::testing::iap_test
