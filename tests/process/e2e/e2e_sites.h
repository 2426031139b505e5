// Two whole sites on this machine, A and B, laid out by scripts/sites/pair.sh
// and started and stopped by its start.sh and stop.sh, so the layout the demo
// and the README describe is the one these tests prove. The test process
// adopts the daemons (subreaper), so it can read how each one ended; every
// site it started is stopped with stop.sh when the pair goes, whatever failed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "tests/support/scratch_install.h"
#include "tests/support/site_env.h"

namespace velmor::testing {

inline const fs::path kSitesScripts = fs::path(VELMOR_SOURCE_DIR) / "scripts" / "sites";
// Every port of a site lies in 8000+cluster .. 8000+cluster+31.
inline constexpr int kSitePortSpan = 31;

struct CommandRun {
  int status = -1;  // exit status; 128 + signal when killed; -1 not finished in time
  std::string output;
};

// Runs `argv` in `cwd` with its standard output and error appended to `log`
// (a file, not a pipe: daemons that inherit it never hold the caller up) and
// waits up to `timeout` for it; a program still running then is killed.
inline CommandRun run_command(const std::vector<std::string>& argv, const fs::path& cwd,
                              const fs::path& log, milliseconds timeout) {
  CommandRun result;
  const size_t before = read_file(log).size();
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const std::string dir = cwd.string();
  if (!out) {
    ADD_FAILURE() << "cannot open " << log;
    return result;
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, STDIN_FILENO) < 0 || dup2(out.get(), STDOUT_FILENO) < 0 ||
        dup2(out.get(), STDERR_FILENO) < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork for " << argv[0];
    return result;
  }
  int wait_status = 0;
  const bool ended =
      wait_until([&] { return waitpid(pid, &wait_status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &wait_status, 0);
  } else if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.status = 128 + WTERMSIG(wait_status);
  }
  result.output = read_file(log).substr(before);
  return result;
}

// One site as its site.env describes it.
class Site {
 public:
  explicit Site(fs::path dir)
      : dir_(std::move(dir)), env_(read_site_env(dir_ / "site.env").value_or(SiteEnv{})) {}

  const fs::path& dir() const { return dir_; }
  bool loaded() const { return env_.count("SITE") == 1; }
  // A value of site.env; a test failure when it is missing.
  std::string env(const std::string& key) const {
    const auto it = env_.find(key);
    if (it == env_.end()) {
      ADD_FAILURE() << dir_ << "/site.env has no " << key;
      return "";
    }
    return it->second;
  }
  bool has(const std::string& key) const { return env_.count(key) == 1; }
  std::string name() const { return env("SITE"); }
  fs::path path(const std::string& key) const { return env(key); }
  int port(const std::string& key) const { return std::atoi(env(key + "_PORT").c_str()); }
  // A field of road `key` ("ID", "PARTNER_ID", "ENDPOINT", "ISSUE", ...).
  std::string road(const std::string& key, const std::string& field) const {
    return env("ROAD_" + key + "_" + field);
  }

  // The processes in start order and the directories they work in.
  std::vector<std::pair<std::string, fs::path>> processes() const {
    std::vector<std::pair<std::string, fs::path>> found;
    std::istringstream words(env("PROCESSES"));
    for (std::string entry; words >> entry;) {
      const size_t colon = entry.find(':');
      const std::string sub = entry.substr(colon + 1);
      found.emplace_back(entry.substr(0, colon), sub == "." ? dir_ : dir_ / sub);
    }
    return found;
  }
  fs::path process_dir(const std::string& process) const {
    for (const auto& [name, dir] : processes()) {
      if (name == process) return dir;
    }
    ADD_FAILURE() << "site " << dir_ << " has no process " << process;
    return dir_;
  }
  // The pid in a process's pid file, if there is one.
  std::optional<pid_t> pid_file(const std::string& process) const {
    const std::string text = read_file(process_dir(process) / (process + ".pid"));
    const long pid = std::atol(text.c_str());
    if (pid <= 1) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // The logs every process of the site writes, and the logger's transaction logs.
  fs::path err_file() const { return path("ERR_FILE"); }
  fs::path alert_file() const { return path("ALERT_FILE"); }
  fs::path logger_log(const std::string& file) const { return path("LOGGER_DIR") / file; }

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// The sites of one test: A and B made by pair.sh on two reserved blocks of
// ports, and optionally an impostor of B (another pair.sh run on the same
// clusters: its own CA, a certificate with B's CN) that stands where B does.
class SitePair {
 public:
  static std::unique_ptr<SitePair> create() {
    // The daemons fork away from start.sh; adopt them to learn how they end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A receiver that drops a connection must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<SitePair> pair(new SitePair());
    std::string pattern = (fs::temp_directory_path() / "velmor-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a scratch directory: " << std::strerror(errno);
      return nullptr;
    }
    pair->root_ = pattern;
    for (ReservedCluster* block : {&pair->block_a_, &pair->block_b_}) {
      std::optional<ReservedCluster> taken = reserve_cluster(kSitePortSpan);
      if (!taken.has_value()) {
        ADD_FAILURE() << "no free block of ports for a site";
        return nullptr;
      }
      *block = std::move(*taken);
    }
    if (!pair->lay_out(pair->root_ / "sites")) return nullptr;
    pair->a_ = std::make_unique<Site>(pair->root_ / "sites" / "A");
    pair->b_ = std::make_unique<Site>(pair->root_ / "sites" / "B");
    if (!pair->a_->loaded() || !pair->b_->loaded()) {
      ADD_FAILURE() << "pair.sh left no site.env";
      return nullptr;
    }
    return pair;
  }

  // Stops every site still running (stop.sh), checks how each daemon ended and
  // removes the tree.
  ~SitePair() {
    for (Site* site : {a_.get(), b_.get(), impostor_.get()}) {
      if (site != nullptr) stop(*site);
    }
    if (::testing::UnitTest::GetInstance()->Failed()) {
      std::printf("scratch tree of the failed pair: %s\n%s", root_.c_str(), describe().c_str());
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  SitePair(const SitePair&) = delete;
  SitePair& operator=(const SitePair&) = delete;

  Site& a() const { return *a_; }
  Site& b() const { return *b_; }

  // Lays out the impostor: a site with B's name, clusters and identifiers
  // whose certificate carries B's CN but comes from a CA of its own. Its IAPs
  // skip their own check of the server they reach (vhack), so that A, not
  // the impostor, is the one to refuse the exchange.
  Site* lay_out_impostor() {
    const fs::path root = root_ / "impostor";
    if (!lay_out(root)) return nullptr;
    const fs::path conf = root / "B" / "velmor.conf";
    std::string text = read_file(conf);
    for (const std::string section : {"[iap2]\n", "[iap3]\n"}) {
      const size_t at = text.find(section);
      if (at == std::string::npos) {
        ADD_FAILURE() << conf << " has no " << section;
        return nullptr;
      }
      text.insert(at + section.size(), "vhack = 1\n");
    }
    std::ofstream(conf, std::ios::trunc) << text;
    impostor_ = std::make_unique<Site>(root / "B");
    return impostor_.get();
  }

  // start.sh; the daemons' pids are noted for the checks at stop().
  bool start(Site& site) {
    const CommandRun run = script("start.sh", {site.dir().string()}, milliseconds(240000));
    if (run.status != 0) {
      ADD_FAILURE() << "start.sh " << site.dir() << " ended with " << run.status << ": "
                    << run.output;
      return false;
    }
    for (const auto& [name, dir] : site.processes()) note_daemon(site, name);
    return true;
  }

  // stop.sh, then how each noted daemon of the site ended: status 0 after
  // SIGTERM and no sanitizer finding in its output.
  bool stop(Site& site) {
    const CommandRun run = script("stop.sh", {site.dir().string()}, milliseconds(120000));
    bool clean = run.status == 0 && run.output.empty();
    EXPECT_TRUE(clean) << "stop.sh " << site.dir() << " ended with " << run.status << ": "
                       << run.output;
    for (auto it = daemons_.begin(); it != daemons_.end();) {
      if (it->site != site.dir()) {
        ++it;
        continue;
      }
      const std::optional<int> status = reap(it->pid, milliseconds(10000));
      EXPECT_EQ(status, 0) << it->name << " of site " << site.dir() << " (pid " << it->pid
                           << ") did not end cleanly";
      clean = clean && status == 0;
      it = daemons_.erase(it);
    }
    for (const auto& [name, dir] : site.processes()) {
      const std::string out = read_file(dir / (name + ".out"));
      const bool finding = out.find("Sanitizer") != std::string::npos ||
                           out.find("runtime error:") != std::string::npos;
      EXPECT_FALSE(finding) << name << " of site " << site.dir() << ":\n" << out;
      clean = clean && !finding;
    }
    return clean;
  }

  // Stops one daemon of a running site with `sig` and waits for it to end;
  // its exit status (128 + signal when killed by it).
  std::optional<int> stop_process(Site& site, const std::string& name, int sig) {
    const std::optional<pid_t> pid = site.pid_file(name);
    if (!pid.has_value()) {
      ADD_FAILURE() << "no pid file for " << name << " of site " << site.name();
      return std::nullopt;
    }
    std::erase_if(daemons_, [&](const Daemon& d) { return d.pid == *pid; });
    ::kill(*pid, sig);
    const std::optional<int> status = reap(*pid, milliseconds(30000));
    if (!status.has_value()) ADD_FAILURE() << name << " of site " << site.name() << " did not end";
    return status;
  }

  // Starts one daemon of a running site again through start.sh, as an
  // operator brings back a stopped process.
  bool restart_process(Site& site, const std::string& name) {
    const CommandRun run = script("start.sh", {site.dir().string(), name}, milliseconds(60000));
    if (run.status != 0) {
      ADD_FAILURE() << "start.sh " << site.dir() << " " << name << " ended with " << run.status
                    << ": " << run.output;
      return false;
    }
    note_daemon(site, name);
    return true;
  }

  // The ends of both sites' error and alert logs, for failure messages.
  std::string describe() const {
    std::string text;
    for (const Site* site : {a_.get(), b_.get(), impostor_.get()}) {
      if (site == nullptr) continue;
      for (const fs::path& log : {site->err_file(), site->alert_file()}) {
        std::string all = read_file(log);
        const size_t keep = 6000;
        if (all.size() > keep) all = "..." + all.substr(all.size() - keep);
        text += "== " + log.string() + "\n" + all;
      }
    }
    return text;
  }

 private:
  struct Daemon {
    fs::path site;
    std::string name;
    pid_t pid;
  };

  SitePair() = default;

  CommandRun script(const std::string& name, std::vector<std::string> args, milliseconds timeout) {
    args.insert(args.begin(), (kSitesScripts / name).string());
    return run_command(args, root_, root_ / "scripts.out", timeout);
  }

  bool lay_out(const fs::path& root) {
    const CommandRun run = script("pair.sh",
                                  {root.string(), VELMOR_BIN_DIR, std::to_string(block_a_.cluster),
                                   std::to_string(block_b_.cluster)},
                                  milliseconds(120000));
    if (run.status != 0 || !run.output.empty()) {
      ADD_FAILURE() << "pair.sh " << root << " ended with " << run.status << ": " << run.output;
      return false;
    }
    return true;
  }

  void note_daemon(const Site& site, const std::string& name) {
    if (std::optional<pid_t> pid = site.pid_file(name)) {
      daemons_.push_back({site.dir(), name, *pid});
    } else {
      ADD_FAILURE() << name << " of site " << site.dir() << " left no pid file";
    }
  }

  // Waits for an adopted daemon to end; its exit status, or nothing when it
  // does not end in time or is not a child of this process.
  static std::optional<int> reap(pid_t pid, milliseconds timeout) {
    std::optional<int> status;
    wait_until(
        [&] {
          int wait_status = 0;
          const pid_t got = waitpid(pid, &wait_status, WNOHANG);
          if (got == pid && WIFEXITED(wait_status)) status = WEXITSTATUS(wait_status);
          if (got == pid && WIFSIGNALED(wait_status)) status = 128 + WTERMSIG(wait_status);
          return got != 0;
        },
        timeout);
    return status;
  }

  fs::path root_;
  ReservedCluster block_a_;
  ReservedCluster block_b_;
  std::unique_ptr<Site> a_;
  std::unique_ptr<Site> b_;
  std::unique_ptr<Site> impostor_;
  std::vector<Daemon> daemons_;  // started and not yet seen to end
};

}  // namespace velmor::testing
