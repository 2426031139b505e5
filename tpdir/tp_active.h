// The active-partner database: one record per endpoint with its active state
// and its count of open inbound connections, kept in an OSSP mm segment that
// the threads of one process share. Written to "tpacache.db" at exit.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/ia_hooks.h"

inline constexpr int kTpActiveRecords = 64;
inline constexpr int kTpActiveIdSize = 72;  // sTPid, including its terminating zero

// One record of the segment; the layout is fixed at 88 bytes.
struct TpActiveRec {
  char sTPid[kTpActiveIdSize];  // the endpoint's name; empty for an unused record
  int64_t last_change;          // seconds since the epoch of the last active change
  int32_t active;               // 1 active, 0 inactive, -1 stopped by the partner
  int32_t count;                // inbound connections currently open
};
static_assert(sizeof(TpActiveRec) == 88, "a record of the segment is 88 bytes");

// Operations of iModTPActiveCountDB.
inline constexpr int kTpCountUp = 0;
inline constexpr int kTpCountDown = 1;

// Counts one inbound connection of `name` up (refused once the count has
// reached `limit`) or down (refused at 0). 0 on success, -1 otherwise.
int iModTPActiveCountDB(const char* name, int limit, int op);
// Sets the active value of `name` and stamps its last-change time.
int iUpdateTPActiveDB(const char* name, int value);
// Reads the active value and last-change time of `name`; either output may be null.
int iQueryTPActiveDB(const char* name, int* value, time_t* last_change);
// Copies all records into `out` under the lock; -1 when there is no segment.
int iSnapshotTPActiveDB(TpActiveRec (&out)[kTpActiveRecords]);
