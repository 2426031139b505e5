// The logging routine: formats a line on the caller's stack and routes it by
// level to standard output, standard error, the log file and the error log;
// also the alert file and the reopen of all three files after SIGUSR1.
#include "common/ia_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/thread_registry.h"

namespace {

// Highest debug bit that names a tracing level.
constexpr int kHighestDebugBit = 4096;

// One output file: a descriptor, and whether it is ours to close (standard
// output and standard error stand in for files that could not be opened).
struct Sink {
  int fd = -1;  // -1: not open, lines for it are dropped
  bool owned = false;
};

// Guards the three sinks: every write holds it shared, so a reopen (holding it
// exclusively to swap a handle) never closes a descriptor under a writer.
std::shared_mutex handles_mutex;
Sink log_sink;
Sink err_sink;
Sink alert_sink;  // fd -1: alerts go to the error log

// Serialises reopens (restart_logs); guards the names below and opened_once.
std::mutex restart_logs;
char log_name_saved[velmor::kPathSize];
char err_name_saved[velmor::kPathSize];
char alert_name_saved[velmor::kPathSize];
bool has_log_name = false;
bool has_err_name = false;
bool has_alert_name = false;
bool opened_once = false;

// Grows by one with every (re)opening of the files, before a SIGUSR1's flag
// is cleared: a writer that finds the flag clear sees the new count.
std::atomic<unsigned> reopen_count{0};

struct Route {
  bool to_stdout = false;
  bool to_stderr = false;
  bool to_log = false;
  bool to_err = false;

  bool any() const { return to_stdout || to_stderr || to_log || to_err; }
};

bool is_debug_bit(int level) {
  return level > 0 && level <= kHighestDebugBit && (level & (level - 1)) == 0;
}

Route route_for(int level) {
  Route r;
  switch (level) {
    case -1:
      r.to_stderr = r.to_err = true;
      break;
    case -2:
      r.to_stdout = verbose_flag != 0;
      r.to_err = (debug_level & 1) != 0;
      break;
    case -3:
      r.to_stdout = true;
      break;
    case -4:
      r.to_log = true;
      break;
    case -5:
      r.to_err = true;
      break;
    case 0:
      r.to_stdout = r.to_log = true;
      break;
    default:
      r.to_err = is_debug_bit(level) && (debug_level & level) != 0;
      break;
  }
  return r;
}

// Writes one line with one call. The standard streams go through stdio so
// that lines stay in order with the program's other output there.
void write_line(int fd, const char* data, size_t len) {
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
    FILE* stream = fd == STDOUT_FILENO ? stdout : stderr;
    std::fwrite(data, 1, len, stream);
    std::fflush(stream);
    return;
  }
  velmor::write_all(fd, data, len);
}

// "YYYYmmdd HHMMSS.mmm:program(ppppp:tt):" into buf; returns its length.
size_t format_prefix(char* buf, size_t size) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &local);
  int pid = ia_pid != 0 ? ia_pid : static_cast<int>(getpid());
  int n = std::snprintf(buf, size, "%s.%03d:%s(%05d:%02d):", stamp,
                        static_cast<int>(now.tv_usec / 1000), program, pid, ia_get_thread());
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Formats and writes one line where `level` sends it. A line that does not fit
// the buffer is cut and still ends with a newline.
void route_line(int level, const char* format, va_list args) {
  Route r = route_for(level);
  if (!r.any()) return;

  char buf[kLogBufferSize];
  size_t prefix_len = r.to_err ? format_prefix(buf, sizeof buf) : 0;
  char* msg = buf + prefix_len;
  size_t room = sizeof buf - prefix_len;
  int n = std::vsnprintf(msg, room, format, args);
  if (n < 0) {
    std::fprintf(stderr, "ERROR: logging, vsprintf error, ret = %d.\n", n);
    return;
  }
  size_t msg_len = static_cast<size_t>(n);
  if (msg_len >= room) {
    msg_len = room - 1;
    msg[msg_len - 1] = '\n';
  }

  if (r.to_stderr) write_line(STDERR_FILENO, msg, msg_len);
  if (r.to_stdout) write_line(STDOUT_FILENO, msg, msg_len);
  if (!r.to_log && !r.to_err) return;
  std::shared_lock lock(handles_mutex);
  if (r.to_log && log_sink.fd >= 0) write_line(log_sink.fd, msg, msg_len);
  if (r.to_err && err_sink.fd >= 0) write_line(err_sink.fd, buf, prefix_len + msg_len);
}

// Puts `next` in place of `sink`; the old file is closed after the swap, when
// no writer can still be using it.
void swap_sink(Sink& sink, Sink next) {
  Sink old;
  {
    std::unique_lock lock(handles_mutex);
    old = sink;
    sink = next;
  }
  if (old.owned) ::close(old.fd);
}

int open_append(const char* name) {
  return ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// Remembers a name for later reopens; `name` may be the saved copy itself.
void save_name(char* saved, bool& has, const char* name) {
  has = name != nullptr;
  if (name != nullptr && name != saved) std::snprintf(saved, velmor::kPathSize, "%s", name);
}

// Opens one of the two log files, or falls back to a standard stream, and
// writes the file's start line at `level`. Caller holds restart_logs.
void reopen_file(Sink& sink, const char* name, int level, int fallback_fd, const char* cant_open) {
  const int fd = name != nullptr ? open_append(name) : -1;
  swap_sink(sink, fd >= 0 ? Sink{fd, true} : Sink{fallback_fd, false});
  // On a standard stream the start line is written at the first opening only.
  if (fd >= 0 || !opened_once) {
    unblocked_ia_log(level,
                     opened_once ? "Restarting log for %s Process ========\n"
                                 : "Starting %s Process ==================\n",
                     program);
  }
  if (fd < 0 && name != nullptr) unblocked_ia_log(-1, cant_open, name);
}

// Opens the error log, the log file and the alert file from the saved names.
// Caller holds restart_logs.
void reopen_locked() {
  const char* err_name = has_err_name ? err_name_saved : nullptr;
  const char* log_name = has_log_name ? log_name_saved : nullptr;
  const char* alert_name = has_alert_name ? alert_name_saved : nullptr;

  reopen_file(err_sink, err_name, -5, STDERR_FILENO, "Can't open %s, error Log to stderr\n");
  reopen_file(log_sink, log_name, -4, STDOUT_FILENO, "Can't open %s, Log to stdout\n");

  const int fd = alert_name != nullptr ? open_append(alert_name) : -1;
  swap_sink(alert_sink, fd >= 0 ? Sink{fd, true} : Sink{});
  if (alert_name != nullptr && fd < 0) {
    unblocked_ia_log(-1, "Can't open %s, Logging all alerts to %s\n", alert_name,
                     err_name != nullptr ? err_name : "stderr");
  }

  opened_once = true;
}

// Carries out the reopen a SIGUSR1 asked for, if no other thread has; `last`
// writes to the old files first. False when there was none to do.
template <typename LastWrite>
bool reopen_if_asked(LastWrite last) {
  if (ia_flushlogs.load() != 1) return false;
  std::lock_guard lock(restart_logs);
  if (ia_flushlogs.load() != 1) return false;
  last();
  ++reopen_count;
  // Cleared before reopening, so a SIGUSR1 that arrives meanwhile is kept.
  ia_flushlogs.store(0);
  reopen_locked();
  return true;
}

}  // namespace

void ia_vlog(int level, const char* format, va_list args) {
  if (!reopen_if_asked([&] { route_line(level, format, args); })) route_line(level, format, args);
}

unsigned ia_log_reopen_count() {
  reopen_if_asked([] {});
  return reopen_count.load();
}

void ia_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ia_vlog(level, format, args);
  va_end(args);
}

void unblocked_ia_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  route_line(level, format, args);
  va_end(args);
}

void ia_log_init(const char* log_name, const char* err_name, const char* alert_name) {
  std::lock_guard lock(restart_logs);
  save_name(log_name_saved, has_log_name, log_name);
  save_name(err_name_saved, has_err_name, err_name);
  save_name(alert_name_saved, has_alert_name, alert_name);
  ++reopen_count;
  reopen_locked();
}

void ia_log_close() {
  std::lock_guard lock(restart_logs);
  swap_sink(log_sink, {});
  swap_sink(err_sink, {});
  swap_sink(alert_sink, {});
}

void ia_write_alert(const char* line, size_t len) {
  std::shared_lock lock(handles_mutex);
  int fd = alert_sink.fd >= 0 ? alert_sink.fd : err_sink.fd;
  if (fd >= 0) write_line(fd, line, len);
}

bool ia_log_enabled(int level) { return route_for(level).any(); }

void dump_raw_input(const char* text, int length) {
  if (text == nullptr || length <= 0 || !ia_log_enabled(1)) return;
  const char* end = text + length;
  for (const char* line = text; line < end;) {
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', end - line));
    const char* line_end = nl != nullptr ? nl : end;
    if (line_end > line) ia_log(1, "  %.*s\n", static_cast<int>(line_end - line), line);
    line = line_end + 1;
  }
}

void ia_assert_failed(const char* module, int line) {
  std::fprintf(stderr, "ASSERT Failed: %s: line %d\n", module, line);
}
