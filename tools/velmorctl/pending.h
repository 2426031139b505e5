// The pending command's pieces: the pending-receipt store read through the
// store's own record reader, grouped by the partner a receipt is due from,
// and the DURATION of --older-than.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::ctl {

// One file of pending_receipts/.
struct PendingReceipt {
  std::filesystem::path file;
  bool readable = false;  // false: not a record the store can read
  std::string sender;     // ISA sender ID, blanks trimmed
  std::string receiver;   // ISA receiver ID: the partner the receipt is due from
  std::string control;    // ISA control number
  std::time_t time = 0;   // when the document went out (the record's own time)
  int kind = 0;           // receipt expected: 4 basic, 5 integrity, 6 signed
  std::string peer;       // partner's address "ip:port"
};

// Every *.recpt of `dir`, oldest first (unreadable ones by their mtime).
// Nothing when the directory does not exist.
std::vector<PendingReceipt> read_pending(const std::filesystem::path& dir);

// "90", "90s", "15m", "2h", "3d", "1w", or sums such as "1h30m": seconds.
// Nothing for anything else (empty, negative, unknown unit, overflow).
std::optional<long> parse_duration(std::string_view text);
// Seconds as the largest two units: "3d4h", "2h5m", "42s".
std::string format_age(long seconds);
// The name of a receipt kind ("basic", "integrity", "signed").
const char* receipt_kind_name(int kind);

}  // namespace velmor::ctl
