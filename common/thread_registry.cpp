// Thread registry (a slot number per thread and a count per thread class) and
// the TLS library's thread-support hook.
#include "common/thread_registry.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "common/ia_log.h"

namespace {

// Slot number shared by every thread that registers while all slots are taken.
constexpr int kOverflowSlot = kThreadSlots;

struct Slot {
  bool used = false;
  pthread_t owner{};
};

// Guards the slot table and every change of the class counters.
std::mutex registry_mutex;
Slot slots[kThreadSlots];
// Read without the lock by ia_get_thread_count (a stale value only throttles).
std::atomic<int> class_counts[kThreadClasses];

// The calling thread's slot; 0 until it registers.
thread_local int my_slot = 0;

bool valid_class(int thread_class) { return thread_class >= 0 && thread_class < kThreadClasses; }

}  // namespace

void ia_init_thr_list() {
  std::lock_guard lock(registry_mutex);
  for (Slot& slot : slots) slot = Slot{};
  for (std::atomic<int>& count : class_counts) count.store(0);
}

int ia_set_thread(int thread_class) {
  if (!valid_class(thread_class)) return -1;
  pthread_t self = pthread_self();
  std::lock_guard lock(registry_mutex);
  int slot = kOverflowSlot;
  for (int i = 0; i < kThreadSlots; ++i) {
    if (!slots[i].used || pthread_equal(slots[i].owner, self)) {
      slots[i] = Slot{true, self};
      slot = i;
      break;
    }
  }
  my_slot = slot;
  return ++class_counts[thread_class];
}

int ia_done_thread(int thread_class) {
  if (!valid_class(thread_class)) return -1;
  pthread_t self = pthread_self();
  std::lock_guard lock(registry_mutex);
  for (Slot& slot : slots) {
    if (slot.used && pthread_equal(slot.owner, self)) {
      slot = Slot{};
      break;
    }
  }
  return --class_counts[thread_class];
}

int ia_get_thread() { return my_slot; }

int ia_get_thread_count(int thread_class) {
  return valid_class(thread_class) ? class_counts[thread_class].load() : 0;
}

// OpenSSL 3 locks for itself and ignores the old locking callbacks, so there is
// nothing to install; the line stays for operators who look for it.
int THREAD_setup() {
  ia_log(1, "THREAD_setup: created %d locks\n", CRYPTO_num_locks());
  return 0;
}
