// The daemon skeleton's seams: the thread type's join-or-detach rule, records
// handled in the listener one at a time, and the worker mode's cap and count.
#include "common/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_globals.h"
#include "common/thread_registry.h"
#include "common/transport.h"
#include "tests/common/transport_test_util.h"

namespace {

using velmor_test::free_port;
using velmor_test::loopback_address;

TEST(IaThread, JoinsAFinishedBodyAndLeavesAStuckOneBehind) {
  std::atomic<bool> ran{false};
  IaThread quick;
  ASSERT_EQ(quick.start([&] { ran = true; }), 0);
  quick.join_or_detach();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(quick.started());

  // A body that never returns on its own is detached after the grace, so a
  // shutdown is not held by it; it is released afterwards.
  auto release = std::make_shared<std::atomic<bool>>(false);
  IaThread stuck;
  ASSERT_EQ(stuck.start([release] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }),
            0);
  stuck.join_or_detach();
  EXPECT_FALSE(stuck.started());
  release->store(true);

  IaThread never_started;
  never_started.join_or_detach();  // nothing to do
  EXPECT_FALSE(never_started.started());
}

// What the test programs' hooks saw; one instance per test.
struct Seen {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  std::vector<int> accept_numbers;
  int listener_slot = -1;
  int served = 0;
  int inside = 0;
  int most_inside = 0;
  bool release = false;
};
Seen* seen = nullptr;

// Receives the record, notes who handled it and, in worker mode, waits until
// the test releases the workers.
void serve_and_hold(const accepted_conn& conn, tctl* rec) {
  receive_transport_msg(rec, conn.fd);
  std::unique_lock lock(seen->mu);
  seen->threads.insert(std::this_thread::get_id());
  seen->accept_numbers.push_back(conn.accept_number);
  seen->listener_slot = conn.listener_slot;
  ++seen->served;
  seen->most_inside = std::max(seen->most_inside, ++seen->inside);
  seen->changed.notify_all();
  seen->changed.wait(lock, [] { return seen->release; });
  --seen->inside;
}

const char* unused_address() { return ""; }

daemon_program test_program(ServeMode mode, int max_workers) {
  return daemon_program{
      .thread_word = "test",
      .mode = mode,
      .max_workers = max_workers,
      .throttle_from = 0,
      .listen_address = unused_address,
      .serve = serve_and_hold,
      .start_intake = nullptr,
      .stop_intake = nullptr,
      .after_dispatch = nullptr,
      .alert_on_startup_failure = false,
      .process_word = nullptr,
  };
}

// A record for the skeleton's listener; `seq` tells records apart.
bool send_record(const std::string& address, int seq) {
  tctl rec{};
  make_blank_tctl(&rec);
  rec.tctl_type = kTctlStdClient;
  rec.seq_id[2] = seq;
  return send_transport_msg(&rec, address.c_str()) == 0;
}

class DaemonSkeleton : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = &seen_;
    ia_shutdown.store(0);
  }
  void TearDown() override {
    {
      std::lock_guard lock(seen_.mu);
      seen_.release = true;
      seen_.changed.notify_all();
    }
    ia_shutdown.store(1);
    stop_daemon_listener();
    ia_shutdown.store(0);
    seen = nullptr;
  }
  bool wait_served(int n) {
    std::unique_lock lock(seen_.mu);
    return seen_.changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return seen_.served >= n; });
  }

  Seen seen_;
};

TEST_F(DaemonSkeleton, InListenerModeHandlesRecordsOneAtATimeInTheListenerThread) {
  {
    std::lock_guard lock(seen_.mu);
    seen_.release = true;  // handlers return at once
  }
  const daemon_program prog = test_program(ServeMode::kInListener, 0);
  const std::string address = loopback_address(free_port());
  ASSERT_EQ(start_daemon_listener(prog, address.c_str()), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_record(address, i));
  ASSERT_TRUE(wait_served(3));
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.threads.size(), 1u);
  EXPECT_EQ(seen_.most_inside, 1);
  // Each connection is numbered by the listener, in the order accepted, and
  // names the listener's thread slot (a registered thread's slot is above 0).
  ASSERT_EQ(seen_.accept_numbers.size(), 3u);
  EXPECT_EQ(seen_.accept_numbers[1], seen_.accept_numbers[0] + 1);
  EXPECT_EQ(seen_.accept_numbers[2], seen_.accept_numbers[0] + 2);
  EXPECT_GE(seen_.listener_slot, 0);
}

TEST_F(DaemonSkeleton, WorkerModeRefusesPastTheCapAndWorkersLeaveTheCount) {
  const int start_count = ia_get_thread_count(kThreadTransportWorker);
  const daemon_program prog = test_program(ServeMode::kWorkerPerConnection, 3);
  const std::string address = loopback_address(free_port());
  ASSERT_EQ(start_daemon_listener(prog, address.c_str()), 0);

  // Two workers held inside their handler run side by side.
  std::thread first([&] { send_record(address, 1); });
  std::thread second([&] { send_record(address, 2); });
  ASSERT_TRUE(wait_served(2));
  first.join();
  second.join();
  EXPECT_EQ(ia_get_thread_count(kThreadTransportWorker), start_count + 2);

  // The third finds three workers running (itself included): its connection
  // is closed unread (the alert line says -38) and the sender learns that it
  // failed, so it keeps its data.
  EXPECT_FALSE(send_record(address, 3));
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.served, 2);
    EXPECT_EQ(seen_.most_inside, 2);
    seen_.release = true;
    seen_.changed.notify_all();
  }
  // Released workers leave the count, so the next record is served.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ia_get_thread_count(kThreadTransportWorker) != start_count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ia_get_thread_count(kThreadTransportWorker), start_count);
  EXPECT_TRUE(send_record(address, 4));
  EXPECT_TRUE(wait_served(3));
}

}  // namespace
