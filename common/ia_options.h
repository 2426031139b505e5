// The command line and the option table's values: parsing, defaults, the
// usage text, the version banner and the dump of the settings in force.
#pragma once

#include "common/ia_switches.h"

void parse_args(int argc, char** argv);
void init_switches();
void load_config_defaults();
void dump_config(int level, int source);
void print_version();
void store_build();

// Writes the usage text to stdout or stderr (exposed for tests).
void print_usage(bool to_stderr);
// Writes the first `blocks` (1..3) blocks of the version banner at `level`.
void print_banner(int level, int blocks);
