// The active-partner database: 64 records in an OSSP mm segment created at
// start-up from the endpoint table, changed by the IAP (connection counts) and
// the server (STOP/RESTART), and written to a cache file at process exit.
#include "tpdir/tp_active.h"

#include <mm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/fd.h"
#include "common/ia_log.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

constexpr const char* kModule = "tp_active";
// Room for the 64 records plus the pool's own bookkeeping.
constexpr size_t kPoolSize = 16 * 1024;

struct MmDeleter {
  void operator()(MM* mm) const { mm_destroy(mm); }
};
using MmPtr = std::unique_ptr<MM, MmDeleter>;

using velmor::FilePtr;

// Guards the segment's existence and, within this process, its records. The
// mm lock is an fcntl() record lock, which excludes other processes but lets
// every thread of the owning process through, so threads are serialised here
// before they take it.
std::mutex db_mutex;
MmPtr db_pool;                        // guarded by db_mutex
TpActiveRec* ptIaTpActive = nullptr;  // guarded by db_mutex; lives inside db_pool

// Holds the segment's read-write lock; unlocks on destruction unless release()
// has already reported the unlock.
class SegmentLock {
 public:
  explicit SegmentLock(MM* mm) : mm_(mm), held_(mm_lock(mm, MM_LOCK_RW) != 0) {}
  ~SegmentLock() {
    if (held_) mm_unlock(mm_);
  }
  SegmentLock(const SegmentLock&) = delete;
  SegmentLock& operator=(const SegmentLock&) = delete;

  bool held() const { return held_; }
  // Unlocks now; false when the lock could not be released.
  bool release() {
    held_ = false;
    return mm_unlock(mm_) != 0;
  }

 private:
  MM* mm_;
  bool held_;
};

// Copies at most `limit` characters of `name` into a record's name, cut to fit.
void set_id(TpActiveRec& rec, const char* name, size_t limit) {
  size_t n = strnlen(name, std::min(limit, sizeof rec.sTPid - 1));
  std::memcpy(rec.sTPid, name, n);
  rec.sTPid[n] = '\0';
}

// A record belongs to exactly one name: ACME2 and ACME_HI do not find ACME.
bool id_matches(const TpActiveRec& rec, const char* name) {
  return strnlen(name, sizeof rec.sTPid) < sizeof rec.sTPid && std::strcmp(rec.sTPid, name) == 0;
}

// Caller holds db_mutex and the segment lock.
void fill_from_endpoints() {
  std::memset(ptIaTpActive, 0, sizeof(TpActiveRec) * kTpActiveRecords);
  int n = std::clamp(num_endpoints, 0, kTpActiveRecords);
  for (int i = 0; i < n && partner[i].isaid[0] != '\0'; ++i) {
    set_id(ptIaTpActive[i], partner[i].isaid, sizeof partner[i].isaid);
    ptIaTpActive[i].active = partner[i].server_status;
  }
}

// Runs `work` with the segment lock held. Caller holds db_mutex and the
// segment exists. Returns work's result, or -1 when a lock step fails.
template <typename Work>
int under_segment_lock(Work work) {
  SegmentLock lock(db_pool.get());
  if (!lock.held()) {
    ia_log(-1, "tpactiveDB locking failed (RW)\n");
    return -1;
  }
  const int rc = work();
  if (!lock.release()) {
    ia_log(-1, "ERROR: TPActiveDB unlocking failed (RW)\n");
    return -1;
  }
  return rc;
}

// Runs `apply` on the record named `name` with both locks held. Each record
// visited is logged at `visit_level` (0: not at all). Returns apply's result,
// or -1 when there is no segment, no such record or a lock fails.
template <typename Apply>
int with_record(const char* name, int visit_level, Apply apply) {
  std::lock_guard guard(db_mutex);
  if (ptIaTpActive == nullptr) {
    ia_log(-1, "ERROR: TPActiveDB is not initialized\n");
    return -1;
  }
  return under_segment_lock([&] {
    for (int i = 0; i < kTpActiveRecords && ptIaTpActive[i].sTPid[0] != '\0'; ++i) {
      if (visit_level != 0) {
        ia_log(visit_level, "iaTpActive[%d].sTPid = %s psTpId = %s\n", i, ptIaTpActive[i].sTPid,
               name);
      }
      if (id_matches(ptIaTpActive[i], name)) return apply(ptIaTpActive[i]);
    }
    return -1;
  });
}

}  // namespace

int iInitTPActiveDB() {
  std::lock_guard guard(db_mutex);
  if (ptIaTpActive != nullptr) {
    ia_log(1, "WARNING: TPActiveDB already exists - cannot create\n");
  } else {
    MmPtr pool(mm_create(kPoolSize, nullptr));
    void* records = pool ? mm_calloc(pool.get(), kTpActiveRecords, sizeof(TpActiveRec)) : nullptr;
    if (records == nullptr) {
      ia_log(-1, "ERROR: Creating TPActiveDB - cannot create\n");
      return -1;
    }
    db_pool = std::move(pool);
    ptIaTpActive = static_cast<TpActiveRec*>(records);
  }
  return under_segment_lock([] {
    fill_from_endpoints();
    return 0;
  });
}

int iModTPActiveCountDB(const char* name, int limit, int op) {
  if (name == nullptr || (op != kTpCountUp && op != kTpCountDown)) {
    ia_assert_failed(kModule, __LINE__);
    return -1;
  }
  // Outcome of the locked step, logged once the lock is released.
  enum class Outcome { kNoRecord, kChanged, kAtLimit, kAtZero } outcome = Outcome::kNoRecord;
  int count = 0;
  int rc = with_record(name, 2, [&](TpActiveRec& rec) {
    if (op == kTpCountUp && rec.count >= limit) {
      outcome = Outcome::kAtLimit;
      return -1;
    }
    // A count below zero would let extra connections through later.
    if (op == kTpCountDown && rec.count <= 0) {
      outcome = Outcome::kAtZero;
      return -1;
    }
    rec.count += op == kTpCountUp ? 1 : -1;
    count = rec.count;
    outcome = Outcome::kChanged;
    return 0;
  });
  switch (outcome) {
    case Outcome::kAtLimit:
      ia_log(-1, "WARNING: Active connection limit reached for TP =  %s\n", name);
      break;
    case Outcome::kAtZero:
      ia_log(-1, "WARNING: Active connection count for TP %s is already 0\n", name);
      break;
    case Outcome::kChanged:
      if (rc == 0) ia_log(2, "Active connection count for TP %s = %d\n", name, count);
      break;
    case Outcome::kNoRecord:
      break;
  }
  return rc;
}

int iUpdateTPActiveDB(const char* name, int value) {
  if (name == nullptr) {
    ia_assert_failed(kModule, __LINE__);
    return -1;
  }
  return with_record(name, 1, [&](TpActiveRec& rec) {
    rec.active = value;
    rec.last_change = static_cast<int64_t>(std::time(nullptr));
    return 0;
  });
}

int iQueryTPActiveDB(const char* name, int* value, time_t* last_change) {
  if (name == nullptr) {
    ia_assert_failed(kModule, __LINE__);
    return -1;
  }
  return with_record(name, 0, [&](TpActiveRec& rec) {
    if (value != nullptr) *value = rec.active;
    if (last_change != nullptr) *last_change = static_cast<time_t>(rec.last_change);
    return 0;
  });
}

int iSnapshotTPActiveDB(TpActiveRec (&out)[kTpActiveRecords]) {
  std::lock_guard guard(db_mutex);
  if (ptIaTpActive == nullptr) return -1;
  std::memcpy(out, ptIaTpActive, sizeof out);
  return 0;
}

int iCacheTPActiveDB_to_file(const char* path) {
  // Copied first so that no lock is held while the file is written.
  TpActiveRec records[kTpActiveRecords];
  if (iSnapshotTPActiveDB(records) != 0) return 0;
  if (path == nullptr) {
    ia_assert_failed(kModule, __LINE__);
    return -1;
  }
  FilePtr file(std::fopen(path, "w"));
  if (!file) {
    ia_log(-1, "ERROR: Cannot open %s for writing of TPactive cache\n", path);
    return -1;
  }
  // Each line is flushed so that a failed write is seen at its own record; a
  // failed header shows at record 0.
  std::fputs("Velmor TPDB cache file v1.1\n", file.get());
  for (int i = 0; i < kTpActiveRecords; ++i) {
    if (std::fprintf(file.get(), "%d,%s\n", records[i].active, records[i].sTPid) < 0 ||
        std::fflush(file.get()) != 0) {
      ia_log(-1, "ERROR: Cannot write record %d to TP active cache file\n", i);
      return -1;
    }
  }
  return 0;
}

int iCleanupTPActiveDB() {
  std::lock_guard guard(db_mutex);
  if (ptIaTpActive != nullptr) {
    ia_log(1, "Destroying shared memory database TPactiveDB\n");
    ptIaTpActive = nullptr;
    db_pool.reset();
  }
  return 0;
}
