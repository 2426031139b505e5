// Process skeleton of the interface programs and the logger: start-up order,
// the transport listener thread that handles each received message in turn,
// the hand-over of new documents to the client hub, supervision and shutdown.
#include "interfaces/inter_framework.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/thread_registry.h"

namespace {

constexpr int kStatusCannotReceive = -29;
constexpr int kStatusCannotSend = -30;
constexpr int kStatusListenFailed = -31;
constexpr int kStatusCannotStart = -32;

constexpr int kExitThreadSetup = -2;
constexpr int kExitListener = -4;

constexpr auto kSupervisionSleep = std::chrono::seconds(10);
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);
// How long shutdown waits for the listener to finish the message in hand.
constexpr auto kListenerStopGrace = std::chrono::seconds(2);

// The listener thread's own copy of what it serves.
struct inter_listen {
  char address[velmor::kSocAddrSize];
  char host[velmor::kSocAddrSize];
  int port;
  const inter_program* prog;
};

// What the listener hands to the message handler for one connection.
struct inter_accept {
  int thread_slot;
  int fd;
  int peer_port;
  char peer_addr[kDestIpSize];
};

// The listener thread, written by the main thread only.
pthread_t listener_thread;
bool listener_started = false;
// Set by the listener thread as its last step, read by shutdown.
std::atomic<bool> listener_done{false};

unsigned thread_id() { return static_cast<unsigned>(pthread_self()); }

void do_resp_msg(const inter_accept& accepted, const inter_program& prog) {
  ia_log(8,
         "Starting inter msg accept thread on fd = %d (thread_id = 0x%08x) from [%s:%d], "
         "thread_count = %d\n",
         accepted.fd, thread_id(), accepted.peer_addr, accepted.peer_port,
         ia_get_thread_count(kThreadTransportListener));
  tctl rec{};
  make_blank_tctl(&rec);
  if (receive_transport_msg(&rec, accepted.fd) != 0) {
    make_blank_tctl(&rec);
    transaction_logging(&rec, kStatusCannotReceive);
  } else {
    switch (rec.tctl_type) {
      case kTctlStdIncoming:
      case kTctlHipriIncoming:
        if (prog.from_server != nullptr) {
          prog.from_server(&rec);
        } else {
          refuse_unexpected_tctl(&rec);
        }
        break;
      case kTctlTransactionReport:
        rec.tctl_type = rec.report_tctl_type;
        if (prog.trans_report != nullptr) {
          prog.trans_report(&rec, rec.iPriority, rec.seq_id[2]);
        } else {
          log_transaction(&rec, rec.status);
        }
        break;
      default:
        refuse_unexpected_tctl(&rec);
        break;
    }
  }
  clear_tctl(&rec);
  ia_log(8, "Inter msg accept thread on fd = %d (thread_id = 0x%08x) completed\n", accepted.fd,
         thread_id());
}

// Accept function of the listener: handles the message before the next
// connection is accepted. Refusing (after a shutdown request) ends listening.
int resp_msg_accept(int fd, int peer_port, const char* peer_addr, void* arg) {
  if (ia_shutdown.load() != 0) return -1;
  const auto* listen = static_cast<const inter_listen*>(arg);
  inter_accept accepted{ia_get_thread(), fd, peer_port, {}};
  std::snprintf(accepted.peer_addr, sizeof accepted.peer_addr, "%s", peer_addr);
  do_resp_msg(accepted, *listen->prog);
  return 0;
}

void* do_resp_listen(void* arg) {
  std::unique_ptr<inter_listen> listen(static_cast<inter_listen*>(arg));
  int count = ia_set_thread(kThreadTransportListener);
  ia_log(8, "Transport listen thread on [%s:%d] started, thread_count = %d\n", listen->host,
         listen->port, count);
  tctl blank{};
  make_blank_tctl(&blank);
  listen_transport(listen->address, resp_msg_accept, listen.get());
  if (ia_shutdown.load() == 0) transaction_logging(&blank, kStatusListenFailed);
  ia_done_thread(kThreadTransportListener);
  listener_done.store(true);
  return nullptr;
}

// Connects once to the listener's own address so that a listener waiting in
// accept sees the shutdown request and ends.
void wake_listener(const char* address) {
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
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return;
  sockaddr_in peer{};
  std::memcpy(&peer, found->ai_addr, sizeof peer);
  freeaddrinfo(found);
  peer.sin_port = htons(static_cast<uint16_t>(port));
  velmor::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) return;
  timeval limit{1, 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

// Ends the listener. A listener stuck in a message (the transport has no
// time-outs) is left behind; the process exits without it.
void stop_listener(const char* address) {
  if (!listener_started) return;
  wake_listener(address);
  auto deadline = std::chrono::steady_clock::now() + kListenerStopGrace;
  while (!listener_done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (listener_done.load()) {
    pthread_join(listener_thread, nullptr);
  } else {
    pthread_detach(listener_thread);
  }
  listener_started = false;
}

// Sleeps in ten-second rounds until shutdown, carrying out a pending log
// reopen after each round. Shutdown is noticed within a fraction of a second.
void supervise() {
  std::fflush(stdout);
  while (ia_shutdown.load() == 0) {
    auto wake = std::chrono::steady_clock::now() + kSupervisionSleep;
    while (ia_shutdown.load() == 0 && std::chrono::steady_clock::now() < wake) {
      std::this_thread::sleep_for(kShutdownPoll);
    }
    if (ia_shutdown.load() != 0) break;
    if (ia_flushlogs.load() == 1) ia_log(-5, "%s: Doing flush of log files\n", program);
  }
}

// A start-up failure after init_ia_process: an alert on the blank record
// (not for the logger), then exit with the step's code.
[[noreturn]] void end_startup(const inter_program& prog, tctl* blank, int code) {
  if (!prog.is_logger) transaction_logging(blank, kStatusCannotStart);
  vIaExit(code);
}

}  // namespace

void refuse_unexpected_tctl(const tctl* rec) {
  ia_log(-1, "WARNING: received unexpected tctl_type %d\n", rec->tctl_type);
  dump_tctlp(1, rec);
}

int create_inter_listen(const char* address, const inter_program& prog) {
  auto* listen = new (std::nothrow) inter_listen{};
  if (listen == nullptr) {
    ia_log(-1, "Allocate for inter listen struct on [%s] failed\n", address);
    return -1;
  }
  std::snprintf(listen->address, sizeof listen->address, "%s", address);
  listen->prog = &prog;
  if (prepare_addr(listen->address, listen->host, sizeof listen->host, &listen->port) != 0) {
    ia_log(-1, "Cannot find port in IP address [%s] - cannot listen to port\n", address);
    delete listen;
    return -1;
  }
  listener_done.store(false);
  int err = pthread_create(&listener_thread, nullptr, do_resp_listen, listen);
  if (err != 0) {
    ia_log(-1, "Starting inter listen thread on [%s:%d] failed,  errno = %d\n", listen->host,
           listen->port, err);
    delete listen;
    return -1;
  }
  listener_started = true;
  return 0;
}

int send_to_hub(tctl* rec) {
  rec->tp_index = -1;
  rec->tctl_type = kTctlStdClient;
  std::snprintf(rec->report_socaddr, sizeof rec->report_socaddr, "%s", ia_listen_socaddr);
  // The text travels with its NUL; grow the buffer when it has no room for it.
  int length = rec->imsg_length > 0 ? rec->imsg_length : 0;
  if (rec->ibufferp == nullptr || rec->ibuf_length <= length) {
    std::unique_ptr<char[]> grown(new (std::nothrow) char[length + 1]);
    if (grown == nullptr) {
      transaction_logging(rec, kStatusCannotSend);
      return -1;
    }
    if (rec->ibufferp != nullptr && length > 0) {
      std::memcpy(grown.get(), rec->ibufferp.get(), static_cast<size_t>(length));
    }
    rec->ibufferp = std::move(grown);
    rec->ibuf_length = length + 1;
  }
  rec->ibufferp[length] = '\0';
  rec->ibuf_alloc_length = length + 1;
  rec->local_x509.reset();
  rec->remote_x509.reset();
  if (send_transport_msg(rec, ia_client_socaddr) != 0) {
    transaction_logging(rec, kStatusCannotSend);
    return -1;
  }
  return 0;
}

void run_interface_process(int argc, char** argv, const inter_program& prog) {
  if (init_ia_process(argc, argv) != 0) std::exit(-1);
  // Lives as long as the process: intake hooks may keep using it.
  static tctl blank{};
  if (!prog.is_logger) make_blank_tctl(&blank);

  if (THREAD_setup() != 0) {
    ia_log(-1, "ERROR: Cannot initialize Thread Management\n");
    std::printf("Cannot initialize Thread Management\n");
    std::fflush(stdout);
    end_startup(prog, &blank, kExitThreadSetup);
  }

  const char* address = prog.is_logger ? ia_logger_socaddr : ia_listen_socaddr;
  std::fflush(stdout);
  if (create_inter_listen(address, prog) != 0) {
    std::printf("Cannot create Listener for [%s], terminating", address);
    std::fflush(stdout);
    end_startup(prog, &blank, kExitListener);
  }

  if (prog.start_intake != nullptr) {
    int code = prog.start_intake(&blank);
    if (code != 0) end_startup(prog, &blank, code);
  }

  supervise();

  stop_listener(address);
  if (prog.stop_intake != nullptr) prog.stop_intake();
  std::fprintf(stderr, "%s process terminating\n", prog.is_logger ? "logger" : program);
  vIaExit(0);
}
