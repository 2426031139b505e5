// Process start-up shared by every program: option table and command line,
// role by the program name's first letter, daemonising, pid file, signals, and
// the orderly exit vIaExit.
#pragma once

#include <cstddef>

// Option kinds.
enum OptionKind : unsigned {
  kOptFlag = 0,
  kOptClearFlag = 1,
  kOptString = 2,
  kOptChar = 3,
  kOptInt = 4,
  kOptEnd = 5
};

struct ia_switch {
  char letter;
  unsigned kind;
  const char* default_text;  // strings
  int default_value;         // integers and flags
  void* value;               // int* or char[size]
  int size;
  int source;             // ConfigSource
  const char* long_name;  // also the configuration key
  const char* arg_name;   // placeholder in the usage text, or null
  const char* description;
  int arg_required;
};

extern ia_switch ia_switches[];  // ends with a row whose letter is 0

// Extra long option names, each standing for one letter of the table.
struct ia_alias {
  const char* name;
  int has_arg;  // 0 none, 1 required, 2 optional (as getopt_long's has_arg)
  char letter;
};
constexpr int kAliasCount = 5;
extern const ia_alias long_option_aliases[kAliasCount];

// Finds the row with a long name (exact) or, for a one-character key, the
// letter; null when none.
ia_switch* find_switch(const char* key);
ia_switch* find_switch_by_letter(char letter);

int init_ia_process(int argc, char** argv);
void parse_args(int argc, char** argv);
void init_switches();
void load_config_defaults();
void dump_config(int level, int source);
void print_version();
void store_build();
int iDaemonize(const char* directory, int detach);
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

// Writes the usage text to stdout or stderr (exposed for tests).
void print_usage(bool to_stderr);
// Writes the first `blocks` (1..3) blocks of the version banner at `level`.
void print_banner(int level, int blocks);
// Role for a program name, -1 for an unsupported first letter.
int role_from_program_name(const char* name);
