// The worker mode's waiting workers: connections in sequence find the worker
// of the previous one waiting instead of a new thread each, a waiting worker
// serves the program of the connection it is handed, and every record starts
// with an empty OpenSSL error queue, as in a thread of its own.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/daemon.h"
#include "common/ia_globals.h"
#include "common/thread_registry.h"
#include "common/transport.h"
#include "tests/common/transport_test_util.h"

namespace {

using velmor_test::free_port;
using velmor_test::loopback_address;

// What the handlers saw; one instance per test.
struct Seen {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::set<pid_t> threads;  // kernel ids: never reused within a test
  int served_first = 0;
  int served_second = 0;
  int found_errors = 0;
};
Seen* seen = nullptr;

// Receives the record, notes the thread and whether the OpenSSL error queue
// was empty, and leaves an error behind for whoever runs next on this thread.
void note(const accepted_conn& conn, tctl* rec, int Seen::*count) {
  const bool queue_empty = ERR_peek_error() == 0;
  receive_transport_msg(rec, conn.fd);
  ERR_raise(ERR_LIB_USER, 1);
  std::lock_guard lock(seen->mu);
  seen->threads.insert(gettid());
  if (!queue_empty) ++seen->found_errors;
  ++(seen->*count);
  seen->changed.notify_all();
}
void serve_first(const accepted_conn& conn, tctl* rec) { note(conn, rec, &Seen::served_first); }
void serve_second(const accepted_conn& conn, tctl* rec) { note(conn, rec, &Seen::served_second); }

const char* unused_address() { return ""; }

daemon_program worker_program(void (*serve)(const accepted_conn&, tctl*)) {
  return daemon_program{
      .thread_word = "test",
      .mode = ServeMode::kWorkerPerConnection,
      .max_workers = 0,
      .throttle_from = 0,
      .listen_address = unused_address,
      .serve = serve,
      .start_intake = nullptr,
      .stop_intake = nullptr,
      .after_dispatch = nullptr,
      .alert_on_startup_failure = false,
      .process_word = nullptr,
  };
}

bool send_record(const std::string& address) {
  tctl rec{};
  make_blank_tctl(&rec);
  rec.tctl_type = kTctlStdClient;
  return send_transport_msg(&rec, address.c_str()) == 0;
}

class WaitingWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = &seen_;
    ia_shutdown.store(0);
  }
  void TearDown() override {
    ia_shutdown.store(1);
    stop_daemon_listener();
    ia_shutdown.store(0);
    seen = nullptr;
  }
  // Waits until `n` records are served and their workers have left the
  // running count, and gives them a moment to start waiting.
  bool wait_done(int n) {
    std::unique_lock lock(seen_.mu);
    if (!seen_.changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return seen_.served_first + seen_.served_second >= n; })) {
      return false;
    }
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ia_get_thread_count(kThreadTransportWorker) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ia_get_thread_count(kThreadTransportWorker) == 0;
  }

  Seen seen_;
};

TEST_F(WaitingWorkers, RecordsInSequenceShareAWorkerAndEachStartsWithoutErrors) {
  const std::string address = loopback_address(free_port());
  ASSERT_EQ(start_daemon_listener(worker_program(serve_first), address.c_str()), 0);
  constexpr int kRecords = 10;
  for (int i = 1; i <= kRecords; ++i) {
    ASSERT_TRUE(send_record(address));
    ASSERT_TRUE(wait_done(i));
  }
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.served_first, kRecords);
  // One thread when every worker is back in its wait in time; a thread per
  // record when none ever waits.
  EXPECT_LE(seen_.threads.size(), 3u);
  EXPECT_EQ(seen_.found_errors, 0);
}

TEST_F(WaitingWorkers, AWaitingWorkerServesTheProgramOfItsConnection) {
  std::string address = loopback_address(free_port());
  ASSERT_EQ(start_daemon_listener(worker_program(serve_first), address.c_str()), 0);
  ASSERT_TRUE(send_record(address));
  ASSERT_TRUE(wait_done(1));
  ia_shutdown.store(1);
  stop_daemon_listener();
  ia_shutdown.store(0);

  // The worker that served the first program waits; the second program's
  // records must reach the second program's handler.
  address = loopback_address(free_port());
  ASSERT_EQ(start_daemon_listener(worker_program(serve_second), address.c_str()), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_record(address));
  ASSERT_TRUE(wait_done(4));
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.served_first, 1);
  EXPECT_EQ(seen_.served_second, 3);
}

}  // namespace
