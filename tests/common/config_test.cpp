// Unit tests of the system configuration file: the ports the walk gives every
// process (slots, cluster number, its change mid-walk), precedence of the
// sources, values by kind, and the errors that stop every process; and the
// list splitting and field copies it shares with the trading-partner loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/conf_text.h"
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
using velmor_test::write_file;

// A typical installation: three core processes, two IAP
// processes, a directory and a socket interface, and the logger.
const char kExample[] = R"([default]
process_names = client, stdsrv hisrv iap1 iap2 dirinter sockinter logger

[client]
process_type = CLIENT_PROCESS
[stdsrv]
process_type = STD_SERVER_PROCESS
[hisrv]
process_type = HPR_SERVER_PROCESS
[iap1]
process_type = IAP_PROCESS
cert = iap1.pem
key = iap1.key
cachesize = 7
[iap2]
process_type = IAP_PROCESS
cert = iap2.pem
key = iap2.key
[dirinter]
process_type = DIRECTORY_INTER_PROCESS
[sockinter]
process_type = SOCKET_INTER_PROCESS
[logger]
process_type = LOGGER_PROCESS
)";

// Turns the option-table row named `key` into text for comparison. "listen" is read straight from
// ia_listen_socaddr, since it is not looked up as a row. A kOptString row's value pointer is read
// as a char array and any other kind as an int. A name the table lacks gives "<no row>", so the
// expectation fails on that key instead of dereferencing null.
std::string row_value(const std::string& key) {
  if (key == "listen") return ia_listen_socaddr;
  const ia_switch* sw = find_switch(key.c_str());
  if (sw == nullptr) return "<no row>";
  if (sw->kind == kOptString) return static_cast<const char*>(sw->value);
  return std::to_string(*static_cast<const int*>(sw->value));
}

// find_switch's result is dereferenced unchecked, so `key` must name a row of the option table.
int row_source(const char* key) { return find_switch(key)->source; }

// Results of the two reads in run(). walk_result keeps -1 when the [default] read fails, because
// the walk is then not called.
struct WalkRun {
  int default_result = -1;
  int walk_result = -1;
  std::string err;  // standard error during both reads
};

class ConfigTest : public ::testing::Test {
 protected:
  // reset() runs before the paths are taken, so every test starts from the loaded defaults with
  // empty listen, cert and key strings.
  void SetUp() override {
    reset();
    conf_ = dir_.file("velmor.conf");
    err_log_ = dir_.file("velmor.err");
  }
  // Closes the error log and releases the parsed file, so the next test's reads start with nothing
  // held from this one.
  void TearDown() override {
    ia_log_close();
    ia_config_release();
  }
  // Also used between cases inside one test. The chained assignment empties the first byte of each
  // of the three strings, which the tests compare after a walk.
  static void reset() {
    ia_config_release();
    load_config_defaults();
    ia_listen_socaddr[0] = ia_own_cert_file[0] = ia_own_key_file[0] = '\0';
  }

  // Start-up steps 2, 3 and 10 for the program `own` with the file `text`.
  WalkRun run(const std::string& text, const std::string& own, std::vector<std::string> args = {}) {
    // Builds the argument vector {own, "-c", conf_, args...}. The char pointers come from `words`,
    // which outlives parse_args. The trailing null is pushed but not counted in the argc passed.
    write_file(conf_, text);
    std::vector<std::string> words = {own, "-c", conf_};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    parse_args(static_cast<int>(words.size()), argv.data());
    // The second argument is the error log that CommandLineNeverOverwritten and
    // InterfaceWithoutListenKeyLogsDefaultSocket read back for their "Setting default value" and
    // "Using default socket" lines.
    ia_log_init(nullptr, err_log_.c_str(), nullptr);

    WalkRun r;
    // Standard error is captured across both reads, and release() hands back everything written.
    // Messages from either step end up in r.err.
    CapturedFd err(STDERR_FILENO);
    r.default_result = read_config_default_section(conf_.c_str());
    if (r.default_result == 0) r.walk_result = read_ng_config(conf_.c_str(), own.c_str());
    r.err = err.release();
    return r;
  }

  velmor::testing::GlobalsGuard globals_;  // declared first, so it restores last
  ScratchDir dir_;
  std::string conf_;
  std::string err_log_;
};

// One walk to run: the file text, the process to walk as, and the rows to check afterwards.
struct PortCase {
  const char* name;
  std::string text;
  std::string own;
  std::map<std::string, std::string> expected;  // long name or "listen"
};
// gtest prints a parameter with this in failure output, so a failing case shows its name rather
// than the whole file text.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class WalkPortsTest : public ConfigTest, public ::testing::WithParamInterface<PortCase> {};

// Each expected row is compared separately. The key is streamed with it, so a failure names the
// port that differs.
TEST_P(WalkPortsTest, AssignsTransportAddresses) {
  const PortCase& c = GetParam();
  WalkRun r = run(c.text, c.own);
  ASSERT_EQ(r.walk_result, 0) << r.err;
  for (const auto& [key, value] : c.expected) EXPECT_EQ(row_value(key), value) << key;
}

// A replace with length 0 is an insertion. It puts "clusternum = 10" just before "[client]", at
// the end of the [default] section. Each expected port then moves by 10, for example the logger
// from 8000 to 8010.
const std::string kCluster10 =
    std::string(kExample).replace(std::string(kExample).find("[client]"), 0, "clusternum = 10\n");

// The four core ports at cluster 0 take slots 0 to 3. In the cases that follow, IAP sections take
// the next slots (8004, 8005), a directory interface one (8006), and a socket interface three (in,
// out and listen).
const std::map<std::string, std::string> kCore0 = {
    {"logger_transport_port", "127.0.0.1:8000"},
    {"server_transport_port", "127.0.0.1:8001"},
    {"hipri_transport_port", "127.0.0.1:8002"},
    {"client_transport_port", "127.0.0.1:8003"},
};

// std::map::insert does not overwrite a key already present, so a case's own entry for a core port
// wins over kCore0's.
std::map<std::string, std::string> with_core0(std::map<std::string, std::string> more) {
  more.insert(kCore0.begin(), kCore0.end());
  return more;
}

// The last argument names each instantiated test after PortCase::name. These names must therefore
// stay unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkPortsTest,
    ::testing::Values(PortCase{"Client", kExample, "client", with_core0({{"listen", ""}})},
                      PortCase{"Logger", kExample, "logger", with_core0({{"listen", ""}})},
                      PortCase{"DirectoryAfterTwoIaps", kExample, "dirinter",
                               with_core0({{"listen", "127.0.0.1:8006"}})},
                      PortCase{"SocketTakesThreeSlots", kExample, "sockinter",
                               with_core0({{"insocket_port", "127.0.0.1:8007"},
                                           {"outsocket_port", "127.0.0.1:8008"},
                                           {"listen", "127.0.0.1:8009"}})},
                      PortCase{"Cluster10Directory",
                               kCluster10,
                               "dirinter",
                               {{"logger_transport_port", "127.0.0.1:8010"},
                                {"server_transport_port", "127.0.0.1:8011"},
                                {"hipri_transport_port", "127.0.0.1:8012"},
                                {"client_transport_port", "127.0.0.1:8013"},
                                {"listen", "127.0.0.1:8016"}}},
                      PortCase{"Cluster10Socket",
                               kCluster10,
                               "sockinter",
                               {{"insocket_port", "127.0.0.1:8017"},
                                {"outsocket_port", "127.0.0.1:8018"},
                                {"listen", "127.0.0.1:8019"}}},
                      // A clusternum in the own section counts from that section on: the
                      // listen port was computed before it, the application ports after.
                      PortCase{"ClusterChangedInOwnSection",
                               std::string(kExample) + "[sockinter]\nclusternum = 20\n",
                               "sockinter",
                               with_core0({{"clusternum", "20"},
                                           {"listen", "127.0.0.1:8009"},
                                           {"insocket_port", "127.0.0.1:8027"},
                                           {"outsocket_port", "127.0.0.1:8028"}})},
                      // Names split at commas and blanks; process_type from [default].
                      PortCase{"NamesSplitAtCommasAndBlanks",
                               "process_names = a, b c\nprocess_type = DIRECTORY_INTER_PROCESS\n",
                               "c", with_core0({{"listen", "127.0.0.1:8006"}})},
                      PortCase{"NameListedTwiceTakesTwoSlots",
                               "process_names = d1 d1 d2\nprocess_type = RAW_INTER_PROCESS\n",
                               "d2",
                               {{"listen", "127.0.0.1:8006"}}},
                      PortCase{"OwnListenPortFromSection",
                               "process_names = e1 e2\nprocess_type = ECHO_INTER_PROCESS\n"
                               "[e2]\ntransport_listen_port = 127.0.0.1:9500\n",
                               "e2",
                               {{"listen", "127.0.0.1:9500"}}},
                      PortCase{"FileValuesBeatComputedDefaults",
                               "process_names = client\nhipri_transport_port = 10.0.0.2:1\n"
                               "[client]\nprocess_type = CLIENT_PROCESS\n"
                               "client_transport_port = 10.0.0.3:1\n",
                               "client",
                               {{"hipri_transport_port", "10.0.0.2:1"},
                                {"client_transport_port", "10.0.0.3:1"},
                                {"server_transport_port", "127.0.0.1:8001"}}}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

TEST_F(ConfigTest, IapSectionsSetOwnFilesAndOwnOptions) {
  WalkRun r = run(kExample, "iap1");
  ASSERT_EQ(r.walk_result, 0) << r.err;
  // cachesize appears only in [iap1], so walking as iap1 picks up 7 from its own section, recorded
  // with source CFG_CFILE.
  EXPECT_EQ(ia_cache_size, 7);
  EXPECT_EQ(row_source("cachesize"), CFG_CFILE);
  // The last IAP section read names the files start-up checks.
  EXPECT_STREQ(ia_own_cert_file, "iap2.pem");
  EXPECT_STREQ(ia_own_key_file, "iap2.key");
  EXPECT_EQ(ia_config_handle(), nullptr);  // the parsed file is released
}

// The [default] read alone records seqdir with source CFG_DFLTSECT. A full walk for each listed
// process then shows the same value with source CFG_CFILE.
TEST_F(ConfigTest, DefaultSectionKeysReachEveryOwnSection) {
  const std::string text =
      "process_names = client logger\nseqdir = /data/seq\nverbose = 1\n"
      "[client]\nprocess_type = CLIENT_PROCESS\n[logger]\nprocess_type = LOGGER_PROCESS\n";
  write_file(conf_, text);
  ASSERT_EQ(read_config_default_section(conf_.c_str()), 0);
  EXPECT_STREQ(ia_seqpath, "/data/seq");
  EXPECT_EQ(row_source("seqdir"), CFG_DFLTSECT);
  // The first parse is released before run() reads the file again.
  ia_config_release();

  for (const char* own : {"client", "logger"}) {
    WalkRun r = run(text, own);
    ASSERT_EQ(r.walk_result, 0) << r.err;
    EXPECT_STREQ(ia_seqpath, "/data/seq") << own;
    EXPECT_EQ(verbose_flag, 1);
    EXPECT_EQ(row_source("seqdir"), CFG_CFILE) << own;
    // Cleared between processes, so the logger's walk cannot pass by finding values the client's
    // walk left behind.
    reset();
  }
}

TEST_F(ConfigTest, ValuesAppliedByKind) {
  WalkRun r =
      run("process_names = client\ndebug = 3\nindir = from_default\n"
          "[client]\nprocess_type = CLIENT_PROCESS\n"
          "debug = 0\noneshot = no\nverbose = 0\ninterface_delay = -5\nindir =\n"
          "receiptmode = external-mode-longer-than-sixteen\n",
          "client");
  ASSERT_EQ(r.walk_result, 0) << r.err;
  EXPECT_EQ(debug_level, 0);  // 0 from a file, which the command line refuses
  EXPECT_EQ(row_source("debug"), CFG_CFILE);
  EXPECT_EQ(oneshot_flag, 1);  // any non-empty value sets a flag
  // verbose = 0 still sets the flag: "0" is a one-character, non-empty value.
  EXPECT_EQ(verbose_flag, 1);
  EXPECT_EQ(ia_interface_delay, -5);
  EXPECT_STREQ(ia_rec_mode, "external-mode-l");  // cut to the row's size
  // An empty value counts as absent, so [default]'s stays.
  EXPECT_STREQ(ia_dirpath2, "from_default");
}

// -N sets server_transport_port and -d sets debug. Neither the file's 7777 in [default] nor 7778
// and debug 0 in [stdsrv] replace them. clusternum, which the command line leaves alone, still
// comes from the file.
TEST_F(ConfigTest, CommandLineNeverOverwritten) {
  WalkRun r =
      run("process_names = stdsrv\nserver_transport_port = 127.0.0.1:7777\nclusternum = 3\n"
          "[stdsrv]\nprocess_type = STD_SERVER_PROCESS\nserver_transport_port = 127.0.0.1:7778\n"
          "debug = 0\n",
          "stdsrv", {"-N", "127.0.0.1:9001", "-d", "1"});
  ASSERT_EQ(r.walk_result, 0) << r.err;
  ia_log_close();
  EXPECT_STREQ(ia_server_socaddr, "127.0.0.1:9001");
  EXPECT_EQ(row_source("server_transport_port"), CFG_CLARGS);
  EXPECT_EQ(debug_level, 1);
  EXPECT_EQ(ia_cluster_num, 3);

  const std::string log = read_file(err_log_);
  // With -d 1, defaults are logged. The logger port is 8000 + cluster 3 + slot 0 = 8003.
  // server_transport_port gets no default line because the command line already set it.
  EXPECT_NE(log.find("Setting default value 127.0.0.1:8003 for logger_transport_port\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("for server_transport_port"), std::string::npos) << log;
}

// [dirinter] has no transport_listen_port, so the walk falls back to the computed socket for slot
// 6 and logs it at debug level 1.
TEST_F(ConfigTest, InterfaceWithoutListenKeyLogsDefaultSocket) {
  WalkRun r = run(kExample, "dirinter", {"-d", "1"});
  ASSERT_EQ(r.walk_result, 0) << r.err;
  ia_log_close();
  EXPECT_NE(read_file(err_log_).find(
                "Using default socket [127.0.0.1:8006] for interface process [dirinter]\n"),
            std::string::npos);
}

// [x]'s process_type is not one of the listed names. The walk reports the section, marks the
// result -1, and still goes on to walk [d].
TEST_F(ConfigTest, BadSectionAnywhereFailsWalkButWalkGoesOn) {
  const std::string bad_type =
      "process_names = x d\n[x]\nprocess_type = IAP\n"
      "[d]\nprocess_type = DIRECTORY_INTER_PROCESS\n";
  WalkRun r = run(bad_type, "d");
  EXPECT_EQ(r.default_result, 0);
  EXPECT_EQ(r.walk_result, -1);
  EXPECT_NE(r.err.find("ERROR: Cannot find a valid value for field (process_type) for process "
                       "[x]. Found [IAP], valid values are: CLIENT_PROCESS, STD_SERVER_PROCESS, "
                       "HPR_SERVER_PROCESS, IAP_PROCESS, DIRECTORY_INTER_PROCESS, "
                       "SOCKET_INTER_PROCESS, SOAP_INTER_PROCESS, RAW_INTER_PROCESS, "
                       "ECHO_INTER_PROCESS, or LOGGER_PROCESS, skipping section\n"),
            std::string::npos)
      << r.err;
  EXPECT_STREQ(ia_listen_socaddr, "127.0.0.1:8004");  // the bad section took no slot
  reset();

  // x has no section and [default] gives no process_type. The walk still fails, even though the
  // own section d comes first and is valid.
  r = run("process_names = d x\n[d]\nprocess_type = DIRECTORY_INTER_PROCESS\n", "d");
  EXPECT_EQ(r.walk_result, -1);
  EXPECT_NE(r.err.find("ERROR: Cannot find REQUIRED field (process_type) for process [x], "
                       "skipping section\n"),
            std::string::npos)
      << r.err;
}

// Every name takes its process_type from [default], so all the sections have one type.
TEST_F(ConfigTest, TooManySectionsStopTheWalk) {
  const struct {
    const char* type;
    const char* message;
  } cases[] = {
      {"IAP_PROCESS", "ERROR: Too many IAP processes in the Velmor configuration file: "},
      {"SOAP_INTER_PROCESS",
       "ERROR: Too many interface processes in the Velmor configuration file: "},
  };
  for (const auto& c : cases) {
    std::string names;
    // i runs from 0 to 64, giving 65 names p0 to p64, enough that the walk refuses the file for
    // both types.
    for (int i = 0; i <= 64; ++i) names += " p" + std::to_string(i);
    WalkRun r = run("process_names =" + names + "\nprocess_type = " + c.type + "\n", "p0");
    EXPECT_EQ(r.walk_result, -1) << c.type;
    EXPECT_NE(r.err.find(std::string(c.message) + conf_ + "\n"), std::string::npos) << r.err;
    reset();
  }
}

TEST_F(ConfigTest, MissingProcessNames) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[client]\nprocess_type = CLIENT_PROCESS\n",
       "ERROR: Cannot find REQUIRED field (process_names) in the Velmor configuration file "
       "(%s).\n  Cannot continue.\n"},
      {"process_names =\n",
       "ERROR: Cannot find REQUIRED field (process_names) in the Velmor configuration file "
       "(%s).\n  Cannot continue.\n"},
  };
  // An absent process_names and an empty one fail the [default] step with the same whole stderr
  // text. The %s is filled with the file's path. No parsed file stays held afterwards.
  for (const auto& c : cases) {
    WalkRun r = run(c.text, "client");
    EXPECT_EQ(r.default_result, -1);
    char expected[8192];
    std::snprintf(expected, sizeof expected, c.message, conf_.c_str());
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(ia_config_handle(), nullptr);
  }

  // The walk reports on its own when called without the [default] step.
  write_file(conf_, "process_names = , ,\n");
  CapturedFd err(STDERR_FILENO);
  EXPECT_EQ(read_ng_config(conf_.c_str(), "client"), -1);
  EXPECT_EQ(err.release(),
            "ERROR: Cannot find any process names in the process_names field in the Velmor "
            "configuration file (" +
                conf_ + ")\n");
}

TEST_F(ConfigTest, ParseErrorNamesTheLine) {
  WalkRun r = run("process_names = client\n\n[client\nprocess_type = CLIENT_PROCESS\n", "client");
  EXPECT_EQ(r.default_result, -1);
  EXPECT_EQ(r.err, "ERROR: Error on line 3 of the Velmor configuration file (" + conf_ + ")\n");

  CapturedFd err(STDERR_FILENO);
  // A file that does not exist still returns -1, but nothing is written to standard error.
  EXPECT_EQ(read_config_default_section(dir_.file("missing.conf").c_str()), -1);
  EXPECT_EQ(err.release(), "");
}

// The two separator sets differ only in white space other than blanks: a
// newline (the CONF escape \n) keeps a process name whole but splits a
// trading-partner list.
TEST(ConfText, SplitListAtSeparators) {
  using Names = std::vector<std::string>;
  // velmor::kCommaOrBlank and velmor::kCommaOrSpace are the two separator sets. A null text, like
  // one made only of separators, yields an empty list.
  const struct {
    const char* name;
    const char* text;
    const char* separators;
    Names expected;
  } cases[] = {
      {"CommasAndBlanks", "a, b\tc", velmor::kCommaOrBlank, {"a", "b", "c"}},
      {"RunsGiveNoEmptyNames", " ,, a ,\t, b,", velmor::kCommaOrBlank, {"a", "b"}},
      {"OnlySeparators", ", ,", velmor::kCommaOrSpace, {}},
      {"NullText", nullptr, velmor::kCommaOrSpace, {}},
      {"NewlineKeptByBlanks", "a\nb c", velmor::kCommaOrBlank, {"a\nb", "c"}},
      {"NewlineSplitsBySpace", "a\nb\rc\vd\fe", velmor::kCommaOrSpace, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmor::split_list(c.text, c.separators), c.expected) << c.name;
  }
}

// The size counts the terminator. With 6 bytes, "abcdefgh" keeps 5 characters. A shorter source is
// copied whole with its terminator, so "ab" replaces "abcde".
TEST(ConfText, CopyCutFitsTheField) {
  char field[6] = "xxxxx";
  velmor::copy_cut(field, 0, "abc");  // no room: the field is left alone
  EXPECT_STREQ(field, "xxxxx");
  velmor::copy_cut(field, sizeof field, "abcdefgh");
  EXPECT_STREQ(field, "abcde");
  velmor::copy_cut(field, sizeof field, "ab");
  EXPECT_STREQ(field, "ab");
}

// Without a parsed file nothing is found, not even a key the environment has.
TEST(ConfText, NoFileFindsNothing) {
  // PATH must exist for this to mean anything. A null result then shows conf_text does not fall
  // back to the environment when no file is given.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(velmor::conf_text(nullptr, "default", "PATH"), nullptr);
}

}  // namespace
