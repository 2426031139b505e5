// The shared option table: one row per option with its letter, kind,
// default, the global it fills and its configuration key, and the five long
// aliases.
#pragma once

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
