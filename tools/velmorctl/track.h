// track: everything an installation's files say about one document, in time
// order. A document is named by its ISA control number (ISA13, nine digits)
// or by a seq_id ("pid-thread-number"), the number a process gives each
// transaction and writes into its transaction-log lines and the names of the
// files it keeps. Also the ISA fields, the transaction-log lines and the
// endpoints of tpartner.conf that resend shares.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/velmorctl/ctl.h"
#include "tools/velmorctl/installation.h"

namespace velmor::ctl {

namespace fs = std::filesystem;

// ---- ISA fields ----------------------------------------------------------------

// The identifiers (trailing blanks dropped) and control number of a text that
// starts with a whole ISA line (105 characters).
struct IsaFields {
  std::string sender;    // ISA06
  std::string receiver;  // ISA08
  std::string control;   // ISA13
};
std::optional<IsaFields> isa_fields(std::string_view text);
// Whether `text` is nine digits.
bool is_control_number(std::string_view text);

// ---- Transaction-log lines -------------------------------------------------------

// One line as the interfaces and the logger write it:
// time|msg_type|ISA field (104 characters)|partner|seq_id|status|message.
struct LogLine {
  std::time_t seconds = 0;  // the line's own time, read as local time
  int msg_type = 0;
  std::string isa;
  std::string partner;
  std::string seq;
  std::string status;
  std::string message;
};
// Nothing for a line not in that form.
std::optional<LogLine> parse_log_line(const std::string& line);

// ---- Endpoints of tpartner.conf ------------------------------------------------------

struct Endpoint {
  std::string name;
  std::string local_id;   // local_partner_id: our ISA identifier
  std::string remote_id;  // remote_partner_id: the partner's
  int priority = 0;
  std::string iap;        // iap_name of its local-certificate section
  std::string interface;  // int_name of the local-interface section that lists it
};
// The endpoints of a trading-partner file, as the daemons build them (local
// certificate sections' lists, then the interface sections). Throws
// CtlError(kExitInstall) when the file cannot be read.
std::vector<Endpoint> read_endpoints(const fs::path& tpartner);

// ---- What track looks for ---------------------------------------------------------

struct TrackId {
  bool control = false;  // ISA13; otherwise a seq_id
  std::string text;      // nine digits, or "a-b-c"
};
// Nothing when `text` is neither nine digits nor three numbers joined by '-'.
std::optional<TrackId> parse_track_id(std::string_view text);

// One thing an installation's files say about the document.
struct TrackEvent {
  std::time_t seconds = 0;  // a log line's own time, or a file's mtime
  long nanos = 0;           // 0 for a log line (its time has whole seconds)
  int step = 0;             // order within the same second: where in a trip it happens
  std::string kind;
  fs::path source;
  std::string text;
};

// Where track looks. Filled from an Installation by track_places; tests may
// fill one by hand.
struct TrackPlaces {
  std::vector<fs::path> trans_logs;    // *_trans.log files
  std::vector<fs::path> pending_dirs;  // pending-receipt stores
  std::vector<fs::path> receipt_dirs;  // receipt logs
  std::vector<fs::path> saved_dirs;    // failed- and invalid-message directories
  std::vector<fs::path> input_dirs;    // directory interfaces' indir
  std::vector<fs::path> output_dirs;   // directory interfaces' outdir
  std::vector<fs::path> status_dirs;   // where the servers write <endpoint>.stop/.start/.status
  // A running directory interface's mapping files ("seq%04d" of its seq_dir
  // name the input file of each document still waiting for its report),
  // and its pid, the first number of its seq_ids.
  struct SeqMap {
    fs::path dir;
    long pid = 0;
  };
  std::vector<SeqMap> seq_maps;
  std::vector<Endpoint> endpoints;
};
TrackPlaces track_places(const Installation& inst);

// Every event about `id`, in time order. A seq_id also brings in what is
// said about the control number of the document it names, when its lines
// and files name exactly one.
std::vector<TrackEvent> track_events(const TrackId& id, const TrackPlaces& places);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string format_time(std::time_t seconds);

}  // namespace velmor::ctl
