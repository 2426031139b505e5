// Tests of the active-partner database: connection counting against a limit,
// exact name matching, active-state changes, the exit cache file, and the
// lifetime of the segment. Endpoints are placed in the table directly.
#include "tpdir/tp_active.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using velmor_test::CapturedFd;
using velmor_test::read_file;
using velmor_test::ScratchDir;
using velmor_test::split_lines;

// Tests the shared active-partner database: each test fills the global endpoint table (`partner`,
// `num_endpoints`) by hand, calls iInitTPActiveDB to copy every entry's name and server status
// into the fixed array of kTpActiveRecords records, then drives count-up, count-down, update,
// query, snapshot and cache-file writing. Results are read back only through iSnapshotTPActiveDB,
// and messages through stderr captures or the error-log file. The fixture empties the endpoint
// table before each test and removes the database after it, so a test has no segment until it
// calls init_with. kNotInitialized is the exact stderr line each failing call writes while no
// segment exists.
constexpr const char* kNotInitialized = "ERROR: TPActiveDB is not initialized\n";

class TpActive : public ::testing::Test {
 protected:
  // Level 0 keeps the per-record scan trace out of the error log unless a test raises it. The
  // table is cleared before the log is pointed at the scratch file, so init_with always starts
  // appending at index 0.
  void SetUp() override {
    debug_level = 0;
    clear_endpoints();
    ia_log_init(nullptr, err_log_.c_str(), nullptr);
  }
  // Removing the segment here matters because an init over a live segment reuses it and keeps old
  // names (see SecondInitReusesTheSegmentAndRefillsIt); null paths then take logging off the
  // scratch file.
  void TearDown() override {
    iCleanupTPActiveDB();
    ia_log_init(nullptr, nullptr, nullptr);
  }

  // Every entry becomes all zero bytes, so each name reads as an empty string and each status as
  // 0.
  static void clear_endpoints() {
    std::memset(static_cast<void*>(partner), 0, sizeof partner);
    num_endpoints = 0;
  }

  // Fills the endpoint table with (name, server_status) pairs and creates the database.
  static void init_with(const std::vector<std::pair<std::string, int>>& endpoints) {
    // Appends from the current num_endpoints, so a second call adds behind what is already there,
    // e.g. ACME at 0 then BETA at 1; snprintf cuts a name to the size of isaid and always ends it
    // with a NUL.
    for (const auto& [name, status] : endpoints) {
      std::snprintf(partner[num_endpoints].isaid, sizeof partner[0].isaid, "%s", name.c_str());
      partner[num_endpoints].server_status = status;
      ++num_endpoints;
    }
    // A fatal failure in this helper returns only from the helper; the test is still marked failed
    // but its body goes on.
    ASSERT_EQ(iInitTPActiveDB(), 0);
  }

  // Takes a fresh snapshot of all records on each call and returns one by value, so two calls can
  // see different states; index must be below kTpActiveRecords.
  static TpActiveRec record(int index) {
    TpActiveRec records[kTpActiveRecords];
    EXPECT_EQ(iSnapshotTPActiveDB(records), 0);
    return records[index];
  }

  // Debug-level output goes to this file rather than stderr, so tests of traces read it here.
  std::string error_log() const { return read_file(err_log_); }

  velmor::testing::GlobalsGuard globals_;  // declared first, so they restore last
  tpdir_test::PartnerTablesGuard tables_;
  ScratchDir dir_;
  // Built from dir_, which is why dir_ is declared above it: members are initialised in
  // declaration order.
  std::string err_log_ = dir_.file("velmor.err");
};

TEST_F(TpActive, InitCopiesEndpointNamesAndStatusInIndexOrder) {
  init_with({{"ACME", 1}, {"BETA", 0}});
  EXPECT_STREQ(record(0).sTPid, "ACME");
  EXPECT_EQ(record(0).active, 1);
  EXPECT_STREQ(record(1).sTPid, "BETA");
  EXPECT_EQ(record(1).active, 0);
  EXPECT_EQ(record(1).count, 0);
  // Records past the last endpoint stay empty.
  EXPECT_STREQ(record(2).sTPid, "");
}

// The limit is a per-call argument, 8 here: eight count-ups succeed, the ninth returns -1 with one
// warning and leaves the count at 8, and a single count-down frees exactly one slot.
TEST_F(TpActive, NinthCountUpAtLimitEightFailsUntilOneCountsDown) {
  init_with({{"ACME", 1}});
  for (int i = 0; i < 8; ++i) ASSERT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), 0);

  // Captured only around the failing call, so the expected text is that single warning, including
  // its doubled space before the name.
  CapturedFd err(STDERR_FILENO);
  EXPECT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), -1);
  EXPECT_EQ(err.release(), "WARNING: Active connection limit reached for TP =  ACME\n");
  EXPECT_EQ(record(0).count, 8);

  EXPECT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountDown), 0);
  EXPECT_EQ(record(0).count, 7);
  EXPECT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), 0);
  EXPECT_EQ(record(0).count, 8);
}

// If a count-down at zero went to -1, nine count-ups would later fit under the limit of 8; the
// ninth failing proves the count stayed at 0.
TEST_F(TpActive, CountDownNeverGoesBelowZero) {
  init_with({{"ACME", 1}});
  CapturedFd err(STDERR_FILENO);
  EXPECT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountDown), -1);
  err.release();
  EXPECT_EQ(record(0).count, 0);
  // A stray count-down must not buy an extra connection later.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), 0);
  // Only holds back the limit warning of the ninth call.
  CapturedFd err2(STDERR_FILENO);
  EXPECT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), -1);
}

TEST_F(TpActive, UnknownOperationFailsAndChangesNothing) {
  init_with({{"ACME", 1}});
  CapturedFd err(STDERR_FILENO);
  // 2 is neither kTpCountUp nor kTpCountDown; the assertion text carries a line number, so only
  // its prefix is matched.
  EXPECT_EQ(iModTPActiveCountDB("ACME", 8, 2), -1);
  EXPECT_NE(err.release().find("ASSERT Failed: tp_active: line "), std::string::npos);
  EXPECT_EQ(record(0).count, 0);
}

TEST_F(TpActive, UnknownNameFailsEveryOperationAndChangesNothing) {
  init_with({{"ACME", 1}, {"BETA", 0}});
  // Gives the snapshot a non-zero count, so the byte comparison below would notice a stray change
  // to an existing record.
  ASSERT_EQ(iModTPActiveCountDB("BETA", 8, kTpCountUp), 0);
  TpActiveRec before[kTpActiveRecords];
  ASSERT_EQ(iSnapshotTPActiveDB(before), 0);

  // Sentinels show that a failed query writes neither output.
  int value = 99;
  time_t changed = 99;
  EXPECT_EQ(iModTPActiveCountDB("NOPE", 8, kTpCountUp), -1);
  EXPECT_EQ(iModTPActiveCountDB("NOPE", 8, kTpCountDown), -1);
  EXPECT_EQ(iUpdateTPActiveDB("NOPE", -1), -1);
  EXPECT_EQ(iQueryTPActiveDB("NOPE", &value, &changed), -1);
  EXPECT_EQ(value, 99);
  EXPECT_EQ(changed, 99);

  TpActiveRec after[kTpActiveRecords];
  ASSERT_EQ(iSnapshotTPActiveDB(after), 0);
  EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
}

// A name finds only the record of exactly that name, whatever the table order.
TEST_F(TpActive, NamesMatchExactlyNotByLeadingPart) {
  struct Case {
    std::vector<std::pair<std::string, int>> endpoints;
    const char* name;
    int expected_index;  // record counted up, -1 for none
  };
  // 64 characters is the longest endpoint name the loader accepts; too_long shares those 64
  // characters and adds 100 more, so any match on a stored prefix alone would count record 1.
  const std::string long_name(64, 'L');
  const std::string too_long = long_name + std::string(100, 'X');
  const Case cases[] = {
      {{{"ACME", 1}, {"ACME_HI", 1}}, "ACME", 0},
      {{{"ACME", 1}, {"ACME_HI", 1}}, "ACME_HI", 1},
      {{{"ACME_HI", 1}, {"ACME", 1}}, "ACME", 1},
      {{{"ACME", 1}, {"ACME_HI", 1}}, "ACME2", -1},
      {{{"ACME", 1}, {"ACME_HI", 1}}, "ACM", -1},
      {{{"ACME", 1}, {"ACME_HI", 1}}, "", -1},
      {{{"ACME", 1}, {long_name, 1}}, long_name.c_str(), 1},
      {{{"ACME", 1}, {long_name, 1}}, too_long.c_str(), -1},
  };
  // Each case clears the table and removes the segment at its end, so the next init creates a
  // fresh one instead of reusing this case's records.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("name ") + c.name);
    clear_endpoints();
    init_with(c.endpoints);
    EXPECT_EQ(iModTPActiveCountDB(c.name, 8, kTpCountUp), c.expected_index >= 0 ? 0 : -1);
    for (int i = 0; i < static_cast<int>(c.endpoints.size()); ++i) {
      EXPECT_EQ(record(i).count, i == c.expected_index ? 1 : 0) << "record " << i;
    }
    iCleanupTPActiveDB();
  }
}

TEST_F(TpActive, UpdateSetsActiveValueAndStampsTheChange) {
  init_with({{"ACME", 1}, {"BETA", 0}});
  int value = 0;
  time_t changed = 99;
  ASSERT_EQ(iQueryTPActiveDB("BETA", &value, &changed), 0);
  EXPECT_EQ(value, 0);
  // A last_change of 0 marks a record whose active value has not been changed since init.
  EXPECT_EQ(changed, 0);  // never changed since start-up

  // Bracketing the update with two clock reads allows the stamp to fall on either second boundary.
  time_t before = std::time(nullptr);
  ASSERT_EQ(iUpdateTPActiveDB("ACME", -1), 0);
  time_t after = std::time(nullptr);
  ASSERT_EQ(iQueryTPActiveDB("ACME", &value, &changed), 0);
  EXPECT_EQ(value, -1);
  EXPECT_GE(changed, before);
  EXPECT_LE(changed, after);

  ASSERT_EQ(iUpdateTPActiveDB("ACME", 1), 0);
  // A null pointer for the change time is accepted when only the value is wanted.
  ASSERT_EQ(iQueryTPActiveDB("ACME", &value, nullptr), 0);
  EXPECT_EQ(value, 1);
  // The other record and the connection count are left alone.
  EXPECT_EQ(record(1).active, 0);
  EXPECT_EQ(record(0).count, 0);
}

// At debug level 2 the lookup writes one line per record it compares until the match, so BETA at
// index 1 gives two scan lines, then the new count.
TEST_F(TpActive, ScansAndCountsAreLoggedAtDebugBitTwo) {
  debug_level = 2;
  init_with({{"ACME", 1}, {"BETA", 1}});
  ASSERT_EQ(iModTPActiveCountDB("BETA", 8, kTpCountUp), 0);
  const std::string log = error_log();
  EXPECT_NE(log.find("iaTpActive[0].sTPid = ACME psTpId = BETA\n"), std::string::npos);
  EXPECT_NE(log.find("iaTpActive[1].sTPid = BETA psTpId = BETA\n"), std::string::npos);
  EXPECT_NE(log.find("Active connection count for TP BETA = 1\n"), std::string::npos);
}

// Many threads competing for one partner's connections never hold more than
// the limit at once, and every count-down is matched.
TEST_F(TpActive, ConcurrentCountUpsNeverExceedTheLimit) {
  // BETA's record is only there to show that ACME's traffic never touches its neighbour.
  init_with({{"ACME", 1}, {"BETA", 1}});
  constexpr int kThreads = 16;
  // Sixteen threads against a limit of 8 make count-ups fail regularly, so the limit is exercised
  // under contention.
  constexpr int kAttempts = 10000;
  std::atomic<int> holders{0};
  std::atomic<int> most_holders{0};
  std::atomic<int> granted{0};
  std::atomic<int> failed_downs{0};

  // The many limit warnings from failed count-ups would otherwise flood the test output.
  CapturedFd err(STDERR_FILENO);  // the limit warnings
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAttempts; ++i) {
        if (iModTPActiveCountDB("ACME", 8, kTpCountUp) != 0) continue;
        granted.fetch_add(1);
        // holders rises only after the database granted a slot and falls before the slot is given
        // back, so it can never exceed the database's own count; a maximum above 8 therefore means
        // the limit was crossed.
        int now = holders.fetch_add(1) + 1;
        // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored
        // maximum is at least now.
        for (int seen = most_holders.load(); now > seen;) {
          if (most_holders.compare_exchange_weak(seen, now)) break;
        }
        holders.fetch_sub(1);
        if (iModTPActiveCountDB("ACME", 8, kTpCountDown) != 0) failed_downs.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  err.release();

  EXPECT_GT(granted.load(), 0);
  EXPECT_LE(most_holders.load(), 8);
  EXPECT_EQ(failed_downs.load(), 0);
  EXPECT_EQ(record(0).count, 0);
  EXPECT_EQ(record(1).count, 0);
}

// One header line plus one "active,name" line per record, 1 + 64 = 65, with unused records written
// as "0,"; BETA's -1 comes from the update.
TEST_F(TpActive, CacheFileHoldsHeaderAndAllSixtyFourRecords) {
  init_with({{"ACME", 1}, {"BETA", 0}});
  ASSERT_EQ(iUpdateTPActiveDB("BETA", -1), 0);
  const std::string path = dir_.file("tpacache.db");
  velmor_test::write_file(path, std::string(10000, 'x'));  // overwritten, not appended to

  ASSERT_EQ(iCacheTPActiveDB_to_file(path.c_str()), 0);
  std::string expected = "Velmor TPDB cache file v1.1\n1,ACME\n-1,BETA\n";
  for (int i = 2; i < kTpActiveRecords; ++i) expected += "0,\n";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(split_lines(read_file(path)).size(), 65u);
}

// A missing directory fails at open; /dev/full opens but every write fails with ENOSPC, giving the
// message for record 0.
TEST_F(TpActive, CacheWriterReportsFilesItCannotWrite) {
  init_with({{"ACME", 1}});
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string missing = dir_.file("no-such-dir/tpacache.db");
  const Case cases[] = {
      {missing, "ERROR: Cannot open " + missing + " for writing of TPactive cache\n"},
      {"/dev/full", "ERROR: Cannot write record 0 to TP active cache file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturedFd err(STDERR_FILENO);
    EXPECT_EQ(iCacheTPActiveDB_to_file(c.path.c_str()), -1);
    EXPECT_EQ(err.release(), c.message);
  }
}

// With no segment the writer returns 0 and creates no file, unlike every other operation, which
// returns -1.
TEST_F(TpActive, CacheWriterWithoutSegmentWritesNothing) {
  const std::string path = dir_.file("tpacache.db");
  EXPECT_EQ(iCacheTPActiveDB_to_file(path.c_str()), 0);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// Before start-up created the segment and after exit removed it, every
// operation fails with the same error and no lasting change.
TEST_F(TpActive, OperationsWithoutSegmentFail) {
  // The four calls each write kNotInitialized once; a failed snapshot writes nothing, hence four
  // copies in expected.
  auto run_all = [] {
    int value = 0;
    time_t changed = 0;
    TpActiveRec records[kTpActiveRecords];
    const std::pair<const char*, int> results[] = {
        {"count up", iModTPActiveCountDB("ACME", 8, kTpCountUp)},
        {"count down", iModTPActiveCountDB("ACME", 8, kTpCountDown)},
        {"update", iUpdateTPActiveDB("ACME", -1)},
        {"query", iQueryTPActiveDB("ACME", &value, &changed)},
    };
    for (const auto& [what, rc] : results) EXPECT_EQ(rc, -1) << what;
    EXPECT_EQ(iSnapshotTPActiveDB(records), -1);
  };

  std::string expected;
  for (int i = 0; i < 4; ++i) expected += kNotInitialized;
  {
    CapturedFd err(STDERR_FILENO);
    run_all();
    EXPECT_EQ(err.release(), expected);
  }

  // Level 1 makes the clean-up log its message, showing the first clean-up really removed a
  // segment.
  debug_level = 1;
  init_with({{"ACME", 1}});
  ASSERT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), 0);
  EXPECT_EQ(iCleanupTPActiveDB(), 0);
  EXPECT_NE(error_log().find("Destroying shared memory database TPactiveDB\n"), std::string::npos);
  EXPECT_EQ(iCleanupTPActiveDB(), 0);  // a second clean-up has nothing to do

  CapturedFd err(STDERR_FILENO);
  run_all();
  EXPECT_EQ(err.release(), expected);
}

// The second init finds the segment, logs a warning and refills it from the endpoint table, so
// ACME's count and change stamp are reset and its active value returns to its server status of 1.
TEST_F(TpActive, SecondInitReusesTheSegmentAndRefillsIt) {
  debug_level = 1;
  init_with({{"ACME", 1}});
  ASSERT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), 0);
  ASSERT_EQ(iUpdateTPActiveDB("ACME", -1), 0);
  // A first init logs no warning.
  EXPECT_EQ(error_log().find("WARNING: TPActiveDB already exists"), std::string::npos);

  init_with({{"BETA", 0}});  // ACME stays at index 0, BETA joins at 1
  EXPECT_NE(error_log().find("WARNING: TPActiveDB already exists - cannot create\n"),
            std::string::npos);
  EXPECT_STREQ(record(0).sTPid, "ACME");
  EXPECT_EQ(record(0).active, 1);
  EXPECT_EQ(record(0).count, 0);
  EXPECT_EQ(record(0).last_change, 0);
  EXPECT_STREQ(record(1).sTPid, "BETA");
}

// After a clean-up the next init builds a new segment, so the earlier count of 1 is gone and a
// count-up succeeds from 0.
TEST_F(TpActive, InitAfterCleanupCreatesAFreshSegment) {
  init_with({{"ACME", 1}});
  ASSERT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), 0);
  ASSERT_EQ(iCleanupTPActiveDB(), 0);
  ASSERT_EQ(iInitTPActiveDB(), 0);
  EXPECT_EQ(record(0).count, 0);
  EXPECT_EQ(iModTPActiveCountDB("ACME", 8, kTpCountUp), 0);
}

}  // namespace
