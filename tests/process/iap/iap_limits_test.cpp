// Time limits of real IAP processes against partners that stall, with small
// limits set through the configuration. Outbound: a connect nobody answers,
// a ClientHello nobody answers (a stopped Python listener), an item the
// partner never reads and a close it never answers each end at their limit,
// the item fails visibly, the senders queued behind it get their turn and
// other partners are served meanwhile. Inbound: a message that stalls is
// closed at the message limit while an idle kept connection stays; a large
// announced length holds no memory; silent TCP connections (raw sockets)
// neither take the workers real partners need nor stay beyond the hello
// limit, and beyond the handshake cap a connection is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/ia_message.h"
#include "client/ia_message_v3.h"
#include "tests/process/iap/iap_fixture.h"

namespace velmor::testing::iap_test {
namespace {

// ---- Raw sockets --------------------------------------------------------------------

Fd connect_raw(int port, bool wait = true) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (wait) {
    EXPECT_EQ(rc, 0) << "connect to " << port << ": errno " << errno;
  }
  return sock;
}

// Whether the other end closed (or reset) the connection within `timeout`.
bool closed_within(int fd, milliseconds timeout) {
  return wait_until(
      [&] {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      timeout);
}

// A listener that never accepts, its queue already full: the kernel drops
// every further connect attempt, so a connect to it is never answered.
struct DeafListener {
  Fd listener;
  std::vector<Fd> queued;
  int port = 0;

  DeafListener() {
    listener.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(listener.get(), 0), 0);
    queued.push_back(connect_raw(port));
    queued.push_back(connect_raw(port, false));
  }
};

// ---- Outbound -----------------------------------------------------------------------

// Every endpoint's partner presents CN partner-out; each IAP has two
// endpoints, so one can be stalled while the other is served.
constexpr char kOutboundPartners[] = R"(trading_partners = rout
local_certificates = l2 l3
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = NO_RECEIPT
ip_address = 127.0.0.1
ip_port = 7000
server_status = 1

[l2]
iap_name = iap2
endpoints = TWOSTALL TWOOTHER
[l3]
iap_name = iap3
endpoints = THREESTALL THREEOTHER

[TWOSTALL]
remote_partner_id = PTWOSTALL
[TWOOTHER]
remote_partner_id = PTWOOTHER
[THREESTALL]
remote_partner_id = PTHREESTALL
[THREEOTHER]
remote_partner_id = PTHREEOTHER

[rout]
certificate_common_name = partner-out
endpoints = TWOSTALL TWOOTHER THREESTALL THREEOTHER

[n1]
int_name = nosuch
endpoints = TWOSTALL
)";

constexpr int kSeqMark = 4343;

class IapOutboundLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const KeyValues limits = {
        {"handshaketimeout", "2"}, {"writetimeout", "2"}, {"closetimeout", "2"}};
    site_ =
        IapSite::start({{"iap2", 2, false, limits}, {"iap3", 3, false, limits}}, kOutboundPartners)
            .release();
    if (site_ != nullptr) site_->cert("partner-out");
  }
  static void TearDownTestSuite() {
    if (site_ != nullptr) site_->stop_iaps();
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_, nullptr) << "the installation did not start"; }

  static std::string IapOf(int issue) { return issue == 2 ? "iap2" : "iap3"; }
  static std::string Endpoint(int issue, bool stalled) {
    return std::string(issue == 2 ? "TWO" : "THREE") + (stalled ? "STALL" : "OTHER");
  }

  // Hands an EDI item of `size` bytes (0: a real message) for the endpoint
  // to `iap`, to be written to the partner at `port`; the item's bytes and
  // its triple.
  static std::pair<std::string, std::string> Send(int issue, const std::string& endpoint, int port,
                                                  size_t size = 0) {
    const RunningIap& target = site_->iap(IapOf(issue));
    const std::string isa = isa_to("P" + endpoint, ++control_);
    std::string der;
    if (size == 0) {
      const std::string text = isa + "~GS*PO*OURID*P" + endpoint + "*20010101*0101*905*X*004010~";
      std::vector<unsigned char> out(kIaOutBufferSize);
      const int len = issue == 3 ? AsciiEDI_2_BasicEDI_v3(text.c_str(), out.data())
                                 : AsciiEDI_2_BasicEDI(text.c_str(), out.data());
      EXPECT_GT(len, 0);
      der.assign(reinterpret_cast<const char*>(out.data()), len > 0 ? len : 0);
    } else {
      der = der_message(size, "sized " + std::to_string(control_));
    }
    tctl rec{};
    rec.tctl_type = kTctlSslClient;
    rec.msg_type = kMsgBasicEdi;
    rec.iap_version = issue;
    rec.tp_index = iap_test::endpoint(endpoint.c_str());
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
    rec.dest_ip_port.port = port;
    std::snprintf(rec.isa_line, sizeof rec.isa_line, "%s", isa.c_str());
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  site_->install().logger_address().c_str());
    rec.seq_id[0] = kSeqMark;
    rec.seq_id[1] = target.index;
    rec.seq_id[2] = ++items_;
    set_output(&rec, der);
    EXPECT_TRUE(site_->install().send(std::move(rec), target.transport));
    return {der, triple(kSeqMark, target.index, items_)};
  }

  // The status of the item's one report, waited for; -1000 when none came.
  static int StatusOf(const std::string& item_triple) {
    std::vector<Report> found;
    wait_until(
        [&] {
          return !(found = reports_in(site_->trans_log("client_trans.log"), item_triple)).empty();
        },
        kWait);
    if (found.empty()) return -1000;
    EXPECT_EQ(found.size(), 1u) << site_->trans_logs();
    return found.front().status;
  }

  // An item for `endpoint` reaches the partner server whole, reported 0.
  static void ExpectDelivered(int issue, const std::string& endpoint, TlsPeer& server,
                              const fs::path& out_dir) {
    const auto [der, sent] = Send(issue, endpoint, server.port());
    EXPECT_EQ(StatusOf(sent), 0) << site_->trans_logs() << site_->logs();
    std::optional<PeerEvent> message = server.wait_event("message");
    ASSERT_TRUE(message.has_value()) << server.describe() << site_->logs();
    EXPECT_TRUE(read_file(out_dir / ("msg-" + std::to_string(message->number("n")) + ".bin")) ==
                der);
  }

  static inline IapSite* site_ = nullptr;
  static inline int items_ = 0;
  static inline int control_ = 0;
};

TEST_F(IapOutboundLimits, AnUnansweredConnectOrHelloFailsEachQueuedItemAtTheLimit) {
  for (int issue : {2, 3}) {
    SCOPED_TRACE("Issue " + std::to_string(issue));
    fs::path out_dir;
    auto healthy = site_->partner_server(issue, site_->cert("partner-out"), &out_dir);
    ASSERT_NE(healthy, nullptr);
    for (const bool hello : {false, true}) {
      SCOPED_TRACE(hello ? "the ClientHello is never answered" : "the connect is never answered");
      // A Python listener stopped before anyone connects: the kernel takes
      // the connection, nobody answers the ClientHello.
      std::unique_ptr<TlsPeer> mute;
      std::unique_ptr<DeafListener> deaf;
      int port = 0;
      if (hello) {
        fs::path unused;
        mute = site_->partner_server(issue, site_->cert("partner-out"), &unused);
        ASSERT_NE(mute, nullptr);
        ASSERT_EQ(::kill(mute->pid(), SIGSTOP), 0);
        port = mute->port();
      } else {
        deaf = std::make_unique<DeafListener>();
        port = deaf->port;
      }
      const std::string line =
          hello ? "ERROR: Handshake with server [127.0.0.1:" + std::to_string(port) +
                      "] not finished within 2 seconds"
                : "ERROR: Connect to server [127.0.0.1:" + std::to_string(port) +
                      "] not finished within 2 seconds";
      // Three items queue for the one destination.
      std::vector<std::string> stalled;
      for (int i = 0; i < 3; ++i)
        stalled.push_back(Send(issue, Endpoint(issue, true), port).second);
      // Another partner is served meanwhile.
      ExpectDelivered(issue, Endpoint(issue, false), *healthy, out_dir);
      for (const std::string& t : stalled) {
        EXPECT_EQ(StatusOf(t), hello ? 6 : 5) << t << site_->trans_logs() << site_->logs();
      }
      EXPECT_GE(site_->count_in_logs(line), 3u) << site_->logs();
    }
  }
}

TEST_F(IapOutboundLimits, AWriteOrCloseThePartnerNeverTakesEndsAtTheLimit) {
  const struct {
    const char* name;
    int issue;
    size_t size;  // far beyond the socket buffers, or a small item (0)
    int status;
    const char* line;  // empty: none
  } cases[] = {
      {"Issue 2 item the partner never reads", 2, 12 * 1024 * 1024, 7,
       "not finished within 2 seconds"},
      {"Issue 3 item the partner never reads", 3, 12 * 1024 * 1024, 7,
       "not finished within 2 seconds"},
      // Written whole into the buffers; the close then waits for a
      // close_notify that never comes, holding the endpoint's session slot.
      {"Issue 2 close the partner never answers", 2, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path held_dir, out_dir;
    auto held = site_->partner_server(c.issue, site_->cert("partner-out"), &held_dir, {"--hold"});
    auto healthy = site_->partner_server(c.issue, site_->cert("partner-out"), &out_dir);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(healthy, nullptr);
    const size_t lines_before = c.line[0] != '\0' ? site_->count_in_logs(c.line) : 0;
    const std::string stalled = Send(c.issue, Endpoint(c.issue, true), held->port(), c.size).second;
    EXPECT_EQ(StatusOf(stalled), c.status) << site_->trans_logs() << site_->logs();
    if (c.line[0] != '\0') {
      EXPECT_GT(site_->count_in_logs(c.line), lines_before) << site_->logs();
    }
    // The same endpoint's next item goes out to a partner that answers.
    ExpectDelivered(c.issue, Endpoint(c.issue, true), *healthy, out_dir);
  }
}

// ---- Inbound ------------------------------------------------------------------------

// Issue 3 IAP: a message limit of 2 s, a hello limit of 6 s and a handshake
// limit long enough that only the hello limit drops silent connections.
// Issue 2 IAP: two connections at most in their handshake.
std::vector<IapSpec> limited_iaps() {
  return {{"iap2", 2, true, {{"maxhandshakes", "2"}, {"hellotimeout", "30"}}},
          {"iap3",
           3,
           true,
           {{"messagetimeout", "2"}, {"hellotimeout", "6"}, {"handshaketimeout", "30"}}}};
}

// Kilobytes of anonymous writable mappings of `pid` that are almost wholly
// untouched and at least 15 MiB (memory reserved for something that never
// came), leaving out the sanitizers' giant shadow regions.
long reserved_untouched_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long total = 0, size = 0;
  bool candidate = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms;
      fields >> perms;
      candidate = perms.rfind("rw", 0) == 0;
      size = 0;
    } else if (first == "Size:") {
      fields >> size;
    } else if (first == "Rss:" && candidate) {
      long rss = 0;
      fields >> rss;
      if (size - rss >= 15 * 1024 && size <= 1024 * 1024) total += size - rss;
    }
  }
  return total;
}

class IapInboundLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = IapSite::start(limited_iaps(), kInboundPartners).release();
    if (site_ == nullptr) return;
    site_->cert("alpha-two");
    site_->cert("alpha-three");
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

  // Opens `n` raw connections to the standard listener of `iap` that send
  // nothing, numbered by the listener like any other.
  static std::vector<Fd> Silent(const std::string& iap, int n) {
    RunningIap& target = site_->iap(iap);
    std::vector<Fd> held;
    for (int i = 0; i < n; ++i) held.push_back(connect_raw(target.ports[0]));
    target.accepted[0] += n;
    return held;
  }

  // The first 100 bytes of a message announcing 16,000,000 (a length field
  // of four octets).
  static std::string Announcement() {
    return std::string("\x30\x84\x00\xF4\x24\x00", 6) + std::string(94, 'a');
  }

  static void ExpectServed(const std::string& iap, const std::string& cert,
                           const std::string& mark) {
    const std::string message = der_message(120, mark);
    PartnerClient partner = site_->client(iap, 0, cert, {"send:" + site_->file(message), "close"});
    ASSERT_NE(partner.peer, nullptr);
    EXPECT_TRUE(site_->server(0).take(message).has_value())
        << partner.peer->describe() << site_->logs();
  }

  static inline IapSite* site_ = nullptr;
};

TEST_F(IapInboundLimits, AMessageThatStallsIsClosedAtTheLimit) {
  const RunningIap& iap = site_->iap("iap3");
  const std::string first = der_message(90, "kept connection, first message");
  const std::string announcement = Announcement();
  const struct {
    const char* name;
    std::vector<std::string> actions;  // before the wait for the IAP's close
    bool first_handed;                 // `first` reaches the server
    bool first_read_reports;           // the accept thread's read is the one that times out
  } cases[] = {
      {"nothing after the handshake", {}, false, true},
      {"within the leading bytes", {"send-part:" + site_->file(first) + ":5"}, false, true},
      {"after 40 of 90 bytes", {"send-part:" + site_->file(first) + ":40"}, false, true},
      {"16,000,000 bytes announced, 100 sent", {"send:" + site_->file(announcement)}, false, true},
      {"the second message of a kept connection",
       {"send:" + site_->file(first),
        "send-part:" + site_->file(der_message(500, "second message")) + ":100"},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "not received whole within 2 seconds";
    const size_t lines_before = site_->count_in_logs(line);
    std::vector<std::string> actions = c.actions;
    actions.push_back("wait-close:15000");
    PartnerClient partner = site_->client("iap3", 0, "alpha-three", actions);
    ASSERT_NE(partner.peer, nullptr);
    EXPECT_TRUE(partner.peer->wait_event("peer_closed", milliseconds(20000)).has_value())
        << partner.peer->describe() << site_->logs();
    if (c.first_read_reports) {
      EXPECT_EQ(site_->inbound_status(iap, 0, partner.seq), 36) << site_->trans_logs();
    }
    EXPECT_GT(site_->count_in_logs(line), lines_before) << site_->logs();
    if (c.first_handed) {
      EXPECT_TRUE(site_->server(0).take(first).has_value()) << site_->logs();
    } else {
      EXPECT_FALSE(site_->server(0).holds(first));
    }
  }
}

TEST_F(IapInboundLimits, AnIdleKeptConnectionOutlivesTheMessageLimit) {
  const std::string first = der_message(90, "idle first"), second = der_message(90, "idle second");
  PartnerClient partner = site_->client(
      "iap3", 0, "alpha-three",
      {"send:" + site_->file(first), "wait-close:4000", "send:" + site_->file(second), "close"});
  ASSERT_NE(partner.peer, nullptr);
  EXPECT_TRUE(site_->server(0).take(first).has_value()) << site_->logs();
  EXPECT_TRUE(site_->server(0).take(second).has_value())
      << partner.peer->describe() << site_->logs();
  EXPECT_TRUE(partner.peer->wait_event("still_open").has_value()) << partner.peer->describe();
}

TEST_F(IapInboundLimits, AnAnnouncedLengthHoldsNoMemoryBeforeItsBytesArrive) {
  const RunningIap& iap = site_->iap("iap2");
  const long before = reserved_untouched_kb(iap.pid);
  // Two partners each announce 16,000,000 bytes and send no more.
  const std::string announcement = Announcement();
  std::vector<PartnerClient> partners;
  for (int i = 0; i < 2; ++i) {
    partners.push_back(site_->client("iap2", 0, "alpha-two",
                                     {"send:" + site_->file(announcement), "wait-close:15000"}));
    ASSERT_NE(partners.back().peer, nullptr);
    ASSERT_TRUE(partners.back().peer->wait_event("sent").has_value())
        << partners.back().peer->describe();
  }
  long held = 0;
  wait_until([&] { return (held = reserved_untouched_kb(iap.pid) - before) >= 15 * 1024; },
             milliseconds(3000));
  EXPECT_LT(held, 15 * 1024) << "kB reserved and untouched while the partners wait";
  for (PartnerClient& p : partners) ::kill(p.peer->pid(), SIGKILL);
  for (PartnerClient& p : partners) {
    EXPECT_EQ(site_->inbound_status(iap, 0, p.seq), 36) << site_->trans_logs();
  }
}

TEST_F(IapInboundLimits, SilentConnectionsTakeNoWorkersAndAreDroppedAtTheHelloLimit) {
  const size_t dropped_before = site_->count_in_logs("sent nothing within 6 seconds");
  // More than the IAP's 50 workers.
  std::vector<Fd> silent = Silent("iap3", 60);
  ExpectServed("iap3", "alpha-three", "served beside sixty silent connections");
  for (const Fd& s : silent) EXPECT_TRUE(closed_within(s.get(), kWait));
  EXPECT_TRUE(wait_until(
      [&] { return site_->count_in_logs("sent nothing within 6 seconds") >= dropped_before + 60; },
      kWait))
      << site_->logs();
}

TEST_F(IapInboundLimits, AConnectionBeyondTheHandshakeCapIsRefused) {
  const RunningIap& iap = site_->iap("iap2");
  const std::string refusal = "ERROR: Too many partner connections in their handshake, count = 3";
  const size_t refused_before = site_->count_in_logs(refusal);
  std::vector<Fd> silent = Silent("iap2", 2);
  const std::string message = der_message(120, "beyond the cap");
  PartnerClient refused =
      site_->client("iap2", 0, "alpha-two", {"send:" + site_->file(message), "close"});
  ASSERT_NE(refused.peer, nullptr);
  EXPECT_TRUE(refused.peer->wait_event("handshake_failed").has_value()) << refused.peer->describe();
  EXPECT_TRUE(wait_until([&] { return site_->count_in_logs(refusal) > refused_before; }, kWait))
      << site_->logs();
  EXPECT_NE(read_file(site_->install().alert_file()).find("|-38|"), std::string::npos);
  EXPECT_FALSE(site_->server(0).holds(message));

  // Once the silent ones go away, partners are accepted again.
  const int first_silent = refused.seq - 2;
  silent.clear();
  for (int seq : {first_silent, first_silent + 1}) {
    EXPECT_EQ(site_->inbound_status(iap, 0, seq), 11) << site_->trans_logs();
  }
  ExpectServed("iap2", "alpha-two", "accepted again below the cap");
}

}  // namespace
}  // namespace velmor::testing::iap_test
