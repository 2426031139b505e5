// Start-up shared by every process program (role, configuration, daemon,
// pid file, logs, partner tables, checks, signals) and the orderly exit.
// Everything here runs on the main thread except vIaExit, which any thread
// may reach, and the thread that logs SIGHUP and SIGINT.
#include "common/ia_startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "common/conf_text.h"
#include "common/fd.h"
#include "common/ia_config.h"
#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"
#include "common/thread_registry.h"
#include "common/trans_logs.h"

using namespace velmor;

namespace {

struct RoleRow {
  char letter;
  int role;
};

// Roles by the upper-cased first letter of the program name (none selects 6).
constexpr RoleRow kRoles[] = {
    {'C', kRoleClient},     {'S', kRoleStdServer},  {'H', kRoleHipriServer}, {'I', kRoleIap},
    {'L', kRoleLogger},     {'D', kRoleDirectory},  {'R', kRoleRaw},         {'T', kRoleInterfaceT},
    {'W', kRoleInterfaceW}, {'E', kRoleInterfaceE},
};

// One item the role needs: the path checked and the message when it is missing.
struct Needed {
  const char* path;
  const char* message;
};

int check_items(std::initializer_list<Needed> items) {
  for (const Needed& item : items) {
    struct stat st;
    if (::stat(item.path, &st) != 0) {
      ia_log(-1, item.message, item.path);
      return -1;
    }
  }
  return 0;
}

// ---- Signals ------------------------------------------------------------------

void on_shutdown(int) { ia_shutdown.store(1); }
void on_flushlogs(int) { ia_flushlogs.store(1); }

void on_child(int) {
  int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// SIGHUP and SIGINT are logged from a normal thread (the log routine is not
// async-signal-safe), so every thread keeps them blocked and one waits for them.
sigset_t logged_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

void block_logged_signals() {
  sigset_t set = logged_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void* logged_signal_loop(void*) {
  sigset_t set = logged_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      ia_log(-1, "ERROR: %s, signal %d caught and ignored\n", program, sig);
    }
  }
  return nullptr;
}

bool install_handler(int sig, void (*handler)(int), int flags) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return ::sigaction(sig, &sa, nullptr) == 0;
}

bool start_logged_signal_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, logged_signal_loop, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

std::atomic<bool> exit_started{false};

// The write end of the pipe on which a daemon tells the parent that started
// it how start-up ended; -1 once told, or when there is no such parent.
int start_up_report_fd = -1;
// The pid file this process wrote, removed again when start-up fails.
char own_pid_file[kPathSize + 8] = "";
std::atomic<bool> start_up_complete{false};

// The parent's side: waits until the daemon reports that start-up is complete
// (0) or ends before that, and returns what the parent exits with: 0, or the
// daemon's own exit status, so that a shell or a service manager sees a
// failed start as a failure.
int wait_for_start_up(pid_t child, int report_fd) {
  int status = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_fd, &status, sizeof status);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof status)) return status;
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) return EXIT_FAILURE;
  }
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
}

void remove_own_pid_file() {
  if (own_pid_file[0] != '\0') ::unlink(own_pid_file);
  own_pid_file[0] = '\0';
}

}  // namespace

void ia_startup_complete() {
  start_up_complete.store(true);
  if (start_up_report_fd < 0) return;
  const int ok = 0;
  ssize_t put = 0;
  do {
    put = ::write(start_up_report_fd, &ok, sizeof ok);
  } while (put < 0 && errno == EINTR);
  ::close(start_up_report_fd);
  start_up_report_fd = -1;
}

int role_from_program_name(const char* name) {
  if (name == nullptr) return -1;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  for (const RoleRow& row : kRoles) {
    if (row.letter == letter) return row.role;
  }
  return -1;
}

void init_globals() {
  ia_process_id = role_from_program_name(program);
  if (ia_process_id < 0) {
    std::fprintf(stderr,
                 "FATAL ERROR: Encountered an unsupported program name (%s), only names starting "
                 "with c,r,s,h,i, or f are supported, terminating\n",
                 program);
    vIaExit(-1);
  }
  // Interface processes and the logger share the core processes' log files
  // from a subdirectory.
  const char* log_dir = ia_process_id <= kRoleIap ? "./" : "../";
  velmor::copy_cut(ia_log_path, sizeof ia_log_path, log_dir);
  std::snprintf(ia_log_file_name, sizeof ia_log_file_name, "%svelmor.log", log_dir);
  std::snprintf(ia_err_file_name, sizeof ia_err_file_name, "%svelmor.err", log_dir);
  std::snprintf(ia_alert_file_name, sizeof ia_alert_file_name, "%svelmor.alert", log_dir);

  velmor::copy_cut(ia_pending_dir, sizeof ia_pending_dir, "./pending_receipts");
  velmor::copy_cut(ia_to_remote_failed_dir, sizeof ia_to_remote_failed_dir,
                   "./to_remote_failed_messages");
  velmor::copy_cut(ia_from_remote_failed_dir, sizeof ia_from_remote_failed_dir,
                   "./from_remote_failed_messages");
  velmor::copy_cut(ia_invalid_dir, sizeof ia_invalid_dir, "./invalid_messages");
  ia_trans_logs_close();

  ia_verify_mode = verify_hack_flag ? 4 : 2;
  remote_lifetime_dur = 14400;
  remote_inactivity_dur = 3600;
  ia_ssl_connect_retry_delay = 30;
  ia_ssl_connect_queue_max = 16;
  ia_shutdown.store(0);
  ia_flushlogs.store(0);

  struct stat st;
  if (::stat(ia_log_path, &st) != 0) {
    std::fprintf(stderr, "FATAL ERROR: Attempting to stat() logfile path %s, Cannot continue\n",
                 ia_log_path);
    vIaExit(-1);
  }
}

int iDaemonize(const char* directory, int detach) {
  std::fflush(nullptr);  // nothing buffered may be written twice
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) std::_Exit(-1);
  if (pid > 0) {
    ::close(report[1]);
    ::_exit(wait_for_start_up(pid, report[0]));
  }
  ::close(report[0]);
  start_up_report_fd = report[1];

  if (::setpgid(0, 0) != 0) return -1;
  if (directory != nullptr && ::chdir(directory) != 0) return -1;
  if (detach == 1) {
    Fd null_fd(::open("/dev/null", O_RDWR));
    if (!null_fd) return -1;
    for (int std_fd = STDIN_FILENO; std_fd <= STDERR_FILENO; ++std_fd) {
      ::dup2(null_fd.get(), std_fd);
    }
    if (null_fd.get() <= STDERR_FILENO) null_fd.release();
  }
  return 0;
}

int pid_file(const char* name) {
  if (name == nullptr) return -1;
  char path[kPathSize + 8];
  std::snprintf(path, sizeof path, "%s.pid", name);
  Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return -1;
  std::snprintf(own_pid_file, sizeof own_pid_file, "%s", path);
  char text[24];
  int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
  if (::write(fd.get(), text, static_cast<size_t>(len)) != len) return -1;
  return 0;
}

void init_signal_handlers() {
  static const struct {
    int sig;
    void (*handler)(int);
    int flags;
  } kHandlers[] = {
      {SIGUSR1, on_flushlogs, SA_RESTART},
      {SIGALRM, on_shutdown, SA_RESTART},
      {SIGTERM, on_shutdown, SA_RESTART},
      {SIGPIPE, SIG_IGN, 0},
      {SIGCHLD, on_child, SA_RESTART | SA_NOCLDSTOP},
  };
  for (const auto& row : kHandlers) {
    if (!install_handler(row.sig, row.handler, row.flags)) {
      std::fprintf(stderr, "%s: Starting signal handler for %d failed\n", program, row.sig);
    }
  }

  block_logged_signals();
  static bool logger_started = false;
  if (logger_started) return;
  logger_started = start_logged_signal_thread();
  if (!logger_started) {
    // Without the thread they are at least ignored rather than left pending.
    for (int sig : {SIGHUP, SIGINT}) {
      std::fprintf(stderr, "%s: Starting signal handler for %d failed\n", program, sig);
      install_handler(sig, SIG_IGN, 0);
    }
  }
}

int iVerifyFilesAndDirsByProcess(int role) {
  const Needed own_cert{ia_own_cert_file, "ERROR: Couldn't stat Own Certificate File, %s\n"};
  const Needed own_key{ia_own_key_file, "ERROR: Couldn't stat Own Private Key File, %s\n"};
  const Needed pending{ia_pending_dir, "ERROR: Couldn't stat Pending directory path, %s\n"};
  const Needed to_remote{ia_to_remote_failed_dir,
                         "ERROR: Couldn't stat To remote failed path, %s\n"};
  const Needed from_remote{ia_from_remote_failed_dir,
                           "ERROR: Couldn't stat From remote failed path, %s\n"};
  const Needed invalid{ia_invalid_dir, "ERROR: Couldn't stat Inavlid path, %s\n"};

  switch (role) {
    case kRoleClient:
      return check_items({own_cert, own_key});
    case kRoleStdServer:
    case kRoleHipriServer:
      if (check_items({own_cert, own_key, pending}) != 0) return -1;
      // The receipt log the server writes before it lets a pending record go.
      return ia_save_receipt_flag ? check_items({{"./receipts",
                                                  "ERROR: Couldn't stat Receipts directory path, "
                                                  "%s\n"}})
                                  : 0;
    case kRoleIap:
      return check_items({{CAfileName, "ERROR: Couldn't stat CA Certificate File, %s\n"},
                          own_cert,
                          {ia_own_key_file, "ERROR: Couldn't open Own Private Key File, %s\n"},
                          pending});
    case kRoleLogger:
    case kRoleInterfaceT:
    case kRoleInterfaceW:
    case kRoleInterfaceE:
      return check_items({to_remote, from_remote, invalid});
    case kRoleDirectory:
    case kRoleRaw:
      return check_items({{ia_dirpath2, "ERROR: Couldn't stat Input directory path, %s\n"},
                          {ia_dirpath, "ERROR: Couldn't stat Output directory path, %s\n"},
                          to_remote,
                          from_remote,
                          invalid});
    default:
      return -1;
  }
}

void vIaExit(int status) {
  // Workers may reach this too: the first caller exits, any other waits for it.
  if (exit_started.exchange(true)) {
    for (;;) ::pause();
  }
  // A start-up that fails leaves no pid file naming a dead process.
  if (!start_up_complete.load()) remove_own_pid_file();
  iCacheTPActiveDB_to_file("tpacache.db");
  vCleanupDBs();
  ia_log(1, "Process exit with vIAExit()\n");
  ia_trans_logs_close();
  ia_log_close();
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still run: no static destructors, no atexit handlers.
  ::_exit(status);
}

// Steps 11 to 16 of start-up, after the configuration walk; false ends it.
static bool finish_start_up() {
  if (read_TPfile(tpartnerFileName) != 0) return false;
  vInitDBs();
  load_iaObjectIdentifiers();
  if (iVerifyFilesAndDirsByProcess(ia_process_id) != 0) return false;
  init_signal_handlers();
  if (ia_process_id == kRoleLogger) {
    ia_log(-3, "\n");
    ia_log(-3, "\n");
    print_banner(-3, 2);
    print_banner(-4, 2);
  }
  return true;
}

int init_ia_process(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask.
  block_logged_signals();
  ia_init_thr_list();
  ia_set_thread(kThreadMain);
  parse_args(argc, argv);

  if (read_config_default_section(configFileName) != 0) {
    std::fprintf(stderr, "FATAL ERROR: Could not read \"%s\" - cannot continue.\n", configFileName);
    return -1;
  }
  init_globals();
  if (iDaemonize(nullptr, 0) != 0) {
    std::fprintf(stderr, "FATAL ERROR: Could not daemonize control process - cannot continue.\n");
    return -1;
  }
  ia_pid = static_cast<int>(::getpid());
  if (pid_file(program) != 0) {
    std::fprintf(stderr, "Could not create pid file (%s.pid), ignoring error.\n", program);
  }
  ia_log_init(ia_log_file_name, ia_err_file_name, ia_alert_file_name);
  store_build();

  if (read_ng_config(configFileName, program) != 0) {
    ia_log(-1, "FATAL ERROR: Could not read \"%s\" - cannot continue.\n", configFileName);
    remove_own_pid_file();
    return -1;
  }
  if (!finish_start_up()) {
    ia_log(-1, "FATAL ERROR: Error detected, exiting\n");
    remove_own_pid_file();
    return -1;
  }
  return 0;
}

void vInitDBs() {
  if (iInitTPActiveDB() != 0) {
    std::fprintf(stderr,
                 "FATAL ERROR: Cannot create or initialize the TP Active database - Cannot "
                 "continue\n");
    vIaExit(-1);
  }
}

void vCleanupDBs() {
  if (iCleanupTPActiveDB() != 0) ia_log(-1, "ERROR: Cannot cleanup the TP Active database\n");
}
