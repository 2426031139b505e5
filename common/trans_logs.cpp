// The five transaction log files of the interface processes and the logger,
// one per tctl class. Each is opened for appending by the first thread that
// needs it and kept open until the log files are reopened (SIGUSR1, so that
// a rotated file is let go) or the process exits; a file that cannot be
// opened is replaced by standard error until then.
#include "common/trans_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"

namespace {

constexpr int kClasses = 5;

struct TransLog {
  velmor::Fd fd;
  bool to_stderr = false;  // the open failed: lines go to standard error
  unsigned opened_at = 0;  // ia_log_reopen_count() when it was opened
};

// Guards the open state of the five files and serialises their writes.
std::mutex trans_log_mutex;
TransLog trans_logs[kClasses];

}  // namespace

int ia_trans_log_write(int tctl_class, const char* line, size_t len) {
  if (tctl_class < 0 || tctl_class >= kClasses || line == nullptr) return -1;
  std::lock_guard lock(trans_log_mutex);
  TransLog& log = trans_logs[tctl_class];
  // Read under the lock, so the writers of one file see the count grow in
  // their order: once a writer has moved to the new file, none goes back.
  const unsigned reopens = ia_log_reopen_count();
  if (reopens != log.opened_at) {
    log.fd.reset();
    log.to_stderr = false;
    log.opened_at = reopens;
  }
  if (!log.fd && !log.to_stderr) {
    log.fd.reset(
        ::open(ia_trans_log_names[tctl_class], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log.fd) {
      log.to_stderr = true;
      // ia_log never comes back here, so logging (and reopening the log
      // files, above) under the lock is safe.
      ia_log(-1, "ERROR: write_trans_log, can't open %s, Log to stderr\n",
             ia_trans_log_names[tctl_class]);
    }
  }
  velmor::write_all(log.to_stderr ? STDERR_FILENO : log.fd.get(), line, len);
  return 0;
}

void ia_trans_logs_close() {
  std::lock_guard lock(trans_log_mutex);
  for (TransLog& log : trans_logs) {
    log.fd.reset();
    log.to_stderr = false;
  }
}
