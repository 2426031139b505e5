// Thread registry: a slot number per thread (shown in every error-log line) and
// a count of running threads per class, used to throttle worker threads.
#pragma once

constexpr int kThreadSlots = 98;  // slots 0..97; 98 is the shared overflow slot
constexpr int kThreadClasses = 10;

// Thread classes used by the programs.
enum ThreadClass : int {
  kThreadMain = 0,
  kThreadTransportListener = 1,
  kThreadIntake = 2,
  kThreadHipriListener = 3,
  kThreadTransportWorker = 4,
  kThreadAccept = 5,
  kThreadWrite = 6,
};

void ia_init_thr_list();
int ia_set_thread(int thread_class);   // returns the class's new count
int ia_done_thread(int thread_class);  // returns the class's new count
int ia_get_thread();                   // calling thread's slot, 0 if never registered
int ia_get_thread_count(int thread_class);

// Thread support of the TLS library: OpenSSL 3 locks for itself; this logs the
// line operators know and installs nothing. Returns 0.
int THREAD_setup();
