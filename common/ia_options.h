// The command line and the option table's values: parsing, defaults, the
// usage text, the version banner and the dump of the settings in force.
#pragma once

#include <vector>

#include "common/ia_switches.h"

void parse_args(int argc, char** argv);
void init_switches();
void load_config_defaults();
void dump_config(int level, int source);
void print_version();
void store_build();

// One way of writing a row's option on the command line: its letter ("-c")
// or a long name (its own or an alias), with the argument that spelling
// takes (getopt's no_argument, required_argument or optional_argument).
struct OptionSpelling {
  char letter;            // 0 for a long name
  const char* long_name;  // nullptr for the letter
  int has_arg;
};
// Every spelling the command line accepts for a row, in the order the usage
// text lists them: the letter when it has one, the long name, its aliases.
// The manual pages' option lists are written from the same spellings.
std::vector<OptionSpelling> option_spellings(const ia_switch& sw);

// Writes the usage text to stdout or stderr (exposed for tests).
void print_usage(bool to_stderr);
// Writes the first `blocks` (1..3) blocks of the version banner at `level`.
void print_banner(int level, int blocks);
