// The IAP's table of open partner connections: one fixed table of 100
// entries under one mutex, filed by partner certificate and priority, so that
// senders to one partner address share a connection, connections close after
// their lifetime or idle time, and open connections are watched for further
// inbound messages.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/tctl.h"

namespace velmor::iap {

inline constexpr int kMaxConn = 100;
inline constexpr int kMaxCerts = 64;
inline constexpr int kMaxPriority = 2;

// Operation parameters.
inline constexpr int kConnOpRead = 1;
inline constexpr int kConnOpWrite = 2;
inline constexpr int kConnOpNone = 3;  // conn_closing by the watcher's close thread

// Directions.
inline constexpr int kConnInbound = 1;
inline constexpr int kConnOutbound = 2;

// Watcher events.
inline constexpr int kConnEventRead = 1;
inline constexpr int kConnEventClose = 2;

// Entry states.
inline constexpr int kConnFree = 0;
inline constexpr int kConnPending = 1;  // a sender is opening the connection
inline constexpr int kConnActive = 2;
inline constexpr int kConnExpired = 3;  // the watcher started its close
inline constexpr int kConnClosing = 4;  // freed once both sides are idle

// Read side.
inline constexpr int kReadScheduled = 1;  // the watcher saw data, a reader is on its way
inline constexpr int kReading = 2;
inline constexpr int kReadIdle = 3;

// Write side.
inline constexpr int kWriting = 1;
inline constexpr int kWriteIdle = 2;

// Seconds since the epoch; tests replace it to move time without waiting.
using conn_clock = std::function<int64_t()>;
void conn_set_clock(conn_clock clock);  // empty: the real clock

// What tests see of one entry (copied under the table's mutex).
struct conn_entry_view {
  int index;
  int state;
  int read_side;
  int write_side;
  int direction;
  int fd;
  uint64_t serial;
  int pend_count;
  int64_t created;
  int64_t last_used;
};
// The entries filed under a key, newest first; empty for a key out of range.
// For tests.
std::vector<conn_entry_view> conn_entries(int cert_index, int priority);
// Entries on the free list. For tests.
int conn_free_count();

}  // namespace velmor::iap

// Names a table entry: its socket and the serial the table gave it, so a late
// call for a closed connection never meets a new entry that reuses the socket
// number.
struct conn_ref {
  int fd = -1;
  uint64_t serial = 0;
};

// The watcher's callback: (event, tp_index, priority, connection, port,
// address text). Must not block. A non-zero result says nothing was started
// for the event: the watcher offers the connection again on a later pass.
using conn_poll_callback = int (*)(int event, int tp_index, int priority, const conn_ref& conn,
                                   int port, const char* address);

int conn_init();
// Registers an open connection in use by the caller (op 1 just accepted, op 2
// just connected after conn_write_attach answered 1). For op 2, `*out` names
// on entry the pending entry conn_write_attach gave the caller, which is
// freed; only that one is taken (-1 when it is gone). Fills `out`.
int conn_add(tctl* rec, int op, SSL* ssl, int fd, conn_ref* out);
// 0 attached (outputs set), 1 caller must connect (`out` names the pending
// entry), -1 table full, -2 too many senders waiting.
int conn_write_attach(tctl* rec, SSL** ssl, conn_ref* out, int* direction);
// Frees the pending entry `pending` (as conn_write_attach answering 1 named
// it) after its sender failed to connect, so the senders waiting for it try
// at once. 0, or -1 when it is no longer there. A connector ends its pending
// entry itself, by this or by conn_add; the watcher drops one only when its
// connector cannot be connecting any more (past every connect and handshake
// limit).
int conn_abandon_pending(tctl* rec, const conn_ref& pending);
// Claims a connection the watcher handed to a thread: 0 attached for reading,
// 1 closing, -1 unknown.
int conn_poll_attach(tctl* rec, const conn_ref& conn, SSL** ssl, int* direction);
// 0 left open for reuse, 1 caller must close, -1 unknown.
int conn_done(tctl* rec, int op, const conn_ref& conn);
// 0 removed (caller closes), 1 another side still holds it, -1 unknown.
// `direction`, when given and the entry is found (0 and 1), receives the
// entry's own direction: the way its connection must be closed, whatever the
// caller believes.
int conn_closing(tctl* rec, int op, const conn_ref& conn, int* direction = nullptr);
// The watcher: runs for `duration_ms`, polling open connections with
// `poll_timeout_ms` and calling `callback` for each event. 0, or -1.
int conn_poll(int duration_ms, int poll_timeout_ms, conn_poll_callback callback);
