// The skeleton every program that serves the transport runs on: start-up, the
// transport listener, how received connections are handled (in the listener,
// one at a time, or by a worker thread each, with a cap and a throttle), the
// supervision loop and shutdown. A program's main hands it a table of hooks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/tctl.h"

// A joinable thread that says when its body has returned, so that shutdown can
// join it or, when it is stuck in a transfer past a short grace, leave it to
// the process exit instead of waiting for ever.
class IaThread {
 public:
  IaThread() = default;
  IaThread(const IaThread&) = delete;
  IaThread& operator=(const IaThread&) = delete;
  // A thread still owned here is left to the process exit.
  ~IaThread();

  // Starts `body` in a new thread. 0, or the error number when the thread
  // could not be created.
  int start(std::function<void()> body);
  // Waits up to the grace for the body to return and joins the thread, or
  // detaches it. Nothing to do when no thread was started.
  void join_or_detach();
  bool started() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// One accepted transport connection (already entered in the transport's
// table), handed to a program's handler, which owns it from then on.
struct accepted_conn {
  int fd;
  int peer_port;
  char peer_addr[kDestIpSize];
  // Thread slot of the listener that accepted it, and the number of the
  // connection among those the listener accepted (1 for the first): with the
  // process id they make a sequence triple unique to the connection.
  int listener_slot;
  int accept_number;
};

enum class ServeMode {
  kInListener,  // interface programs and the logger: one record at a time
  // Core daemons: a worker thread each. A worker done with its connection
  // waits for another one, so most connections find a thread already there.
  kWorkerPerConnection,
};

struct daemon_program {
  // Word naming the program's threads in log lines ("client", "server",
  // "inter"): "Starting client msg accept thread ...".
  const char* thread_word;
  ServeMode mode;
  // kWorkerPerConnection: a worker that finds this many workers running
  // (itself included) refuses its connection with -38 (0: no cap); above
  // `throttle_from` running and not yet handing off, each new worker first
  // sleeps that count × 10 ms (0: no throttle).
  int max_workers;
  int throttle_from;
  // The transport address to listen on, read once start-up has set it.
  const char* (*listen_address)();
  // Receives and handles the record of one connection; `rec` is a blank
  // record for reports not tied to what arrives. Must end the connection
  // (receive_transport_msg does, also on failure).
  void (*serve)(const accepted_conn& conn, tctl* rec);
  // Starts the program's own intake threads (null: none) with the process's
  // blank record; 0, or the exit code the process ends with.
  int (*start_intake)(tctl* blank);
  // Asks the intake threads to stop at shutdown (null: nothing to do).
  void (*stop_intake)();
  // Called in the listener after a connection went to a worker (null: none).
  void (*after_dispatch)();
  // Whether a start-up failure after the listener's set-up closes a
  // transaction with -32 (an alert); the logger has nobody to report to.
  bool alert_on_startup_failure;
  // Name in "<name> process terminating"; null: the program name.
  const char* process_word;
  // The whole terminating line with one %s for the program name, in place of
  // the one above (null: that one).
  const char* terminating_format = nullptr;
  // Words of the worker lines, "Starting <words> accept thread ..." (null:
  // "<thread_word> msg").
  const char* accept_words = nullptr;
  // Runs after the thread set-up and before the listener starts (null:
  // nothing); 0, or the exit code the process ends with.
  int (*prepare)(tctl* blank) = nullptr;
  // Exit code when the listener cannot start (0: the skeleton's own).
  int listener_exit = 0;
  // The main thread's loop until shutdown (null: ia_supervise). It must
  // return within about a second of a shutdown request.
  void (*supervise)() = nullptr;
};

// Called by a worker's handler once it hands its record on to the next
// process and only that transfer is left. From then on the worker no longer
// counts towards the throttle, which paces records still being worked on; it
// counts towards the cap until it ends, so workers stuck in a transfer stay
// bounded.
void ia_worker_handing_off();

// The whole life of a daemon. Does not return.
[[noreturn]] void run_daemon(int argc, char** argv, const daemon_program& prog);

// Starts the listener thread of `prog` on `address`. 0, or -1 after logging
// why. Exposed for tests that serve a program's hooks without start-up.
int start_daemon_listener(const daemon_program& prog, const char* address);
// Wakes the listener (a connection to itself) and joins it, or leaves it to
// the process exit when it is stuck in a transfer.
void stop_daemon_listener();
