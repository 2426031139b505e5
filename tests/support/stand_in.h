// A stand-in process for tests: a transport listener in the test process that
// keeps every record it receives, for a test to take by what it carries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/transport.h"

namespace velmor::testing {

using std::chrono::milliseconds;

// Listens on a transport address in the test process and keeps every record it
// receives. A hanging-up stand-in accepts each connection and closes it unread.
class StandIn {
 public:
  StandIn(const std::string& address, bool hang_up) : address_(address), hang_up_(hang_up) {
    prepare_addr(address.c_str(), host_, sizeof host_, &port_);
    thread_ =
        std::thread([this] { trans_listen(host_, port_, accept, this, transport_framing()); });
  }
  ~StandIn() {
    stopping_.store(true);
    wake();
    thread_.join();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Removes and returns the first record that `wanted` picks, waiting for it.
  std::optional<tctl> take_if(const std::function<bool(const tctl&)>& wanted,
                              milliseconds timeout = milliseconds(20000)) {
    std::unique_lock lock(mutex_);
    std::optional<tctl> found;
    arrived_.wait_for(lock, timeout, [&] {
      auto it = std::find_if(records_.begin(), records_.end(), wanted);
      if (it == records_.end()) return false;
      found = std::move(*it);
      records_.erase(it);
      return true;
    });
    return found;
  }
  // Whether a record that `wanted` picks has arrived and not been taken.
  bool holds_if(const std::function<bool(const tctl&)>& wanted) {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), wanted);
  }
  // The same by the record's seq_id[2].
  std::optional<tctl> take(int seq, milliseconds timeout = milliseconds(20000)) {
    return take_if([seq](const tctl& rec) { return rec.seq_id[2] == seq; }, timeout);
  }
  bool holds(int seq) {
    return holds_if([seq](const tctl& rec) { return rec.seq_id[2] == seq; });
  }
  // Records received so far (taken or not), and a wait for `n` of them.
  long received() const { return received_.load(); }
  bool wait_received(long n, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return received_.load() >= n; });
  }

 private:
  static int accept(int fd, int, const char*, void* arg) {
    auto* self = static_cast<StandIn*>(arg);
    if (self->stopping_.load()) return -1;
    if (self->hang_up_) {
      trans_close(fd);
      return 0;
    }
    tctl rec{};
    if (receive_transport_msg(&rec, fd) == 0) {
      std::lock_guard lock(self->mutex_);
      self->records_.push_back(std::move(rec));
      self->received_.fetch_add(1);
      self->arrived_.notify_all();
    }
    return 0;
  }
  // One connection lets a listener waiting in accept see the stop request.
  void wake() {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port_));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }

  std::string address_;
  bool hang_up_;
  char host_[64] = {};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards records_
  std::condition_variable arrived_;
  std::vector<tctl> records_;
  std::atomic<long> received_{0};  // counted under mutex_, read without it
  std::thread thread_;
};

}  // namespace velmor::testing
