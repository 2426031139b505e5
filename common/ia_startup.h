// Process start-up shared by every program: the command line (ia_options.h),
// role by the program name's first letter, daemonising, pid file, signals, and
// the orderly exit vIaExit.
#pragma once

#include <cstddef>

#include "common/ia_options.h"

int init_ia_process(int argc, char** argv);
// Forks; the parent waits until the daemon calls ia_startup_complete (and
// exits 0) or ends before that (and exits with the daemon's exit status).
int iDaemonize(const char* directory, int detach);
// Tells the parent that started this daemon that start-up is complete; an
// exit before it counts as a failed start-up (and removes the pid file).
void ia_startup_complete();
int pid_file(const char* name);
void init_signal_handlers();
[[noreturn]] void vIaExit(int status);
// Start-up and exit steps for the process's shared-memory databases (the
// active-partner counts); a database that cannot be set up ends the process.
void vInitDBs();
void vCleanupDBs();
int iVerifyFilesAndDirsByProcess(int role);

// Chooses the role from `program` and sets the derived process-wide values
// (log path and file names, directories, transaction logs, IAP timers). An
// unsupported name or a missing log path ends the process through vIaExit(-1).
void init_globals();

// Role for a program name, -1 for an unsupported first letter.
int role_from_program_name(const char* name);
