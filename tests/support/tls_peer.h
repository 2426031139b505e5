// An independent TLS peer for tests: tests/support/tls_peer.py (Python's ssl
// module) run as a child process. It reports events as one flat JSON object
// per line; this wrapper keeps the lines, lets a test wait for the next event
// of a kind and reads the few fields it needs. The child is killed and reaped
// with the object.
//
//   auto server = TlsPeer::start({"server", "--cert", c, "--key", k, "--out-dir", d});
//   ... point the IAP at 127.0.0.1:server->port() ...
//   auto accepted = server->wait_event("accepted");
//   EXPECT_EQ(accepted->field("version"), "TLSv1.2");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmor::testing {

// A value of a flat JSON object line: strings unescaped, numbers, true, false
// and null as written; nothing when the line has no such key.
std::optional<std::string> field(std::string_view line, std::string_view name);

struct PeerEvent {
  std::string line;  // the whole JSON object as printed

  std::string name() const { return field("event").value_or(""); }
  std::optional<std::string> field(std::string_view key) const { return testing::field(line, key); }
  // A numeric field, or `fallback` when absent or not a number.
  long number(std::string_view key, long fallback = -1) const;
  // True only for a field that is literally true.
  bool flag(std::string_view key) const { return field(key) == "true"; }
};

class TlsPeer {
 public:
  using milliseconds = std::chrono::milliseconds;

  // Starts the peer with `args` (the mode, "server" or "client", then its
  // options). A server is waited for until it listens. Null, with a test
  // failure carrying the peer's stderr, when it does not start.
  static std::unique_ptr<TlsPeer> start(const std::vector<std::string>& args,
                                        milliseconds timeout = milliseconds(10000));
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // The server's listening port (0 for a client).
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The earliest event named `name` (and accepted by `match`, when given)
  // that no wait has returned yet; waits up to `timeout` for it to be
  // printed. Each event is returned once, so successive waits for "message"
  // give the messages in order.
  std::optional<PeerEvent> wait_event(const std::string& name,
                                      milliseconds timeout = milliseconds(10000),
                                      const std::function<bool(const PeerEvent&)>& match = {});
  // Every event printed so far, in order.
  std::vector<PeerEvent> events() const;

  // Waits for the peer to end by itself (a client after its actions): its
  // exit status (128 + signal), or nothing on time-out.
  std::optional<int> wait_exit(milliseconds timeout = milliseconds(20000));

  // What the peer wrote on stderr so far.
  std::string stderr_text() const;
  // Events and stderr, for failure messages.
  std::string describe() const;

 private:
  TlsPeer() = default;
  void read_output(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_status_;
  std::thread reader_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::vector<PeerEvent> events_;
  std::vector<bool> taken_;  // per event: already returned by wait_event
  std::string partial_line_;
  std::string stderr_;
  bool output_closed_ = false;
};

}  // namespace velmor::testing
