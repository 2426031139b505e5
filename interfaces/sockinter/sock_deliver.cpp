// Delivering inbound documents to the application's output socket. The
// connection is made without the transport's retries: an application that is
// not listening is reported at once (32) rather than waited for, and time
// limits on connecting and writing keep one that does not read from holding
// its thread for good.
#include "interfaces/sockinter/sock_deliver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fd.h"
#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/thread_registry.h"
#include "common/transaction.h"
#include "common/transport.h"
#include "interfaces/inter_delivery.h"
#include "interfaces/sockinter/sock_framing.h"

namespace velmor::sockinter {
namespace {

// Connecting and each write to the application; the transport's own limit.
constexpr int kAppLimitMs = kTransportReceiveLimitSeconds * 1000;

unsigned thread_id() { return static_cast<unsigned>(pthread_self()); }

// Host text to an IPv4 address: empty means this host, a dotted address is
// taken as it is, anything else is resolved.
bool app_address(const char* host, int port, sockaddr_in* sa) {
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  if (host[0] == '\0') {
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
  }
  if (inet_pton(AF_INET, host, &sa->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  sa->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// A connection to the application, not yet in blocking mode; invalid when
// it was refused or did not come about within the limit.
Fd connect_app(const char* host, int port) {
  sockaddr_in sa;
  if (!app_address(host, port, &sa)) return Fd();
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Fd();
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return Fd();
    pollfd pfd{sock.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, kAppLimitMs);
    } while (ready < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (ready <= 0 || ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return Fd();
    }
  }
  const int one = 1;
  if (::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return Fd();
  return sock;
}

bool make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    ia_log(-1, "ERROR: Terminating connection to [%s], can't get socket flags, errno = %d\n",
           ia_socaddr, errno);
    return false;
  }
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ia_log(-1,
           "ERROR: Terminating connection to [%s], can't set socket flags, flags = 0x%08x, "
           "errno = %d\n",
           ia_socaddr, flags, errno);
    return false;
  }
  // A write to an application that stopped reading fails after the limit.
  timeval limit{kTransportReceiveLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return true;
}

// Delivers the text and returns the status that closes its transaction;
// `*fd` names the connection for the thread's last line.
int deliver(const tctl& rec, int count, int* fd) {
  if (count >= kMaxDeliveryThreads) {
    ia_log(-1, "ERROR: Too many socket write threads open thread_count = %d\n", count);
    return kStatusSockTooManyThreads;
  }
  char host[velmor::kSocAddrSize];
  int port = 0;
  if (prepare_addr(ia_socaddr, host, sizeof host, &port) != 0) {
    ia_log(8, "Cannot determine proper addr, (%s) - not opened\n", ia_socaddr);
    return kStatusSockAddress;
  }
  Fd sock = connect_app(host, port);
  if (!sock) {
    ia_log(8, "Connect for socket write to (%s) failed\n", ia_socaddr);
    return kStatusSockConnect;
  }
  *fd = sock.get();
  if (!make_blocking(sock.get())) return kStatusSockConnect;
  if (iSoc_write(rec.ibufferp.get(), rec.imsg_length, rec.iPriority, sock.get()) != 0) {
    ia_log(8, "socket write to address (%s) failed\n", ia_socaddr);
    return kStatusSockWrite;
  }
  ia_log(1, "Message successfully sent to (%s), seq_id = [%d,%d,%d]\n", ia_socaddr, rec.seq_id[0],
         rec.seq_id[1], rec.seq_id[2]);
  // Closed here, before the report: the application never waits on it.
  return kStatusOk;
}

}  // namespace

void do_socket_write(std::unique_ptr<tctl> rec) {
  const int count = ia_set_thread(kThreadWrite);
  ia_log(8, "Starting socket write thread on (thread_id = 0x%08x) to [%s], thread_count = %d\n",
         thread_id(), ia_socaddr, count);
  int fd = -1;
  const int status = deliver(*rec, count, &fd);
  transaction_logging(rec.get(), status);
  rec.reset();
  ia_log(8, "Socket write thread on fd = %d (thread_id = 0x%08x) completed\n", fd, thread_id());
  ia_done_thread(kThreadWrite);
}

int sock_from_server(tctl* rec) { return start_delivery_thread(rec, do_socket_write); }

}  // namespace velmor::sockinter
