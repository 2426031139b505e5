// The life of the IAP's partner connections against partners that use them
// as real ones do: a two-way partner that writes to us over the connection we
// opened while we still write to it (Issue 2 must neither crash nor read what
// it is about to close; Issue 3 reads it once our item is written), a partner
// that closes our idle Issue 3 connection (nothing is left open on our side),
// and a partner that stops reading (its expired connection is closed once,
// not once per watcher pass). The partners are Python ssl servers
// (conn_partner.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/iap/iap_fixture.h"

extern char** environ;

namespace velmor::testing::iap_test {
namespace {

// TALK partners write to us on every connection; IDLE closes ours after a
// short idle time; STALL stops reading and is dropped after 5 idle seconds.
constexpr char kPartners[] = R"(trading_partners = rtalk ridle rstall
local_certificates = l2 l3 ls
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
endpoints = TWOTALK
[l3]
iap_name = iap3
endpoints = THREETALK THREEIDLE
[ls]
iap_name = iaps
endpoints = THREESTALL

[TWOTALK]
remote_partner_id = PTWOTALK
[THREETALK]
remote_partner_id = PTHREETALK
[THREEIDLE]
remote_partner_id = PTHREEIDLE
[THREESTALL]
remote_partner_id = PTHREESTALL

[rtalk]
certificate_common_name = partner-talk
bidirectional_flag = yes
endpoints = TWOTALK THREETALK
[ridle]
certificate_common_name = partner-idle
endpoints = THREEIDLE
[rstall]
certificate_common_name = partner-stall
inactivity_dur = 5
endpoints = THREESTALL

[n1]
int_name = nosuch
endpoints = TWOTALK
)";

constexpr int kSeqMark = 4343;  // first number of every item's triple

// A partner's TLS server: conn_partner.py run by Python, its event lines
// written to a file the test reads. Killed with the object.
class Partner {
 public:
  static std::unique_ptr<Partner> start(const fs::path& dir, const IssuedCert& cert,
                                        const fs::path& ca,
                                        const std::vector<std::string>& options) {
    std::unique_ptr<Partner> p(new Partner());
    fs::create_directories(dir);
    p->out_ = dir / "events";
    const fs::path err = dir / "stderr";
    std::vector<std::string> words = {"python3",
                                      "-u",
                                      VELMOR_SOURCE_DIR "/tests/process/iap/conn_partner.py",
                                      "--cert",
                                      cert.chain.string(),
                                      "--key",
                                      cert.key.string(),
                                      "--ca",
                                      ca.string()};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, p->out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawnp(&p->pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      p->pid_ = -1;
      ADD_FAILURE() << "cannot start python3";
      return nullptr;
    }
    if (!wait_until([&] { return p->port() > 0; }, kWait)) {
      ADD_FAILURE() << "the partner does not listen: " << read_file(err);
      return nullptr;
    }
    return p;
  }
  ~Partner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Partner(const Partner&) = delete;
  Partner& operator=(const Partner&) = delete;

  pid_t pid() const { return pid_; }
  int port() const {
    const std::vector<std::string> found = lines("port");
    return found.empty() ? 0 : std::atoi(found.front().c_str() + 5);
  }
  // The event lines that begin with `word`.
  std::vector<std::string> lines(const std::string& word) const {
    std::vector<std::string> found;
    std::istringstream in(read_file(out_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(word + " ", 0) == 0) found.push_back(line);
    }
    return found;
  }
  bool wait_for(const std::string& word, size_t n) const {
    return wait_until([&] { return lines(word).size() >= n; }, kWait);
  }
  std::string events() const { return read_file(out_); }

 private:
  Partner() = default;
  pid_t pid_ = -1;
  fs::path out_;
};

// A socket of a process, from /proc/net/tcp.
struct TcpSocket {
  int local_port;
  int remote_port;
  std::string state;  // hex state code: 01 established, 08 close-wait
};

// The loopback TCP sockets process `pid` holds.
std::vector<TcpSocket> sockets_of(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  const auto port_of = [](const std::string& address) {
    return static_cast<int>(
        std::strtol(address.substr(address.find(':') + 1).c_str(), nullptr, 16));
  };
  std::vector<TcpSocket> found;
  std::istringstream in(read_file("/proc/net/tcp"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() > 9 && f[2].rfind("0100007F:", 0) == 0 && inodes.count(f[9]) != 0) {
      found.push_back({port_of(f[1]), port_of(f[2]), f[3]});
    }
  }
  return found;
}

// The states of the sockets process `pid` holds to port `port`.
std::vector<std::string> sockets_to(pid_t pid, int port) {
  std::vector<std::string> states;
  for (const TcpSocket& s : sockets_of(pid)) {
    if (s.remote_port == port) states.push_back(s.state);
  }
  return states;
}

class IapConnLife : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = IapSite::start({{"iap2", 2, false}, {"iap3", 3, true}, {"iaps", 3, false}}, kPartners)
                .release();
    if (site_ == nullptr) return;
    for (const char* stem : {"partner-talk", "partner-idle", "partner-stall"}) site_->cert(stem);
  }
  static void TearDownTestSuite() {
    if (site_ != nullptr) site_->stop_iaps();
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_, nullptr) << "the installation did not start"; }

  static std::unique_ptr<Partner> StartPartner(const std::string& stem, int issue,
                                               std::vector<std::string> options) {
    if (issue == 3) options.push_back("--tls1");
    return Partner::start(site_->install().root() / ("partner" + std::to_string(++partners_)),
                          site_->cert(stem), site_->pki().ca_file(), options);
  }

  // Hands an EDI item of `size` bytes for `endpoint` to `iap`, to be written
  // to the partner at `port`; the item's triple.
  static std::string Send(const std::string& iap, const char* endpoint, const char* receiver,
                          int port, size_t size = 300) {
    const RunningIap& target = site_->iap(iap);
    const int control = ++items_;
    tctl rec{};
    rec.tctl_type = kTctlSslClient;
    rec.msg_type = kMsgBasicEdi;
    rec.iPriority = 0;
    rec.iap_version = target.spec.issue;
    rec.tp_index = iap_test::endpoint(endpoint);
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
    rec.dest_ip_port.port = port;
    std::snprintf(rec.isa_line, sizeof rec.isa_line, "%s", isa_to(receiver, control).c_str());
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s",
                  site_->install().logger_address().c_str());
    rec.seq_id[0] = kSeqMark;
    rec.seq_id[1] = target.index;
    rec.seq_id[2] = control;
    set_output(&rec, der_message(size, "item " + std::to_string(control)));
    EXPECT_TRUE(site_->install().send(std::move(rec), target.transport));
    return triple(kSeqMark, target.index, control);
  }

  // The status of the item's one report, or -1000 when none came.
  static int StatusOf(const std::string& item) {
    std::vector<Report> found;
    wait_until(
        [&] { return !(found = reports_in(site_->trans_log("client_trans.log"), item)).empty(); },
        kWait);
    return found.empty() ? -1000 : found.front().status;
  }

  static inline IapSite* site_ = nullptr;
  static inline int items_ = 0;
  static inline int partners_ = 0;
};

TEST_F(IapConnLife, ATwoWayPartnerWritingWhileWeWriteNeitherCrashesNorLosesAnItem) {
  // What the partner writes on each connection of ours it accepts.
  const std::string greeting = der_message(200, "greeting from the partner");
  const std::string greeting_file = site_->file(greeting);
  const struct {
    const char* iap;
    int issue;
    const char* endpoint;
    const char* receiver;
    int items;
    std::vector<std::string> options;
  } cases[] = {
      // One connection per item, closed by us after it: the partner writes
      // half a message while we wait for its close_notify, then answers it.
      // Nothing reads that half beside our closing writer, and the
      // session-cache slot's SSL object outlives every connection.
      {"iap2",
       2,
       "TWOTALK",
       "PTWOTALK",
       12,
       {"--talk", greeting_file, "--talk-part", "100", "--delay-ms", "150"}},
      // One kept connection: the whole message is read once our item is
      // written.
      {"iap3", 3, "THREETALK", "PTHREETALK", 4, {"--talk", greeting_file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iap);
    auto partner = StartPartner("partner-talk", c.issue, c.options);
    ASSERT_NE(partner, nullptr);
    for (int i = 0; i < c.items; ++i) {
      const std::string item = Send(c.iap, c.endpoint, c.receiver, partner->port());
      ASSERT_EQ(StatusOf(item), 0) << item << site_->logs();
      ASSERT_TRUE(site_->install().alive(site_->iap(c.iap).pid)) << site_->logs();
    }
    EXPECT_TRUE(partner->wait_for("message", static_cast<size_t>(c.items))) << partner->events();
    if (c.issue == 3) {
      EXPECT_EQ(partner->lines("accepted").size(), 1u) << partner->events();
      EXPECT_TRUE(site_->server(0).take(greeting).has_value()) << site_->logs();
    }
    EXPECT_TRUE(site_->install().alive(site_->iap(c.iap).pid)) << site_->logs();
  }
}

TEST_F(IapConnLife, ATwoWayPartnersOwnConnectionCarriesOurItemsBetweenItsMessages) {
  // The partner connects to us, writes its messages a little apart and reads
  // what we write to it over the same connection.
  std::vector<std::string> messages;
  std::vector<std::string> actions;
  for (int i = 0; i < 4; ++i) {
    messages.push_back(der_message(300, "two-way message " + std::to_string(i)));
    actions.insert(actions.end(), {"send:" + site_->file(messages.back()), "sleep:150"});
  }
  actions.push_back("wait-close:3000");
  PartnerClient client = site_->client("iap3", 0, "partner-talk", actions);
  ASSERT_NE(client.peer, nullptr);
  ASSERT_TRUE(site_->server(0).take(messages[0]).has_value()) << site_->logs();

  // Our items go to the partner's own address and port: its connection.
  int port = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const TcpSocket& s : sockets_of(client.peer->pid())) {
          if (s.remote_port == site_->iap("iap3").ports[0]) port = s.local_port;
        }
        return port != 0;
      },
      kWait));
  constexpr int kItems = 4;
  constexpr size_t kItemSize = 5000;
  std::vector<std::string> items;
  for (int i = 0; i < kItems; ++i) {
    items.push_back(Send("iap3", "THREETALK", "PTHREETALK", port, kItemSize));
  }
  for (const std::string& item : items) EXPECT_EQ(StatusOf(item), 0) << item << site_->logs();
  for (size_t i = 1; i < messages.size(); ++i) {
    EXPECT_TRUE(site_->server(0).take(messages[i]).has_value()) << i << site_->logs();
  }
  ASSERT_TRUE(client.peer->wait_exit().has_value()) << client.peer->describe();
  long received = 0;
  for (const PeerEvent& e : client.peer->events()) {
    if (e.name() == "received") received += e.number("bytes");
  }
  EXPECT_EQ(received, static_cast<long>(kItems * kItemSize)) << client.peer->describe();
  // The partner has gone: its connection is closed on our side too.
  EXPECT_TRUE(wait_until([&] { return sockets_to(site_->iap("iap3").pid, port).empty(); }, kWait))
      << site_->logs();
}

TEST_F(IapConnLife, APartnerClosingOurIdleConnectionLeavesNothingOpen) {
  auto partner = StartPartner("partner-idle", 3, {"--close-idle-ms", "300"});
  ASSERT_NE(partner, nullptr);
  const pid_t iap = site_->iap("iap3").pid;
  constexpr size_t kRounds = 4;
  for (size_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string item = Send("iap3", "THREEIDLE", "PTHREEIDLE", partner->port());
    ASSERT_EQ(StatusOf(item), 0) << item << site_->logs();
    ASSERT_TRUE(partner->wait_for("closed", round)) << partner->events();
    // Each close is seen and answered: no socket to the partner stays.
    EXPECT_TRUE(wait_until([&] { return sockets_to(iap, partner->port()).empty(); }, kWait))
        << "states: " << ::testing::PrintToString(sockets_to(iap, partner->port()))
        << site_->logs();
  }
  EXPECT_EQ(partner->lines("accepted").size(), kRounds) << partner->events();
}

TEST_F(IapConnLife, AnExpiredConnectionIsClosedOnceWhileItsWriterIsStuck) {
  auto partner = StartPartner("partner-stall", 3, {"--stall"});
  ASSERT_NE(partner, nullptr);
  // More than the socket buffers hold: a writer is left waiting on the
  // partner, and the connection's idle time runs out under it.
  for (int i = 0; i < 3; ++i) Send("iaps", "THREESTALL", "PTHREESTALL", partner->port(), 3 << 20);
  const std::string forced = "Forced closing in progress";
  ASSERT_TRUE(wait_until([&] { return site_->count_in_logs(forced) > 0; }, kWait)) << site_->logs();
  // The watcher passes about a hundred times a second; none of them hands
  // the connection on again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(site_->count_in_logs(forced), 1u) << site_->logs().substr(0, 4000);
  EXPECT_TRUE(site_->install().alive(site_->iap("iaps").pid));
}

}  // namespace
}  // namespace velmor::testing::iap_test
