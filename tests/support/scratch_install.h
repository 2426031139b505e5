// Scratch installations for process tests: a fresh directory tree with its own
// velmor.conf and cluster number, daemons started from the built programs under
// the names that pick their roles, and their logs, files and exit statuses.
// Everything started is stopped and the tree removed when the object goes.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/transport.h"

namespace velmor::testing {

namespace fs = std::filesystem;
using KeyValues = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// One section of velmor.conf. A process with a subdir gets a working directory
// of its own below the core directory (interface processes and the logger log
// into the parent, so they run one level down).
struct ProcessSection {
  std::string name;
  std::string process_type;  // written as given, so tests can write bad ones
  std::string subdir;        // empty: runs in the core directory
  KeyValues keys;
};

struct InstallLayout {
  std::vector<ProcessSection> processes;
  KeyValues default_keys;  // extra keys of [default]
  // Ports 8000+c .. 8000+c+port_span must all be free for the chosen c.
  int port_span = 16;
};

// A block of ports held for one cluster number: 8000+cluster .. 8000+cluster+span
// were free when it was taken, and no other process test takes the block while
// the lock is held (for tests that lay out their installations themselves).
struct ReservedCluster {
  int cluster = 0;
  Fd lock;  // flock on the block, released with the object
};
// Takes a free block from a start that differs between test processes;
// nothing when none is left. `span` is at most ScratchInstall::kMaxPortSpan.
std::optional<ReservedCluster> reserve_cluster(int span);

struct ProgramRun {
  int status = -1;  // exit status; 128 + signal when killed; -1 not finished
  std::string out;
  std::string err;
};

class ScratchInstall {
 public:
  static constexpr int kMaxPortSpan = 63;

  // Makes the tree, picks a cluster number and writes velmor.conf; null (and
  // a test failure) when it cannot.
  static std::unique_ptr<ScratchInstall> create(const InstallLayout& layout);
  ~ScratchInstall();
  ScratchInstall(const ScratchInstall&) = delete;
  ScratchInstall& operator=(const ScratchInstall&) = delete;

  int cluster() const { return cluster_; }
  int port(int offset) const { return 8000 + cluster_ + offset; }
  std::string address(int offset) const;  // "127.0.0.1:<port(offset)>"
  std::string logger_address() const { return address(0); }

  const fs::path& root() const { return root_; }
  // Core directory: velmor.conf, tpartner.conf and the shared log files.
  fs::path core() const { return root_ / "core"; }
  // Working directory of a process: core() for "", else core()/subdir.
  fs::path dir(const std::string& subdir) const;
  fs::path log_file() const { return core() / "velmor.log"; }
  fs::path err_file() const { return core() / "velmor.err"; }
  fs::path alert_file() const { return core() / "velmor.alert"; }

  // Rewrites velmor.conf (cluster number kept) and makes any new subdirs.
  void write_config(const InstallLayout& layout);
  void write_file(const fs::path& path, const std::string& content) const;

  // Runs `binary` from the build under the name `as_name` in dir(subdir) and
  // waits for the started process itself to end (a daemon's parent ends right
  // after the fork). Output is captured from the start.
  ProgramRun run(const std::string& binary, const std::string& as_name, const std::string& subdir,
                 const std::vector<std::string>& args = {});
  // Starts a daemon and waits for its pid file; the pid, or nothing (and the
  // output stays readable through stdout_of / stderr_of).
  std::optional<pid_t> start(const std::string& binary, const std::string& as_name,
                             const std::string& subdir, const std::vector<std::string>& args = {},
                             milliseconds timeout = milliseconds(10000));

  // Everything a program started as `as_name` wrote to its standard streams.
  std::string stdout_of(const std::string& as_name) const;
  std::string stderr_of(const std::string& as_name) const;

  bool signal(pid_t pid, int sig) const;
  bool alive(pid_t pid) const;
  // Waits for a started daemon to end; its exit status (128 + signal when
  // killed), or nothing on time-out.
  std::optional<int> wait_exit(pid_t pid, milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit status.
  std::optional<int> stop(pid_t pid, milliseconds grace = milliseconds(15000));

  // Sends a record over the transport from the test process. Gives up (and
  // fails the test) when the receiver has not acknowledged within `timeout`.
  bool send(tctl rec, const std::string& address, milliseconds timeout = milliseconds(20000));

 private:
  ScratchInstall() = default;
  bool make_process_dir(const fs::path& dir) const;
  fs::path link_program(const std::string& binary, const std::string& as_name) const;
  pid_t spawn(const fs::path& program, const std::string& as_name, const fs::path& cwd,
              const std::vector<std::string>& args) const;
  void reaped(pid_t pid, int status);
  std::vector<pid_t> own_processes() const;

  fs::path root_;
  int cluster_ = 0;
  Fd cluster_lock_;  // flock held on the chosen block of ports
  std::vector<pid_t> daemons_;
  std::vector<std::pair<pid_t, int>> exited_;  // reaped daemons and their statuses
};

// ---- Files and waiting --------------------------------------------------------
std::string read_file(const fs::path& path);
// Polls `done` every 50 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, milliseconds timeout);
bool wait_for_text(const fs::path& path, const std::string& text,
                   milliseconds timeout = milliseconds(10000));
// Files of `dir` whose names start with `prefix`, sorted.
std::vector<fs::path> files_with_prefix(const fs::path& dir, const std::string& prefix);
// Lines of a text file that contain `text`.
std::vector<std::string> lines_with(const fs::path& path, const std::string& text);

// A Transaction Report about a record of `about_type`, as transaction_logging
// makes it: no partner, no certificates. Buffers and isa_line are the caller's.
tctl make_report(int about_type, int status, const std::array<int, 3>& seq_id);

// Attaches `bytes` to a record as its input or output buffer, travelling with
// a terminating NUL as the processes send text.
void set_input(tctl* rec, const std::string& bytes);
void set_output(tctl* rec, const std::string& bytes);

}  // namespace velmor::testing
