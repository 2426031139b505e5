// The application connections of the socket interface that wait for their
// report: 100 slots, a connection's slot being its sequence number modulo
// 100. A slot keeps the connection together with its sequence number, so a
// report reaches only the connection that submitted its message; one whose
// slot was taken over by the connection 100 later finds nothing.
#pragma once

#include <array>
#include <memory>
#include <mutex>

namespace velmor::sockinter {

// One application connection, entered in the transport's table by the
// listener. Shared by the thread that reads it and the slot it waits in; the
// last holder closes it (trans_close), so its descriptor number is never
// reused while anyone may still read it.
class AppConn {
 public:
  AppConn(int fd, int seq) : fd_(fd), seq_(seq) {}
  ~AppConn();
  AppConn(const AppConn&) = delete;
  AppConn& operator=(const AppConn&) = delete;

  int fd() const { return fd_; }
  int seq() const { return seq_; }

  // Ends the connection for the application at once: what was written goes
  // out, then the end of the stream, and a thread waiting to read it wakes.
  // Input still pending is dropped first, so the end is not a reset.
  void hang_up();

 private:
  int fd_;
  int seq_;
};

class SocketTable {
 public:
  static constexpr int kSlots = 100;

  // The slot of a sequence number; -1 for numbers below 1, which no
  // connection has.
  static int slot_of(int seq);

  void clear();
  // Puts `conn` in its slot and returns the older connection that loses the
  // slot, if any, for the caller to close without a report: the one there
  // before, or `conn` itself when the one there was accepted after it (an
  // accept thread throttled for long enough that the connection 100 later
  // came first), which keeps its slot.
  std::shared_ptr<AppConn> put(std::shared_ptr<AppConn> conn);
  // Takes the connection of sequence number `seq` out of its slot: null when
  // the slot is free or holds another connection.
  std::shared_ptr<AppConn> take(int seq);

 private:
  std::mutex mu_;  // guards slots_; held for the table work only
  std::array<std::shared_ptr<AppConn>, kSlots> slots_;
};

// The process's table; never destroyed, as detached threads may use it while
// the process exits.
SocketTable& socket_tbl();

}  // namespace velmor::sockinter
