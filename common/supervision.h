// The main thread's part of every daemon: the supervision loop, and waking the
// transport listener at shutdown so it is never cancelled mid-message.
#pragma once

// Sleeps in ten-second rounds until ia_shutdown, carrying out a pending log
// reopen after each round; shutdown is noticed within a fraction of a second.
void ia_supervise();

// Makes one connection to `address` (at most a second to connect), so that a
// listener waiting in accept sees a shutdown request.
void ia_wake_listener(const char* address);
