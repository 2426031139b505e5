// pending: the receipts partners still owe, by partner, optionally only those
// older than an age. Exit 1 when --older-than finds any.
#include "tools/velmorctl/pending.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <map>

#include "common/ia_globals.h"
#include "common/tctl.h"
#include "formats/isa_layout.h"
#include "server/ia_receipt.h"
#include "tools/velmorctl/commands.h"

namespace velmor::ctl {

namespace {

// Copies `length` bytes of the fixed-width ISA line starting at `offset` and trims trailing blanks
// only, so "ACME      " becomes "ACME", leading blanks stay, and an all-blank field gives an empty
// string.
std::string isa_field(const char* isa, int offset, int length) {
  std::string field(isa + offset, static_cast<size_t>(length));
  const size_t end = field.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : field.substr(0, end + 1);
}

// Renders `t` in UTC with the thread-safe gmtime_r; "YYYY-MM-DD HH:MM:SS UTC" is 23 characters, so
// the 32-byte buffer holds it with its NUL.
std::string utc_time(std::time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Returns 0 when stat fails, so such a file sorts first and shows an age counted from the epoch.
std::time_t mtime_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

}  // namespace

// The error_code form of directory_iterator yields no entries for a missing or unreadable
// directory instead of throwing, which gives the empty result the header promises.
std::vector<PendingReceipt> read_pending(const fs::path& dir) {
  std::vector<PendingReceipt> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& path = entry.path();
    // The store's temporary files start with '.', its records never do.
    if (path.extension() != std::string(".") + kReceiptExtension ||
        path.filename().string()[0] == '.') {
      continue;
    }
    PendingReceipt r;
    r.file = path;
    pending_rec rec{};
    // A zero return means the store's reader took the file as a record, so every field comes from
    // the record; the control number keeps its full fixed width, untrimmed.
    if (iFile2Pend(&rec, path.c_str()) == 0) {
      r.readable = true;
      r.sender = isa_field(rec.isa_line, kIsaSenderOffset, kIsaIdLength);
      r.receiver = isa_field(rec.isa_line, kIsaReceiverOffset, kIsaIdLength);
      r.control = std::string(rec.isa_line + kIsaControlOffset, kIsaControlLength);
      r.time = static_cast<std::time_t>(rec.time);
      r.kind = rec.msg_type;
      r.peer = std::string(rec.ip) + ":" + std::to_string(rec.port);
    } else {
      // An unreadable file keeps empty IDs and is aged by its mtime, so it still sorts and can be
      // filtered; run_pending groups it under "(unreadable)".
      r.time = mtime_of(path);
    }
    found.push_back(std::move(r));
  }
  // Oldest first, with ties broken by path so the order is stable; run_pending relies on this when
  // it takes each group's front() as its oldest.
  std::sort(found.begin(), found.end(), [](const PendingReceipt& a, const PendingReceipt& b) {
    return a.time != b.time ? a.time < b.time : a.file < b.file;
  });
  return found;
}

// Sums number-unit pairs, e.g. "1h30m" is 1*3600 + 30*60 = 5400 seconds; a lone bare number counts
// as seconds.
std::optional<long> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long total = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Each pair must start with a digit, which rejects "-5m", "h" and "1hm".
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    long number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Stops before number * 10 + 9 could pass LONG_MAX.
      if (number > (LONG_MAX - 9) / 10) return std::nullopt;
      number = number * 10 + (text[i++] - '0');
    }
    // The unit stays 1 when the digits end the text; the branch below allows that only while
    // nothing has been summed yet.
    long unit = 1;
    if (i < text.size()) {
      switch (text[i++]) {
        case 's':
          unit = 1;
          break;
        case 'm':
          unit = 60;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'd':
          unit = 86400;
          break;
        case 'w':
          unit = 7 * 86400;
          break;
        default:
          return std::nullopt;
      }
    } else if (total != 0) {
      return std::nullopt;  // "1h30": a bare number only alone
    }
    // Rejects the pair when adding number * unit would overflow the running total.
    if (number > (LONG_MAX - total) / unit) return std::nullopt;
    total += number * unit;
  }
  return total;
}

// Gives the largest unit that fits plus the next smaller one and drops the rest, e.g. 93784 s is
// 1d (7384 s left) and 2h, so "1d2h".
std::string format_age(long seconds) {
  static constexpr struct {
    long size;
    char unit;
  } kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  // Under a minute the seconds are printed as they are; a negative age, from a time in the future,
  // shows as "0s".
  if (seconds < 60) return std::to_string(std::max(seconds, 0L)) + "s";
  // Only units from days down to minutes are tried, each paired with the next one; any value of 60
  // or more matches minutes at the latest, so the final return is not reached for those.
  for (size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    if (seconds < kUnits[i].size) continue;
    // The remainder below the major unit counted in the minor one, e.g. 3725 s: 3725 % 3600 = 125,
    // / 60 = 2, giving "1h2m".
    const long minor = seconds % kUnits[i].size / kUnits[i + 1].size;
    std::string text = std::to_string(seconds / kUnits[i].size) + kUnits[i].unit;
    if (minor > 0) text += std::to_string(minor) + kUnits[i + 1].unit;
    return text;
  }
  return {};
}

// Kinds outside the three receipt types print as "?".
const char* receipt_kind_name(int kind) {
  switch (kind) {
    case kMsgBasicReceipt:
      return "basic";
    case kMsgIntegrityReceipt:
      return "integrity";
    case kMsgSignedReceipt:
      return "signed";
    default:
      return "?";
  }
}

// Takes --older-than either as two arguments or as "--older-than=DURATION"; when it is given twice
// the last one wins, and anything else is a usage error.
int run_pending(const Installation& inst, const std::vector<std::string>& args, Output& out) {
  std::optional<long> older_than;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--older-than" && i + 1 < args.size()) {
      value = args[++i];
    } else if (args[i].rfind("--older-than=", 0) == 0) {
      value = args[i].substr(std::string("--older-than=").size());
    } else if (args[i] == "--older-than") {
      throw CtlError(kExitUsage, "pending: --older-than needs a DURATION");
    } else {
      throw CtlError(kExitUsage, "pending: unexpected argument " + args[i]);
    }
    older_than = parse_duration(value);
    if (!older_than) {
      throw CtlError(kExitUsage, "pending: not a duration: " + value + " (e.g. 90s, 15m, 2h, 1d)");
    }
  }
  const std::time_t now = std::time(nullptr);
  std::map<std::string, std::vector<PendingReceipt>> by_partner;
  for (PendingReceipt& r : read_pending(inst.pending_dir())) {
    // Keeps only receipts whose age (now minus their time) is at least the threshold.
    if (older_than && now - r.time < *older_than) continue;
    // The map orders partners by receiver ID; pushing in read_pending's order keeps each partner's
    // list oldest first.
    by_partner[r.readable ? r.receiver : std::string("(unreadable)")].push_back(std::move(r));
  }

  size_t count = 0;
  nlohmann::json partners = nlohmann::json::array();
  for (const auto& [partner, list] : by_partner) {
    count += list.size();
    const long oldest = static_cast<long>(now - list.front().time);
    out.line("partner " + partner + ": " + std::to_string(list.size()) + " pending, oldest " +
             format_age(oldest));
    nlohmann::json receipts = nlohmann::json::array();
    for (const PendingReceipt& r : list) {
      const long age = static_cast<long>(now - r.time);
      nlohmann::json item = {{"file", r.file.string()},
                             {"readable", r.readable},
                             {"time", utc_time(r.time)},
                             {"epoch", r.time},
                             {"age_seconds", age}};
      if (r.readable) {
        item.update({{"control", r.control},
                     {"sender", r.sender},
                     {"receiver", r.receiver},
                     {"kind", receipt_kind_name(r.kind)},
                     {"peer", r.peer}});
        out.line("  " + r.control + "  from " + r.sender + "  sent " + utc_time(r.time) + " (" +
                 format_age(age) + " ago)  " + receipt_kind_name(r.kind) + " receipt  " + r.peer +
                 "  " + r.file.filename().string());
      } else {
        out.line("  " + r.file.filename().string() + "  not a pending-receipt record, modified " +
                 utc_time(r.time));
      }
      receipts.push_back(std::move(item));
    }
    partners.push_back({{"partner", partner},
                        {"count", list.size()},
                        {"oldest_age_seconds", oldest},
                        {"receipts", std::move(receipts)}});
  }
  // Nothing matched: one line says so, naming the threshold when there was one.
  if (count == 0) {
    out.line(older_than ? "no pending receipts older than " + format_age(*older_than)
                        : "no pending receipts");
  }
  out.doc()["pending_dir"] = inst.pending_dir().string();
  // JSON null when no threshold was given.
  out.doc()["older_than_seconds"] = older_than ? nlohmann::json(*older_than) : nlohmann::json();
  out.doc()["count"] = count;
  out.doc()["partners"] = std::move(partners);
  // kExitFound only when a threshold was given and something passed it; without one the exit is
  // kExitOk even when receipts are pending.
  return older_than && count > 0 ? kExitFound : kExitOk;
}

}  // namespace velmor::ctl
