// The IAP's connection table: 100 fixed entries on per-key lists and a free
// list, all under one mutex that is held for the table work only. Senders
// share a connection per partner address and priority; the watcher expires
// connections and hands readable or broken ones to the accept threads.
#include "iap/conn_table.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "iap/tls_limits.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace velmor::iap {
namespace {

constexpr std::chrono::milliseconds kSenderRetry{100};

// Slack for the connector's own work around its connect (scheduling, logging).
constexpr int64_t kPendingSlackSeconds = 30;

// Age in seconds past which the watcher drops a pending entry. Its connector
// frees it in every outcome (conn_add, conn_abandon_pending), so this is only
// for a connector that never comes back, and waits out the longest connect
// there can be: at Issue 2 the connector may first wait for its endpoint's
// session slot while another exchange connects, writes and closes, and then
// connects itself. Never less than the fixed retry delay.
int64_t pending_limit() {
  const int64_t handshake = handshake_limit();
  const int64_t slot_wait = handshake + write_limit() + close_limit();
  return std::max<int64_t>(ia_ssl_connect_retry_delay,
                           slot_wait + handshake + kPendingSlackSeconds);
}

struct ConnEntry {
  int next;  // next entry of the same list, -1 at the end
  int priority;
  int cert_index;
  char dest_ip[kDestIpSize];
  int dest_port;
  int tp_index;
  int state;
  int read_side;
  int write_side;
  SSL* ssl;  // owned by the entry while it is in the table
  int fd;
  int direction;
  int pend_count;  // pending entry: 1 plus the senders waiting for it
  int64_t created;
  int64_t last_used;
  uint64_t serial;  // names this use of the entry in a conn_ref
};

// The lists: a head per key and the free list, with the entries they chain.
struct Table {
  ConnEntry entries[kMaxConn];
  int heads[kMaxCerts][kMaxPriority];
  int first_idle;

  Table() { reset(); }
  void reset() {
    for (auto& key : heads) {
      for (int& head : key) head = -1;
    }
    for (int i = 0; i < kMaxConn; ++i) {
      entries[i] = ConnEntry{};
      entries[i].next = i + 1 < kMaxConn ? i + 1 : -1;
    }
    first_idle = 0;
  }
};

// Guards the table, the serial counter and the clock; held while searching
// and changing entries, never across socket work, sleeps or callbacks.
std::mutex table_mutex;
Table table;
uint64_t last_serial = 0;  // never reset, so a ref from before conn_init stays stale
conn_clock table_clock;    // empty: time()

// Woken when a write side is released, an entry is freed or changes state,
// so that waiting senders search again before their 100 ms are up.
std::condition_variable table_changed;

// Takes the table mutex, or logs the operation's failure line.
bool take_table(std::unique_lock<std::mutex>& lock, const char* op) {
  try {
    lock.lock();
    return true;
  } catch (const std::system_error&) {
    ia_log(-1, "ERROR, %s: Mutex access failure\n", op);
    return false;
  }
}

bool key_ok(const tctl* rec, const char* op) {
  if (rec->cert_index >= 0 && rec->cert_index < kMaxCerts && rec->iPriority >= 0 &&
      rec->iPriority < kMaxPriority) {
    return true;
  }
  ia_log(-1, "ERROR, %s: Bad parameters, cert_index = %d, iPriority = %d\n", op, rec->cert_index,
         rec->iPriority);
  return false;
}

const char* side_text(int op) { return op == kConnOpRead ? "read" : "write"; }

int64_t now_seconds() {
  return table_clock ? table_clock() : static_cast<int64_t>(std::time(nullptr));
}

// The record's destination address as an entry keeps it (cut to the field).
void entry_ip(const tctl* rec, char (&out)[kDestIpSize]) {
  const size_t len = strnlen(rec->dest_ip_port.ip, kDestIpSize - 1);
  std::memcpy(out, rec->dest_ip_port.ip, len);
  out[len] = '\0';
}

bool same_destination(const ConnEntry& e, const char* ip, int port) {
  return e.dest_port == port && std::strncmp(e.dest_ip, ip, kDestIpSize) == 0;
}

bool partner_bidirectional(int cert_index) { return int_from_remote_cert(cert_index, 3) > 0; }

// Takes a free entry and files it at the front of the record's key; -1 when
// the table is full.
int take_free(const tctl* rec) {
  const int i = table.first_idle;
  if (i < 0) return -1;
  ConnEntry& e = table.entries[i];
  table.first_idle = e.next;
  e = ConnEntry{};
  e.priority = rec->iPriority;
  e.cert_index = rec->cert_index;
  entry_ip(rec, e.dest_ip);
  e.dest_port = rec->dest_ip_port.port;
  e.tp_index = rec->tp_index;
  e.created = e.last_used = now_seconds();
  e.serial = ++last_serial;
  int& head = table.heads[rec->cert_index][rec->iPriority];
  e.next = head;
  head = i;
  return i;
}

// Takes entry `i` out of its key's list (which must hold it) and frees it.
void release_entry(int i) {
  ConnEntry& e = table.entries[i];
  int* link = &table.heads[e.cert_index][e.priority];
  while (*link != i) link = &table.entries[*link].next;
  *link = e.next;
  e = ConnEntry{};
  e.next = table.first_idle;
  table.first_idle = i;
}

// The entry of the record's key named by `conn`, not pending; -1 for none.
int find_ref(const tctl* rec, const conn_ref& conn) {
  for (int i = table.heads[rec->cert_index][rec->iPriority]; i >= 0; i = table.entries[i].next) {
    const ConnEntry& e = table.entries[i];
    if (e.fd == conn.fd && e.serial == conn.serial && e.state != kConnPending) return i;
  }
  return -1;
}

// The pending entry of the record's key that conn_write_attach named by
// `pending` for its connector; -1 when it is gone.
int find_pending(const tctl* rec, const conn_ref& pending) {
  for (int i = table.heads[rec->cert_index][rec->iPriority]; i >= 0; i = table.entries[i].next) {
    const ConnEntry& e = table.entries[i];
    if (e.state == kConnPending && e.serial == pending.serial) return i;
  }
  return -1;
}

conn_ref ref_of(const ConnEntry& e) { return conn_ref{e.fd, e.serial}; }

// Outcome of one search of conn_write_attach.
enum class Attach { kAttached, kWait, kConnect, kFull, kTooMany };

// One search for a sender (mutex held). `waiting` says the sender already
// counts among a pending entry's senders or waits for a busy writer.
Attach attach_once(const tctl* rec, bool* waiting, int* index) {
  char ip[kDestIpSize];
  entry_ip(rec, ip);
  const int port = rec->dest_ip_port.port;
  int i = table.heads[rec->cert_index][rec->iPriority];
  for (; i >= 0; i = table.entries[i].next) {
    const ConnEntry& e = table.entries[i];
    if (!same_destination(e, ip, port)) continue;
    if (e.state == kConnPending) break;
    if (e.state == kConnActive &&
        (e.direction == kConnOutbound || partner_bidirectional(rec->cert_index))) {
      break;
    }
  }
  *index = i;
  if (i < 0) {
    const int fresh = take_free(rec);
    if (fresh < 0) return Attach::kFull;
    ConnEntry& p = table.entries[fresh];
    p.state = kConnPending;
    p.direction = kConnOutbound;
    p.fd = 0;
    p.pend_count = 1;
    *index = fresh;
    return Attach::kConnect;
  }
  ConnEntry& e = table.entries[i];
  if (e.state == kConnPending) {
    // A sender counts once; one already counted keeps waiting even when later
    // senders have pushed the count to the limit.
    if (*waiting) return Attach::kWait;
    if (++e.pend_count >= ia_ssl_connect_queue_max) return Attach::kTooMany;
    *waiting = true;
    return Attach::kWait;
  }
  // One thread at a time on the connection's SSL object: a sender waits while
  // a reader holds the connection or is on its way to it.
  if (e.write_side == kWriteIdle && e.read_side == kReadIdle) {
    e.write_side = kWriting;
    e.last_used = now_seconds();
    *waiting = false;
    return Attach::kAttached;
  }
  *waiting = true;
  return Attach::kWait;
}

// An entry as the watcher hands it on once the mutex is released.
struct Watched {
  int index;
  conn_ref ref;
  int cert_index;
  int priority;
  int tp_index;
  int port;
  char ip[kDestIpSize];
};

// The close list and the poll set of one pass (one slot per entry at most).
struct PassLists {
  Watched closing[kMaxConn];
  int n_closing = 0;
  Watched polled[kMaxConn];
  pollfd fds[kMaxConn + 1];  // the sockets, then the wake-up descriptor
  int n_polled = 0;
};

// Wakes a watcher waiting in poll when a connection is released for reuse, so
// that the partner's next message on it is seen at once rather than after the
// poll time-out. Made once; never closed (the process may exit while the
// watcher polls it).
int wake_fd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void wake_watcher() {
  const int fd = wake_fd();
  if (fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
}

void drain_wake(const pollfd& p) {
  if (p.fd < 0 || p.revents == 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(p.fd, &count, sizeof count);
}

Watched watched(int i) {
  const ConnEntry& e = table.entries[i];
  Watched w{i, ref_of(e), e.cert_index, e.priority, e.tp_index, e.dest_port, {}};
  std::memcpy(w.ip, e.dest_ip, sizeof w.ip);
  return w;
}

// One entry of the watcher's scan (mutex held): drops a stale pending entry,
// expires an old or idle connection, or adds its socket to the poll set.
void scan_entry(int i, int64_t now, int64_t pending_for, PassLists* lists) {
  ConnEntry& e = table.entries[i];
  const bool outbound = e.direction == kConnOutbound;
  if (e.state == kConnPending) {
    // A pending entry has no socket yet; dropped here only when its connector
    // cannot be connecting any more.
    if (outbound && now - e.created > pending_for) release_entry(i);
    return;
  }
  // An entry past active has its close on the way (a close thread, or the
  // side that still holds it): it is handed on once, not on every pass.
  if (e.state != kConnActive) return;
  const int64_t lifetime = outbound ? int_from_remote_cert(e.cert_index, 2) : remote_lifetime_dur;
  const int64_t idle_limit =
      outbound ? int_from_remote_cert(e.cert_index, 1) : remote_inactivity_dur;
  if (now - e.created > lifetime || now - e.last_used > idle_limit) {
    e.state = kConnExpired;
    lists->closing[lists->n_closing++] = watched(i);
    return;
  }
  // Watched only while nobody holds it: a reader started beside a sender
  // would use the SSL object the sender is writing (or closing) with.
  if (e.read_side == kReadIdle && e.write_side == kWriteIdle) {
    lists->fds[lists->n_polled] = pollfd{e.fd, POLLIN | POLLPRI, 0};
    lists->polled[lists->n_polled++] = watched(i);
  }
}

// The scan of every key's list; false on a mutex failure.
bool scan_table(PassLists* lists) {
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_poll")) return false;
  const int64_t now = now_seconds();
  const int64_t pending_for = pending_limit();
  const int free_before = table.first_idle;
  for (int cert = 0; cert < kMaxCerts; ++cert) {
    for (int priority = 0; priority < kMaxPriority; ++priority) {
      int i = table.heads[cert][priority];
      while (i >= 0) {
        const int next = table.entries[i].next;
        scan_entry(i, now, pending_for, lists);
        i = next;
      }
    }
  }
  if (lists->n_closing > 0 || table.first_idle != free_before) table_changed.notify_all();
  return true;
}

enum class Seen { kIgnore, kRead, kClose };

// Marks what one polled socket reported (mutex taken here); false on a mutex
// failure.
bool mark_polled(const Watched& w, short revents, Seen* seen) {
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_poll")) return false;
  *seen = Seen::kIgnore;
  ConnEntry& e = table.entries[w.index];
  // The entry may have been freed and taken again since the scan.
  if (e.state == kConnFree || e.serial != w.ref.serial) return true;
  if (e.state == kConnActive && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    e.state = kConnExpired;
    *seen = Seen::kClose;
    table_changed.notify_all();
  } else if (e.state == kConnActive && e.read_side == kReadIdle && e.write_side == kWriteIdle &&
             (revents & (POLLIN | POLLPRI)) != 0) {
    // A sender that attached since the scan keeps it; its data is seen on a
    // later pass.
    e.read_side = kReadScheduled;
    *seen = Seen::kRead;
  }
  return true;
}

// Undoes the watcher's mark on an entry the callback could not hand on (no
// thread started), so that a later pass tries again.
void give_back(const Watched& w, int event) {
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_poll")) return;
  ConnEntry& e = table.entries[w.index];
  if (e.state == kConnFree || e.serial != w.ref.serial) return;
  if (event == kConnEventClose && e.state == kConnExpired) e.state = kConnActive;
  if (event == kConnEventRead && e.read_side == kReadScheduled) e.read_side = kReadIdle;
}

// Hands every polled socket that reported events on; false on a mutex failure.
bool report_polled(PassLists* lists, conn_poll_callback callback) {
  for (int k = 0; k < lists->n_polled; ++k) {
    const short revents = lists->fds[k].revents;
    if (revents == 0) continue;
    const Watched& w = lists->polled[k];
    Seen seen = Seen::kIgnore;
    if (!mark_polled(w, revents, &seen)) return false;
    const unsigned shown = static_cast<unsigned short>(revents);
    if (seen == Seen::kRead) {
      ia_log(4, "conn_poll: ready to read (%d,%d), ind = %d, fd = %d, revents = 0x%08x\n",
             w.cert_index, w.priority, w.index, w.ref.fd, shown);
      if (callback(kConnEventRead, w.tp_index, w.priority, w.ref, w.port, w.ip) != 0) {
        give_back(w, kConnEventRead);
      }
    } else if (seen == Seen::kClose) {
      ia_log(4, "conn_poll: error on conn (%d,%d), ind = %d, fd = %d, revents = 0x%08x\n",
             w.cert_index, w.priority, w.index, w.ref.fd, shown);
      if (callback(kConnEventClose, w.tp_index, w.priority, w.ref, w.port, w.ip) != 0) {
        give_back(w, kConnEventClose);
      }
    } else {
      ia_log(4, "conn_poll: ignoring poll on (%d,%d), ind = %d, fd = %d, revents = 0x%08x\n",
             w.cert_index, w.priority, w.index, w.ref.fd, shown);
    }
  }
  return true;
}

}  // namespace

void conn_set_clock(conn_clock clock) {
  std::lock_guard<std::mutex> lock(table_mutex);
  table_clock = std::move(clock);
}

std::vector<conn_entry_view> conn_entries(int cert_index, int priority) {
  std::vector<conn_entry_view> out;
  if (cert_index < 0 || cert_index >= kMaxCerts || priority < 0 || priority >= kMaxPriority) {
    return out;
  }
  std::lock_guard<std::mutex> lock(table_mutex);
  for (int i = table.heads[cert_index][priority]; i >= 0; i = table.entries[i].next) {
    const ConnEntry& e = table.entries[i];
    out.push_back({i, e.state, e.read_side, e.write_side, e.direction, e.fd, e.serial, e.pend_count,
                   e.created, e.last_used});
  }
  return out;
}

int conn_free_count() {
  std::lock_guard<std::mutex> lock(table_mutex);
  int n = 0;
  for (int i = table.first_idle; i >= 0; i = table.entries[i].next) ++n;
  return n;
}

}  // namespace velmor::iap

using namespace velmor::iap;

int conn_init() {
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_init")) return -1;
  table.reset();
  table_changed.notify_all();
  lock.unlock();
  ia_log(4, "conn_init: initializing conn table\n");
  return 0;
}

int conn_add(tctl* rec, int op, SSL* ssl, int fd, conn_ref* out) {
  if (rec == nullptr) {
    ia_assert_failed("conn_table", __LINE__);
    return -1;
  }
  if (!key_ok(rec, "conn_add")) return -1;
  if (op != kConnOpRead && op != kConnOpWrite) {
    ia_log(-1, "ERROR, conn_add: Bad operation parameter = %d\n", op);
    return -1;
  }
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_add")) return -1;
  int pend_count = 0;
  if (op == kConnOpWrite) {
    // Exactly the connector's own pending entry: another sender's, made after
    // this one was dropped, belongs to a connector that is still at work.
    const int pending = out != nullptr ? find_pending(rec, *out) : -1;
    if (pending < 0) {
      lock.unlock();
      ia_log(-1, "ERROR, conn_add: no pending entry (%d,%d) for %s\n", rec->cert_index,
             rec->iPriority, side_text(op));
      return -1;
    }
    pend_count = table.entries[pending].pend_count;
    release_entry(pending);
  }
  const int i = take_free(rec);
  if (i < 0) {
    lock.unlock();
    ia_log(-1, "ERROR, conn_add: unable to add conn (%d,%d) for %s\n", rec->cert_index,
           rec->iPriority, side_text(op));
    return -1;
  }
  ConnEntry& e = table.entries[i];
  e.state = kConnActive;
  e.read_side = op == kConnOpRead ? kReading : kReadIdle;
  e.write_side = op == kConnOpRead ? kWriteIdle : kWriting;
  e.ssl = ssl;
  e.fd = fd;
  e.direction = op == kConnOpRead ? kConnInbound : kConnOutbound;
  if (out != nullptr) *out = ref_of(e);
  table_changed.notify_all();
  lock.unlock();
  ia_log(4, "conn_add: added conn (%d,%d), ind = %d, for %s, fd = %d, pend_count = %d\n",
         rec->cert_index, rec->iPriority, i, side_text(op), fd, pend_count);
  return 0;
}

int conn_write_attach(tctl* rec, SSL** ssl, conn_ref* out, int* direction) {
  if (rec == nullptr || ssl == nullptr || out == nullptr || direction == nullptr) {
    ia_assert_failed("conn_table", __LINE__);
    return -1;
  }
  if (!key_ok(rec, "conn_write_attach")) return -1;
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_write_attach")) return -1;
  bool waiting = false;
  int i = -1;
  Attach result = attach_once(rec, &waiting, &i);
  while (result == Attach::kWait) {
    table_changed.wait_for(lock, kSenderRetry);
    result = attach_once(rec, &waiting, &i);
  }
  if (result == Attach::kAttached) {
    const ConnEntry& e = table.entries[i];
    *ssl = e.ssl;
    *out = ref_of(e);
    *direction = e.direction;
  }
  if (result == Attach::kConnect) *out = ref_of(table.entries[i]);
  lock.unlock();
  switch (result) {
    case Attach::kAttached:
      ia_log(4, "conn_write_attach: attached conn (%d,%d), ind = %d, fd = %d\n", rec->cert_index,
             rec->iPriority, i, out->fd);
      return 0;
    case Attach::kConnect:
      ia_log(4, "conn_write_attach: no active entry found for (%d,%d)\n", rec->cert_index,
             rec->iPriority);
      return 1;
    case Attach::kFull:
      ia_log(-1, "ERROR, conn_write_attach: unable to attach conn (%d,%d), too many connections\n",
             rec->cert_index, rec->iPriority);
      return -1;
    case Attach::kTooMany:
    case Attach::kWait:
      break;
  }
  ia_log(-1, "ERROR, conn_write_attach: unable to attach conn (%d,%d), too many requests\n",
         rec->cert_index, rec->iPriority);
  return -2;
}

int conn_abandon_pending(tctl* rec, const conn_ref& pending) {
  if (rec == nullptr) {
    ia_assert_failed("conn_table", __LINE__);
    return -1;
  }
  if (!key_ok(rec, "conn_abandon_pending")) return -1;
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_abandon_pending")) return -1;
  const int i = find_pending(rec, pending);
  if (i < 0) return -1;
  release_entry(i);
  table_changed.notify_all();
  lock.unlock();
  ia_log(4, "conn_abandon_pending: dropped pending conn (%d,%d), ind = %d\n", rec->cert_index,
         rec->iPriority, i);
  return 0;
}

int conn_poll_attach(tctl* rec, const conn_ref& conn, SSL** ssl, int* direction) {
  if (rec == nullptr || ssl == nullptr || direction == nullptr) {
    ia_assert_failed("conn_table", __LINE__);
    return -1;
  }
  if (!key_ok(rec, "conn_poll_attach")) return -1;
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_poll_attach")) return -1;
  const int i = find_ref(rec, conn);
  int result = -1;
  if (i >= 0) {
    ConnEntry& e = table.entries[i];
    *ssl = e.ssl;
    *direction = e.direction;
    if (e.state != kConnActive) {
      result = 1;
    } else if (e.read_side == kReadScheduled) {
      e.read_side = kReading;
      e.last_used = now_seconds();
      result = 0;
    }
  }
  lock.unlock();
  if (result == 1) {
    ia_log(4, "conn_poll_attach: attached closing conn (%d,%d), ind = %d, fd = %d\n",
           rec->cert_index, rec->iPriority, i, conn.fd);
  } else if (result == 0) {
    ia_log(4, "conn_poll_attach: attached conn (%d,%d), ind = %d, fd = %d\n", rec->cert_index,
           rec->iPriority, i, conn.fd);
  } else {
    ia_log(-1, "ERROR, conn_poll_attach: unable to attach conn (%d,%d)\n", rec->cert_index,
           rec->iPriority);
  }
  return result;
}

int conn_done(tctl* rec, int op, const conn_ref& conn) {
  if (rec == nullptr) {
    ia_assert_failed("conn_table", __LINE__);
    return -1;
  }
  if (!key_ok(rec, "conn_done")) return -1;
  if (op != kConnOpRead && op != kConnOpWrite) {
    ia_log(-1, "ERROR, conn_done: Bad operation parameter = %d\n", op);
    return -1;
  }
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_done")) return -1;
  const int i = find_ref(rec, conn);
  int result = -1;
  if (i >= 0 && table.entries[i].state != kConnActive) {
    result = 1;
  } else if (i >= 0) {
    ConnEntry& e = table.entries[i];
    if (op == kConnOpRead) {
      e.read_side = kReadIdle;
    } else {
      e.write_side = kWriteIdle;
    }
    e.last_used = now_seconds();
    table_changed.notify_all();
    result = 0;
  }
  lock.unlock();
  if (result == 0) wake_watcher();
  if (result < 0) {
    ia_log(4, "conn_done: no setting done (%d,%d) for %s\n", rec->cert_index, rec->iPriority,
           side_text(op));
  } else if (result == 1) {
    ia_log(4, "conn_done: forcing close (%d,%d), ind = %d for %s\n", rec->cert_index,
           rec->iPriority, i, side_text(op));
  } else {
    ia_log(4, "conn_done: marked conn done (%d,%d), ind = %d for %s, fd = %d\n", rec->cert_index,
           rec->iPriority, i, side_text(op), conn.fd);
  }
  return result;
}

int conn_closing(tctl* rec, int op, const conn_ref& conn, int* direction) {
  if (rec == nullptr) {
    ia_assert_failed("conn_table", __LINE__);
    return -1;
  }
  if (!key_ok(rec, "conn_closing")) return -1;
  if (op != kConnOpRead && op != kConnOpWrite && op != kConnOpNone) {
    ia_log(-1, "ERROR, conn_closing: Bad operation parameter = %d\n", op);
    return -1;
  }
  std::unique_lock<std::mutex> lock(table_mutex, std::defer_lock);
  if (!take_table(lock, "conn_closing")) return -1;
  const int i = find_ref(rec, conn);
  int result = -1;
  if (i >= 0) {
    ConnEntry& e = table.entries[i];
    if (direction != nullptr) *direction = e.direction;
    if (op == kConnOpRead) e.read_side = kReadIdle;
    if (op == kConnOpWrite) e.write_side = kWriteIdle;
    if (op == kConnOpNone) e.state = kConnClosing;
    // An expired entry waits for the watcher's close thread, which is on its way.
    if (e.state != kConnExpired) e.state = kConnClosing;
    if (e.state == kConnClosing && e.read_side == kReadIdle && e.write_side == kWriteIdle) {
      release_entry(i);
      result = 0;
    } else {
      result = 1;
    }
    table_changed.notify_all();
  }
  lock.unlock();
  if (result < 0) {
    ia_log(-1, "ERROR, conn_closing: unable to close conn (%d,%d), fd = %d\n", rec->cert_index,
           rec->iPriority, conn.fd);
  } else if (result == 0) {
    ia_log(4, "conn_closing: removed conn (%d,%d), ind = %d, fd = %d\n", rec->cert_index,
           rec->iPriority, i, conn.fd);
  } else {
    ia_log(4, "conn_closing: conn pending (%d,%d), fd = %d\n", rec->cert_index, rec->iPriority,
           conn.fd);
  }
  return result;
}

int conn_poll(int duration_ms, int poll_timeout_ms, conn_poll_callback callback) {
  if (callback == nullptr) {
    ia_assert_failed("conn_table", __LINE__);
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(duration_ms);
  while (Clock::now() < deadline) {
    PassLists lists;
    if (!scan_table(&lists)) return -1;
    for (int k = 0; k < lists.n_closing; ++k) {
      const Watched& w = lists.closing[k];
      ia_log(4, "conn_poll: closing conn (%d,%d), ind = %d, fd = %d, timed out\n", w.cert_index,
             w.priority, w.index, w.ref.fd);
      if (callback(kConnEventClose, w.tp_index, w.priority, w.ref, w.port, w.ip) != 0) {
        give_back(w, kConnEventClose);
      }
    }
    pollfd& wake = lists.fds[lists.n_polled];
    wake = pollfd{wake_fd(), POLLIN, 0};
    if (::poll(lists.fds, static_cast<nfds_t>(lists.n_polled) + 1, poll_timeout_ms) < 0) {
      if (errno != EINTR) ia_log(-1, "ERROR, conn_poll: poll failed with errno = %d\n", errno);
      continue;
    }
    drain_wake(wake);
    if (!report_polled(&lists, callback)) return -1;
  }
  return 0;
}
