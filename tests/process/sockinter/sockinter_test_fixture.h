// The socket interface's process-test site: a scratch installation with a
// real logger and client hub, one socket interface section, a stand-in IAP
// that keeps what the hub forwards (the test reports for it) and a stand-in
// server that keeps the reports about inbound documents; and the
// application's side, written here with plain sockets: a client that submits
// framed messages on the input socket and a listener on the output socket.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "tests/common/transport_test_util.h"
#include "tests/process/client/client_test_fixture.h"
#include "tests/support/scratch_install.h"

namespace velmor::testing {

// Transport slots: the core processes' fixed ones, the IAP, then the socket
// interface's three: its input socket, the application's output socket and
// its own transport address.
enum SockSlot {
  kServerSlot = 1,
  kHubSlot = 3,
  kIapSlot = 4,
  kInSlot = 5,
  kOutSlot = 6,
  kSockSlot = 7
};
inline constexpr char kSockName[] = "tsock";

// The hub accepts a document only from the interface that serves the
// endpoint of its ISA receiver ID and priority.
inline constexpr char kSockTpartner[] = R"(trading_partners = rc
local_certificates = lc
local_interfaces = ns
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[lc]
iap_name = iap
endpoints = PART PARTHI

[PART]
remote_partner_id = PPART
ip_address = 10.0.0.1
ip_port = 7101
[PARTHI]
remote_partner_id = PPARTHI
ip_address = 10.0.0.2
ip_port = 7102
priority = 1

[rc]
certificate_common_name = partner1
endpoints = PART

[ns]
int_name = tsock
endpoints = PART PARTHI
)";

// A message as the application frames it: little-endian length and priority.
inline std::string frame(int32_t length, uint16_t priority, const std::string& text) {
  const auto u = static_cast<uint32_t>(length);
  std::string bytes = {static_cast<char>(u & 0xff),         static_cast<char>((u >> 8) & 0xff),
                       static_cast<char>((u >> 16) & 0xff), static_cast<char>(u >> 24),
                       static_cast<char>(priority & 0xff),  static_cast<char>(priority >> 8)};
  return bytes + text;
}
inline std::string frame(const std::string& text, uint16_t priority) {
  return frame(static_cast<int32_t>(text.size()), priority, text);
}

inline bool send_bytes(int fd, const std::string& bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

// Everything the peer sends until it ends the stream; nothing when it has not
// ended it within `timeout` (what came so far in *partial, when given).
inline std::optional<std::string> read_until_end(int fd, milliseconds timeout,
                                                 std::string* partial = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      if (partial != nullptr) *partial = all;
      return std::nullopt;
    }
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return all;
    all.append(buf, static_cast<size_t>(got));
  }
}

// True when nothing at all (not even the end) arrives within `wait`.
inline bool stays_silent(int fd, milliseconds wait) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(wait.count())) == 0;
}

// The application's output socket: accepts the interface's deliveries one at
// a time and reads each to its end.
class AppListener {
 public:
  explicit AppListener(int port) : sock_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int one = 1;
    ::setsockopt(sock_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
                 ::listen(sock_.get(), 16) == 0;
  }
  bool listening() const { return listening_; }

  // The bytes of the next delivery, or nothing when none came and ended in
  // time.
  std::optional<std::string> next(milliseconds timeout = milliseconds(15000)) {
    pollfd pfd{sock_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Fd conn(::accept(sock_.get(), nullptr, nullptr));
    if (!conn) return std::nullopt;
    return read_until_end(conn.get(), timeout);
  }

 private:
  Fd sock_;
  bool listening_ = false;
};

// A scratch installation laid out for the socket interface. Nothing runs
// until a test starts it; the stand-ins listen from the start.
struct SockSite {
  std::unique_ptr<ScratchInstall> install;
  X509Ptr cert;
  std::unique_ptr<StandIn> iap;
  std::unique_ptr<StandIn> server;
  pid_t pid = 0;

  // `keys` are added to the interface's section (debug = 9 logs the level-1
  // and thread lines).
  static std::unique_ptr<SockSite> create(KeyValues keys = {{"debug", "9"}}) {
    auto site = std::make_unique<SockSite>();
    InstallLayout layout;
    layout.processes = {
        {"logger", "LOGGER_PROCESS", "logger", {}},
        {"client", "CLIENT_PROCESS", "", {}},
        {"iap", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
        {kSockName, "SOCKET_INTER_PROCESS", kSockName, keys},
    };
    site->install = ScratchInstall::create(layout);
    if (site->install == nullptr) return nullptr;
    ScratchInstall& install = *site->install;
    site->cert = write_iap_files(install);
    install.write_file(install.core() / "tpartner.conf", kSockTpartner);
    site->iap = std::make_unique<StandIn>(install.address(kIapSlot), false);
    site->server = std::make_unique<StandIn>(install.address(kServerSlot), false);
    return site;
  }

  // Logger, hub and the socket interface.
  bool start_all() {
    return start("logger", "logger", "logger") && start("client", "client", "") &&
           start("sockinter", kSockName, kSockName);
  }

  bool start(const std::string& binary, const std::string& name, const std::string& subdir) {
    std::optional<pid_t> started = install->start(binary, name, subdir);
    if (!started.has_value()) {
      ADD_FAILURE() << name << " did not start: " << install->stderr_of(name) << logs();
      return false;
    }
    if (name == kSockName) pid = *started;
    return true;
  }

  int in_port() const { return install->port(kInSlot); }
  int out_port() const { return install->port(kOutSlot); }
  std::string address() const { return install->address(kSockSlot); }
  fs::path trans_log() const { return install->dir(kSockName) / "client_trans.log"; }
  // Lines of `path` about the interface's connection `seq` ("|pid-slot-seq|")
  // that go on with `tail`.
  std::vector<std::string> lines_about(const fs::path& path, int seq,
                                       const std::string& tail) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_with(path, tail)) {
      if (has_seq_id(line, "|", '-', "|" + tail, seq)) found.push_back(line);
    }
    return found;
  }

  // Lines of the error log with `text` followed by the interface's seq_id
  // of connection `seq` ("[pid,slot,seq]").
  std::vector<std::string> logged_about(const std::string& text, int seq) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_with(install->err_file(), text)) {
      if (has_seq_id(line.substr(line.find(text) + text.size()), "[", ',', "]", seq)) {
        found.push_back(line);
      }
    }
    return found;
  }

  // Whether `line` holds `open`, this process's id, the separator, a listener
  // slot, the separator, `seq` and `after`.
  bool has_seq_id(const std::string& line, const std::string& open, char sep,
                  const std::string& after, int seq) const {
    const std::string head = open + std::to_string(pid) + sep;
    const std::string rest = sep + std::to_string(seq) + after;
    for (size_t at = line.find(head); at != std::string::npos; at = line.find(head, at + 1)) {
      size_t end = at + head.size();
      while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
      if (end > at + head.size() && line.compare(end, rest.size(), rest) == 0) return true;
    }
    return false;
  }

  // A connection of the application to the input socket. The interface
  // numbers its connections from 1 in the order it accepts them, and this
  // site is its only client, so the connection's sequence number is known.
  Fd connect(int* seq = nullptr) {
    Fd conn = velmor_test::connect_loopback(in_port());
    if (!conn) {
      ADD_FAILURE() << "cannot connect to the input socket";
      return conn;
    }
    ++connections;
    if (seq != nullptr) *seq = connections;
    return conn;
  }
  // A connection with `bytes` sent on it.
  Fd submit(const std::string& bytes, int* seq = nullptr) {
    Fd conn = connect(seq);
    if (conn && !send_bytes(conn.get(), bytes)) ADD_FAILURE() << "cannot send to the input socket";
    return conn;
  }

  // The record the hub forwarded for the connection `seq`, taken at the IAP;
  // notes the interface's listener slot from its seq_id.
  std::optional<tctl> forwarded(int seq) {
    std::optional<tctl> rec = iap->take(seq);
    if (!rec.has_value()) {
      ADD_FAILURE() << "connection " << seq << " did not reach the IAP\n" << logs();
      return rec;
    }
    listener_slot = rec->seq_id[1];
    return rec;
  }

  // Acknowledges a forwarded record as the IAP does: the record itself goes
  // back to its report address as a Transaction Report with `status`.
  bool report(tctl rec, int status) {
    const std::string to = rec.report_socaddr;
    rec.report_tctl_type = rec.tctl_type;
    rec.tctl_type = kTctlTransactionReport;
    rec.status = status;
    rec.tp_index = -1;
    rec.local_x509.reset();
    rec.remote_x509.reset();
    rec.digest[0] = '\0';
    rec.digest_length = 0;
    return install->send(std::move(rec), to);
  }

  // What the sanitizers reported on the interface's standard error, if
  // anything (the ASan+UBSan build).
  std::string sanitizer_findings() const {
    const std::string err = install->stderr_of(kSockName);
    const bool found = err.find("Sanitizer") != std::string::npos ||
                       err.find("runtime error:") != std::string::npos;
    return found ? err : std::string();
  }

  std::string logs() const {
    return read_file(install->err_file()) + read_file(install->log_file()) +
           read_file(install->alert_file());
  }

  // Thread slot of the interface's socket listener, as the seq_ids show it.
  int listener_slot = 0;
  // Connections made to the input socket so far.
  int connections = 0;
};

// An inbound document as the server hands it to an interface process.
inline tctl inbound(int tctl_type, int priority, const std::string& text, int seq,
                    const std::string& report_to) {
  tctl rec = record(tctl_type, priority, text, report_to, seq);
  std::snprintf(rec.isa_line, sizeof rec.isa_line, "%s", text.substr(0, 105).c_str());
  return rec;
}

// Opens `count` connections to the input socket that send nothing, and waits
// until the interface has started an accept thread for each (its "Starting
// <kind> accept thread" lines, kind "socket" or "soap").
inline std::vector<Fd> open_silent(SockSite& site, int count, const std::string& kind) {
  const size_t before =
      lines_with(site.install->err_file(), "Starting " + kind + " accept thread on fd").size();
  std::vector<Fd> silent;
  for (int i = 0; i < count; ++i) {
    silent.push_back(site.connect());
    if (!silent.back()) return silent;
  }
  EXPECT_TRUE(wait_until(
      [&] {
        return lines_with(site.install->err_file(), "Starting " + kind + " accept thread on fd")
                   .size() >= before + static_cast<size_t>(count);
      },
      milliseconds(15000)))
      << site.logs();
  return silent;
}

// Lines of the error log in which the gate of the input socket cut a
// connection off because it sent nothing or had to make room for a newer one.
inline size_t silent_ones_cut_off(const SockSite& site) {
  return lines_with(site.install->err_file(), "sent nothing in 5 seconds, closing").size() +
         lines_with(site.install->err_file(), "still reading their request, closing the oldest")
             .size();
}

// The base of a test suite that shares one running site, made once by
// `Suite::make_site()` (null when it did not start). Whatever a test's
// application did, the interface process must still run after it, and the
// site must end with no sanitizer finding.
template <typename Suite>
class SharedSockSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = Suite::make_site().release(); }
  static void TearDownTestSuite() {
    if (site_ != nullptr) {
      EXPECT_EQ(site_->sanitizer_findings(), "");
    }
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_, nullptr) << "the installation did not start"; }
  void TearDown() override {
    if (site_ != nullptr) {
      EXPECT_TRUE(site_->install->alive(site_->pid)) << site_->logs();
    }
  }

  static inline SockSite* site_ = nullptr;
};

// Stops the interface while an application still waits for its answer: the
// process exits with status 0 and no sanitizer finding.
inline void expect_clean_stop(SockSite& site) {
  std::optional<int> status = site.install->stop(site.pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << site.logs();
  EXPECT_EQ(site.sanitizer_findings(), "");
}

}  // namespace velmor::testing
