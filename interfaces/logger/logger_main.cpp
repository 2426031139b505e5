// The logger process: the central receiver of Transaction Reports. It records
// each report in the transaction logs and keeps the buffers of failed
// transactions; it has no application side and accepts no documents. With
// metricsfile set it also publishes what it has recorded as OpenMetrics text.
#include "common/ia_globals.h"
#include "interfaces/inter_framework.h"
#include "interfaces/logger/logger_metrics.h"

namespace {

// A document sent here by mistake is refused, but its buffers are kept as
// from-remote failed-message files, so nothing is lost. (Any non-zero status
// other than a digest or signature mismatch selects that.)
int refuse_document(tctl* rec) {
  refuse_unexpected_tctl(rec);
  SavedFiles saved;
  save_transaction(rec, kStatusUnsupportedType, &saved);
  count_saved_files(saved);
  return -1;
}

int record_report(tctl* rec, int /*iPriority*/, int /*seq3*/) {
  SavedFiles saved;
  log_transaction(rec, rec->status, &saved);
  count_report(rec, rec->status, saved);
  return 0;
}

// The metrics file is the logger's only intake-like work: written from
// start-up on, and a last time once the listener has stopped.
int start_metrics(tctl* /*blank*/) {
  start_logger_metrics(ia_metrics_file);
  return 0;
}

constexpr inter_program kLogger = {
    .start_intake = start_metrics,
    .stop_intake = stop_logger_metrics,
    .from_server = refuse_document,
    .trans_report = record_report,
    .is_logger = true,
};

}  // namespace

int main(int argc, char** argv) { run_interface_process(argc, argv, kLogger); }
