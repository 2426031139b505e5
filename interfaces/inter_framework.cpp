// Process skeleton of the interface programs and the logger: start-up order,
// the transport listener thread that handles each received message in turn,
// the hand-over of new documents to the client hub, supervision and shutdown.
#include "interfaces/inter_framework.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/supervision.h"
#include "common/thread_registry.h"

namespace {

constexpr int kStatusCannotReceive = -29;
constexpr int kStatusCannotSend = -30;
constexpr int kStatusListenFailed = -31;
constexpr int kStatusCannotStart = -32;

constexpr int kExitThreadSetup = -2;
constexpr int kExitListener = -4;

// The listener thread's own copy of what it serves.
struct inter_listen {
  char address[velmor::kSocAddrSize];
  char host[velmor::kSocAddrSize];
  int port;
  const inter_program* prog;
};

// What the listener hands to the message handler for one connection.
struct inter_accept {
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
  inter_accept accepted{fd, peer_port, {}};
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

// Ends the listener, if it was started.
void stop_listener(const char* address) {
  if (!listener_started) return;
  ia_stop_listener(listener_thread, listener_done, address);
  listener_started = false;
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

  ia_supervise();

  stop_listener(address);
  if (prog.stop_intake != nullptr) prog.stop_intake();
  std::fprintf(stderr, "%s process terminating\n", prog.is_logger ? "logger" : program);
  vIaExit(0);
}
