// Unit tests of the thread registry (slots, the shared overflow slot, class
// counts), the TLS thread-support hook and the database hooks.
#include "common/thread_registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"

namespace {

using velmor_test::read_file;
using velmor_test::ScratchDir;

// Registry as start-up leaves it: emptied, the main thread in slot 0.
class RegistryTest : public ::testing::Test {
 protected:
  // Empties the registry and registers the test thread as main, which must get slot 0.
  void SetUp() override {
    ia_init_thr_list();
    ASSERT_EQ(ia_set_thread(kThreadMain), 1);
    ASSERT_EQ(ia_get_thread(), 0);
  }

  // Restores the globals the registry and logging tests change.
  velmor::testing::GlobalsGuard globals_;
};

// Runs `body` on a new thread and waits for it.
template <typename F>
void on_new_thread(F body) {
  // Joining before returning makes the body's writes visible to the caller.
  std::thread(body).join();
}

// A thread that never registered reads slot 0, the same slot main holds.
TEST_F(RegistryTest, UnregisteredThreadHasSlotZero) {
  int slot = -1;
  on_new_thread([&] { slot = ia_get_thread(); });
  EXPECT_EQ(slot, 0);
}

// Main holds slot 0, so the first new thread gets 1. ia_set_thread returns the class count after
// adding, and ia_done_thread brings it back to 0.
TEST_F(RegistryTest, FirstThreadAfterMainGetsSlotOne) {
  int slot = -1, count = -1;
  on_new_thread([&] {
    count = ia_set_thread(kThreadTransportListener);
    slot = ia_get_thread();
    ia_done_thread(kThreadTransportListener);
  });
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ia_get_thread_count(kThreadTransportListener), 0);
}

// A second registration adds to the class count but keeps the slot. Each ia_done_thread returns
// the count left: 2, then 1, then 0.
TEST_F(RegistryTest, RegisteringTwiceKeepsTheSlotAndCountsTwice) {
  on_new_thread([] {
    EXPECT_EQ(ia_set_thread(kThreadTransportWorker), 1);
    int first = ia_get_thread();
    EXPECT_EQ(ia_set_thread(kThreadTransportWorker), 2);
    EXPECT_EQ(ia_get_thread(), first);
    EXPECT_EQ(ia_get_thread_count(kThreadTransportWorker), 2);
    EXPECT_EQ(ia_done_thread(kThreadTransportWorker), 1);
    EXPECT_EQ(ia_done_thread(kThreadTransportWorker), 0);
    EXPECT_EQ(ia_get_thread(), first);  // the slot value stays after unregistering
  });
  EXPECT_EQ(ia_get_thread_count(kThreadTransportWorker), 0);
}

// Main's registration counts only under kThreadMain, apart from the other classes.
TEST_F(RegistryTest, CountsArePerClass) {
  on_new_thread([] {
    EXPECT_EQ(ia_set_thread(kThreadAccept), 1);
    EXPECT_EQ(ia_get_thread_count(kThreadAccept), 1);
    EXPECT_EQ(ia_get_thread_count(kThreadWrite), 0);
    EXPECT_EQ(ia_get_thread_count(kThreadMain), 1);
    ia_done_thread(kThreadAccept);
  });
}

// -1 and kThreadClasses both lie outside the table and give -1; the count for an outside class
// reads 0.
TEST_F(RegistryTest, RejectsClassesOutsideTheTable) {
  EXPECT_EQ(ia_set_thread(-1), -1);
  EXPECT_EQ(ia_set_thread(kThreadClasses), -1);
  EXPECT_EQ(ia_done_thread(kThreadClasses), -1);
  EXPECT_EQ(ia_get_thread_count(kThreadClasses), 0);
}

// Threads that register and stay registered until told to leave; one of them
// can be told to unregister first.
class ParkedThreads {
 public:
  // The constructor returns only after every thread has recorded its slot, so all `count` threads
  // are registered at the same time.
  explicit ParkedThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        ia_set_thread(kThreadWrite);
        int slot = ia_get_thread();
        std::unique_lock lock(mutex_);
        slots_.push_back(slot);
        cv_.notify_all();
        // Wakes on leave or on a request for its own slot. After unregistering it resets the
        // marker to -1, which releases unregister(), and then keeps waiting for leave, so the slot
        // is freed by ia_done_thread and not by the thread ending.
        cv_.wait(lock, [&] { return leave_ || unregister_slot_ == slot; });
        if (!leave_) {
          ia_done_thread(kThreadWrite);
          unregister_slot_ = -1;
          cv_.notify_all();
          cv_.wait(lock, [&] { return leave_; });
        }
      });
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return slots_.size() == static_cast<size_t>(count); });
  }

  // leave_ is set under the lock so no waiter misses it; the threads are then joined.
  ~ParkedThreads() {
    {
      std::lock_guard lock(mutex_);
      leave_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  std::vector<int> slots() {
    std::lock_guard lock(mutex_);
    return slots_;
  }

  // Makes the thread holding `slot` unregister, and waits until it has.
  void unregister(int slot) {
    // Blocks until the owner resets the marker; it waits forever if no parked thread holds `slot`.
    std::unique_lock lock(mutex_);
    unregister_slot_ = slot;
    cv_.notify_all();
    cv_.wait(lock, [&] { return unregister_slot_ == -1; });
  }

 private:
  std::mutex mutex_;  // guards slots_, leave_ and unregister_slot_
  std::condition_variable cv_;
  std::vector<int> slots_;
  bool leave_ = false;
  int unregister_slot_ = -1;
  std::vector<std::thread> threads_;
};

// Main holds slot 0, so kThreadSlots - 1 parked threads fill slots 1 to kThreadSlots - 1. The next
// thread shares overflow slot 98 while the count reaches kThreadSlots. After slot 40 is freed, the
// next registration reuses it.
TEST_F(RegistryTest, FullTableSharesSlot98ThenReusesAFreedSlot) {
  ScratchDir dir;
  const std::string err = dir.file("velmor.err");
  std::snprintf(program, sizeof program, "%s", "tester");
  ia_log_init(dir.file("velmor.log").c_str(), err.c_str(), nullptr);

  ParkedThreads parked(kThreadSlots - 1);  // slots 1..97
  std::vector<int> slots = parked.slots();
  std::set<int> distinct(slots.begin(), slots.end());
  ASSERT_EQ(distinct.size(), static_cast<size_t>(kThreadSlots - 1));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kThreadSlots - 1);
  EXPECT_EQ(ia_get_thread_count(kThreadWrite), kThreadSlots - 1);

  on_new_thread([] {
    EXPECT_EQ(ia_set_thread(kThreadWrite), kThreadSlots);
    EXPECT_EQ(ia_get_thread(), 98);
    ia_log(-5, "from the overflow slot\n");
    EXPECT_EQ(ia_done_thread(kThreadWrite), kThreadSlots - 1);
  });
  // The logged prefix carries the slot number just before the closing parenthesis.
  EXPECT_NE(read_file(err).find(":98):from the overflow slot\n"), std::string::npos)
      << read_file(err);

  parked.unregister(40);
  EXPECT_EQ(ia_get_thread_count(kThreadWrite), kThreadSlots - 2);
  on_new_thread([] {
    ia_set_thread(kThreadWrite);
    EXPECT_EQ(ia_get_thread(), 40);
    ia_done_thread(kThreadWrite);
  });
  ia_log_close();
}

// At debug level 0 THREAD_setup logs nothing; at 1 it reports how many library locks it created.
// It returns 0 both times.
TEST(ThreadSetup, LogsTheLibraryLockCountAndSucceeds) {
  velmor::testing::GlobalsGuard globals;
  ScratchDir dir;
  const std::string err = dir.file("velmor.err");
  std::snprintf(program, sizeof program, "%s", "tester");
  ia_log_init(dir.file("velmor.log").c_str(), err.c_str(), nullptr);

  debug_level = 0;
  EXPECT_EQ(THREAD_setup(), 0);
  EXPECT_EQ(read_file(err).find("THREAD_setup"), std::string::npos);

  debug_level = 1;
  EXPECT_EQ(THREAD_setup(), 0);
  EXPECT_NE(read_file(err).find("):THREAD_setup: created 1 locks\n"), std::string::npos);
  ia_log_close();
}

// The empty partner routines succeed, so both hooks return quietly.
TEST(DatabaseHooks, SucceedWithTheEmptyPartnerRoutines) {
  // Neither hook writes anything to standard error.
  velmor_test::CapturedFd err(STDERR_FILENO);
  vInitDBs();
  vCleanupDBs();
  EXPECT_EQ(err.release(), "");
}

}  // namespace
