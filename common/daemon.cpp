// The daemon skeleton: start-up order, the transport listener thread, handling
// each connection in the listener or in a worker of its own (capped and
// throttled by the running count; workers done with one connection wait for
// the next), supervision and shutdown.
#include "common/daemon.h"

#include <openssl/err.h>
#include <pthread.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/supervision.h"
#include "common/thread_registry.h"
#include "common/transport.h"

namespace {

constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr int kThrottleStepMs = 10;

constexpr int kExitThreadSetup = -2;
constexpr int kExitListener = -4;

// Workers that have handed their record on and only wait for its transfer.
std::atomic<int> workers_handing_off{0};
// Whether this worker thread has counted itself in workers_handing_off.
thread_local bool this_worker_handing_off = false;

// What the listener serves; set before it starts, read by it afterwards.
struct ListenerState {
  daemon_program prog{};  // a copy: the caller's table need not outlive the listener
  std::string address;
  std::string host;
  int port = 0;
};

// Written by the main thread only (start and stop).
ListenerState listener_state;
IaThread listener_thread;

unsigned thread_id() { return static_cast<unsigned>(pthread_self()); }

// "client" -> "Client", for the lines that start with the word.
std::string capitalised(const char* word) {
  std::string text = word;
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// "client msg" for the hub, "client" for the IAP.
std::string accept_words(const daemon_program& prog) {
  if (prog.accept_words != nullptr) return prog.accept_words;
  return std::string(prog.thread_word) + " msg";
}

void log_started(const daemon_program& prog, const accepted_conn& conn, int count) {
  ia_log(8,
         "Starting %s accept thread on fd = %d (thread_id = 0x%08x) from [%s:%d], "
         "thread_count = %d\n",
         accept_words(prog).c_str(), conn.fd, thread_id(), conn.peer_addr, conn.peer_port, count);
}

void log_completed(const daemon_program& prog, const accepted_conn& conn) {
  ia_log(8, "%s accept thread on fd = %d (thread_id = 0x%08x) completed\n",
         capitalised(accept_words(prog).c_str()).c_str(), conn.fd, thread_id());
}

// Serves one connection in the listener thread.
void serve_in_listener(const daemon_program& prog, const accepted_conn& conn) {
  log_started(prog, conn, ia_get_thread_count(kThreadTransportListener));
  tctl rec{};
  make_blank_tctl(&rec);
  prog.serve(conn, &rec);
  clear_tctl(&rec);
  log_completed(prog, conn);
}

// A worker's handling of one connection, one record. The worker leaves the
// running count as soon as its record is handled, so a finished worker (also
// one waiting for its next connection) never throttles the next one.
void serve_in_worker(const daemon_program& prog, const accepted_conn& conn) {
  const int count = ia_set_thread(kThreadTransportWorker);
  log_started(prog, conn, count);
  tctl rec{};
  make_blank_tctl(&rec);
  if (prog.max_workers > 0 && count >= prog.max_workers) {
    ia_log(-1, "ERROR: Too many %s accept threads open thread_count = %d\n",
           accept_words(prog).c_str(), count);
    transaction_logging(&rec, kStatusTooManyThreads);
    trans_close(conn.fd);
  } else {
    // A closed loop of senders that each wait for their record to be handed
    // on finds the previous workers handing off, not working: no sleep.
    // Read in this order (a finishing worker leaves the count before the
    // hand-off tally), a race can only under-count.
    const int handing_off = workers_handing_off.load();
    const int working = ia_get_thread_count(kThreadTransportWorker) - handing_off;
    if (prog.throttle_from > 0 && working > prog.throttle_from) {
      ia_log(8, "Throttleing %s accept threads thread_count = %d\n", accept_words(prog).c_str(),
             working);
      millisleep(working * kThrottleStepMs);
    }
    prog.serve(conn, &rec);
  }
  ia_done_thread(kThreadTransportWorker);
  if (this_worker_handing_off) {
    this_worker_handing_off = false;
    workers_handing_off.fetch_sub(1);
  }
  clear_tctl(&rec);
  log_completed(prog, conn);
}

// Workers that have served their connection and wait for the next one. A new
// thread may wait a whole scheduler tick (4 ms at 250 Hz) before it first
// runs, while a waiting one is woken at once; so a connection goes to a
// waiting worker when there is one, and only otherwise to a new thread.
class WaitingWorkers {
 public:
  // Hands the connection to a waiting worker; false when none is free.
  bool hand_over(const daemon_program& prog, const accepted_conn& conn) {
    std::lock_guard lock(mu_);
    if (static_cast<int>(jobs_.size()) >= waiting_) return false;
    jobs_.push_back({prog, conn});
    cv_.notify_one();
    return true;
  }

  // Body of a worker thread: `conn` first, then each connection handed over,
  // until enough other workers wait already. Each record starts with an empty
  // OpenSSL error queue, as in a new thread.
  void work(daemon_program prog, accepted_conn conn) {
    for (;;) {
      ERR_clear_error();
      serve_in_worker(prog, conn);
      std::unique_lock lock(mu_);
      if (waiting_ >= kMaxWaiting) return;
      ++waiting_;
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      --waiting_;
      prog = jobs_.front().prog;
      conn = jobs_.front().conn;
      jobs_.pop_front();
    }
  }

 private:
  // Enough for a burst of records in flight; more threads end after their record.
  static constexpr int kMaxWaiting = 16;

  struct Job {
    daemon_program prog;  // a copy: the worker may outlive the listener
    accepted_conn conn;
  };
  std::mutex mu_;  // guards jobs_ and waiting_
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // never more than waiting_: each has a worker woken for it
  int waiting_ = 0;       // workers waiting in work(), their job not yet taken
};

// Never destroyed: workers wait on it until the process exits.
WaitingWorkers& waiting_workers() {
  static WaitingWorkers* const workers = new WaitingWorkers;
  return *workers;
}

// Hands the connection to a waiting worker or starts one; a worker that
// cannot start costs this connection only (its sender sees the failure and
// keeps the data), and the listener goes on.
void dispatch_to_worker(const daemon_program& prog, const accepted_conn& conn) {
  try {
    // The worker keeps its own copy of the table: it may outlive the listener.
    if (!waiting_workers().hand_over(prog, conn)) {
      std::thread([prog, conn] { waiting_workers().work(prog, conn); }).detach();
    }
  } catch (const std::system_error& e) {
    ia_log(-1, "Starting %s thread on fd = %d from [%s:%d] failed,  errno = %d\n", prog.thread_word,
           conn.fd, conn.peer_addr, conn.peer_port, e.code().value());
    trans_close(conn.fd);
    return;
  }
  if (prog.after_dispatch != nullptr) prog.after_dispatch();
}

// Accept function of the listener. Refusing (after a shutdown request) ends
// listening.
int accept_connection(int fd, int peer_port, const char* peer_addr, void* arg) {
  if (ia_shutdown.load() != 0) return -1;
  const auto& prog = *static_cast<const daemon_program*>(arg);
  // Only the listener thread counts; the count lives as long as the process.
  static int accepted_count = 0;
  accepted_conn conn{fd, peer_port, {}, ia_get_thread(), ++accepted_count};
  std::snprintf(conn.peer_addr, sizeof conn.peer_addr, "%s", peer_addr);
  if (prog.mode == ServeMode::kInListener) {
    serve_in_listener(prog, conn);
  } else {
    dispatch_to_worker(prog, conn);
  }
  return 0;
}

void listen_loop(const ListenerState& state) {
  const int count = ia_set_thread(kThreadTransportListener);
  ia_log(8, "Transport listen thread on [%s:%d] started, thread_count = %d\n", state.host.c_str(),
         state.port, count);
  tctl blank{};
  make_blank_tctl(&blank);
  listen_transport(state.address.c_str(), accept_connection,
                   const_cast<daemon_program*>(&state.prog));
  if (ia_shutdown.load() == 0) transaction_logging(&blank, kStatusListenFailed);
  ia_done_thread(kThreadTransportListener);
}

// A start-up failure once the process runs: an alert on the blank record
// where the program has somebody to report to, then exit with the step's code.
[[noreturn]] void end_startup(const daemon_program& prog, tctl* blank, int code) {
  if (prog.alert_on_startup_failure) transaction_logging(blank, kStatusCannotStart);
  vIaExit(code);
}

}  // namespace

void ia_worker_handing_off() {
  if (this_worker_handing_off) return;
  this_worker_handing_off = true;
  workers_handing_off.fetch_add(1);
}

IaThread::~IaThread() {
  if (thread_.joinable()) thread_.detach();
}

int IaThread::start(std::function<void()> body) {
  if (thread_.joinable()) return EBUSY;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    thread_ = std::thread([body = std::move(body), done] {
      body();
      done->store(true);
    });
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  done_ = std::move(done);
  return 0;
}

void IaThread::join_or_detach() {
  if (!thread_.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!done_->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done_->load()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

int start_daemon_listener(const daemon_program& prog, const char* address) {
  ListenerState state;
  state.prog = prog;
  state.address = address;
  char host[velmor::kSocAddrSize];
  if (prepare_addr(address, host, sizeof host, &state.port) != 0) {
    ia_log(-1, "Cannot find port in IP address [%s] - cannot listen to port\n", address);
    return -1;
  }
  state.host = host;
  listener_state = state;
  const int err = listener_thread.start([] { listen_loop(listener_state); });
  if (err != 0) {
    ia_log(-1, "Starting %s listen thread on [%s:%d] failed,  errno = %d\n", prog.thread_word,
           state.host.c_str(), state.port, err);
    return -1;
  }
  return 0;
}

void stop_daemon_listener() {
  if (!listener_thread.started()) return;
  ia_wake_listener(listener_state.address.c_str());
  listener_thread.join_or_detach();
}

void run_daemon(int argc, char** argv, const daemon_program& prog) {
  if (init_ia_process(argc, argv) != 0) std::exit(-1);
  // Lives as long as the process: intake hooks may keep using it.
  static tctl blank{};
  make_blank_tctl(&blank);

  if (THREAD_setup() != 0) {
    ia_log(-1, "ERROR: Cannot initialize Thread Management\n");
    std::printf("Cannot initialize Thread Management\n");
    std::fflush(stdout);
    end_startup(prog, &blank, kExitThreadSetup);
  }

  if (prog.prepare != nullptr) {
    const int code = prog.prepare(&blank);
    if (code != 0) end_startup(prog, &blank, code);
  }

  const char* address = prog.listen_address();
  std::fflush(stdout);
  if (start_daemon_listener(prog, address) != 0) {
    std::printf("Cannot create Listener for [%s], terminating", address);
    std::fflush(stdout);
    end_startup(prog, &blank, prog.listener_exit != 0 ? prog.listener_exit : kExitListener);
  }

  if (prog.start_intake != nullptr) {
    const int code = prog.start_intake(&blank);
    if (code != 0) end_startup(prog, &blank, code);
  }
  ia_startup_complete();

  if (prog.supervise != nullptr) {
    prog.supervise();
  } else {
    ia_supervise();
  }

  stop_daemon_listener();
  if (prog.stop_intake != nullptr) prog.stop_intake();
  if (prog.terminating_format != nullptr) {
    std::fprintf(stderr, prog.terminating_format, program);
  } else {
    std::fprintf(stderr, "%s process terminating\n",
                 prog.process_word != nullptr ? prog.process_word : program);
  }
  vIaExit(0);
}
