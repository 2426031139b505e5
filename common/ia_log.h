// The one logging routine of the suite and its three files (log, error log,
// alert file). Levels and routing: see ia_log.cpp.
#pragma once

#include <cstdarg>
#include <cstddef>

constexpr size_t kLogBufferSize = 64 * 1024;

// Formats one line and routes it by level (-5..0, or one debug bit). Carries
// out a pending reopen of the files (ia_flushlogs).
void ia_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ia_vlog(int level, const char* format, va_list args);
// Same routing without the reopen check; used while the files are (re)opened.
void unblocked_ia_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Opens (or reopens) the three files; a null name means stdout/stderr.
void ia_log_init(const char* log_name, const char* err_name, const char* alert_name);
// Closes the three files (process exit).
void ia_log_close();

// Carries out a pending reopen (as ia_log does) and returns how many times the
// files have been opened or reopened so far. Files kept open elsewhere follow
// the same SIGUSR1: reopened when the count has moved on since they were.
unsigned ia_log_reopen_count();

// Writes one already formatted alert line to the alert file (or the error log
// when the alert file could not be opened) with a single write.
void ia_write_alert(const char* line, size_t len);

// True when `level` would produce output (lets callers skip costly dumps).
bool ia_log_enabled(int level);

// Reports a broken call (a missing argument, an index out of range) on
// standard error as "ASSERT Failed: <module>: line <line>".
void ia_assert_failed(const char* module, int line);

// Logs a text at level 1, one "  %s\n" line per non-empty line.
void dump_raw_input(const char* text, int length);
