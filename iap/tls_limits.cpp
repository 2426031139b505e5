/*
 * Turns the configured time limits into deadlines on LimitClock and enforces them on a socket,
 * either by polling until a deadline for readiness or for the next handshake step, or by setting
 * socket receive and send timeouts that run out with the deadline. A connection at rest gets the
 * close limit as both timeouts.
 */
#include "iap/tls_limits.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "common/ia_globals.h"

namespace velmor::iap {
namespace {

// A setting of zero or below counts as unset and yields the fallback.
int positive_or(int setting, int fallback) { return setting > 0 ? setting : fallback; }

// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
long ms_left(LimitClock::time_point deadline) {
  // Rounding up keeps a fraction of a millisecond from becoming 0: 1.2 ms left gives 2, so the
  // wait does not end early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LimitClock::now());
  return std::max<long>(0, static_cast<long>(left.count()));
}

bool set_timeout(int fd, int option, long ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // For example, 2500 ms becomes 2 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Whether `fd` reports `events` (or an error or hang-up) before `deadline`.
bool ready_before(int fd, short events, LimitClock::time_point deadline) {
  for (;;) {
    const long left = ms_left(deadline);
    if (left <= 0) return false;
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left));
    if (n > 0) return true;
    // An interrupted poll, or one that timed out, loops; the next pass finds no time left and
    // returns false.
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

int handshake_limit() { return positive_or(ia_handshake_timeout, kDefaultHandshakeSeconds); }
int hello_limit() { return positive_or(ia_hello_timeout, kDefaultHelloSeconds); }
int write_limit() { return positive_or(ia_write_timeout, kDefaultWriteSeconds); }
int close_limit() { return positive_or(ia_close_timeout, kDefaultCloseSeconds); }
int message_limit() { return positive_or(ia_message_timeout, kDefaultMessageSeconds); }
int max_handshakes() { return positive_or(ia_max_handshakes, kDefaultMaxHandshakes); }

LimitClock::time_point deadline_in(int seconds) {
  return LimitClock::now() + std::chrono::seconds(seconds);
}

bool passed(LimitClock::time_point deadline) { return LimitClock::now() >= deadline; }

Handshake handshake_until(SSL* ssl, int fd, LimitClock::time_point deadline, int* rc) {
  for (;;) {
    ERR_clear_error();
    *rc = SSL_do_handshake(ssl);
    if (*rc == 1) return Handshake::kDone;
    const int err = SSL_get_error(ssl, *rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return Handshake::kFailed;
    }
    const long left = ms_left(deadline);
    if (left <= 0) return Handshake::kTimedOut;
    pollfd pfd{fd, events, 0};
    // Any other poll result retries the handshake. Once the deadline has passed, the next pass
    // that still wants I/O returns kTimedOut.
    if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Handshake::kSocket;
  }
}

bool readable_before(int fd, LimitClock::time_point deadline) {
  return ready_before(fd, POLLIN, deadline);
}

bool writable_before(int fd, LimitClock::time_point deadline) {
  return ready_before(fd, POLLOUT, deadline);
}

bool bound_receive(int fd, LimitClock::time_point deadline) {
  // At least 1 ms, because a zero timeval turns the socket timeout off. A passed deadline
  // therefore still gives the shortest bound.
  return set_timeout(fd, SO_RCVTIMEO, std::max<long>(1, ms_left(deadline)));
}

bool bound_send(int fd, LimitClock::time_point deadline) {
  return set_timeout(fd, SO_SNDTIMEO, std::max<long>(1, ms_left(deadline)));
}

bool rest_receive(int fd) { return set_timeout(fd, SO_RCVTIMEO, close_limit() * 1000L); }

bool rest_send(int fd) { return set_timeout(fd, SO_SNDTIMEO, close_limit() * 1000L); }

bool bound_at_rest(int fd) {
  // Both timeouts are set before the results are combined, so a failed receive timeout does not
  // skip the send timeout.
  const bool receive = rest_receive(fd);
  const bool send = rest_send(fd);
  return receive && send;
}

bool blocking_at_rest(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK, then applies the resting timeouts. It returns false if any step fails.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && bound_at_rest(fd);
}

}  // namespace velmor::iap
