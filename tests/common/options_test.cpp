// Unit tests of the shared option table and the command line: the usage text,
// parse_args (accepted forms, rejected values and their exit status, -V), the
// defaults, the configuration dump and the build record.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/ia_config.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"

namespace {

using velmor_test::CapturedFd;
using velmor_test::read_file;
using velmor_test::ScratchDir;

// A mutable argv for parse_args, which getopt may rearrange.
class Argv {
 public:
  // The words are copied into owned strings and ptrs_ points into them, ending in a null like a
  // real argv. getopt may permute ptrs_ without touching the literals. words_ must not be resized
  // after construction, or the pointers would dangle.
  Argv(std::initializer_list<std::string> words) : words_(words) {
    for (std::string& w : words_) ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// The value of an option row as text, for table-driven checks.
std::string row_value(const char* long_name) {
  // value points to a char buffer or to an int, depending on kind; a missing row gives "<no row>"
  // so the comparison fails readably.
  const ia_switch* sw = find_switch(long_name);
  if (sw == nullptr) return "<no row>";
  // Rows of every kind other than string, integers and flags alike, are read as an int.
  if (sw->kind == kOptString) return static_cast<const char*>(sw->value);
  return std::to_string(*static_cast<const int*>(sw->value));
}

// Callers pass only long names that exist, since the row is not checked for null.
int row_source(const char* long_name) { return find_switch(long_name)->source; }

class OptionsTest : public ::testing::Test {
 protected:
  // Each test starts from the defaults, with every value and every row's source reset; the guard
  // member restores the globals afterwards.
  void SetUp() override { load_config_defaults(); }

  velmor::testing::GlobalsGuard globals_;
};

std::string usage_text() {
  CapturedFd out(STDOUT_FILENO);
  // print_usage writes to stdout, so capture at the descriptor catches it.
  print_usage(false);
  return out.release();
}

TEST_F(OptionsTest, UsageTextEntries) {
  std::snprintf(program, sizeof program, "%s", "Dirinter");
  const std::string text = usage_text();

  const char* const entries[] = {
      "Usage: Dirinter [options] [target] ...\nOptions:\n"
      "  -A, --sloppyallow\n"
      "               Flag to allow receipt of any type of messages from\n"
      "\t\tactive trading partners (for testing purposes only).\n",
      // An option part longer than 13 characters gets a line of its own.
      "  -L SOCKETADDRESS:PORT, --logger_transport_port=SOCKETADDRESS:PORT\n"
      "               Logger socket address and port (for all processes).\n",
      // Aliases follow their row, each with its own argument form.
      "  -d DEPTH, --debug=DEPTH, --debuglevel[=DEPTH]\n"
      "               Debug display depth (for testing purposes only).\n",
      "  -p SOCKETADDRESS:PORT, --stdport=SOCKETADDRESS:PORT, --port=SOCKETADDRESS:PORT\n",
      "  -u, --usage, --help\n"
      "               Displays this usage page.\n",
      // 13 characters and fewer stay on the description's line.
      "  -q, --vhack  Self-signed issuer certificate verify hack flag.\n"
      "  -r, --raw    Flag to force RAW text (not ASN1 message) transfer.\n",
      "  -z FILENAME, --CAfile=FILENAME\n"
      "               Certificate Authority (CA) file (in PEM format).\n",
  };
  // The description starts after 2 + 13 columns: "-r, --raw" (9 characters) is padded with four
  // spaces and "-q, --vhack" (11) with two.
  for (const char* entry : entries) EXPECT_NE(text.find(entry), std::string::npos) << entry;
  // The CA file row is the table's last, so its description ends the text.
  EXPECT_TRUE(text.ends_with("(CA) file (in PEM format).\n"));

  // Every row appears, in table order.
  size_t pos = 0;
  // The table ends at a row whose letter is 0. Searching from just past the previous match proves
  // that the rows appear in table order.
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    std::string head = std::string("  -") + sw->letter;
    size_t at = text.find(head, pos);
    ASSERT_NE(at, std::string::npos) << head;
    pos = at + head.size();
  }
}

// find_switch takes either a long name or a one-letter string, and matches case-sensitively.
TEST_F(OptionsTest, FindSwitchByLongNameOrLetter) {
  EXPECT_EQ(find_switch("clusternum")->letter, 'l');
  EXPECT_EQ(find_switch("l")->long_name, std::string("clusternum"));
  EXPECT_EQ(find_switch_by_letter('S')->long_name, std::string("outsocket_port"));
  EXPECT_EQ(find_switch("Clusternum"), nullptr);  // keys are case-sensitive
  EXPECT_EQ(find_switch("port"), nullptr);        // aliases are not keys
  EXPECT_EQ(find_switch_by_letter('x'), nullptr);
}

// Values and sources are first dirtied, then load_config_defaults must reset every value and set
// every row's source back to 0.
TEST_F(OptionsTest, DefaultsRestoreValuesAndSources) {
  std::snprintf(ia_logger_socaddr, sizeof ia_logger_socaddr, "%s", "10.0.0.1:1");
  ia_cache_size = 5;
  verbose_flag = 1;
  find_switch("cachesize")->source = CFG_CFILE;
  load_config_defaults();
  EXPECT_STREQ(ia_logger_socaddr, "1.2.3.4:0");
  EXPECT_EQ(ia_cache_size, 128);
  EXPECT_EQ(dir_poll_delay, 1);
  EXPECT_EQ(verbose_flag, 0);
  EXPECT_STREQ(ia_failover_dir_path, "/opt/velmor3/data");
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) EXPECT_EQ(sw->source, 0);
}

// Each expected pair names a row and the text row_value must give for it.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<const char*, std::string>> expected;  // long name, value
};
// gtest prints a case by its name instead of a byte dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseArgsTest : public OptionsTest, public ::testing::WithParamInterface<ParseCase> {};

// Each listed row must also have its source set to CFG_CLARGS.
TEST_P(ParseArgsTest, SetsValuesFromCommandLine) {
  const ParseCase& c = GetParam();
  std::vector<std::string> words = c.args;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  parse_args(static_cast<int>(words.size()), argv.data());
  for (const auto& [key, value] : c.expected) {
    EXPECT_EQ(row_value(key), value) << key;
    EXPECT_EQ(row_source(key), CFG_CLARGS) << key;
  }
}

// Seventy characters, longer than the 63 that the socket address value keeps.
const std::string k70(70, '7');

// By these cases: aliases set their main row, a 70-character address is cut to 63 rather than
// rejected, and words that are not options are skipped while later options are still read (-O sets
// oneshot to 1, -M 20 sets interface_delay).
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTest,
    ::testing::Values(
        ParseCase{"ShortAndLong",
                  {"prog", "-d", "3", "--clusternum", "7", "-v", "-c", "my.conf"},
                  {{"debug", "3"}, {"clusternum", "7"}, {"verbose", "1"}, {"config", "my.conf"}}},
        ParseCase{"DebuglevelTwoWords", {"prog", "--debuglevel", "5"}, {{"debug", "5"}}},
        ParseCase{"DebuglevelAttached", {"prog", "--debuglevel=6"}, {{"debug", "6"}}},
        ParseCase{
            "Aliases",
            {"prog", "--port", "0.0.0.0:7000", "--config-file", "a.conf", "--tpartner", "tp.conf"},
            {{"stdport", "0.0.0.0:7000"}, {"config", "a.conf"}, {"TPconfig", "tp.conf"}}},
        ParseCase{"SocketAddressCutTo63",
                  {"prog", "-L", k70},
                  {{"logger_transport_port", k70.substr(0, 63)}}},
        ParseCase{"WordsThatAreNotOptionsIgnored",
                  {"prog", "target", "-O", "another", "-M", "20", "last"},
                  {{"oneshot", "1"}, {"interface_delay", "20"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// program takes the base name of argv[0], even when no other words follow.
TEST_F(OptionsTest, ProgramNameIsArgv0BaseName) {
  Argv a{"/opt/bin/Dirinter", "-v"};
  parse_args(a.argc(), a.argv());
  EXPECT_STREQ(program, "Dirinter");
  Argv b{"Logger"};
  parse_args(b.argc(), b.argv());
  EXPECT_STREQ(program, "Logger");
}

// --debuglevel takes an optional value; a following word that is not a number stays a plain word,
// and debug keeps its default value and source.
TEST_F(OptionsTest, DebuglevelBeforeNonDigitWordLeavesDebugUnchanged) {
  Argv a{"prog", "--debuglevel", "target"};
  parse_args(a.argc(), a.argv());
  EXPECT_EQ(debug_level, 0);
  EXPECT_EQ(row_source("debug"), CFG_DEFAULT);
}

// Each parse_args call starts again from the defaults, so -l 9 from the first call does not
// survive the second.
TEST_F(OptionsTest, ParseArgsStartsFromDefaults) {
  Argv a{"prog", "-l", "9"};
  parse_args(a.argc(), a.argv());
  Argv b{"prog"};
  parse_args(b.argc(), b.argv());
  EXPECT_EQ(ia_cluster_num, 0);
  EXPECT_EQ(row_source("clusternum"), CFG_DEFAULT);
}

using OptionsDeathTest = OptionsTest;

// Zero, a negative number, non-digits and a value too large for an int all fail with status 2. The
// message names the short letter even for --clusternum=0 and is followed by the usage text on
// stderr.
TEST_F(OptionsDeathTest, NonPositiveIntegersRejectedWithUsageAndStatus2) {
  const struct {
    std::vector<std::string> args;
    char letter;
  } cases[] = {
      {{"prog", "-d", "0"}, 'd'},        {{"prog", "-l", "0"}, 'l'},
      {{"prog", "--clusternum=0"}, 'l'}, {{"prog", "-l", "-3"}, 'l'},
      {{"prog", "-C", "abc"}, 'C'},      {{"prog", "-n", "99999999999"}, 'n'},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The brackets and dots of the usage line are escaped because the pattern is a regex.
    const std::string pattern = std::string("^the `-") + c.letter +
                                "' option requires a positive integer argument\n"
                                "Usage: prog \\[options\\] \\[target\\] \\.\\.\\.\n"
                                "Options:\n";
    EXPECT_EXIT(parse_args(static_cast<int>(words.size()), argv.data()),
                ::testing::ExitedWithCode(2), pattern)
        << c.args[1];
  }
}

// An unknown long option, an unknown letter, and -c without its argument all give the usage text
// and status 2.
TEST_F(OptionsDeathTest, ParserErrorsGiveUsageOnStderrAndStatus2) {
  for (const char* bad : {"--bogus", "-x", "-c"}) {
    Argv a{"prog", bad};
    EXPECT_EXIT(parse_args(a.argc(), a.argv()), ::testing::ExitedWithCode(2),
                "Usage: prog \\[options\\]")
        << bad;
  }
}

TEST_F(OptionsDeathTest, UsageOptionPrintsToStdoutWithStatus0) {
  ScratchDir dir;
  const std::string out = dir.file("out");
  Argv a{"prog", "--help"};
  // The child sends stdout to a file so the parent can read the usage text afterwards; "^$"
  // requires stderr to stay empty.
  EXPECT_EXIT(
      {
        std::freopen(out.c_str(), "w", stdout);
        parse_args(a.argc(), a.argv());
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(read_file(out).rfind("Usage: prog [options] [target] ...\nOptions:\n", 0), 0u);
}

// -V prints the version banner and exits 0 before -u or an unknown option is acted on, so no usage
// text appears.
TEST_F(OptionsDeathTest, VersionWinsOverUsageAndErrors) {
  ScratchDir dir;
  const std::string out = dir.file("out");
  const std::string banner_tail =
      "\n\tThis version supports both TCIF-98-006 Issue 2 Revision 1 (06/2001)\n"
      "\tand TCIF-98-006 Issue 3 Revision 2 (12/2001)\n\n\n"
      "Starting in COMBINED mode\n";
  for (const char* other : {"-u", "--bogus"}) {
    Argv a{"prog", "-V", other};
    EXPECT_EXIT(
        {
          std::freopen(out.c_str(), "w", stdout);
          parse_args(a.argc(), a.argv());
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = read_file(out);
    EXPECT_EQ(text.rfind("Velmor 3.3.0 using OpenSSL\n", 0), 0u) << text;
    // The banner includes the linked library's own version string from OpenSSL_version.
    EXPECT_NE(text.find(OpenSSL_version(OPENSSL_VERSION)), std::string::npos);
    EXPECT_NE(text.find("http://www.openssl.org/"), std::string::npos);
    ASSERT_GE(text.size(), banner_tail.size());
    EXPECT_EQ(text.substr(text.size() - banner_tail.size()), banner_tail);
    EXPECT_EQ(text.find("Usage:"), std::string::npos);
  }
}

// dump_config lists only rows whose source matches, each with its kind label. The order follows
// the table rather than the command line. The unknown source 7 gives the "unknown" label and no
// rows.
TEST_F(OptionsTest, DumpConfigListsRowsOfOneSource) {
  Argv a{"prog", "-v", "-L", "10.1.1.1:1", "-l", "4"};
  parse_args(a.argc(), a.argv());
  CapturedFd out(STDOUT_FILENO);
  // Level -3 goes to stdout, which is why stdout is captured.
  dump_config(-3, CFG_CLARGS);
  dump_config(-3, 7);
  EXPECT_EQ(out.release(),
            "==== CFG_CLARGS   configuration values ====\n"
            "  STRING: logger_transport_port = 10.1.1.1:1\n"
            "  INTEGER: clusternum = 4\n"
            "  FLAG: verbose = 1\n"
            "== END CFG_CLARGS   configuration values ==\n"
            "==== unknown configuration values ====\n"
            "== END unknown configuration values ==\n");
}

TEST_F(OptionsTest, DumpConfigLabelsAreTwelveCharacters) {
  for (int source : {CFG_DEFAULT, CFG_DFLTSECT, CFG_CFILE}) {
    // Every row is marked CFG_CLARGS, so none is listed and only the headers remain, each label
    // padded to 12 characters.
    for (ia_switch* sw = ia_switches; sw->letter != 0; ++sw) sw->source = CFG_CLARGS;
    CapturedFd out(STDOUT_FILENO);
    dump_config(-3, source);
    // labels is indexed by the source number; index 1 is unused by this loop.
    const char* labels[] = {"CFG_DEFAULT ", "", "CFG_DFLTSECT", "CFG_CFILE   "};
    EXPECT_EQ(out.release(), std::string("==== ") + labels[source] +
                                 " configuration values ====\n== END " + labels[source] +
                                 " configuration values ==\n");
  }
}

// store_build logs its record only when debug_level is 1. The lines are searched in order, each
// from the previous match, and each begins after the stamp's closing "):".
TEST_F(OptionsTest, BuildRecordLoggedAtLevel1) {
  ScratchDir dir;
  const std::string err = dir.file("velmor.err");
  std::snprintf(program, sizeof program, "%s", "tester");
  ia_log_init(nullptr, err.c_str(), nullptr);
  debug_level = 1;
  store_build();
  debug_level = 0;
  ia_log_close();
  const std::string text = read_file(err);
  const char* const lines[] = {
      "):BUILD specific information: ===============\n",
      "):  BUILD_version: 3.3.0\n",
      "):  BUILD_platform: ",
      "):  BUILD_date: ",
      "):  BUILD_cflags: ",
      "):  BUILD_ia_version: 21\n",
      "):  BUILD_openssl_ver: \n",
      "):== END BUILD specific information =========\n",
  };
  size_t pos = 0;
  for (const char* line : lines) {
    size_t at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    pos = at;
  }
}

}  // namespace
