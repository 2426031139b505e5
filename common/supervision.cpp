// Supervision loop and listener wake-up shared by the daemons' main threads.
#include "common/supervision.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/transport.h"

namespace {

// Length of one supervision round; a pending log flush is acted on only at the end of a round, so
// it can wait up to ten seconds.
constexpr auto kSupervisionSleep = std::chrono::seconds(10);
// Sleep slice inside a round; ia_shutdown is checked after each slice, so shutdown is seen within
// about 100 ms instead of ten seconds.
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);

}  // namespace

// Returns silently on any failure (bad address, failed lookup, no socket): the wake-up is best
// effort, and the connection itself, with no data sent, is what wakes accept.
void ia_wake_listener(const char* address) {
  char host[velmor::kSocAddrSize];
  int port = 0;
  if (prepare_addr(address, host, sizeof host, &port) != 0) return;
  if (host[0] == '\0' || std::strcmp(host, "0.0.0.0") == 0) {
    std::snprintf(host, sizeof host, "127.0.0.1");
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only IPv4 stream results are asked for, so the first result's ai_addr is a sockaddr_in and
  // fits the copy below.
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return;
  sockaddr_in peer{};
  std::memcpy(&peer, found->ai_addr, sizeof peer);
  freeaddrinfo(found);
  // The lookup had no service, so the port is set here, after the copy.
  peer.sin_port = htons(static_cast<uint16_t>(port));
  // Fd closes the socket on every return, including right after connect.
  velmor::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) return;
  // On Linux SO_SNDTIMEO also bounds a blocking connect, so a listener that no longer accepts
  // holds the caller for at most one second.
  timeval limit{1, 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

// Flushes stdout once before the main thread settles into the loop, so earlier output is not held
// in the buffer.
void ia_supervise() {
  std::fflush(stdout);
  while (ia_shutdown.load() == 0) {
    // Deadline taken from the steady clock, so wall-clock changes neither stretch nor shorten a
    // round.
    const auto wake = std::chrono::steady_clock::now() + kSupervisionSleep;
    while (ia_shutdown.load() == 0 && std::chrono::steady_clock::now() < wake) {
      std::this_thread::sleep_for(kShutdownPoll);
    }
    // Checked again so that a shutdown seen during the round ends the loop before any flush.
    if (ia_shutdown.load() != 0) break;
    // ia_flushlogs is only read here, never cleared; only the value 1 produces the line.
    if (ia_flushlogs.load() == 1) ia_log(-5, "%s: Doing flush of log files\n", program);
  }
}
