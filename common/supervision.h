// The main thread's part of every daemon: the supervision loop, and stopping
// the transport listener thread at shutdown without cancelling it mid-message.
#pragma once

#include <pthread.h>

#include <atomic>

// Sleeps in ten-second rounds until ia_shutdown, carrying out a pending log
// reopen after each round; shutdown is noticed within a fraction of a second.
void ia_supervise();

// Wakes the listener on `address` (one connection to itself, so a listener
// waiting in accept sees the shutdown request) and joins it once `done` is
// set. A listener stuck in a message (the transport has no time-outs) is
// detached after a short grace and left to the process exit.
void ia_stop_listener(pthread_t thread, const std::atomic<bool>& done, const char* address);

// Joins a thread that sets `done` as its last step, once it has; after a short
// grace a thread stuck in a transfer is detached and left to the process exit.
void ia_join_or_detach(pthread_t thread, const std::atomic<bool>& done);
