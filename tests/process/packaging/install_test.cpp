// What `cmake --install` and `cpack -G DEB` deliver, checked on the build the
// tests run from: every file in its FHS place (under a prefix, under DESTDIR,
// in the package), the package's relations, the site scripts and programs
// working from where they are installed, and the systemd units of a site
// accepted by `systemd-analyze verify` (offline: no running systemd needed).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_install.h"
#include "tests/support/shell_quote.h"

namespace velmor::testing {
namespace {

const fs::path kBuildDir = fs::path(VELMOR_BIN_DIR).parent_path();

struct Shell {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a shell command line with its output in a file (a daemon it starts
// keeps that file, not a pipe the test would wait on).
Shell sh(const std::string& command, const fs::path& scratch) {
  static int runs = 0;
  const fs::path log = scratch / ("command-" + std::to_string(++runs) + ".log");
  const int raw =
      std::system(("(" + command + ") </dev/null >" + shell_quoted(log) + " 2>&1").c_str());
  Shell result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.output = read_file(log);
  return result;
}

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// An installed file, relative to the prefix, and whether it must be executable.
struct Placed {
  std::string path;
  bool program;
};

std::vector<Placed> expected_files() {
  std::vector<Placed> files = {
      {"libexec/velmor/logger", true},
      {"libexec/velmor/client", true},
      {"libexec/velmor/server", true},
      {"libexec/velmor/iap", true},
      {"libexec/velmor/dirinter", true},
      {"libexec/velmor/sockinter", true},
      {"libexec/velmor/soapinter", true},
      {"libexec/velmor/velmor-exec", true},
      {"bin/segpeek", true},
      {"sbin/velmor-units", true},
      {"sbin/velmor-reopen", true},
      {"share/velmor/wsdl/Velmor3RequestService.wsdl", false},
      {"share/velmor/wsdl/Velmor3ResponseService.wsdl", false},
      {"share/velmor/sites/pair.sh", true},
      {"share/velmor/sites/start.sh", true},
      {"share/velmor/sites/stop.sh", true},
      {"share/velmor/sites/site_procs.sh", false},
      {"share/velmor/logrotate/velmor", false},
      {"share/doc/velmor/README.md", false},
      {"share/doc/velmor/README.sites.md", false},
      {"share/doc/velmor/README.tools.md", false},
      {"lib/systemd/system/velmor@.service", false},
  };
  for (const auto& sample :
       fs::directory_iterator(fs::path(VELMOR_SOURCE_DIR) / "scripts" / "sites" / "samples")) {
    files.push_back({"share/velmor/sites/samples/" + sample.path().filename().string(), false});
  }
  // The control tool is installed once the build has it.
  if (fs::exists(fs::path(VELMOR_BIN_DIR) / "velmorctl")) files.push_back({"bin/velmorctl", true});
  return files;
}

// Names of the programs that exist only for testing and measuring.
std::set<std::string> test_and_bench_programs() {
  std::set<std::string> names;
  for (const char* dir : {"tests", "bench", "tests/programs"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kBuildDir / dir, ec)) {
      if (entry.is_regular_file() && executable(entry.path())) {
        names.insert(entry.path().filename().string());
      }
    }
  }
  return names;
}

std::string exec_start_of(const fs::path& unit) {
  for (const std::string& line : lines_with(unit, "ExecStart=")) return line;
  return "";
}

class Packaging : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmor-pack-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    if (!site_.empty())
      sh(shell_quoted(prefix() / "share/velmor/sites/stop.sh") + " " + shell_quoted(site_),
         scratch_);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  fs::path prefix() const { return scratch_ / "prefix"; }

  // Installs the build under prefix(); false (and a failure) when it fails.
  bool install() {
    const Shell run =
        sh("cmake --install " + shell_quoted(kBuildDir) + " --prefix " + shell_quoted(prefix()),
           scratch_);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.status == 0;
  }

  // Lays out sites A and B with the installed scripts and programs below a
  // root whose name needs escaping in unit names; the path of site A.
  std::optional<fs::path> installed_site() {
    clusters_[0] = reserve_cluster(32);
    clusters_[1] = reserve_cluster(32);
    if (!clusters_[0] || !clusters_[1]) {
      ADD_FAILURE() << "no free ports";
      return std::nullopt;
    }
    const fs::path root = scratch_ / "site-root";
    const Shell run =
        sh(shell_quoted(prefix() / "share/velmor/sites/pair.sh") + " " + shell_quoted(root) + " " +
               shell_quoted(prefix() / "libexec/velmor") + " " +
               std::to_string(clusters_[0]->cluster) + " " + std::to_string(clusters_[1]->cluster),
           scratch_);
    EXPECT_EQ(run.status, 0) << run.output;
    if (run.status != 0) return std::nullopt;
    return root / "A";
  }

  fs::path scratch_;
  fs::path site_;  // a site whose processes may run: stopped at the end
  std::optional<ReservedCluster> clusters_[2];
};

TEST_F(Packaging, InstallPutsEveryFileInItsPlace) {
  ASSERT_TRUE(install());
  for (const Placed& file : expected_files()) {
    const fs::path path = prefix() / file.path;
    EXPECT_TRUE(fs::is_regular_file(path)) << file.path;
    if (file.program) {
      EXPECT_TRUE(executable(path)) << file.path << " is not executable";
    }
  }
  // The daemons' generic names stay out of the command path (/usr/bin/logger
  // is util-linux's).
  for (const char* daemon : {"logger", "client", "server", "iap", "dirinter", "sockinter"}) {
    EXPECT_FALSE(fs::exists(prefix() / "bin" / daemon)) << daemon;
  }
  const std::set<std::string> unwanted = test_and_bench_programs();
  for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
    EXPECT_EQ(unwanted.count(entry.path().filename().string()), 0u) << entry.path();
  }
  EXPECT_EQ(exec_start_of(prefix() / "lib/systemd/system/velmor@.service"),
            "ExecStart=" + (prefix() / "libexec/velmor/velmor-exec").string() + " %f");
}

TEST_F(Packaging, InstallUnderDestdirNamesTheFinalPrefix) {
  const fs::path stage = scratch_ / "stage";
  const std::string final_prefix = "/opt/velmor-destdir-" + scratch_.filename().string();
  const Shell run = sh("DESTDIR=" + shell_quoted(stage) + " cmake --install " +
                           shell_quoted(kBuildDir) + " --prefix " + shell_quoted(final_prefix),
                       scratch_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(fs::exists(final_prefix));
  const fs::path staged = stage / fs::path(final_prefix).relative_path();
  for (const Placed& file : expected_files()) {
    EXPECT_TRUE(fs::is_regular_file(staged / file.path)) << file.path;
  }
  // The unit runs the wrapper where the files end up, not where they were staged.
  EXPECT_EQ(exec_start_of(staged / "lib/systemd/system/velmor@.service"),
            "ExecStart=" + final_prefix + "/libexec/velmor/velmor-exec %f");
}

// The wrapper the unit starts: the process runs in its link's directory and
// leaves its pid file beside the link (the unit's PIDFile=), and the wrapper
// ends with the daemon's start-up result, as Type=forking needs.
TEST_F(Packaging, InstalledWrapperStartsAProcessAsItsUnitDoes) {
  ASSERT_TRUE(install());
  const std::optional<fs::path> site = installed_site();
  ASSERT_TRUE(site);
  site_ = *site;
  const fs::path wrapper = prefix() / "libexec/velmor/velmor-exec";
  const fs::path link = *site / "logger" / "logger";

  const Shell started = sh(shell_quoted(wrapper) + " " + shell_quoted(link), scratch_);
  ASSERT_EQ(started.status, 0) << started.output;
  const std::string pid = read_file(link.string() + ".pid");
  ASSERT_FALSE(pid.empty()) << "no pid file beside " << link;
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/cwd", ec), fs::canonical(link.parent_path()));

  const Shell missing = sh(shell_quoted(wrapper) + " " + shell_quoted(*site / "nolink"), scratch_);
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("no program link"), std::string::npos) << missing.output;

  const Shell stopped = sh(
      shell_quoted(prefix() / "share/velmor/sites/stop.sh") + " " + shell_quoted(*site), scratch_);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  // Gone, or a zombie nobody has reaped yet: either has no working directory.
  EXPECT_FALSE(fs::exists("/proc/" + pid + "/cwd", ec)) << "the logger still runs";
}

// The template, a site's target and drop-ins as velmor-units writes them,
// loaded by systemd's own parser; and the order they give: the logger before
// every other process (so it stops after them), all of them in the target.
TEST_F(Packaging, SiteUnitsPassSystemdVerify) {
  if (!have("systemd-analyze") || !have("systemd-escape")) {
    GTEST_SKIP() << "systemd-analyze or systemd-escape is missing";
  }
  ASSERT_TRUE(install());
  const std::optional<fs::path> site = installed_site();
  ASSERT_TRUE(site);
  const fs::path units = scratch_ / "units";
  // A directory that is no site gets nothing written for it.
  const Shell refused =
      sh(shell_quoted(prefix() / "sbin/velmor-units") + " " +
             shell_quoted(site->parent_path() / "pki") + " " + shell_quoted(units),
         scratch_);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("site.env"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(units));

  const Shell generated = sh(shell_quoted(prefix() / "sbin/velmor-units") + " " +
                                 shell_quoted(*site) + " " + shell_quoted(units),
                             scratch_);
  ASSERT_EQ(generated.status, 0) << generated.output;
  const std::string target = generated.output.substr(0, generated.output.find('\n'));
  ASSERT_TRUE(fs::is_regular_file(units / target)) << generated.output;

  // Every process of the site, by the escaped path of its link.
  std::string processes;
  for (const std::string& line : lines_with(*site / "site.env", "PROCESSES=")) {
    processes = line.substr(line.find('"') + 1);
    processes.pop_back();
  }
  std::vector<std::string> process_units;
  std::istringstream entries(processes);
  for (std::string entry; entries >> entry;) {
    const std::string name = entry.substr(0, entry.find(':'));
    const std::string sub = entry.substr(entry.find(':') + 1);
    const fs::path link = sub == "." ? *site / name : *site / sub / name;
    const Shell escaped = sh("systemd-escape --path " + shell_quoted(link), scratch_);
    ASSERT_EQ(escaped.status, 0) << escaped.output;
    process_units.push_back("velmor@" + escaped.output.substr(0, escaped.output.find('\n')) +
                            ".service");
  }
  ASSERT_FALSE(process_units.empty());
  ASSERT_NE(process_units[0].find("logger"), std::string::npos) << "the logger starts first";

  std::string verify =
      "SYSTEMD_UNIT_PATH=" +
      shell_quoted(units.string() + ":" + (prefix() / "lib/systemd/system").string() + ":") +
      " systemd-analyze verify --man=no " + shell_quoted((units / target).string());
  for (const std::string& unit : process_units) verify += " " + shell_quoted(unit);
  const Shell verified = sh(verify, scratch_);
  EXPECT_EQ(verified.status, 0) << verified.output;
  // Warnings (unknown keys, bad values) leave the status at 0.
  EXPECT_EQ(verified.output.find("velmor"), std::string::npos) << verified.output;

  const std::string wants = lines_with(units / target, "Wants=").at(0);
  for (const std::string& unit : process_units) {
    EXPECT_NE(wants.find(unit), std::string::npos) << unit << " missing from " << wants;
    const fs::path dropin = units / (unit + ".d") / "installation.conf";
    EXPECT_EQ(lines_with(dropin, "PartOf=" + target).size(), 1u) << dropin;
    if (unit == process_units[0]) {
      EXPECT_TRUE(lines_with(dropin, "After=").empty()) << "the logger waits for nothing";
      continue;
    }
    EXPECT_EQ(lines_with(dropin, "Requires=" + process_units[0]).size(), 1u) << dropin;
    const std::vector<std::string> after = lines_with(dropin, "After=");
    ASSERT_EQ(after.size(), 1u) << dropin;
    EXPECT_NE(after[0].find(process_units[0]), std::string::npos) << after[0];
  }
}

TEST_F(Packaging, DebianPackageHoldsTheSuiteAndItsRelations) {
  if (!have("cpack") || !have("dpkg-deb") || !have("dpkg-shlibdeps")) {
    GTEST_SKIP() << "cpack, dpkg-deb or dpkg-shlibdeps is missing";
  }
  const fs::path out = scratch_ / "deb";
  const Shell packed = sh("cpack -G DEB --config " + shell_quoted(kBuildDir / "CPackConfig.cmake") +
                              " -B " + shell_quoted(out),
                          scratch_);
  ASSERT_EQ(packed.status, 0) << packed.output;
  std::vector<fs::path> debs;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".deb") debs.push_back(entry.path());
  }
  ASSERT_EQ(debs.size(), 1u) << packed.output;
  const fs::path deb = debs[0];

  const Shell listing = sh("dpkg-deb -c " + shell_quoted(deb), scratch_);
  ASSERT_EQ(listing.status, 0) << listing.output;
  for (const Placed& file : expected_files()) {
    EXPECT_NE(listing.output.find(" ./usr/" + file.path + "\n"), std::string::npos) << file.path;
  }
  for (const std::string& name : test_and_bench_programs()) {
    EXPECT_EQ(listing.output.find("/" + name + "\n"), std::string::npos) << name;
  }

  const auto field = [&](const std::string& name) {
    const Shell run = sh("dpkg-deb -f " + shell_quoted(deb) + " " + name, scratch_);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  };
  EXPECT_EQ(field("Package"), "velmor\n");
  std::smatch version;
  const std::string top = read_file(fs::path(VELMOR_SOURCE_DIR) / "CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(top, version, std::regex(R"(project\(velmor VERSION ([0-9.]+))")));
  EXPECT_EQ(field("Version"), version[1].str() + "\n");
  EXPECT_NE(field("Maintainer"), "\n");
  // dpkg-shlibdeps found the libraries the programs link; the site scripts
  // need the openssl command.
  const std::string depends = field("Depends");
  for (const char* package : {"openssl", "libssl3", "libc6", "libstdc++6"}) {
    EXPECT_NE(depends.find(package), std::string::npos) << package << " missing from " << depends;
  }
  EXPECT_NE(field("Recommends").find("logrotate"), std::string::npos);

  const Shell unit = sh("dpkg-deb --fsys-tarfile " + shell_quoted(deb) +
                            " | tar -xO ./usr/lib/systemd/system/velmor@.service",
                        scratch_);
  EXPECT_NE(unit.output.find("ExecStart=/usr/libexec/velmor/velmor-exec %f\n"), std::string::npos)
      << unit.output;
}

}  // namespace
}  // namespace velmor::testing
