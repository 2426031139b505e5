// The command line against the shared option table: defaults, getopt_long
// parsing, the usage text, the version banner, the build record and the dump
// of configuration values by source.
#include "common/ia_options.h"

#include <getopt.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/conf_text.h"
#include "common/ia_config.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"

#ifndef VELMOR_BUILD_PLATFORM
// When the build does not define the platform, date or flags, the matching build-record line
// carries only its label.
#define VELMOR_BUILD_PLATFORM ""
#endif
#ifndef VELMOR_BUILD_DATE
#define VELMOR_BUILD_DATE ""
#endif
#ifndef VELMOR_BUILD_CFLAGS
#define VELMOR_BUILD_CFLAGS ""
#endif

namespace {

using velmor::copy_cut;

// At most this many table rows get getopt entries; init_switches stops there, but print_usage
// still lists every row.
constexpr int kRowCapacity = 64;
// Short-option string and long-option list, built once by init_switches.
char short_options[3 * kRowCapacity + 2];
// One long option per row (up to kRowCapacity), then one per alias, then the all-zero end entry
// getopt_long needs.
option long_options[kRowCapacity + kAliasCount + 1];
// Set once the arrays are built, so later parse_args calls reuse them.
bool switches_built = false;

// Logged line by line at level 1 by store_build; each entry already ends with its newline.
constexpr const char* kBuildRecord[] = {
    "BUILD_version: 3.3.0\n",
    "BUILD_platform: " VELMOR_BUILD_PLATFORM "\n",
    "BUILD_date: " VELMOR_BUILD_DATE "\n",
    "BUILD_cflags: " VELMOR_BUILD_CFLAGS "\n",
    "BUILD_ia_version: 21\n",
    "BUILD_openssl_ver: \n",
};

bool takes_argument(const ia_switch& sw) {
  return sw.kind == kOptString || sw.kind == kOptChar || sw.kind == kOptInt;
}

// Maps a row to getopt's constant: a kOptInt row with arg_required false gives optional_argument,
// so its letter is followed by two colons in short_options.
int row_has_arg(const ia_switch& sw) {
  if (!takes_argument(sw)) return no_argument;
  return sw.arg_required ? required_argument : optional_argument;
}

// The unsigned char cast keeps isalnum defined for bytes above 127.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Decimal number as the command line takes it: leading digits after optional
// blanks and sign; false when there are none or the value does not fit an int.
bool parse_decimal(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Trailing text is ignored: "12abc" gives 12, "abc" fails because nothing was read, and a value
  // beyond int range fails even where long is wider.
  if (end == text || errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
  *out = v;
  return true;
}

// Applies one command-line option to its row; false marks an error.
bool apply_option(ia_switch& sw, int argc, char** argv) {
  switch (sw.kind) {
    // A flag row is set to 1 and a clear-flag row to 0; either way the row's source becomes the
    // command line.
    case kOptFlag:
    case kOptClearFlag:
      *static_cast<int*>(sw.value) = sw.kind == kOptFlag ? 1 : 0;
      sw.source = CFG_CLARGS;
      return true;
    case kOptString:
      // Without an argument the string keeps its default and its source stays unchanged; a longer
      // argument is cut to sw.size.
      if (optarg != nullptr) {
        sw.source = CFG_CLARGS;
        copy_cut(static_cast<char*>(sw.value), sw.size, optarg);
      }
      return true;
    case kOptChar:
      // Only the first character is stored, so "ab" stores 'a'; an empty argument fails because
      // '\0' is not alphabetic.
      if (optarg == nullptr || !std::isalpha(static_cast<unsigned char>(optarg[0]))) {
        std::fprintf(stderr, "the `-%c' option requires a single character argument\n", sw.letter);
        return false;
      }
      *static_cast<char*>(sw.value) = optarg[0];
      sw.source = CFG_CLARGS;
      return true;
    case kOptInt: {
      const char* arg = optarg;
      // An optional argument may come as the next word ("--debuglevel 5").
      if (arg == nullptr && optind < argc && argv[optind] != nullptr &&
          std::isdigit(static_cast<unsigned char>(argv[optind][0]))) {
        // Advancing optind makes getopt_long skip the consumed word on its next call.
        arg = argv[optind++];
      }
      // No argument at all leaves the value and its source as they were.
      if (arg == nullptr) return true;
      long v = 0;
      // Zero and negatives fail: an attached "-5" parses but is below 1.
      if (!parse_decimal(arg, &v) || v < 1) {
        std::fprintf(stderr, "the `-%c' option requires a positive integer argument\n", sw.letter);
        return false;
      }
      *static_cast<int*>(sw.value) = static_cast<int>(v);
      sw.source = CFG_CLARGS;
      return true;
    }
    default:
      // Kinds that are not handled are accepted without effect.
      return true;
  }
}

// "/opt/bin/client" gives "client"; a null argv[0] gives an empty name, and names are cut to 63
// characters.
void set_program_name(const char* argv0) {
  const char* base = argv0 != nullptr ? argv0 : "";
  if (const char* slash = std::strrchr(base, '/')) base = slash + 1;
  copy_cut(program, sizeof program, base);
}

// The argument forms of the usage text for a has_arg value.
void argument_forms(int has_arg, const char* name, char* long_form, char* short_form, size_t size) {
  // For name "file", required gives "=file" and " file", optional gives "[=file]" and " [file]",
  // and no_argument leaves both empty.
  long_form[0] = short_form[0] = '\0';
  if (name == nullptr) name = "";
  if (has_arg == required_argument) {
    std::snprintf(long_form, size, "=%s", name);
    std::snprintf(short_form, size, " %s", name);
  } else if (has_arg == optional_argument) {
    std::snprintf(long_form, size, "[=%s]", name);
    std::snprintf(short_form, size, " [%s]", name);
  }
}

// Appends text to a fixed buffer, cutting at its end.
void append(char* buf, size_t size, const char* text) {
  size_t used = std::strlen(buf);
  // Once the buffer is full, further text is dropped; snprintf cuts the last piece.
  if (used + 1 < size) std::snprintf(buf + used, size - used, "%s", text);
}

void print_usage_entry(FILE* out, const ia_switch& sw) {
  constexpr size_t kFormSize = 128;
  char part[512] = "  ";
  const char* separator = "";
  for (const OptionSpelling& spelling : option_spellings(sw)) {
    char long_form[kFormSize], short_form[kFormSize];
    argument_forms(spelling.has_arg, sw.arg_name, long_form, short_form, kFormSize);
    append(part, sizeof part, separator);
    if (spelling.long_name == nullptr) {
      const char letter[] = {'-', spelling.letter, '\0'};
      append(part, sizeof part, letter);
      append(part, sizeof part, short_form);
    } else {
      append(part, sizeof part, "--");
      append(part, sizeof part, spelling.long_name);
      append(part, sizeof part, long_form);
    }
    separator = ", ";
  }
  // Spellings longer than 13 characters, such as "  -v, --verbose" (15), go on their own line, and
  // the description then starts the next line after 15 blanks.
  if (std::strlen(part) > 13) {
    std::fprintf(out, "%s\n", part);
    part[0] = '\0';
  }
  // The negative width left-justifies the spellings in a 15-column field.
  std::fprintf(out, "%*s%s.\n", -15, part, sw.description);
}

// Labels of the configuration sources in dumps, by source, 12 characters each.
constexpr const char* kSourceLabels[] = {"CFG_DEFAULT ", "CFG_CLARGS  ", "CFG_DFLTSECT",
                                         "CFG_CFILE   "};

// Sources outside CFG_DEFAULT..CFG_CFILE get "unknown"; inside that range the source indexes
// kSourceLabels directly.
const char* source_label(int source) {
  return source >= CFG_DEFAULT && source <= CFG_CFILE ? kSourceLabels[source] : "unknown";
}

}  // namespace

std::vector<OptionSpelling> option_spellings(const ia_switch& sw) {
  const int has_arg = row_has_arg(sw);
  std::vector<OptionSpelling> spellings;
  // A row whose letter is not alphanumeric has no short spelling, only long ones.
  if (is_alnum(sw.letter)) spellings.push_back({sw.letter, nullptr, has_arg});
  spellings.push_back({0, sw.long_name, has_arg});
  // An alias has its own argument kind, so --debuglevel shows its optional form.
  for (const ia_alias& alias : long_option_aliases) {
    // An alias belongs to the row with the same letter.
    if (alias.letter == sw.letter) spellings.push_back({0, alias.name, alias.has_arg});
  }
  return spellings;
}

void load_config_defaults() {
  // The walk ends at the row whose letter is 0, and every row's source is reset, so parse_args
  // calls this before the command line overrides values.
  for (ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    sw->source = CFG_DEFAULT;
    switch (sw->kind) {
      case kOptString:
        copy_cut(static_cast<char*>(sw->value), sw->size, sw->default_text);
        break;
      case kOptChar:
        *static_cast<char*>(sw->value) = static_cast<char>(sw->default_value);
        break;
      case kOptFlag:
      case kOptClearFlag:
      case kOptInt:
        *static_cast<int*>(sw->value) = sw->default_value;
        break;
      default:
        break;
    }
  }
}

void init_switches() {
  if (switches_built) return;
  size_t s = 0;
  int n = 0;
  // The leading '-' makes getopt_long return 1 for each non-option word instead of reordering
  // argv.
  short_options[s++] = '-';  // hand back non-option words in order
  for (const ia_switch* sw = ia_switches; sw->letter != 0 && n < kRowCapacity; ++sw) {
    int has_arg = row_has_arg(*sw);
    if (is_alnum(sw->letter)) {
      short_options[s++] = sw->letter;
      if (has_arg != no_argument) short_options[s++] = ':';
      if (has_arg == optional_argument) short_options[s++] = ':';
    }
    // The letter is used as the long option's return value, so a long name and its letter reach
    // the same row through find_switch_by_letter.
    long_options[n++] = {sw->long_name, has_arg, nullptr, sw->letter};
  }
  short_options[s] = '\0';
  for (const ia_alias& alias : long_option_aliases) {
    long_options[n++] = {alias.name, alias.has_arg, nullptr, alias.letter};
  }
  long_options[n] = {nullptr, 0, nullptr, 0};
  switches_built = true;
}

void parse_args(int argc, char** argv) {
  // The program name, then the defaults, then the getopt tables must be ready before the loop; the
  // defaults are reloaded on each call.
  set_program_name(argc > 0 ? argv[0] : nullptr);
  load_config_defaults();
  init_switches();

  bool error = false;
  optind = 0;  // full re-initialisation of the GNU parser
  // getopt_long prints its own message for a bad option; the loop only records that an error
  // happened.
  opterr = 1;
  for (int c; (c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
    if (c == 1) continue;  // a word that is not an option
    // '?' and ':' are getopt errors that were already reported, and a letter with no row also
    // counts as an error.
    ia_switch* sw = (c == '?' || c == ':') ? nullptr : find_switch_by_letter(static_cast<char>(c));
    if (sw == nullptr) {
      error = true;
      continue;
    }
    if (!apply_option(*sw, argc, argv)) error = true;
  }

  // The version check comes first, so it exits 0 even when other options failed.
  if (print_version_flag) {
    print_version();
    std::fflush(nullptr);
    std::exit(0);
  }
  // An error prints the usage text to stderr and exits 2; a usage request prints it to stdout and
  // exits 0.
  if (error || usage_flag) {
    print_usage(error);
    std::fflush(nullptr);
    std::exit(error ? 2 : 0);
  }
}

void print_usage(bool to_stderr) {
  FILE* out = to_stderr ? stderr : stdout;
  std::fprintf(out, "Usage: %s [options] [target] ...\n", program);
  std::fprintf(out, "Options:\n");
  // One entry per row in table order, each listing every spelling from option_spellings.
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) print_usage_entry(out, *sw);
  std::fflush(out);
}

void print_banner(int level, int blocks) {
  // The blocks add up: 0 prints nothing, 3 prints all three.
  if (blocks >= 1) {
    ia_log(level,
           "Velmor %s using OpenSSL\n"
           "\tThis product includes software developed by the OpenSSL Project\n"
           "\tfor use in the OpenSSL Toolkit (http://www.openssl.org/)\n"
           "\t%s\n",
           velmor::kVersion, OpenSSL_version(OPENSSL_VERSION));
  }
  if (blocks >= 2) {
    ia_log(level,
           "\n\tThis version supports both TCIF-98-006 Issue 2 Revision 1 (06/2001)\n"
           "\tand TCIF-98-006 Issue 3 Revision 2 (12/2001)\n\n\n");
  }
  if (blocks >= 3) ia_log(level, "Starting in COMBINED mode\n");
}

// Level -3 writes to standard output only.
void print_version() { print_banner(-3, 3); }

void store_build() {
  // Level 1 produces output only when debug bit 1 is set.
  ia_log(1, "BUILD specific information: ===============\n");
  for (const char* line : kBuildRecord) ia_log(1, "  %s", line);
  ia_log(1, "== END BUILD specific information =========\n");
}

void dump_config(int level, int source) {
  const char* label = source_label(source);
  ia_log(level, "==== %s configuration values ====\n", label);
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    // Only rows whose value came from the given source are listed; the header and footer are
    // written even when none match.
    if (sw->source != source) continue;
    switch (sw->kind) {
      case kOptString:
        ia_log(level, "  STRING: %s = %s\n", sw->long_name, static_cast<const char*>(sw->value));
        break;
      case kOptChar:
        ia_log(level, "  CHAR: %s = %c\n", sw->long_name, *static_cast<const char*>(sw->value));
        break;
      case kOptInt:
        ia_log(level, "  INTEGER: %s = %d\n", sw->long_name, *static_cast<const int*>(sw->value));
        break;
      case kOptFlag:
      case kOptClearFlag:
        ia_log(level, "  FLAG: %s = %d\n", sw->long_name, *static_cast<const int*>(sw->value));
        break;
      default:
        break;
    }
  }
  ia_log(level, "== END %s configuration values ==\n", label);
}
