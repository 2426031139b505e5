// The logger's metrics: what it has recorded since it started, published as
// an OpenMetrics text file (option metricsfile) at start-up, every 15 seconds
// and once more at shutdown.
#pragma once

#include "common/tctl.h"
#include "interfaces/transaction_log.h"

// Writes the file (all counters at zero) and starts the thread that rewrites
// it every 15 seconds; nothing when `path` is empty. A failed write is logged
// once, and again only after a write has succeeded in between.
void start_logger_metrics(const char* path);
// Stops the thread and writes the file a last time.
void stop_logger_metrics();

// Counts a recorded Transaction Report (record type restored) with its
// status and the files saved for it, and notes when its sender last reported.
void count_report(const tctl* rec, int status, const SavedFiles& saved);
// Counts failed-message files saved for a record that is not a report.
void count_saved_files(const SavedFiles& saved);
