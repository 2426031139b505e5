// Build-time tool: turns a page template into a manual page, filling in the
// option list from the same option table that the programs' usage text and
// configuration reader use, so the pages cannot disagree with `--help`.
//
//   velmor_mangen TEMPLATE OUTPUT [NAME=VALUE ...]
//
// Lines of the template that are exactly one of these are replaced:
//   @OPTIONS@       the command-line options, one tagged paragraph each
//   @CONFIG_KEYS@   the same rows as keys of the system configuration file
//   @INCLUDE name@  the file `name` beside the template, itself expanded
// and @VERSION@ anywhere in a line becomes the product version, @NAME@ the
// VALUE given for NAME (install paths, which only the build knows).
#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_options.h"
#include "common/ia_switches.h"

namespace {

namespace fs = std::filesystem;

// The default text the table uses for addresses that start-up computes.
constexpr const char* kComputedAddress = "1.2.3.4:0";
constexpr int kMaxIncludeDepth = 4;

// Text of a table field as roff input: backslashes escaped and the usage
// text's continuation breaks ("\n\t\t") folded into blanks.
std::string roff_text(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    if (*p == '\\') {
      out += "\\e";
    } else {
      out += *p;
    }
  }
  // A leading dot or quote would read as a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// An option name as roff input: its hyphens are the ASCII ones a user types.
std::string roff_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '-') {
      out += "\\-";
    } else if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// The argument after a short letter (" ARG", " [ARG]") or a long name
// ("=ARG", "[=ARG]"), as the usage text writes them.
std::string argument_form(int has_arg, const char* arg_name, bool long_form) {
  if (has_arg == no_argument) return "";
  const std::string arg = "\\fI" + roff_name(arg_name != nullptr ? arg_name : "") + "\\fR";
  // An unbreakable blank: a line may break between two spellings, never
  // inside one.
  const std::string sep = long_form ? "=" : "\\ ";
  if (has_arg == optional_argument) return long_form ? "[=" + arg + "]" : "\\ [" + arg + "]";
  return sep + arg;
}

// The tag line of one option: every spelling the command line accepts, as
// the usage text lists them.
std::string option_tag(const ia_switch& sw) {
  std::string tag;
  for (const OptionSpelling& spelling : option_spellings(sw)) {
    if (!tag.empty()) tag += ", ";
    if (spelling.long_name == nullptr) {
      tag += "\\fB\\-" + std::string(1, spelling.letter) + "\\fR" +
             argument_form(spelling.has_arg, sw.arg_name, false);
    } else {
      tag += "\\fB\\-\\-" + roff_name(spelling.long_name) + "\\fR" +
             argument_form(spelling.has_arg, sw.arg_name, true);
    }
  }
  return tag;
}

// The row's built-in value in words, or empty for a flag.
std::string default_text(const ia_switch& sw) {
  switch (sw.kind) {
    case kOptString:
      if (sw.default_text == nullptr) return "";
      if (sw.default_text[0] == '\0') return "Default: empty.";
      if (std::strcmp(sw.default_text, kComputedAddress) == 0) {
        return "Default: computed from \\fBclusternum\\fR (see TRANSPORT PORTS in "
               "\\fBvelmor.conf\\fR(5)).";
      }
      return "Default: \\fB" + roff_text(sw.default_text) + "\\fR.";
    case kOptChar:
      return "Default: \\fB" + std::string(1, static_cast<char>(sw.default_value)) + "\\fR.";
    case kOptInt:
      return "Default: \\fB" + std::to_string(sw.default_value) + "\\fR.";
    default:
      return "";
  }
}

void write_description(std::ostream& out, const ia_switch& sw) {
  const char* description = sw.description != nullptr ? sw.description : "";
  out << roff_text(description) << ".\n";
  // Some descriptions name their default already.
  const bool told =
      sw.kind == kOptString && sw.default_text != nullptr &&
      std::strstr(description, "default") != nullptr &&
      (sw.default_text[0] == '\0' || std::strstr(description, sw.default_text) != nullptr);
  if (const std::string d = default_text(sw); !d.empty() && !told) out << d << "\n";
}

void write_options(std::ostream& out) {
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    out << ".TP\n" << option_tag(*sw) << "\n";
    write_description(out, *sw);
  }
}

// What a key's value is: 1 for a flag, else the row's argument.
std::string key_value_form(const ia_switch& sw, int has_arg) {
  if (has_arg == no_argument) return "1";
  return "\\fI" + roff_name(sw.arg_name != nullptr ? sw.arg_name : "VALUE") + "\\fR";
}

void write_config_keys(std::ostream& out) {
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    // The row's letter when it has one, with the row's argument kind.
    const OptionSpelling first = option_spellings(*sw).front();
    out << ".TP\n\\fB" << roff_name(sw->long_name)
        << "\\fR = " << key_value_form(*sw, first.has_arg) << "\n";
    write_description(out, *sw);
    if (first.long_name == nullptr) out << "Command line: \\fB\\-" << first.letter << "\\fR.\n";
  }
}

using Substitutions = std::vector<std::pair<std::string, std::string>>;

std::string replace_all(std::string line, const std::string& from, const std::string& to) {
  for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
    line.replace(at, from.size(), to);
  }
  return line;
}

// The first @NAME@ (capitals and underscores) left in a line, or empty: a
// misspelt placeholder fails the build instead of showing in a page.
std::string placeholder_in(const std::string& line) {
  for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + 1)) {
    size_t end = at + 1;
    while (end < line.size() &&
           (std::isupper(static_cast<unsigned char>(line[end])) != 0 || line[end] == '_')) {
      ++end;
    }
    if (end > at + 1 && end < line.size() && line[end] == '@') return line.substr(at, end - at + 1);
  }
  return "";
}

bool expand(const fs::path& template_path, const Substitutions& subs, std::ostream& out,
            int depth) {
  std::ifstream in(template_path);
  if (!in) {
    std::cerr << "velmor_mangen: cannot read " << template_path << "\n";
    return false;
  }
  const std::string include = "@INCLUDE ";
  for (std::string line; std::getline(in, line);) {
    if (line == "@OPTIONS@") {
      write_options(out);
    } else if (line == "@CONFIG_KEYS@") {
      write_config_keys(out);
    } else if (line.rfind(include, 0) == 0 && line.size() > include.size() + 1 &&
               line.back() == '@') {
      if (depth >= kMaxIncludeDepth) {
        std::cerr << "velmor_mangen: includes nested too deep in " << template_path << "\n";
        return false;
      }
      const std::string name = line.substr(include.size(), line.size() - include.size() - 1);
      if (!expand(template_path.parent_path() / name, subs, out, depth + 1)) return false;
    } else {
      for (const auto& [name, value] : subs) line = replace_all(line, "@" + name + "@", value);
      if (const std::string left = placeholder_in(line); !left.empty()) {
        std::cerr << "velmor_mangen: nothing given for " << left << " in " << template_path << "\n";
        return false;
      }
      out << line << "\n";
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: velmor_mangen TEMPLATE OUTPUT [NAME=VALUE ...]\n";
    return 2;
  }
  Substitutions subs{{"VERSION", velmor::kVersion}};
  for (int i = 3; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr || eq == argv[i]) {
      std::cerr << "velmor_mangen: expected NAME=VALUE, got " << argv[i] << "\n";
      return 2;
    }
    subs.emplace_back(std::string(argv[i], static_cast<size_t>(eq - argv[i])), std::string(eq + 1));
  }
  const fs::path output = argv[2];
  std::ostringstream page;
  if (!expand(argv[1], subs, page, 0)) return 1;
  // Written under another name and renamed, so a failed run leaves no half page.
  const fs::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << page.str();
    if (!out.flush()) {
      std::cerr << "velmor_mangen: cannot write " << partial << "\n";
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(partial, output, ec);
  if (ec) {
    std::cerr << "velmor_mangen: cannot rename " << partial << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
