// Time limits on partner sockets, so that nothing a partner does (or fails to
// do) holds a thread of the IAP for ever: the handshake, driven on a
// non-blocking socket against a deadline; and, once the socket is blocking
// again (a reader and a writer may share it), each receive and each send
// bounded by the socket's own time-outs, re-armed from the deadline of what is
// under way. Between operations a socket rests at the close limit, so the
// close_notify sent and the one awaited on closing are bounded too.
#pragma once

#include <openssl/ssl.h>

#include <chrono>

namespace velmor::iap {

using LimitClock = std::chrono::steady_clock;

// Built-in values of the settings, used when a setting is not positive.
inline constexpr int kDefaultHandshakeSeconds = 60;
inline constexpr int kDefaultHelloSeconds = 5;
inline constexpr int kDefaultWriteSeconds = 60;
inline constexpr int kDefaultCloseSeconds = 10;
inline constexpr int kDefaultMessageSeconds = 60;
inline constexpr int kDefaultMaxHandshakes = 200;

// The settings in force (seconds; a count for max_handshakes).
int handshake_limit();
int hello_limit();
int write_limit();
int close_limit();
int message_limit();
int max_handshakes();

LimitClock::time_point deadline_in(int seconds);
bool passed(LimitClock::time_point deadline);

enum class Handshake { kDone, kFailed, kTimedOut, kSocket };

// Runs the TLS handshake of `ssl` (its accept or connect state already set)
// on the non-blocking socket `fd` until it ends or `deadline` passes. *rc is
// the last handshake call's result (for SSL_get_error on kFailed).
Handshake handshake_until(SSL* ssl, int fd, LimitClock::time_point deadline, int* rc);

// Whether `fd` has something to read (data, or its end) before `deadline`.
bool readable_before(int fd, LimitClock::time_point deadline);
// Whether `fd` can be written (a connect under way has ended) before `deadline`.
bool writable_before(int fd, LimitClock::time_point deadline);

// Bounds the next blocking receives or sends on `fd` by what is left until
// `deadline` (at least a millisecond). False when the socket refuses it.
bool bound_receive(int fd, LimitClock::time_point deadline);
bool bound_send(int fd, LimitClock::time_point deadline);
// Puts the receive or send limit, or both, back to the close limit.
bool rest_receive(int fd);
bool rest_send(int fd);
bool bound_at_rest(int fd);

// Makes `fd` blocking again and leaves it at rest. False on failure.
bool blocking_at_rest(int fd);

}  // namespace velmor::iap
