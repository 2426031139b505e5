// track: the transaction-log lines, pending receipts, receipts, saved
// failed and invalid messages, directory-interface files and endpoint status
// files that mention one document, in time order.
#include "tools/velmorctl/track.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "common/conf_text.h"
#include "common/ia_config.h"
#include "common/ossl_ptr.h"
#include "common/tctl.h"
#include "formats/isa_layout.h"
#include "interfaces/dirinter/dir_inter.h"
#include "tools/velmorctl/commands.h"
#include "tools/velmorctl/pending.h"
#include "tools/velmorctl/resend.h"

namespace velmor::ctl {

namespace {

// parse_log_line takes exactly this many characters between the second bar and the third.
constexpr int kIsaFieldWidth = 104;  // a transaction-log line's ISA field
// Saved binary messages are searched for their ISA line only up to this size.
constexpr std::uintmax_t kLargestSearched = 1 << 20;

// Where in a document's trip each kind of event happens, for events within
// the same second (log lines carry whole seconds only). A server's line is
// written when the interface has reported the delivery, so after its file.
enum Step : int {
  // Within one second, step is compared before nanoseconds, so these values order events even when
  // file times say otherwise.
  kStepInput = 0,
  kStepPending = 1,
  kStepSaved = 2,
  kStepSent = 3,
  kStepStatus = 4,
  kStepDelivered = 5,
  kStepReceived = 6,
  kStepReceiptSent = 7,
  kStepReceiptLog = 8,
  kStepReceiptIn = 9,
};

// Only trailing spaces are removed, since ISA identifiers are padded on the right with spaces.
std::string trimmed_right(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// Reads at most limit bytes. A shorter file gives fewer bytes and a missing file gives an empty
// string, because the result is cut to gcount.
std::string read_prefix(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(limit), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// Returns false when the file does not exist, so add_file drops events for files that are absent.
bool mtime_of(const fs::path& path, std::time_t* seconds, long* nanos) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *seconds = st.st_mtim.tv_sec;
  *nanos = st.st_mtim.tv_nsec;
  return true;
}

// Regular files of a directory, sorted by name; nothing when it is missing.
std::vector<fs::path> files_of(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code form makes a missing directory end the loop with no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // Sorting by path makes the scan order, and the order of ties in the later stable sort,
  // repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// The seq_id written into a saved or delivered file's name after `prefix`
// ("ascii-1-2-3-XXXXXX" gives "1-2-3"); empty when it has none.
std::string seq_in_name(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return {};
  size_t end = prefix.size();
  // Three digit runs must each be followed by '-', and the third dash is left out of the result.
  // For "ascii-1-2-3-XXXXXX" the runs end at the positions of 7, 9 and 11, giving substr(6, 5) =
  // "1-2-3". "ascii-1-2-3" has no third dash and gives an empty result.
  for (int part = 0; part < 3; ++part) {
    const size_t digits = end;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    if (end == digits || end >= name.size() || name[end] != '-') return {};
    if (part < 2) ++end;
  }
  return name.substr(prefix.size(), end - prefix.size());
}

// Where the first ISA line with a control number starts in `bytes` (a text,
// or a binary message that carries one), or npos.
size_t isa_start(std::string_view bytes) {
  // Every "ISA" in the bytes is tried, and the first one that parses as a full header with a
  // control number wins.
  for (size_t at = bytes.find("ISA"); at != std::string_view::npos;
       at = bytes.find("ISA", at + 1)) {
    if (isa_fields(bytes.substr(at))) return at;
  }
  return std::string_view::npos;
}

// Unknown types give nullptr, and the log event's text then leaves out the kind.
const char* message_kind_name(int msg_type) {
  switch (msg_type) {
    case kMsgBasicEdi:
      return "BASIC_EDI";
    case kMsgIntegrityEdi:
      return "INTEGRITY_EDI";
    case kMsgSignedEdi:
      return "SIGNED_EDI";
    case kMsgBasicReceipt:
      return "BASIC_RECEIPT";
    case kMsgIntegrityReceipt:
      return "INTEGRITY_RECEIPT";
    case kMsgSignedReceipt:
      return "SIGNED_RECEIPT";
    case kMsgIaStatus:
      return "IA_STATUS";
    default:
      return nullptr;
  }
}

// What a transaction log's lines are about, by its name.
struct LogMeaning {
  const char* name;
  const char* what;
  Step step;
};
// A log whose file name is not in this table is described by its file name and placed at
// kStepSent.
constexpr LogMeaning kLogMeanings[] = {
    {"client_trans.log", "document to a partner", kStepSent},
    {"receipt_trans.log", "receipt to a partner", kStepReceiptSent},
    {"server_trans.log", "document from a partner, standard server", kStepReceived},
    {"hipri_trans.log", "document from a partner, high-priority server", kStepReceived},
    {"rec_inc_trans.log", "receipt or status from a partner", kStepReceiptIn},
};

// Collects the events of one search; remembers the control numbers and ISA
// identifier pairs the matching lines and files name.
class Collector {
 public:
  // Keeps a reference to places, so places must outlive the Collector.
  Collector(const TrackPlaces& places, const TrackId& id) : places_(places), id_(id) {}

  // The order of the scans does not matter for the result, because track_events sorts all events
  // afterwards.
  void run() {
    for (const fs::path& log : places_.trans_logs) scan_log(log);
    for (const fs::path& dir : places_.pending_dirs) scan_records(dir, true);
    for (const fs::path& dir : places_.receipt_dirs) scan_records(dir, false);
    for (const fs::path& dir : places_.saved_dirs) scan_saved(dir);
    for (const fs::path& dir : places_.input_dirs) scan_input(dir);
    for (const fs::path& dir : places_.output_dirs) scan_output(dir);
    for (const TrackPlaces::SeqMap& map : places_.seq_maps) scan_seq_map(map);
  }
  // Status files of the endpoints of the identifier pairs seen.
  void run_status() {
    // An endpoint matches an identifier pair in either direction, so documents both sent and
    // received find it.
    std::set<std::string> names;
    for (const auto& [sender, receiver] : pairs_) {
      for (const Endpoint& e : places_.endpoints) {
        if ((e.local_id == sender && e.remote_id == receiver) ||
            (e.local_id == receiver && e.remote_id == sender)) {
          names.insert(e.name);
        }
      }
    }
    for (const fs::path& dir : places_.status_dirs) {
      for (const std::string& name : names) {
        // add_file skips files that do not exist, so only the status files that are present become
        // events.
        add_file(dir / (name + ".stop"), "status", kStepStatus,
                 "endpoint " + name + " stopped by the partner's status message");
        add_file(dir / (name + ".start"), "status", kStepStatus,
                 "endpoint " + name + " restarted by the partner's status message");
        add_file(dir / (name + ".status"), "status", kStepStatus,
                 "endpoint " + name + ": status message from the partner kept");
      }
    }
  }

  // The events collected since the last take.
  std::vector<TrackEvent> take() { return std::exchange(events_, {}); }
  const std::set<std::string>& controls() const { return controls_; }

 private:
  bool wanted(const std::string& control, const std::string& seq) const {
    // In a control search an empty control never matches. A seq search compares the normalised
    // seq_id text exactly, so "1-2-3" matches only "1-2-3".
    return id_.control ? !control.empty() && control == id_.text : seq == id_.text;
  }

  // Only a complete ISA header records its control number and identifier pair; these feed
  // controls() and run_status.
  void note(std::string_view isa_text) {
    if (std::optional<IsaFields> isa = isa_fields(isa_text)) {
      controls_.insert(isa->control);
      pairs_.insert({isa->sender, isa->receiver});
    }
  }

  void add_file(const fs::path& file, const std::string& kind, Step step, const std::string& text) {
    TrackEvent event;
    if (!mtime_of(file, &event.seconds, &event.nanos)) return;
    event.step = step;
    event.kind = kind;
    event.source = file;
    event.text = text;
    events_.push_back(std::move(event));
  }

  void scan_log(const fs::path& log) {
    const std::string name = log.filename().string();
    const LogMeaning* meaning = nullptr;
    for (const LogMeaning& m : kLogMeanings) {
      // File names in kLogMeanings are distinct, so at most one entry matches.
      if (name == m.name) meaning = &m;
    }
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      std::optional<LogLine> parsed = parse_log_line(line);
      if (!parsed) continue;
      std::string control;
      // If the field does not parse as a full header, control stays empty and the line can only
      // match a seq search.
      if (std::optional<IsaFields> isa = isa_fields(parsed->isa + " ")) control = isa->control;
      if (!wanted(control, parsed->seq)) continue;
      note(parsed->isa + " ");
      std::string text = meaning != nullptr ? meaning->what : name;
      if (const char* kind = message_kind_name(parsed->msg_type)) text += std::string(", ") + kind;
      text += ", status " + parsed->status + " " + parsed->message + ", seq_id " + parsed->seq;
      if (!parsed->partner.empty()) text += ", partner " + parsed->partner;
      TrackEvent event;
      event.seconds = parsed->seconds;
      event.step = meaning != nullptr ? meaning->step : kStepSent;
      event.kind = "log";
      event.source = log;
      event.text = text;
      events_.push_back(std::move(event));
    }
  }

  // Pending-receipt and receipt-log records, read by the store's reader.
  void scan_records(const fs::path& dir, bool pending) {
    for (const PendingReceipt& r : read_pending(dir)) {
      // Records are matched by control alone, with an empty seq. A seq search therefore never
      // matches them, because parse_track_id never gives an empty text.
      if (!r.readable || !wanted(r.control, "")) continue;
      controls_.insert(r.control);
      pairs_.insert({r.sender, r.receiver});
      const std::string kind = receipt_kind_name(r.kind);
      add_file(r.file, pending ? "pending" : "receipt", pending ? kStepPending : kStepReceiptLog,
               pending ? "pending receipt: " + r.receiver + " still owes the " + kind +
                             " receipt of " + r.control
                       : kind + " receipt of " + r.control + " from " + r.receiver + " logged");
    }
  }

  void scan_saved(const fs::path& dir) {
    const std::string dir_name = dir.filename().string();
    std::string what = "saved";
    if (dir_name == "to_remote_failed_messages") what = "failed on its way to a partner";
    if (dir_name == "from_remote_failed_messages") what = "failed on its way in from a partner";
    if (dir_name == "invalid_messages") what = "invalid message from a partner";
    for (const fs::path& file : files_of(dir)) {
      const std::string name = file.filename().string();
      const bool text_file = name.rfind("ascii-", 0) == 0;
      const std::string seq = seq_in_name(name, text_file ? "ascii-" : "asn1-");
      // A seq_id search needs nothing of a file but the seq_id in its name.
      if (seq.empty() || (!id_.control && seq != id_.text)) continue;
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(file, ec);
      std::string head;
      size_t isa_at = std::string::npos;
      // Files larger than 1 MiB, or whose size cannot be read, are not opened. Their control stays
      // empty, so only a seq search finds them.
      if (!ec && size <= kLargestSearched) {
        // A text file must begin with its ISA header, so only its first kIsaLength bytes are read.
        // A binary file is read whole and searched for the header.
        head = read_prefix(file, text_file ? velmor::kIsaLength : size);
        isa_at = text_file ? (isa_fields(head) ? 0 : std::string::npos) : isa_start(head);
      }
      const std::string_view isa =
          isa_at == std::string::npos ? std::string_view() : std::string_view(head).substr(isa_at);
      // isa_at was found by isa_fields succeeding on this same text, so the dereference here has a
      // value.
      const std::string control = isa.empty() ? "" : isa_fields(isa)->control;
      if (!wanted(control, seq)) continue;
      note(isa);
      // A file whose extension is kResentSuffix has been resent, and its text says so.
      const bool resent = file.extension() == kResentSuffix;
      add_file(file, "saved", kStepSaved,
               std::string(text_file ? "document text" : "IA message") + " " + what + ", seq_id " +
                   seq + (resent ? ", resent since" : ""));
    }
  }

  // The directory interface's input files: NAME.edi or NAME.hpr and their
  // state names (.prepared, .sent, .failed, and numbered copies).
  void scan_input(const fs::path& dir) {
    // Input files are looked at only in a control search.
    if (!id_.control) return;  // their names carry no seq_id
    for (const fs::path& file : files_of(dir)) {
      const std::string name = file.filename().string();
      // The substring tests also accept state names and numbered copies such as "x.edi.sent".
      if (name.find(".edi") == std::string::npos && name.find(".hpr") == std::string::npos) {
        continue;
      }
      const std::string head = read_prefix(file, velmor::kIsaLength);
      const std::optional<IsaFields> fields = isa_fields(head);
      if (!fields || fields->control != id_.text) continue;
      note(head);
      std::string state = "waiting to be taken";
      // Later tests override earlier ones, so a name containing both ".prepared" and ".failed" is
      // reported as failed.
      if (name.find(".prepared") != std::string::npos) state = "taken, waiting for its report";
      if (name.find(".sent") != std::string::npos) state = "handed on (sent)";
      if (name.find(".failed") != std::string::npos) state = "failed";
      add_file(file, "input", kStepInput, "input file, " + state);
    }
  }

  // The input file a directory interface took as this seq_id and still
  // waits for the report of: its mapping file names it.
  void scan_seq_map(const TrackPlaces::SeqMap& map) {
    if (id_.control) return;
    long pid = 0;
    int thread = 0;
    int number = 0;
    // The seq_id is read as pid-thread-number. Only the map of the process whose pid equals the
    // first number is used.
    if (std::sscanf(id_.text.c_str(), "%ld-%d-%d", &pid, &thread, &number) != 3 || pid != map.pid) {
      return;
    }
    char name[16];
    // The number modulo kSeqFileCount picks the mapping file. Number 12 gives "seq0012" when
    // kSeqFileCount is above 12.
    std::snprintf(name, sizeof name, "seq%04d", number % kSeqFileCount);
    std::ifstream in(map.dir / name, std::ios::binary);
    // The mapping file's whole content is used as the taken file's path, exactly as written.
    const std::string taken((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (taken.empty()) return;
    // The .prepared name is tried first, then the plain name. The first one with content gives the
    // single event.
    for (const fs::path& file : {fs::path(taken + ".prepared"), fs::path(taken)}) {
      const std::string head = read_prefix(file, velmor::kIsaLength);
      if (head.empty()) continue;
      note(head);
      add_file(file, "input", kStepInput,
               "input file taken as seq_id " + id_.text + ", waiting for its report (" +
                   (map.dir / name).string() + ")");
      return;
    }
  }

  // Documents the directory interface delivered: "ia-<seq_id>-XXXXXX.edi".
  void scan_output(const fs::path& dir) {
    for (const fs::path& file : files_of(dir)) {
      const std::string name = file.filename().string();
      const std::string seq = seq_in_name(name, "ia-");
      // In a seq search, files with another seq_id are skipped before they are opened.
      if (!id_.control && seq != id_.text) continue;
      const std::string head = read_prefix(file, velmor::kIsaLength);
      const std::optional<IsaFields> fields = isa_fields(head);
      // A file without a parseable header can still match a seq search by its name.
      if (!wanted(fields ? fields->control : "", seq)) continue;
      note(head);
      add_file(file, "delivered", kStepDelivered,
               "delivered to the application" + (seq.empty() ? "" : ", seq_id " + seq));
    }
  }

  const TrackPlaces& places_;
  // id_ is a copy, while places_ is a reference. controls_ and pairs_ keep growing across run()
  // and run_status().
  const TrackId id_;
  std::vector<TrackEvent> events_;
  std::set<std::string> controls_;
  std::set<std::pair<std::string, std::string>> pairs_;
};

}  // namespace

std::optional<IsaFields> isa_fields(std::string_view text) {
  using velmor::kIsaControlLength;
  using velmor::kIsaControlOffset;
  using velmor::kIsaIdLength;
  // The text must start with "ISA" and be at least kIsaLength long. Fields are taken at the fixed
  // offsets of isa_layout.
  if (text.size() < static_cast<size_t>(velmor::kIsaLength) || text.substr(0, 3) != "ISA") {
    return std::nullopt;
  }
  IsaFields fields;
  fields.sender = trimmed_right(text.substr(velmor::kIsaSenderOffset, kIsaIdLength));
  fields.receiver = trimmed_right(text.substr(velmor::kIsaReceiverOffset, kIsaIdLength));
  fields.control = std::string(text.substr(kIsaControlOffset, kIsaControlLength));
  // A control field that is not all digits of kIsaControlLength makes the whole header invalid.
  if (!is_control_number(fields.control)) return std::nullopt;
  return fields;
}

bool is_control_number(std::string_view text) {
  return text.size() == static_cast<size_t>(velmor::kIsaControlLength) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<LogLine> parse_log_line(const std::string& line) {
  const size_t kind_bar = line.find('|');
  if (kind_bar == std::string::npos) return std::nullopt;
  const size_t isa_bar = line.find('|', kind_bar + 1);
  // The line must have two bars, then exactly kIsaFieldWidth characters of ISA, then a third bar.
  if (isa_bar == std::string::npos || line.size() < isa_bar + 1 + kIsaFieldWidth + 1 ||
      line[isa_bar + 1 + kIsaFieldWidth] != '|') {
    return std::nullopt;
  }
  LogLine parsed;
  std::tm when{};
  // The line starts with "YYYYMMDD HHMMSS". mktime reads it as local time, and tm_isdst -1 lets
  // mktime decide whether daylight saving time applies.
  if (std::sscanf(line.c_str(), "%4d%2d%2d %2d%2d%2d", &when.tm_year, &when.tm_mon, &when.tm_mday,
                  &when.tm_hour, &when.tm_min, &when.tm_sec) != 6) {
    return std::nullopt;
  }
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  when.tm_isdst = -1;
  parsed.seconds = std::mktime(&when);
  // atoi gives 0 for a kind that is not a number, and message_kind_name then names nothing.
  parsed.msg_type = std::atoi(line.c_str() + kind_bar + 1);
  parsed.isa = line.substr(isa_bar + 1, kIsaFieldWidth);
  std::vector<std::string> rest;
  std::istringstream fields(line.substr(isa_bar + 1 + kIsaFieldWidth + 1));
  // Only partner, seq and status are split at '|'. The message takes the rest of the line,
  // including any further bars.
  for (std::string field; rest.size() < 3 && std::getline(fields, field, '|');) {
    rest.push_back(field);
  }
  // A line with fewer than three fields after the ISA is rejected; the message may be empty.
  if (rest.size() < 3) return std::nullopt;
  parsed.partner = rest[0];
  parsed.seq = rest[1];
  parsed.status = rest[2];
  std::getline(fields, parsed.message);
  return parsed;
}

std::vector<Endpoint> read_endpoints(const fs::path& tpartner) {
  ConfPtr conf(NCONF_new(nullptr));
  long line = 0;
  if (!conf || NCONF_load(conf.get(), tpartner.c_str(), &line) <= 0) {
    // ERR_clear_error clears OpenSSL's error queue so the failed load is not reported again by
    // later OpenSSL calls.
    ERR_clear_error();
    throw CtlError(kExitInstall, "cannot read the trading-partner file " + tpartner.string() +
                                     (line > 0 ? " (line " + std::to_string(line) + ")" : ""));
  }
  auto list = [&](const std::string& section, const char* key) {
    return split_list(conf_text(conf.get(), section.c_str(), key), kCommaOrSpace);
  };
  auto text = [&](const std::string& section, const char* key) {
    const char* value = conf_text(conf.get(), section.c_str(), key);
    return std::string(value != nullptr ? value : "");
  };
  std::vector<Endpoint> endpoints;
  // Each local certificate named in the default section lists its endpoints. An endpoint's own
  // section gives its identifiers and priority, and the certificate's section gives its iap name.
  for (const std::string& local : list("default", "local_certificates")) {
    for (const std::string& name : list(local, "endpoints")) {
      Endpoint e;
      e.name = name;
      e.local_id = text(name, "local_partner_id");
      e.remote_id = text(name, "remote_partner_id");
      e.priority = std::atoi(text(name, "priority").c_str());
      e.iap = text(local, "iap_name");
      endpoints.push_back(std::move(e));
    }
  }
  // A second pass sets each endpoint's interface. An endpoint listed under several interfaces
  // keeps the last one, and an endpoint listed under none keeps an empty interface.
  for (const std::string& section : list("default", "local_interfaces")) {
    const std::string interface = text(section, "int_name");
    for (const std::string& name : list(section, "endpoints")) {
      for (Endpoint& e : endpoints) {
        if (e.name == name) e.interface = interface;
      }
    }
  }
  return endpoints;
}

std::optional<TrackId> parse_track_id(std::string_view text) {
  // Control numbers are checked first, so a run of digits of that length is always taken as a
  // control number.
  if (is_control_number(text)) return TrackId{true, std::string(text)};
  // Three numbers joined by '-', written as the processes write them: no
  // leading zeros.
  std::string seq;
  for (int part = 0; part < 3; ++part) {
    // The first two parts end at the next '-' and the third takes the rest. "1-2-3-4" fails,
    // because its third part "3-4" contains a non-digit.
    const size_t dash = part < 2 ? text.find('-') : text.size();
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, dash);
    long long value = 0;
    // At most 10 digits are allowed, so the long long cannot overflow before the check against the
    // int limit.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    for (const char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
    // to_string drops leading zeros, so "007-1-2" is searched as "7-1-2".
    seq += (part > 0 ? "-" : "") + std::to_string(value);
    // min covers the third part, where dash equals the size of the text.
    text.remove_prefix(std::min(text.size(), dash + 1));
  }
  return TrackId{false, seq};
}

TrackPlaces track_places(const Installation& inst) {
  TrackPlaces places;
  std::set<fs::path> dirs;
  // The set removes duplicate directories, so a directory shared by several processes, or by the
  // core, is scanned once.
  for (const Process& p : inst.processes()) dirs.insert(p.dir);
  dirs.insert(inst.core_dir());
  for (const fs::path& dir : dirs) {
    for (const fs::path& file : files_of(dir)) {
      const std::string name = file.filename().string();
      // Any file whose name ends in "_trans.log" is scanned; the name must be longer than the
      // suffix alone.
      if (name.size() > 10 && name.compare(name.size() - 10, 10, "_trans.log") == 0) {
        places.trans_logs.push_back(file);
      }
    }
    for (const char* saved :
         {"to_remote_failed_messages", "from_remote_failed_messages", "invalid_messages"}) {
      if (fs::is_directory(dir / saved)) places.saved_dirs.push_back(dir / saved);
    }
  }
  places.pending_dirs.push_back(inst.pending_dir());
  places.receipt_dirs.push_back(inst.receipts_dir());
  // Status files are searched in the standard and high-priority servers' directories, each
  // directory once.
  for (int type : {kSectStdServer, kSectHprServer}) {
    for (const Process* p : inst.of_type(type)) {
      if (std::find(places.status_dirs.begin(), places.status_dirs.end(), p->dir) ==
          places.status_dirs.end()) {
        places.status_dirs.push_back(p->dir);
      }
    }
  }
  for (int type : {kSectDirectory, kSectRaw}) {
    for (const Process* p : inst.of_type(type)) {
      if (auto in = inst.process_path(*p, "indir", "in_dir")) places.input_dirs.push_back(*in);
      if (auto out = inst.process_path(*p, "outdir", "out_dir")) places.output_dirs.push_back(*out);
      std::ifstream pid_file(p->pid_file);
      long pid = 0;
      const auto seq = inst.process_path(*p, "seqdir", "seq_dir");
      // A seq map is used only when the process has a seqdir and its pid file holds a pid greater
      // than 1.
      if (seq && pid_file >> pid && pid > 1) places.seq_maps.push_back({*seq, pid});
    }
  }
  const fs::path tpartner = inst.tpartner_file();
  // A missing trading-partner file gives no endpoints. An existing but unreadable one throws
  // CtlError from read_endpoints.
  if (fs::exists(tpartner)) places.endpoints = read_endpoints(tpartner);
  return places;
}

std::vector<TrackEvent> track_events(const TrackId& id, const TrackPlaces& places) {
  Collector first(places, id);
  first.run();
  std::vector<TrackEvent> events = first.take();
  Collector* last = &first;
  std::optional<Collector> by_control;
  // A seq search is widened to a control search only when exactly one control number was found.
  // With none or several found, the search is not widened.
  if (!id.control && first.controls().size() == 1) {
    const TrackId control_id{true, *first.controls().begin()};
    by_control.emplace(places, control_id);
    by_control->run();
    std::vector<TrackEvent> more = by_control->take();
    std::move(more.begin(), more.end(), std::back_inserter(events));
    last = &*by_control;
  }
  // Status files are found from the identifier pairs seen by the last search run, which is the
  // control search when there was one.
  last->run_status();
  std::vector<TrackEvent> status = last->take();
  std::move(status.begin(), status.end(), std::back_inserter(events));
  // One event per file, and per line of a log: the search by control number
  // meets the seq_id's own again.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<TrackEvent> unique;
  for (TrackEvent& e : events) {
    // Non-log events are made unique by file alone; log events by file and text, since one log
    // holds many lines.
    const std::string line = e.kind == "log" ? e.text : "";
    if (seen.insert({e.source.string(), line}).second) unique.push_back(std::move(e));
  }
  // Events are sorted by seconds, then step, then nanoseconds. A log line of sending at 10 s (step
  // 3) comes after a saved file at 10.9 s (step 2).
  std::stable_sort(unique.begin(), unique.end(), [](const TrackEvent& a, const TrackEvent& b) {
    return std::tie(a.seconds, a.step, a.nanos) < std::tie(b.seconds, b.step, b.nanos);
  });
  return unique;
}

std::string format_time(std::time_t seconds) {
  std::tm local{};
  // Local time is used, the same as parse_log_line's mktime, so log times print as they were
  // written.
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

int run_track(const Installation& inst, const std::vector<std::string>& args, Output& out) {
  // track needs exactly one argument.
  if (args.size() != 1) throw CtlError(kExitUsage, "track takes one ID (ISA13 or seq_id)");
  const std::optional<TrackId> id = parse_track_id(args[0]);
  if (!id) {
    throw CtlError(kExitUsage, "track: " + args[0] +
                                   " is neither an ISA control number (nine digits) nor a seq_id "
                                   "(three numbers joined by '-')");
  }
  const std::vector<TrackEvent> events = track_events(*id, track_places(inst));
  if (out.json()) {
    nlohmann::json list = nlohmann::json::array();
    for (const TrackEvent& e : events) {
      list.push_back({{"time", format_time(e.seconds)},
                      {"epoch", e.seconds},
                      {"source", e.source.string()},
                      {"kind", e.kind},
                      {"text", e.text}});
    }
    out.doc()["id"] = id->text;
    out.doc()["events"] = std::move(list);
  } else {
    for (const TrackEvent& e : events) {
      std::string kind = e.kind;
      // The kind is padded to 9 characters so the text column lines up; longer kinds are kept
      // whole.
      kind.resize(std::max<size_t>(kind.size(), 9), ' ');
      out.line(format_time(e.seconds) + "  " + kind + "  " + e.text + "  [" + e.source.string() +
               "]");
    }
  }
  // After any output, an empty result warns and exits with kExitFound.
  if (events.empty()) {
    out.warn("nothing in " + inst.core_dir().string() + " mentions " +
             (id->control ? "control number " : "seq_id ") + id->text);
    return kExitFound;
  }
  return kExitOk;
}

}  // namespace velmor::ctl
