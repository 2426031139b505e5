// The logger's metrics file: counters of the reports and failed-message files
// it has recorded and, per sending process, the time of its last report,
// rewritten whole every 15 seconds by a thread of its own.
#include "interfaces/logger/logger_metrics.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/daemon.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/openmetrics.h"
#include "interfaces/failed_messages.h"

namespace {

using velmor::openmetrics::Registry;
using velmor::openmetrics::Type;

constexpr auto kWriteInterval = std::chrono::seconds(15);

constexpr const char* kTransactions = "velmor_transactions";
constexpr const char* kSavedFiles = "velmor_failed_message_files";
constexpr const char* kLastReport = "velmor_last_report_timestamp_seconds";

Registry& registry() {
  static Registry* metrics = [] {
    auto* r = new Registry;
    r->declare(kTransactions, Type::kCounter,
               "Transaction Reports recorded, by transaction log and status.");
    r->declare(kSavedFiles, Type::kCounter,
               "Failed-message files saved, by directory and kind (ascii document text, asn1 "
               "IA message).");
    r->declare(kLastReport, Type::kGauge,
               "Time of the last Transaction Report, by the kind of record it closes (the "
               "reporting process's role).",
               "seconds");
    return r;
  }();
  return *metrics;
}

// The directory's own name: "./invalid_messages" counts as "invalid_messages".
std::string directory_label(const char* directory) {
  const char* slash = std::strrchr(directory, '/');
  return slash != nullptr && slash[1] != '\0' ? slash + 1 : directory;
}

// A report names its sender only by the type of the record it closes: the
// hub closes "Std Client" records, an IAP "SSL Client" ones, and so on. Types
// outside the table share one label, so a stray sender cannot grow the file.
const char* process_label(int tctl_type) {
  const char* label = tctl_type_label(tctl_type);
  return label != nullptr ? label : "Unknown process";
}

// The series every run has from the start, at zero: status 0 of each
// transaction log and each file the logger can save.
void add_zero_series() {
  for (const char* log : ia_trans_log_names) {
    registry().add(kTransactions, {{"log", log}, {"status", "0"}}, 0);
  }
  const struct {
    const char* directory;
    const char* kind;
  } files[] = {{ia_to_remote_failed_dir, kFailedTextKind},
               {ia_to_remote_failed_dir, kFailedMessageKind},
               {ia_from_remote_failed_dir, kFailedTextKind},
               {ia_from_remote_failed_dir, kFailedMessageKind},
               {ia_invalid_dir, kFailedMessageKind}};
  for (const auto& file : files) {
    registry().add(kSavedFiles,
                   {{"directory", directory_label(file.directory)}, {"kind", file.kind}}, 0);
  }
}

// The file, the thread that rewrites it and how it is told to stop. Never
// destroyed: a process that exits early may leave the thread waiting on it.
struct Writer {
  std::optional<velmor::openmetrics::PublishedFile> file;
  std::mutex write_mutex;  // one write at a time, also should the thread outlive a stop
  IaThread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
};
Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

void write_metrics() {
  Writer& w = writer();
  std::lock_guard lock(w.write_mutex);
  w.file->write(registry().render());
}

void writer_loop() {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  while (!w.wake.wait_for(lock, kWriteInterval, [&] { return w.stopping; })) {
    lock.unlock();
    write_metrics();
    lock.lock();
  }
}

}  // namespace

void start_logger_metrics(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  writer().file.emplace(path);
  add_zero_series();
  write_metrics();
  if (const int error = writer().thread.start(writer_loop); error != 0) {
    ia_log(-1, "ERROR: Can't start the metrics thread: %s - metrics file written at exit only\n",
           std::strerror(error));
  }
}

void stop_logger_metrics() {
  Writer& w = writer();
  if (!w.file) return;
  {
    std::lock_guard lock(w.mutex);
    w.stopping = true;
  }
  w.wake.notify_all();
  w.thread.join_or_detach();
  write_metrics();
}

void count_report(const tctl* rec, int status, const SavedFiles& saved) {
  const int tctl_class = create_proc_seq_type(rec->tctl_type);
  if (tctl_class >= 0) {
    registry().add(kTransactions,
                   {{"log", ia_trans_log_names[tctl_class]}, {"status", std::to_string(status)}});
  }
  registry().set(kLastReport, {{"process", process_label(rec->tctl_type)}},
                 static_cast<std::int64_t>(std::time(nullptr)));
  count_saved_files(saved);
}

void count_saved_files(const SavedFiles& saved) {
  for (int i = 0; i < saved.count; ++i) {
    registry().add(kSavedFiles, {{"directory", directory_label(saved.files[i].directory)},
                                 {"kind", saved.files[i].kind}});
  }
}
