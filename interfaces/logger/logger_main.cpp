// The logger process: the central receiver of Transaction Reports. It records
// each report in the transaction logs and keeps the buffers of failed
// transactions; it has no application side and accepts no documents.
#include "interfaces/inter_framework.h"

namespace {

// A document sent here by mistake is refused, but its buffers are kept as
// from-remote failed-message files, so nothing is lost. (Any non-zero status
// other than a digest or signature mismatch selects that.)
int refuse_document(tctl* rec) {
  refuse_unexpected_tctl(rec);
  save_transaction(rec, kStatusUnsupportedType);
  return -1;
}

int record_report(tctl* rec, int /*iPriority*/, int /*seq3*/) {
  return log_transaction(rec, rec->status);
}

constexpr inter_program kLogger = {
    .start_intake = nullptr,
    .stop_intake = nullptr,
    .from_server = refuse_document,
    .trans_report = record_report,
    .is_logger = true,
};

}  // namespace

int main(int argc, char** argv) { run_interface_process(argc, argv, kLogger); }
