// The five transaction log files, chosen by tctl class (0..4). Opened lazily
// for appending, once per file even when threads race; reopened by the first
// line after the log files were reopened (SIGUSR1), and closed at exit.
#pragma once

#include <cstddef>

// Writes one line with a single call to the class's file (standard error when
// the file cannot be opened). Returns 0, or -1 for a class outside 0..4.
int ia_trans_log_write(int tctl_class, const char* line, size_t len);
void ia_trans_logs_close();
