// The socket interface's table of connections waiting for their report, and
// the connections themselves: shared between the thread that reads one and
// the slot it waits in, closed by whichever lets go last.
#include "interfaces/sockinter/sock_table.h"

#include <sys/socket.h>

#include <climits>
#include <utility>

#include "common/trans_packet.h"

namespace velmor::sockinter {
namespace {

// Input dropped before hanging up: what one message and its header can be.
constexpr int kDrainLimit = 64 * 1024 + 16;

// Whether sequence number `a` was given out after `b`. Numbers go round from
// INT_MAX to 1: a gap of more than half the range is that turn.
bool accepted_after(int a, int b) {
  const long long gap = static_cast<long long>(a) - b;
  return gap > 0 ? gap < INT_MAX / 2 : -gap > INT_MAX / 2;
}

}  // namespace

AppConn::~AppConn() { trans_close(fd_); }

void AppConn::hang_up() {
  // Closing with unread input would reset the connection, and the
  // application could lose the report line in front of it.
  char discard[4096];
  for (int dropped = 0; dropped < kDrainLimit;) {
    const ssize_t got = ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT);
    if (got <= 0) break;
    dropped += static_cast<int>(got);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

int SocketTable::slot_of(int seq) { return seq > 0 ? seq % kSlots : -1; }

void SocketTable::clear() {
  std::array<std::shared_ptr<AppConn>, kSlots> old;
  {
    std::lock_guard lock(mu_);
    old.swap(slots_);
  }
  // Closed outside the lock.
}

std::shared_ptr<AppConn> SocketTable::put(std::shared_ptr<AppConn> conn) {
  const int slot = slot_of(conn->seq());
  if (slot < 0) return nullptr;
  std::lock_guard lock(mu_);
  std::shared_ptr<AppConn>& held = slots_[slot];
  if (held != nullptr && accepted_after(held->seq(), conn->seq())) return conn;
  return std::exchange(held, std::move(conn));
}

std::shared_ptr<AppConn> SocketTable::take(int seq) {
  const int slot = slot_of(seq);
  if (slot < 0) return nullptr;
  std::lock_guard lock(mu_);
  if (slots_[slot] == nullptr || slots_[slot]->seq() != seq) return nullptr;
  return std::move(slots_[slot]);
}

SocketTable& socket_tbl() {
  static SocketTable* const table = new SocketTable;
  return *table;
}

}  // namespace velmor::sockinter
