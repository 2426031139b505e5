// Scratch installations for process tests (see scratch_install.h). The test
// process makes itself the subreaper of what it starts, so daemons that fork
// away from their parent stay its children: their exit statuses can be read
// and nothing outlives the test.
#include "tests/support/scratch_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/fd.h"

namespace velmor::testing {

namespace {

// Cluster numbers are taken in steps of 64, and a cluster's ports start at 8000 plus its number
// (see reserve_cluster), so cluster 1088 owns ports from 9088 upward.
constexpr int kClusterBlock = 64;    // clusters are picked in blocks of ports
constexpr int kFirstCluster = 1024;  // ports from 9024 ...
// (24000 − 1024) / 64 gives 359 blocks, so the highest cluster handed out is 1024 + 358 × 64 =
// 23936, whose first port is 31936.
constexpr int kLastCluster = 24000;  // ... to below the usual ephemeral range
// Shared by all test processes of the machine, whatever their TMPDIR.
constexpr const char* kLockDir = "/tmp/velmor-scratch-clusters";

// Directories the start-up checks of the process roles look for.
constexpr const char* kProcessDirs[] = {
    "to_remote_failed_messages",
    "from_remote_failed_messages",
    "invalid_messages",
    "pending_receipts",
    "in_dir",
    "out_dir",
    "seq_dir",
};

// Maps a waitpid status the way a shell does: the exit code for a normal exit, 128 plus the signal
// number for a kill (SIGKILL, 9, gives 137), and -1 for anything else.
int decode_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Probes a loopback port by binding it. SO_REUSEADDR lets a port still in TIME_WAIT count as free.
// The socket closes when the Fd goes out of scope, so the port is only tested, not held. A failed
// socket() counts as busy.
bool port_free(int port) {
  Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) return false;
  int one = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// strtol skips leading blanks and stops at the first non-digit, so "1234\n" gives 1234. Text
// without digits, or a value of 0, 1 or below, gives no pid, so kill() is never handed 0 or -1,
// which it would take as a process group or every process.
std::optional<pid_t> read_pid_file(const fs::path& path) {
  std::string text = read_file(path);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// True for a process that is (still) a child of the test process.
bool is_own_child(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves any exit status to be collected later. waitid succeeds for any child, ended or
  // not, and fails with ECHILD for every other pid.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Children of the test process whose working directory lies under `root`.
std::vector<pid_t> children_working_in(const fs::path& root) {
  std::vector<pid_t> found;
  std::error_code ec;
  // Only all-digit names under /proc are processes. A cwd link that cannot be read, for example
  // one belonging to another user, is skipped through ec.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (ec) continue;
    std::string cwd_text = cwd.string(), root_text = root.string();
    // A prefix match on the text of the paths, so any working directory whose path starts with
    // root's path is taken.
    if (cwd_text.compare(0, root_text.size(), root_text) != 0) continue;
    if (is_own_child(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace

// ---- Files and waiting ----------------------------------------------------------

std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string, because inserting the unopened buffer
  // writes nothing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// done is checked before the deadline, so it runs at least once even with a zero timeout. After
// that it is polled every 50 ms.
bool wait_until(const std::function<bool()>& done, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

bool wait_for_text(const fs::path& path, const std::string& text, milliseconds timeout) {
  // The whole file is read again on each poll, so text appended later by a running process is
  // found.
  return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout);
}

std::vector<fs::path> files_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // rfind with position 0 only matches at the start, making this a starts-with test. A missing
    // directory yields an empty list through ec.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  // Sorted so callers get names in lexical order rather than directory order.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> lines_with(const fs::path& path, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

namespace {
// Copies the bytes into a new buffer with a trailing NUL. The buffer and allocation lengths count
// the NUL and the message length does not, so "abc" gives 4, 3 and 4.
void attach(std::unique_ptr<char[]>* buffer, int* buf_length, int* msg_length, int* alloc_length,
            const std::string& bytes) {
  int n = static_cast<int>(bytes.size());
  buffer->reset(new char[bytes.size() + 1]);
  std::memcpy(buffer->get(), bytes.data(), bytes.size());
  (*buffer)[bytes.size()] = '\0';
  *buf_length = n + 1;
  *msg_length = n;
  *alloc_length = n + 1;
}
}  // namespace

tctl make_report(int about_type, int status, const std::array<int, 3>& seq_id) {
  tctl rec{};
  rec.tctl_type = kTctlTransactionReport;
  rec.report_tctl_type = about_type;
  rec.status = status;
  // -1 as the partner index, since the scratch install keeps no partner tables.
  rec.tp_index = -1;
  std::copy(seq_id.begin(), seq_id.end(), rec.seq_id);
  return rec;
}

void set_input(tctl* rec, const std::string& bytes) {
  attach(&rec->ibufferp, &rec->ibuf_length, &rec->imsg_length, &rec->ibuf_alloc_length, bytes);
}

void set_output(tctl* rec, const std::string& bytes) {
  attach(&rec->obufferp, &rec->obuf_length, &rec->omsg_length, &rec->obuf_alloc_length, bytes);
}

// ---- The installation -------------------------------------------------------------

std::unique_ptr<ScratchInstall> ScratchInstall::create(const InstallLayout& layout) {
  // Daemons fork away from the programs started here; adopt them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A receiver that drops a connection must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<ScratchInstall> install(new ScratchInstall());
  std::string pattern = (fs::temp_directory_path() / "velmor-scratch-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside pattern's own storage, so pattern then holds the created
  // directory's name.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a scratch directory: " << std::strerror(errno);
    return nullptr;
  }
  install->root_ = pattern;
  std::error_code ec;
  // core holds the configuration and process directories, bin the program links, and out each
  // program's captured stdout and stderr.
  for (const char* sub : {"core", "bin", "out"}) fs::create_directories(install->root_ / sub, ec);
  if (ec || !install->make_process_dir(install->core())) {
    ADD_FAILURE() << "cannot lay out " << install->root_;
    return nullptr;
  }
  std::optional<ReservedCluster> block =
      reserve_cluster(std::clamp(layout.port_span, 0, kMaxPortSpan));
  if (!block.has_value()) {
    ADD_FAILURE() << "no free block of ports for a cluster number";
    return nullptr;
  }
  install->cluster_ = block->cluster;
  // The flock stays held for as long as the install keeps this descriptor open, so no other test
  // process can take the cluster meanwhile.
  install->cluster_lock_ = std::move(block->lock);
  install->write_file(install->core() / "tpartner.conf",
                      "# No trading partners: the programs under test keep no partner tables.\n");
  // The partner file must exist before this, because make_process_dir links each process directory
  // to it.
  install->write_config(layout);
  return install;
}

ScratchInstall::~ScratchInstall() {
  std::vector<pid_t> running = own_processes();
  // Every process gets SIGTERM before any wait, so they all shut down in parallel. Each then has
  // 15 s before SIGKILL.
  for (pid_t pid : running) ::kill(pid, SIGTERM);
  for (pid_t pid : running) {
    if (!wait_exit(pid, milliseconds(15000))) {
      ::kill(pid, SIGKILL);
      wait_exit(pid, milliseconds(5000));
    }
  }
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

// Takes the first block of clusters, from a start that differs between test
// processes, that no other test process holds and whose ports are free. The
// lock file keeps concurrent test processes apart.
std::optional<ReservedCluster> reserve_cluster(int span) {
  std::error_code ec;
  fs::create_directories(kLockDir, ec);
  // All permissions plus the sticky bit let every user's test processes create lock files here
  // without removing each other's.
  fs::permissions(kLockDir, fs::perms::all | fs::perms::sticky_bit, ec);
  const int blocks = (kLastCluster - kFirstCluster) / kClusterBlock;
  // Seeding from the pid and random_device gives concurrent test processes different starting
  // blocks, so they seldom contend for the same locks.
  std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                          static_cast<unsigned>(std::random_device{}()));
  int start = static_cast<int>(random() % static_cast<unsigned>(blocks));
  for (int i = 0; i < blocks; ++i) {
    // The index wraps, so every block is tried once. For example, with start 358 the second try is
    // block 0, cluster 1024.
    int cluster = kFirstCluster + ((start + i) % blocks) * kClusterBlock;
    std::string lock_name = std::string(kLockDir) + "/cluster-" + std::to_string(cluster) + ".lock";
    Fd lock(::open(lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // The lock file is created if missing and never removed. A lock held by another process makes
    // flock fail at once, and that block is skipped.
    if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    bool free = true;
    // Checks span + 1 ports: cluster 1024 with span 3 needs 9024 to 9027. On failure the Fd
    // closes, which releases the lock.
    for (int p = 0; p <= span && free; ++p) free = port_free(8000 + cluster + p);
    if (!free) continue;
    return ReservedCluster{cluster, std::move(lock)};
  }
  return std::nullopt;
}

std::string ScratchInstall::address(int offset) const {
  return "127.0.0.1:" + std::to_string(port(offset));
}

fs::path ScratchInstall::dir(const std::string& subdir) const {
  // An empty subdir means the core directory itself.
  return subdir.empty() ? core() : core() / subdir;
}

void ScratchInstall::write_file(const fs::path& path, const std::string& content) const {
  // Truncates any earlier content, so each call rewrites the whole file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A working directory with everything a role checks for at start-up, and the
// configuration files of the core directory under their default names.
bool ScratchInstall::make_process_dir(const fs::path& dir) const {
  std::error_code ec;
  for (const char* sub : kProcessDirs) fs::create_directories(dir / sub, ec);
  if (ec) return false;
  if (dir != core()) {
    for (const char* conf : {"velmor.conf", "tpartner.conf"}) {
      // The target is relative, so it reaches the core file only from a directory directly inside
      // core. An existing link is left alone, so calling this again for the same directory does
      // not fail.
      if (!fs::is_symlink(dir / conf)) fs::create_symlink(fs::path("..") / conf, dir / conf, ec);
    }
  }
  return !ec;
}

void ScratchInstall::write_config(const InstallLayout& layout) {
  std::ostringstream conf;
  conf << "# Scratch installation of a process test.\n[default]\nprocess_names =";
  for (size_t i = 0; i < layout.processes.size(); ++i) {
    // Processes "a" and "b" give the line "process_names = a, b".
    conf << (i == 0 ? " " : ", ") << layout.processes[i].name;
  }
  conf << "\nclusternum = " << cluster_ << "\n";
  for (const auto& [key, value] : layout.default_keys) conf << key << " = " << value << "\n";
  for (const ProcessSection& section : layout.processes) {
    conf << "\n[" << section.name << "]\n";
    if (!section.process_type.empty()) conf << "process_type = " << section.process_type << "\n";
    for (const auto& [key, value] : section.keys) conf << key << " = " << value << "\n";
    // A section's directory is created while its section is written, so it exists before any
    // program reads the configuration.
    if (!section.subdir.empty() && !make_process_dir(dir(section.subdir))) {
      ADD_FAILURE() << "cannot make " << dir(section.subdir);
    }
  }
  write_file(core() / "velmor.conf", conf.str());
}

fs::path ScratchInstall::link_program(const std::string& binary, const std::string& as_name) const {
  fs::path link = root_ / "bin" / as_name;
  std::error_code ec;
  // The old link is removed first, so a name can be pointed at a different binary.
  fs::remove(link, ec);
  fs::create_symlink(fs::path(VELMOR_BIN_DIR) / binary, link, ec);
  if (ec) ADD_FAILURE() << "cannot link " << link << ": " << ec.message();
  return link;
}

pid_t ScratchInstall::spawn(const fs::path& program, const std::string& as_name,
                            const fs::path& cwd, const std::vector<std::string>& args) const {
  // Everything the child needs is prepared before the fork.
  std::string out_name = (root_ / "out" / (as_name + ".out")).string();
  std::string err_name = (root_ / "out" / (as_name + ".err")).string();
  // O_CLOEXEC keeps these descriptors out of the program. dup2 clears the flag on descriptors 1
  // and 2, so only those copies survive execv.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  Fd out(::open(out_name.c_str(), flags, 0600));
  Fd err(::open(err_name.c_str(), flags, 0600));
  std::string path = program.string(), dir = cwd.string();
  std::vector<char*> argv{path.data()};
  // The words are copied because argv needs non-const char pointers into storage that outlives the
  // fork.
  std::vector<std::string> words = args;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (!out || !err) return -1;

  // Flushed so no buffered test output is pending in the copy of stdout the child inherits.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(out.get(), STDOUT_FILENO) < 0 || dup2(err.get(), STDERR_FILENO) < 0 ||
        chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    // Only standard input may reach the program, not a second descriptor.
    int null_in = ::open("/dev/null", O_RDONLY);
    // If open returned 0, because stdin was closed, /dev/null is already in place. If it returned
    // -1, stdin is left as it is.
    if (null_in > STDIN_FILENO) {
      dup2(null_in, STDIN_FILENO);
      ::close(null_in);
    }
    execv(path.c_str(), argv.data());
    // 127, as shells use when a program cannot be started, which reaches the caller through
    // decode_status.
    _exit(127);
  }
  return pid;
}

ProgramRun ScratchInstall::run(const std::string& binary, const std::string& as_name,
                               const std::string& subdir, const std::vector<std::string>& args) {
  ProgramRun result;
  pid_t pid = spawn(link_program(binary, as_name), as_name, dir(subdir), args);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << as_name;
    return result;
  }
  // A program still running after 20 s gets status -1 and is then killed.
  result.status = wait_exit(pid, milliseconds(20000)).value_or(-1);
  if (result.status == -1) {
    ADD_FAILURE() << as_name << " did not end";
    ::kill(pid, SIGKILL);
    wait_exit(pid, milliseconds(5000));
  }
  result.out = stdout_of(as_name);
  result.err = stderr_of(as_name);
  return result;
}

std::optional<pid_t> ScratchInstall::start(const std::string& binary, const std::string& as_name,
                                           const std::string& subdir,
                                           const std::vector<std::string>& args,
                                           milliseconds timeout) {
  fs::path pid_path = dir(subdir) / (as_name + ".pid");
  std::error_code ec;
  // The old pid file is removed, so a stale pid is not mistaken for the new daemon.
  fs::remove(pid_path, ec);
  ProgramRun parent = run(binary, as_name, subdir, args);
  // The launched program must exit with 0, after it forks the daemon, before the daemon's pid file
  // is looked for.
  if (parent.status != 0) return std::nullopt;
  std::optional<pid_t> pid;
  wait_until([&] { return (pid = read_pid_file(pid_path)).has_value(); }, timeout);
  // Recorded so the destructor and own_processes signal the daemon even if its pid file
  // disappears.
  if (pid) daemons_.push_back(*pid);
  return pid;
}

std::string ScratchInstall::stdout_of(const std::string& as_name) const {
  return read_file(root_ / "out" / (as_name + ".out"));
}

std::string ScratchInstall::stderr_of(const std::string& as_name) const {
  return read_file(root_ / "out" / (as_name + ".err"));
}

bool ScratchInstall::signal(pid_t pid, int sig) const { return ::kill(pid, sig) == 0; }

// A reaped pid cannot be waited for again, so its status is kept in exited_. Removing it from
// daemons_ keeps teardown from signalling a pid that may be reused.
void ScratchInstall::reaped(pid_t pid, int status) {
  exited_.emplace_back(pid, status);
  std::erase(daemons_, pid);
}

std::optional<int> ScratchInstall::wait_exit(pid_t pid, milliseconds timeout) {
  std::optional<int> status;
  wait_until(
      [&] {
        // Earlier reaps are answered from exited_, so waiting on the same pid twice returns the
        // same status.
        for (const auto& [done, code] : exited_) {
          if (done == pid) status = code;
        }
        if (status) return true;
        int wait_status = 0;
        // WNOHANG returns 0 while the child runs, and -1 with ECHILD for a pid that is not a
        // child.
        pid_t got = waitpid(pid, &wait_status, WNOHANG);
        if (got == pid) {
          reaped(pid, decode_status(wait_status));
          status = decode_status(wait_status);
        }
        // Not a child of ours: nothing to wait for.
        return status.has_value() || got < 0;
      },
      timeout);
  return status;
}

bool ScratchInstall::alive(pid_t pid) const {
  for (const auto& entry : exited_) {
    if (entry.first == pid) return false;
  }
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    // With WNOHANG, si_pid stays 0 until the child has a status to collect. A child that has ended
    // but is not yet reaped therefore counts as not alive.
    return info.si_pid == 0;  // a child that has not ended yet
  }
  // For a pid that is not a child, signal 0 only tests that the process exists and may be
  // signalled.
  return ::kill(pid, 0) == 0;
}

std::optional<int> ScratchInstall::stop(pid_t pid, milliseconds grace) {
  ::kill(pid, SIGTERM);
  // Only a status from within the grace period is returned. If SIGKILL was needed, the result is
  // empty even though the pid is reaped afterwards.
  std::optional<int> status = wait_exit(pid, grace);
  if (!status) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, milliseconds(5000));
  }
  return status;
}

// Every process of this installation still running: the daemons started,
// any pid file under the tree, and children working inside the tree. Only
// children of the test process are ever signalled.
std::vector<pid_t> ScratchInstall::own_processes() const {
  std::vector<pid_t> found = daemons_;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".pid") {
      if (auto pid = read_pid_file(it->path())) found.push_back(*pid);
    }
  }
  for (pid_t pid : children_working_in(root_)) found.push_back(pid);
  // Sorted and made unique, so a pid found through several sources is signalled once.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // The filter drops ended children and any pid, from a pid file or elsewhere, that is not a child
  // of the test process.
  std::erase_if(found, [&](pid_t pid) { return !is_own_child(pid) || !alive(pid); });
  return found;
}

bool ScratchInstall::send(tctl rec, const std::string& address, milliseconds timeout) {
  struct Pending {
    tctl rec;
    std::string address;
    std::atomic<int> result{1};  // 1 while the send is under way
  };
  // Held by shared_ptr so the detached thread still owns valid data if this call returns first.
  auto pending = std::make_shared<Pending>();
  pending->rec = std::move(rec);
  pending->address = address;
  // The transport has no time-out; a send that never completes is left to
  // its thread, which ends with the test process.
  std::thread([pending] {
    int r = send_transport_msg(&pending->rec, pending->address.c_str());
    // result moves from 1 to 0 on a zero return, or to -1 on any other return, so the wait below
    // ends once either arrives.
    pending->result.store(r == 0 ? 0 : -1);
  }).detach();
  if (!wait_until([&] { return pending->result.load() != 1; }, timeout)) {
    ADD_FAILURE() << "no acknowledgement from " << address;
    return false;
  }
  return pending->result.load() == 0;
}

}  // namespace velmor::testing
