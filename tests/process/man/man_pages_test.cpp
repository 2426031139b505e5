// The manual pages in the build tree, read as an operator reads them: each
// renders through man(1) and groff without a warning; the options a
// program's --help prints are exactly those of its page; the keys and
// process types of velmor.conf(5) are those of the option and section tables;
// and the install rules put every page in its section's directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/ia_config.h"
#include "common/ia_switches.h"
#include "tests/common/common_test_support.h"
#include "tests/support/shell_quote.h"

namespace {

namespace fs = std::filesystem;
using velmor::testing::shell_quoted;
using velmor_test::read_file;
using velmor_test::split_lines;

const fs::path kBuildDir = fs::path(VELMOR_BIN_DIR).parent_path();
const fs::path kManDir = kBuildDir / "man";

// The pages made from templates; pages written by hand in man/ come on top.
const std::vector<std::string> kGeneratedPages = {
    "client.8",    "server.8",    "iap.8",     "logger.8",      "dirinter.8",
    "sockinter.8", "soapinter.8", "segpeek.8", "velmor.conf.5", "tpartner.conf.5",
};

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command with its two output streams kept apart.
CommandRun run(const std::string& command) {
  velmor_test::ScratchDir scratch;
  const std::string out = scratch.file("out"), err = scratch.file("err");
  const int rc =
      std::system((command + " >" + shell_quoted(out) + " 2>" + shell_quoted(err)).c_str());
  CommandRun r;
  r.status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// A page as man(1) shows it on an 80-column terminal, without a pager or
// emphasis, or the warnings it gave. man's seccomp sandbox is off: some
// containers refuse to load its filter, which says nothing about the page.
CommandRun render(const fs::path& page, bool warnings) {
  return run(
      "env -u MAN_KEEP_FORMATTING LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat "
      "MAN_DISABLE_SECCOMP=1 man" +
      std::string(warnings ? " --warnings" : "") + " -l " + shell_quoted(page.string()));
}

// The lines of one section of a rendered page (up to the next heading).
std::vector<std::string> section_lines(const std::string& rendered, const std::string& heading) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string& line : split_lines(rendered)) {
    const bool is_heading = !line.empty() && line[0] != ' ';
    if (is_heading) {
      inside = line == heading;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

size_t indent_of(const std::string& line) { return line.find_first_not_of(' '); }

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "-C ENTRIES, --cachesize=ENTRIES" -> {"-C ENTRIES", "--cachesize=ENTRIES"}.
std::vector<std::string> spellings(const std::string& tag) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = tag.find(", ", from)) != std::string::npos; from = at + 2) {
    parts.push_back(trimmed(tag.substr(from, at - from)));
  }
  parts.push_back(trimmed(tag.substr(from)));
  return parts;
}

using OptionList = std::vector<std::vector<std::string>>;

// The option entries of a usage text: an entry's line starts with "  -"; its
// option part ends at the line's end or at the blanks before the description.
OptionList options_of_help(const std::string& help) {
  OptionList options;
  for (const std::string& line : split_lines(help)) {
    if (line.rfind("  -", 0) != 0) continue;
    const std::string part = line.substr(2, line.find("  ", 2) - 2);
    options.push_back(spellings(part));
  }
  return options;
}

// The tags of a rendered OPTIONS section: lines at the section's own indent
// that start with a hyphen; a tag too long for the line goes on after its
// last comma.
OptionList options_of_page(const std::vector<std::string>& section) {
  OptionList options;
  std::string tag;
  for (const std::string& line : section) {
    const bool tag_line = indent_of(line) == 7 && line[7] == '-';
    if (tag_line && !tag.empty() && tag.back() == ',') {
      tag += " " + trimmed(line);
      continue;
    }
    if (!tag.empty()) options.push_back(spellings(tag));
    tag = tag_line ? trimmed(line) : "";
  }
  if (!tag.empty()) options.push_back(spellings(tag));
  return options;
}

// The first word of each tag line (indent 7, then a description below it) of
// a rendered section, for lists of names such as keys and process types.
std::vector<std::string> tagged_names(const std::vector<std::string>& section) {
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < section.size(); ++i) {
    if (indent_of(section[i]) != 7 || indent_of(section[i + 1]) != 14) continue;
    const std::string tag = trimmed(section[i]);
    names.push_back(tag.substr(0, tag.find(' ')));
  }
  return names;
}

std::vector<fs::path> built_pages() {
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(kManDir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".5" || ext == ".8") pages.push_back(entry.path());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

TEST(ManPages, EveryPageIsBuiltAndRendersWithoutWarnings) {
  std::set<std::string> names;
  for (const fs::path& page : built_pages()) names.insert(page.filename().string());
  for (const std::string& page : kGeneratedPages) EXPECT_TRUE(names.count(page)) << page;
  // Pages written by hand are copied beside the generated ones.
  for (const auto& entry : fs::directory_iterator(fs::path(VELMOR_SOURCE_DIR) / "man")) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".5" || ext == ".8") {
      EXPECT_TRUE(names.count(entry.path().filename())) << entry;
    }
  }

  for (const fs::path& page : built_pages()) {
    SCOPED_TRACE(page.string());
    const CommandRun man = render(page, true);
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("NAME"), std::string::npos);
    // groff's own check, every warning category on.
    const CommandRun groff = run("groff -man -ww -z -Tutf8 " + shell_quoted(page.string()));
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
  }
}

class ProgramPage : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramPage, OptionsAreThoseOfHelp) {
  const std::string program = GetParam();
  const CommandRun help =
      run(shell_quoted(std::string(VELMOR_BIN_DIR) + "/" + program) + " --help");
  ASSERT_EQ(help.status, 0) << help.err;
  const OptionList from_help = options_of_help(help.out);

  const CommandRun page = render(kManDir / (program + ".8"), false);
  ASSERT_EQ(page.status, 0) << page.err;
  const OptionList from_page = options_of_page(section_lines(page.out, "OPTIONS"));

  // Every row of the table is an entry of both, spelt alike, in table order.
  size_t rows = 0;
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) ++rows;
  ASSERT_EQ(from_help.size(), rows) << help.out;
  ASSERT_EQ(from_page.size(), from_help.size()) << page.out;
  for (size_t i = 0; i < from_help.size(); ++i) EXPECT_EQ(from_page[i], from_help[i]);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramPage,
                         ::testing::Values("client", "server", "iap", "logger", "dirinter",
                                           "sockinter", "soapinter"));

TEST(ManPages, ConfigKeysAndProcessTypesAreTheTables) {
  const CommandRun page = render(kManDir / "velmor.conf.5", false);
  ASSERT_EQ(page.status, 0) << page.err;

  std::vector<std::string> long_names;
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw)
    long_names.push_back(sw->long_name);
  EXPECT_EQ(tagged_names(section_lines(page.out, "OPTION KEYS")), long_names);

  const std::vector<std::string> types(std::begin(section_types), std::end(section_types));
  EXPECT_EQ(tagged_names(section_lines(page.out, "PROCESS TYPES")), types);
}

TEST(ManPages, SegpeekSynopsisIsItsUsage) {
  const CommandRun usage = run(shell_quoted(std::string(VELMOR_BIN_DIR) + "/segpeek"));
  ASSERT_EQ(usage.status, 1);
  const std::string prefix = "Usage: ";
  ASSERT_EQ(usage.err.rfind(prefix, 0), 0u) << usage.err;

  const CommandRun page = render(kManDir / "segpeek.8", false);
  ASSERT_EQ(page.status, 0) << page.err;
  const std::vector<std::string> synopsis = section_lines(page.out, "SYNOPSIS");
  ASSERT_FALSE(synopsis.empty());
  EXPECT_EQ(trimmed(synopsis.front()),
            usage.err.substr(prefix.size(), usage.err.find('\n') - prefix.size()));
}

// velmorctl's COMMANDS entries are its commands, in table order, each tag
// spelt as that command's usage line writes it.
TEST(ManPages, VelmorctlCommandsAreItsUsage) {
  const std::string ctl = shell_quoted(std::string(VELMOR_BIN_DIR) + "/velmorctl");
  const CommandRun help = run(ctl + " --help");
  ASSERT_EQ(help.status, 0) << help.err;
  // The command lines of the usage: two blanks, then the name (a long
  // synopsis puts the description on a further, deeper line).
  std::vector<std::string> names;
  bool in_commands = false;
  for (const std::string& line : split_lines(help.out)) {
    if (line == "commands:") {
      in_commands = true;
    } else if (in_commands && line.empty()) {
      break;
    } else if (in_commands && indent_of(line) == 2) {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  ASSERT_FALSE(names.empty()) << help.out;

  const CommandRun page = render(kManDir / "velmorctl.8", false);
  ASSERT_EQ(page.status, 0) << page.err;
  std::vector<std::string> tags;
  for (const std::string& line : section_lines(page.out, "COMMANDS")) {
    if (indent_of(line) == 7) tags.push_back(trimmed(line));
  }
  ASSERT_EQ(tags.size(), names.size()) << page.out;

  const std::string lead = "[--json] ";
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const CommandRun usage = run(ctl + " " + names[i] + " --help");
    ASSERT_EQ(usage.status, 0) << usage.err;
    const std::string first = usage.out.substr(0, usage.out.find('\n'));
    ASSERT_NE(first.find(lead), std::string::npos) << first;
    const std::string expected = first.substr(first.find(lead) + lead.size());
    // A tag narrower than the entry's indent shares its line with the text.
    const bool alone = tags[i] == expected;
    const bool beside_text = expected.size() < 7 && tags[i].rfind(expected + " ", 0) == 0;
    EXPECT_TRUE(alone || beside_text) << "page: " << tags[i] << "\nusage: " << expected;
  }
}

TEST(ManPages, InstallPutsEachPageInItsSection) {
  velmor_test::ScratchDir prefix;
  // The install script of the pages' own folder: the rules under test, and
  // none of the rest of the tree.
  const CommandRun install = run("cmake -DCMAKE_INSTALL_PREFIX=" + shell_quoted(prefix.path()) +
                                 " -P " + shell_quoted((kManDir / "cmake_install.cmake").string()));
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  for (const fs::path& page : built_pages()) {
    SCOPED_TRACE(page.string());
    const std::string section_dir = "man" + page.extension().string().substr(1);
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(prefix.path())) {
      if (entry.path().filename() == page.filename()) found.push_back(entry.path());
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().parent_path().filename(), section_dir);
    EXPECT_EQ(read_file(found.front()), read_file(page));
  }
}

}  // namespace
