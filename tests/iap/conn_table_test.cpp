// The connection table: limits (100 entries, 14 waiting senders), sharing of
// one connection by senders, the pending entry's life, two-way use of
// inbound connections with one holder at a time, the closing hand-over
// between reader, writer and close thread, stale references, and the
// watcher's expiry (once per connection) and socket events. Time is moved by
// the table's clock; sockets that are polled are real socketpairs.
#include "iap/conn_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/ia_globals.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using velmor::iap::conn_entries;
using velmor::iap::conn_entry_view;
using velmor::iap::conn_free_count;
using velmor::iap::kConnActive;
using velmor::iap::kConnClosing;
using velmor::iap::kConnEventClose;
using velmor::iap::kConnEventRead;
using velmor::iap::kConnExpired;
using velmor::iap::kConnInbound;
using velmor::iap::kConnOpNone;
using velmor::iap::kConnOpRead;
using velmor::iap::kConnOpWrite;
using velmor::iap::kConnOutbound;
using velmor::iap::kConnPending;
using velmor::iap::kMaxConn;
using velmor::iap::kReadIdle;
using velmor::iap::kReading;
using velmor::iap::kReadScheduled;
using velmor::iap::kWriteIdle;
using velmor::iap::kWriting;

// Three partners: TWOWAY lets its inbound connections carry outbound
// messages, ONEWAY does not and closes idle outbound connections after 120
// seconds, SLOW keeps them 7200 idle seconds.
const char kTp[] = R"(trading_partners = twoway oneway slow
local_certificates = lc1
local_interfaces = if1
ip_port = 7100
ia_message_to_tp = SIGNED_EDI
ia_message_from_tp = INTEGRITY_EDI
ia_receipt_from_tp = SIGNED_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[lc1]
iap_name = iap1
endpoints = TWOWAY ONEWAY SLOW

[TWOWAY]
local_partner_id = OURID
remote_partner_id = TWOWAY
ip_address = 10.0.0.1

[ONEWAY]
local_partner_id = OURID
remote_partner_id = ONEWAY
ip_address = 10.0.0.2

[SLOW]
local_partner_id = OURID
remote_partner_id = SLOW
ip_address = 10.0.0.3

[twoway]
certificate_common_name = twoway
bidirectional_flag = yes
endpoints = TWOWAY

[oneway]
certificate_common_name = oneway
inactivity_dur = 120
lifetime_dur = 600
endpoints = ONEWAY

[slow]
certificate_common_name = slow
inactivity_dur = 7200
lifetime_dur = 86400
endpoints = SLOW

[if1]
int_name = sockinter
endpoints = TWOWAY ONEWAY SLOW
)";

std::atomic<int64_t> g_now{1000};

// What the watcher reported.
struct Event {
  int event;
  int tp_index;
  int priority;
  conn_ref conn;
  int port;
  std::string address;
};
std::mutex g_events_mutex;  // guards g_events
std::vector<Event> g_events;

int record_event(int event, int tp_index, int priority, const conn_ref& conn, int port,
                 const char* address) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  g_events.push_back({event, tp_index, priority, conn, port, address});
  return 0;
}

std::vector<Event> take_events() {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  return std::exchange(g_events, {});
}

// Waits (up to 10 s, so a fault fails instead of hanging) for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool same(const conn_ref& a, const conn_ref& b) { return a.fd == b.fd && a.serial == b.serial; }

struct SocketPair {
  velmor::Fd ours;
  velmor::Fd peer;
};

SocketPair socket_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair";
  return {velmor::Fd(fds[0]), velmor::Fd(fds[1])};
}

class ConnTable : public tpdir_test::TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
    ASSERT_EQ(read_tp(kTp), 0);
    debug_level = 4;
    g_now = 1000;
    velmor::iap::conn_set_clock([] { return g_now.load(); });
    ASSERT_EQ(conn_init(), 0);
    take_events();
    take_err();
  }
  void TearDown() override {
    conn_init();
    velmor::iap::conn_set_clock({});
    TablesFixture::TearDown();
  }

  // A record for the endpoint `name` as the IAP fills it before its first call.
  static tctl rec(const char* name, int priority = 0, int port = 7100) {
    tctl r{};
    r.tp_index = tpLookup(name, nullptr, 0, kLookupName);
    r.cert_index = int_from_endpoint(r.tp_index, 1);
    r.iPriority = priority;
    std::snprintf(r.dest_ip_port.ip, sizeof r.dest_ip_port.ip, "%s",
                  partner[r.tp_index].ip_address);
    r.dest_ip_port.port = port;
    return r;
  }

  // Opens an outbound connection for `r` the way a sender does; its ref.
  static conn_ref connect_out(tctl* r, int fd) {
    SSL* ssl = nullptr;
    conn_ref ref;
    int direction = 0;
    EXPECT_EQ(conn_write_attach(r, &ssl, &ref, &direction), 1);
    EXPECT_EQ(conn_add(r, kConnOpWrite, nullptr, fd, &ref), 0);
    return ref;
  }

  static conn_ref accept_in(tctl* r, int fd) {
    conn_ref ref;
    EXPECT_EQ(conn_add(r, kConnOpRead, nullptr, fd, &ref), 0);
    return ref;
  }

  static conn_entry_view only_entry(const tctl& r) {
    const std::vector<conn_entry_view> list = conn_entries(r.cert_index, r.iPriority);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? conn_entry_view{} : list.front();
  }

  bool err_has(const std::string& text) { return (err_seen_ += take_err()).find(text) != npos; }

  static constexpr size_t npos = std::string::npos;
  std::string err_seen_;
};

// Senders run on threads; on the way out the table is emptied until every
// sender still waiting has returned, so a failed test ends instead of hanging.
class Senders {
 public:
  explicit Senders(int n) : results_(n) {
    for (auto& r : results_) r = kRunning;
  }
  ~Senders() {
    if (!threads_.empty()) {
      do {
        conn_init();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } while (count(kRunning) > 0);
    }
    for (std::thread& t : threads_) t.join();
  }
  void start(int i, std::function<int()> body) {
    threads_.emplace_back([this, i, body] { results_[i] = body(); });
  }
  int result(int i) const { return results_[i]; }
  int count(int value) const {
    int n = 0;
    for (const auto& r : results_) n += r == value ? 1 : 0;
    return n;
  }
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  static constexpr int kRunning = 99;

 private:
  std::vector<std::atomic<int>> results_;
  std::vector<std::thread> threads_;
};

TEST_F(ConnTable, HundredFirstConnectionIsRefused) {
  tctl in = rec("ONEWAY");
  for (int i = 0; i < kMaxConn - 1; ++i) accept_in(&in, 1000 + i);
  // The last free entry becomes a pending entry for an outbound connection.
  tctl out = rec("ONEWAY", 0, 7200);
  SSL* ssl = nullptr;
  conn_ref ref;
  int direction = 0;
  ASSERT_EQ(conn_write_attach(&out, &ssl, &ref, &direction), 1);
  const conn_ref pending = ref;
  EXPECT_EQ(conn_free_count(), 0);

  tctl elsewhere = rec("SLOW");
  EXPECT_EQ(conn_write_attach(&elsewhere, &ssl, &ref, &direction), -1);
  EXPECT_TRUE(
      err_has("ERROR, conn_write_attach: unable to attach conn (2,0), too many connections\n"));
  EXPECT_EQ(conn_add(&in, kConnOpRead, nullptr, 2000, &ref), -1);
  EXPECT_TRUE(err_has("ERROR, conn_add: unable to add conn (1,0) for read\n"));

  // The connecting sender still registers: its pending entry is freed first.
  conn_ref added = pending;
  EXPECT_EQ(conn_add(&out, kConnOpWrite, nullptr, 2001, &added), 0);
  EXPECT_EQ(conn_entries(out.cert_index, 0).front().fd, 2001);
  EXPECT_EQ(conn_free_count(), 0);
}

TEST_F(ConnTable, FourteenSendersWaitForAConnectionAndTheFifteenthIsRefused) {
  tctl first = rec("ONEWAY");
  SSL* ssl = nullptr;
  conn_ref ref;
  int direction = 0;
  ASSERT_EQ(conn_write_attach(&first, &ssl, &ref, &direction), 1);

  // Each sender that gets the connection checks that it writes alone.
  std::atomic<int> writers{0};
  std::array<conn_ref, 15> used{};
  Senders senders(15);
  for (int i = 0; i < 15; ++i) {
    senders.start(i, [&, i] {
      tctl r = rec("ONEWAY");
      SSL* s = nullptr;
      int d = 0;
      const int rc = conn_write_attach(&r, &s, &used[i], &d);
      if (rc == 0) {
        EXPECT_EQ(writers.fetch_add(1), 0);
        EXPECT_EQ(d, kConnOutbound);
        writers.fetch_sub(1);
        EXPECT_EQ(conn_done(&r, kConnOpWrite, used[i]), 0);
      }
      return rc;
    });
  }
  ASSERT_TRUE(eventually([&] { return senders.count(-2) == 1; }));
  // Waiting senders search again at least every 100 ms; after a few rounds
  // each still counts once and none is refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(senders.count(Senders::kRunning), 14);
  EXPECT_EQ(only_entry(first).pend_count, 16);
  EXPECT_TRUE(
      err_has("ERROR, conn_write_attach: unable to attach conn (1,0), too many requests\n"));

  // The connection opens; the 14 take turns on it.
  conn_ref opened = ref;
  ASSERT_EQ(conn_add(&first, kConnOpWrite, nullptr, 1500, &opened), 0);
  EXPECT_TRUE(err_has(", for write, fd = 1500, pend_count = 16\n"));
  ASSERT_EQ(conn_done(&first, kConnOpWrite, opened), 0);
  senders.join();
  EXPECT_EQ(senders.count(0), 14);
  for (int i = 0; i < 15; ++i) {
    if (senders.result(i) == 0) {
      EXPECT_TRUE(same(used[i], opened)) << i;
    }
  }
  EXPECT_EQ(conn_entries(first.cert_index, 0).size(), 1u);
}

// A connector may be connecting for long: its connect and handshake have the
// handshake limit, and at Issue 2 it may first wait for its endpoint's
// session slot while another exchange connects, writes and closes. Its
// pending entry stays all that time, and the senders behind it wait for the
// connection it brings.
TEST_F(ConnTable, PendingEntryStaysWhileItsConnectorMayBeConnecting) {
  struct Case {
    const char* label;
    int handshake_setting;
  };
  for (const Case c : {Case{"built-in limits", 0}, Case{"handshaketimeout 200", 200}}) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(conn_init(), 0);
    g_now = 1000;
    ia_handshake_timeout = c.handshake_setting;
    const int64_t handshake = c.handshake_setting > 0 ? c.handshake_setting : 60;
    const int64_t slot_wait = handshake + 60 + 10;  // another exchange's connect, write, close

    tctl first = rec("ONEWAY");
    SSL* ssl = nullptr;
    conn_ref pending;
    int direction = 0;
    ASSERT_EQ(conn_write_attach(&first, &ssl, &pending, &direction), 1);
    conn_ref got;
    Senders senders(1);
    senders.start(0, [&got] {
      tctl r = rec("ONEWAY");
      SSL* s = nullptr;
      int d = 0;
      return conn_write_attach(&r, &s, &got, &d);
    });
    ASSERT_TRUE(eventually([&] { return only_entry(first).pend_count == 2; }));

    for (const int64_t age : {int64_t{31}, handshake + 1, slot_wait + handshake}) {
      SCOPED_TRACE(age);
      g_now = 1000 + age;
      ASSERT_EQ(conn_poll(30, 5, record_event), 0);
      const conn_entry_view entry = only_entry(first);
      ASSERT_EQ(entry.state, kConnPending);
      ASSERT_EQ(entry.serial, pending.serial);
      ASSERT_EQ(senders.result(0), Senders::kRunning);
    }

    // The connection comes; the waiting sender writes on it next.
    conn_ref opened = pending;
    ASSERT_EQ(conn_add(&first, kConnOpWrite, nullptr, 1500, &opened), 0);
    EXPECT_TRUE(err_has(", for write, fd = 1500, pend_count = 2\n"));
    ASSERT_EQ(conn_done(&first, kConnOpWrite, opened), 0);
    senders.join();
    EXPECT_EQ(senders.result(0), 0);
    EXPECT_TRUE(same(got, opened));
    EXPECT_TRUE(take_events().empty());
  }
}

// A pending entry that brings no connection ends: at once when its connector
// gives up, and by the watcher, as a last resort, when its connector never
// comes back. Either way the next sender connects itself.
TEST_F(ConnTable, PendingEntryWithoutAConnectionEndsAndTheNextSenderConnects) {
  for (const bool gives_up : {true, false}) {
    SCOPED_TRACE(gives_up ? "connector gives up" : "connector never comes back");
    ASSERT_EQ(conn_init(), 0);
    g_now = 1000;
    tctl first = rec("ONEWAY");
    SSL* ssl = nullptr;
    conn_ref pending;
    int direction = 0;
    ASSERT_EQ(conn_write_attach(&first, &ssl, &pending, &direction), 1);

    conn_ref got;
    Senders senders(1);
    senders.start(0, [&got] {
      tctl r = rec("ONEWAY");
      SSL* s = nullptr;
      int d = 0;
      return conn_write_attach(&r, &s, &got, &d);
    });
    ASSERT_TRUE(eventually([&] { return only_entry(first).pend_count == 2; }));

    if (gives_up) {
      ASSERT_EQ(conn_abandon_pending(&first, pending), 0);
    } else {
      g_now = 1000 + 86400;
      ASSERT_EQ(conn_poll(30, 5, record_event), 0);
    }
    senders.join();
    EXPECT_EQ(senders.result(0), 1);
    const conn_entry_view fresh = only_entry(first);
    EXPECT_EQ(fresh.state, kConnPending);
    EXPECT_EQ(fresh.pend_count, 1);
    EXPECT_EQ(fresh.serial, got.serial);
    EXPECT_NE(fresh.serial, pending.serial);
    EXPECT_TRUE(take_events().empty());

    // The first connector's late word touches nothing of the new entry.
    EXPECT_EQ(conn_abandon_pending(&first, pending), -1);
    conn_ref late = pending;
    EXPECT_EQ(conn_add(&first, kConnOpWrite, nullptr, 1500, &late), -1);
    EXPECT_TRUE(err_has("ERROR, conn_add: no pending entry (1,0) for write\n"));
    EXPECT_EQ(only_entry(first).serial, got.serial);
    EXPECT_EQ(only_entry(first).state, kConnPending);

    // The new connector registers its own connection.
    conn_ref opened = got;
    ASSERT_EQ(conn_add(&first, kConnOpWrite, nullptr, 1501, &opened), 0);
    const conn_entry_view active = only_entry(first);
    EXPECT_EQ(active.state, kConnActive);
    EXPECT_EQ(active.fd, 1501);
  }
}

TEST_F(ConnTable, SendersShareOneConnectionPerAddressAndPriority) {
  tctl standard = rec("ONEWAY");
  const conn_ref opened = connect_out(&standard, 1001);
  ASSERT_EQ(conn_done(&standard, kConnOpWrite, opened), 0);

  tctl again = rec("ONEWAY");
  SSL* ssl = nullptr;
  conn_ref ref;
  int direction = 0;
  ASSERT_EQ(conn_write_attach(&again, &ssl, &ref, &direction), 0);
  EXPECT_TRUE(same(ref, opened));
  EXPECT_EQ(direction, kConnOutbound);
  EXPECT_EQ(only_entry(again).write_side, kWriting);
  EXPECT_EQ(conn_done(&again, kConnOpWrite, ref), 0);

  // Another priority or another port is another connection.
  tctl high = rec("ONEWAY", 1);
  EXPECT_EQ(conn_write_attach(&high, &ssl, &ref, &direction), 1);
  tctl other_port = rec("ONEWAY", 0, 7101);
  EXPECT_EQ(conn_write_attach(&other_port, &ssl, &ref, &direction), 1);
  EXPECT_EQ(conn_entries(standard.cert_index, 0).size(), 2u);
}

TEST_F(ConnTable, InboundConnectionCarriesOutboundMessagesOnlyForATwoWayPartner) {
  struct Case {
    const char* endpoint;
    int expected;
  };
  for (const Case c : {Case{"TWOWAY", 0}, Case{"ONEWAY", 1}}) {
    SCOPED_TRACE(c.endpoint);
    ASSERT_EQ(conn_init(), 0);
    tctl in = rec(c.endpoint);
    const conn_ref accepted = accept_in(&in, 1001);
    ASSERT_EQ(conn_done(&in, kConnOpRead, accepted), 0);

    tctl out = rec(c.endpoint);
    SSL* ssl = nullptr;
    conn_ref ref;
    int direction = 0;
    ASSERT_EQ(conn_write_attach(&out, &ssl, &ref, &direction), c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(same(ref, accepted));
      EXPECT_EQ(direction, kConnInbound);
    } else {
      EXPECT_EQ(conn_entries(out.cert_index, 0).front().state, kConnPending);
    }
  }
}

TEST_F(ConnTable, WatcherClosesIdleInboundAfterAnHourWhateverThePartnerAllows) {
  SocketPair inbound_socket = socket_pair();
  SocketPair outbound_socket = socket_pair();
  tctl in = rec("SLOW");
  const conn_ref accepted = accept_in(&in, inbound_socket.ours.get());
  ASSERT_EQ(conn_done(&in, kConnOpRead, accepted), 0);
  tctl out = rec("SLOW", 0, 7200);
  const conn_ref opened = connect_out(&out, outbound_socket.ours.get());
  ASSERT_EQ(conn_done(&out, kConnOpWrite, opened), 0);

  g_now = 1000 + 3600;
  ASSERT_EQ(conn_poll(30, 5, record_event), 0);
  EXPECT_TRUE(take_events().empty());

  g_now = 1000 + 3601;
  ASSERT_EQ(conn_poll(30, 5, record_event), 0);
  const std::vector<Event> events = take_events();
  ASSERT_FALSE(events.empty());
  for (const Event& e : events) {
    EXPECT_EQ(e.event, kConnEventClose);
    EXPECT_TRUE(same(e.conn, accepted));
    EXPECT_EQ(e.tp_index, in.tp_index);
    EXPECT_EQ(e.address, "10.0.0.3");
    EXPECT_EQ(e.port, 7100);
  }
  EXPECT_TRUE(err_has("conn_poll: closing conn (2,0), ind = 0, fd = " +
                      std::to_string(accepted.fd) + ", timed out\n"));
  // The outbound connection follows the partner's own idle limit.
  const std::vector<conn_entry_view> list = conn_entries(in.cert_index, 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].state, kConnActive);  // outbound, newest first
  EXPECT_EQ(list[1].state, kConnExpired);

  // The close thread the watcher started frees it.
  SSL* ssl = nullptr;
  int direction = 0;
  EXPECT_EQ(conn_poll_attach(&in, accepted, &ssl, &direction), 1);
  EXPECT_EQ(direction, kConnInbound);
  EXPECT_EQ(conn_closing(&in, kConnOpNone, accepted), 0);

  g_now = 1000 + 7201;
  ASSERT_EQ(conn_poll(30, 5, record_event), 0);
  ASSERT_FALSE(take_events().empty());
  EXPECT_EQ(only_entry(out).state, kConnExpired);
}

TEST_F(ConnTable, CloseThreadLeavesAConnectionItsReaderHoldsToTheReader) {
  tctl in = rec("TWOWAY");
  const conn_ref accepted = accept_in(&in, 1001);  // the reader holds it

  EXPECT_EQ(conn_closing(&in, kConnOpNone, accepted), 1);
  EXPECT_TRUE(err_has("conn_closing: conn pending (0,0), fd = 1001\n"));
  EXPECT_EQ(only_entry(in).state, kConnClosing);
  EXPECT_EQ(conn_done(&in, kConnOpRead, accepted), 1);
  int direction = 0;
  EXPECT_EQ(conn_closing(&in, kConnOpRead, accepted, &direction), 0);
  EXPECT_EQ(direction, kConnInbound);
  EXPECT_TRUE(conn_entries(in.cert_index, 0).empty());
  EXPECT_EQ(conn_free_count(), kMaxConn);
}

// One thread at a time on a connection's SSL object, also for a two-way
// partner: a sender waits while a reader holds the connection or is on its
// way to it, and the watcher starts no reader while a sender writes.
TEST_F(ConnTable, AReaderAndAWriterNeverHoldOneConnectionAtOnce) {
  {
    SCOPED_TRACE("sender behind the reader of an inbound connection");
    tctl in = rec("TWOWAY");
    const conn_ref accepted = accept_in(&in, 1001);  // the accepting thread reads
    std::atomic<bool> attached{false};
    Senders senders(1);
    senders.start(0, [&] {
      tctl r = rec("TWOWAY");
      SSL* s = nullptr;
      conn_ref c;
      int d = 0;
      const int rc = conn_write_attach(&r, &s, &c, &d);
      attached = true;
      EXPECT_TRUE(same(c, accepted));
      EXPECT_EQ(d, kConnInbound);
      return rc;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(attached.load());
    EXPECT_EQ(only_entry(in).write_side, kWriteIdle);
    ASSERT_EQ(conn_done(&in, kConnOpRead, accepted), 0);
    senders.join();
    EXPECT_EQ(senders.result(0), 0);
    EXPECT_EQ(only_entry(in).write_side, kWriting);
  }
  {
    SCOPED_TRACE("watcher beside the writer of a two-way connection");
    ASSERT_EQ(conn_init(), 0);
    for (const char* kind : {"outbound", "inbound"}) {
      SCOPED_TRACE(kind);
      SocketPair socket = socket_pair();
      const bool outbound = std::string(kind) == "outbound";
      const int priority = outbound ? 0 : 1;
      tctl r = rec("TWOWAY", priority);
      conn_ref ref;
      if (outbound) {
        ref = connect_out(&r, socket.ours.get());  // the connecting sender writes
      } else {
        ref = accept_in(&r, socket.ours.get());
        ASSERT_EQ(conn_done(&r, kConnOpRead, ref), 0);
        SSL* ssl = nullptr;
        int direction = 0;
        ASSERT_EQ(conn_write_attach(&r, &ssl, &ref, &direction), 0);
      }
      // The partner writes to us while we write to it.
      ASSERT_EQ(::write(socket.peer.get(), "x", 1), 1);
      ASSERT_EQ(conn_poll(60, 5, record_event), 0);
      EXPECT_TRUE(take_events().empty());
      EXPECT_EQ(only_entry(r).read_side, kReadIdle);

      // Once the sender is done, what the partner wrote is read.
      ASSERT_EQ(conn_done(&r, kConnOpWrite, ref), 0);
      ASSERT_EQ(conn_poll(60, 5, record_event), 0);
      const std::vector<Event> events = take_events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, kConnEventRead);
      EXPECT_TRUE(same(events[0].conn, ref));

      // A sender that comes while the reader is on its way waits for it.
      std::atomic<bool> attached{false};
      Senders senders(1);
      senders.start(0, [&] {
        tctl again = rec("TWOWAY", priority);
        SSL* s = nullptr;
        conn_ref c;
        int d = 0;
        const int rc = conn_write_attach(&again, &s, &c, &d);
        attached = true;
        return rc;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      EXPECT_FALSE(attached.load());
      SSL* ssl = nullptr;
      int direction = 0;
      ASSERT_EQ(conn_poll_attach(&r, ref, &ssl, &direction), 0);
      char byte = 0;
      ASSERT_EQ(::read(socket.ours.get(), &byte, 1), 1);
      ASSERT_EQ(conn_done(&r, kConnOpRead, ref), 0);
      senders.join();
      EXPECT_EQ(senders.result(0), 0);
      ASSERT_EQ(conn_closing(&r, kConnOpWrite, ref), 0);
    }
  }
}

TEST_F(ConnTable, ExpiredConnectionIsHandedToTheCloseThreadOnce) {
  SocketPair socket = socket_pair();
  tctl out = rec("ONEWAY");
  const conn_ref opened = connect_out(&out, socket.ours.get());  // the writer holds it

  g_now = 1000 + 121;  // ONEWAY's idle limit is 120 seconds
  // Many watcher passes: the connection is handed on once.
  ASSERT_EQ(conn_poll(100, 5, record_event), 0);
  std::vector<Event> events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kConnEventClose);
  EXPECT_TRUE(same(events[0].conn, opened));

  // The close thread finds the writer still there and leaves the close to it;
  // the watcher does not hand the closing connection on again.
  SSL* ssl = nullptr;
  int direction = 0;
  EXPECT_EQ(conn_poll_attach(&out, opened, &ssl, &direction), 1);
  EXPECT_EQ(direction, kConnOutbound);
  EXPECT_EQ(conn_closing(&out, kConnOpNone, opened), 1);
  EXPECT_EQ(only_entry(out).state, kConnClosing);
  g_now = 1000 + 500;
  ASSERT_EQ(conn_poll(100, 5, record_event), 0);
  EXPECT_TRUE(take_events().empty());

  // The writer ends and closes it, as the outbound connection it is.
  EXPECT_EQ(conn_done(&out, kConnOpWrite, opened), 1);
  direction = 0;
  EXPECT_EQ(conn_closing(&out, kConnOpWrite, opened, &direction), 0);
  EXPECT_EQ(direction, kConnOutbound);
  EXPECT_EQ(conn_free_count(), kMaxConn);
}

TEST_F(ConnTable, ExpiredConnectionWaitsForTheCloseThreadWhenItsWriterEnds) {
  SocketPair socket = socket_pair();
  tctl out = rec("ONEWAY");
  const conn_ref opened = connect_out(&out, socket.ours.get());  // the writer holds it

  g_now = 1000 + 121;
  ASSERT_EQ(conn_poll(30, 5, record_event), 0);
  ASSERT_EQ(take_events().size(), 1u);
  EXPECT_EQ(conn_done(&out, kConnOpWrite, opened), 1);
  // The writer's close only marks its side: the close thread is on its way.
  EXPECT_EQ(conn_closing(&out, kConnOpWrite, opened), 1);
  EXPECT_EQ(only_entry(out).state, kConnExpired);
  ASSERT_EQ(conn_poll(30, 5, record_event), 0);
  EXPECT_TRUE(take_events().empty());

  SSL* ssl = nullptr;
  int direction = 0;
  EXPECT_EQ(conn_poll_attach(&out, opened, &ssl, &direction), 1);
  EXPECT_EQ(direction, kConnOutbound);
  EXPECT_EQ(conn_closing(&out, kConnOpNone, opened), 0);
  EXPECT_EQ(conn_free_count(), kMaxConn);
}

// How many callbacks refuse (as when no thread can be started) before the
// events are recorded.
std::atomic<int> g_refusals{0};

int refuse_then_record(int event, int tp_index, int priority, const conn_ref& conn, int port,
                       const char* address) {
  if (g_refusals.fetch_sub(1) > 0) return -1;
  return record_event(event, tp_index, priority, conn, port, address);
}

TEST_F(ConnTable, ConnectionIsOfferedAgainWhenTheCallbackStartsNothing) {
  SocketPair socket = socket_pair();
  tctl in = rec("ONEWAY");
  const conn_ref accepted = accept_in(&in, socket.ours.get());
  ASSERT_EQ(conn_done(&in, kConnOpRead, accepted), 0);
  for (const int event : {kConnEventRead, kConnEventClose}) {
    SCOPED_TRACE(event);
    if (event == kConnEventRead) {
      ASSERT_EQ(::write(socket.peer.get(), "x", 1), 1);
    } else {
      g_now = 1000 + 3601;  // the inbound idle limit
    }
    g_refusals = 1;
    ASSERT_EQ(conn_poll(100, 5, refuse_then_record), 0);
    const std::vector<Event> events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, event);
    EXPECT_TRUE(same(events[0].conn, accepted));
    if (event == kConnEventRead) {
      // The reader that did start claims it and is done.
      SSL* ssl = nullptr;
      int direction = 0;
      ASSERT_EQ(conn_poll_attach(&in, accepted, &ssl, &direction), 0);
      char byte = 0;
      ASSERT_EQ(::read(socket.ours.get(), &byte, 1), 1);
      ASSERT_EQ(conn_done(&in, kConnOpRead, accepted), 0);
    }
  }
  EXPECT_EQ(only_entry(in).state, kConnExpired);
}

TEST_F(ConnTable, StaleReferenceDoesNotTouchTheEntryThatReusedItsSocket) {
  tctl in = rec("ONEWAY");
  const conn_ref old_ref = accept_in(&in, 1001);
  ASSERT_EQ(conn_closing(&in, kConnOpRead, old_ref), 0);
  const conn_ref new_ref = accept_in(&in, 1001);
  ASSERT_NE(new_ref.serial, old_ref.serial);

  SSL* ssl = nullptr;
  int direction = 0;
  EXPECT_EQ(conn_done(&in, kConnOpRead, old_ref), -1);
  EXPECT_EQ(conn_closing(&in, kConnOpNone, old_ref), -1);
  EXPECT_TRUE(err_has("ERROR, conn_closing: unable to close conn (1,0), fd = 1001\n"));
  EXPECT_EQ(conn_poll_attach(&in, old_ref, &ssl, &direction), -1);
  const conn_entry_view entry = only_entry(in);
  EXPECT_EQ(entry.state, kConnActive);
  EXPECT_EQ(entry.read_side, kReading);
  EXPECT_EQ(entry.write_side, kWriteIdle);
  EXPECT_EQ(conn_done(&in, kConnOpRead, new_ref), 0);
}

TEST_F(ConnTable, WatcherReportsDataOnceAndThenTheHangUp) {
  SocketPair socket = socket_pair();
  tctl in = rec("ONEWAY", 1);
  const conn_ref accepted = accept_in(&in, socket.ours.get());
  ASSERT_EQ(conn_done(&in, kConnOpRead, accepted), 0);

  ASSERT_EQ(::write(socket.peer.get(), "x", 1), 1);
  ASSERT_EQ(conn_poll(60, 5, record_event), 0);
  std::vector<Event> events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kConnEventRead);
  EXPECT_TRUE(same(events[0].conn, accepted));
  EXPECT_EQ(events[0].priority, 1);
  EXPECT_EQ(events[0].tp_index, in.tp_index);
  EXPECT_EQ(events[0].address, "10.0.0.2");
  EXPECT_EQ(only_entry(in).read_side, kReadScheduled);

  // The reader the callback started claims it, reads and is done.
  SSL* ssl = nullptr;
  int direction = 0;
  ASSERT_EQ(conn_poll_attach(&in, accepted, &ssl, &direction), 0);
  EXPECT_EQ(only_entry(in).read_side, kReading);
  EXPECT_EQ(conn_poll_attach(&in, accepted, &ssl, &direction), -1);  // already claimed
  char byte = 0;
  ASSERT_EQ(::read(socket.ours.get(), &byte, 1), 1);
  ASSERT_EQ(conn_done(&in, kConnOpRead, accepted), 0);

  socket.peer.reset();
  ASSERT_EQ(conn_poll(60, 5, record_event), 0);
  events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kConnEventClose);
  EXPECT_TRUE(same(events[0].conn, accepted));
  EXPECT_EQ(only_entry(in).state, kConnExpired);
  EXPECT_TRUE(err_has("conn_poll: error on conn (1,1), ind = 0, fd = " +
                      std::to_string(accepted.fd) + ", revents = 0x"));
}

TEST_F(ConnTable, BadParametersAreRefusedAndLeaveTheTableAlone) {
  tctl known = rec("ONEWAY");
  const conn_ref open_ref = accept_in(&known, 1001);
  take_err();
  struct Case {
    const char* label;
    int cert_index;
    int priority;
    std::function<int(tctl*)> call;
    const char* line;
  };
  SSL* ssl = nullptr;
  int direction = 0;
  conn_ref ref;
  const Case cases[] = {
      {"conn_add cert below", -1, 0, [&](tctl* r) { return conn_add(r, 1, nullptr, 5, &ref); },
       "ERROR, conn_add: Bad parameters, cert_index = -1, iPriority = 0\n"},
      {"conn_add cert above", 64, 0, [&](tctl* r) { return conn_add(r, 1, nullptr, 5, &ref); },
       "ERROR, conn_add: Bad parameters, cert_index = 64, iPriority = 0\n"},
      {"conn_add op none", 1, 0, [&](tctl* r) { return conn_add(r, 3, nullptr, 5, &ref); },
       "ERROR, conn_add: Bad operation parameter = 3\n"},
      {"conn_add op zero", 1, 0, [&](tctl* r) { return conn_add(r, 0, nullptr, 5, &ref); },
       "ERROR, conn_add: Bad operation parameter = 0\n"},
      {"conn_write_attach priority", 1, 2,
       [&](tctl* r) { return conn_write_attach(r, &ssl, &ref, &direction); },
       "ERROR, conn_write_attach: Bad parameters, cert_index = 1, iPriority = 2\n"},
      {"conn_poll_attach priority", 1, -1,
       [&](tctl* r) { return conn_poll_attach(r, open_ref, &ssl, &direction); },
       "ERROR, conn_poll_attach: Bad parameters, cert_index = 1, iPriority = -1\n"},
      {"conn_done cert", 64, 1, [&](tctl* r) { return conn_done(r, 1, open_ref); },
       "ERROR, conn_done: Bad parameters, cert_index = 64, iPriority = 1\n"},
      {"conn_done op none", 1, 0, [&](tctl* r) { return conn_done(r, 3, open_ref); },
       "ERROR, conn_done: Bad operation parameter = 3\n"},
      {"conn_closing cert", -1, 0, [&](tctl* r) { return conn_closing(r, 3, open_ref); },
       "ERROR, conn_closing: Bad parameters, cert_index = -1, iPriority = 0\n"},
      {"conn_closing op four", 1, 0, [&](tctl* r) { return conn_closing(r, 4, open_ref); },
       "ERROR, conn_closing: Bad operation parameter = 4\n"},
      {"conn_closing op zero", 1, 0, [&](tctl* r) { return conn_closing(r, 0, open_ref); },
       "ERROR, conn_closing: Bad operation parameter = 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tctl r = rec("ONEWAY");
    r.cert_index = c.cert_index;
    r.iPriority = c.priority;
    EXPECT_EQ(c.call(&r), -1);
    EXPECT_NE(take_err().find(c.line), npos);
    const conn_entry_view entry = only_entry(known);
    EXPECT_EQ(entry.state, kConnActive);
    EXPECT_EQ(entry.read_side, kReading);
    EXPECT_EQ(conn_free_count(), kMaxConn - 1);
  }
}

}  // namespace
