// The SOAP listener on insocket_port, the accept thread of each request
// connection (the request is read and refused at once or handed to the client
// hub, its connection left waiting in its slot) and the deferred response the
// report handler sends on it. Each connection passes the application port's
// gate: bounded while it reads its request, counted as work once it is read.
// A connection is parked only once its request has been read, so nobody else
// can close a context its accept thread still uses; the slot keeps the whole
// seq_id, so a late report never reaches a newer connection.
#include "interfaces/soapinter/soap_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/daemon.h"
#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/thread_registry.h"
#include "common/transaction.h"
#include "common/transport.h"
#include "interfaces/intake_gate.h"
#include "interfaces/inter_framework.h"
#include "interfaces/soapinter/soap_inter.h"
#include "interfaces/soapinter/soap_service.h"
#include "interfaces/soapinter/soap_slots.h"
#include "interfaces/transaction_log.h"
#include "stdsoap2.h"

namespace velmor::soapinter {

namespace {

constexpr int kListenBacklog = 10;
constexpr int kExitListener = -4;

// What the listener hands to the accept thread of a connection.
struct Handover {
  int listener_slot = 0;
  int seq = 0;
  SoapPtr ctx;
  char peer_addr[kDestIpSize] = {};
  int peer_port = 0;
  // Leaves the gate (end_reading) before ctx closes the connection.
  intake::IntakeTicket ticket;
};

struct ListenAddress {
  std::string host;
  int port = 0;
};

// Started and stopped by the main thread only.
IaThread listener_thread;

unsigned thread_id() { return static_cast<unsigned>(pthread_self()); }

// The peer of an accepted connection, its address written " %d.%d.%d.%d".
void note_peer(int fd, Handover* h) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.ss_family != AF_INET) {
    std::snprintf(h->peer_addr, sizeof h->peer_addr, " ?");
    return;
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
  const uint32_t ip = ntohl(in.sin_addr.s_addr);
  std::snprintf(h->peer_addr, sizeof h->peer_addr, " %u.%u.%u.%u", (ip >> 24) & 0xFF,
                (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  h->peer_port = ntohs(in.sin_port);
}

// Closes a connection that lost its slot without a response: its transaction
// had no report in time. The alert names the transaction of that connection.
void drop_replaced(WaitingCall older) {
  ia_log(-1, "ERROR: Found soap connection table entry[%d] used, closing\n",
         WaitingCalls::slot_of(older.seq));
  tctl rec{};
  make_blank_tctl(&rec);
  std::copy(older.seq.begin(), older.seq.end(), std::begin(rec.seq_id));
  transaction_logging(&rec, kStatusNoReportInTime);
  older.ctx.reset();
}

// Parks `call`; false when it lost its slot to the connection 100 later,
// whose request was read first (it is closed then, with 34).
bool park(WaitingCall call) {
  const int seq = call.seq[2];
  WaitingCall loser = waiting_calls().park(std::move(call));
  const bool parked = loser.seq[2] != seq;
  if (loser.ctx != nullptr) drop_replaced(std::move(loser));
  return parked;
}

// Prepares the record of a connection as the accept thread starts: blank,
// with the input buffer and the connection's seq_id.
bool prepare_record(tctl* rec, const Handover& h) {
  make_blank_tctl(rec);
  rec->seq_id[0] = ia_pid;
  rec->seq_id[1] = h.listener_slot;
  rec->seq_id[2] = h.seq;
  rec->ibufferp.reset(new (std::nothrow) char[kSoapBufferSize]);
  if (rec->ibufferp == nullptr) return false;
  rec->ibuf_length = kSoapBufferSize;
  return true;
}

// Reads the request, then parks the connection and hands the message to the
// hub, or records the refusal.
void serve_connection(Handover& h, tctl* rec) {
  // Every report about this message, the final one included, comes back here
  // and finds the connection by its seq_id.
  rec->tctl_type = kTctlInterfacePrepare;
  std::snprintf(rec->report_socaddr, sizeof rec->report_socaddr, "%s", ia_listen_socaddr);
  WaitingCall call;
  call.seq = {rec->seq_id[0], rec->seq_id[1], rec->seq_id[2]};
  std::memcpy(call.peer_addr, h.peer_addr, sizeof call.peer_addr);
  call.peer_port = h.peer_port;
  const int served = serve_request(h.ctx.get(), rec);
  h.ticket.end_reading();
  if (served != SOAP_OK) {
    // Answered at once (or gone): the slot notes that only the report's log
    // line is left to come.
    h.ctx.reset();
    static_cast<void>(park(std::move(call)));
    transaction_logging(rec, kStatusSockRead);
    return;
  }
  // Parked before the hand-over: the report may come back at once. Of two
  // calls sharing a slot the older one loses it, even when its request took
  // longer to arrive: its message then goes nowhere.
  call.ctx = std::move(h.ctx);
  if (!park(std::move(call))) return;
  // Answered with -38 by the report; the application keeps its message.
  if (!h.ticket.start_work("soap")) {
    transaction_logging(rec, kStatusTooManyThreads);
    return;
  }
  send_to_hub(rec);
}

void do_socket_accept(Handover h) {
  const int count = ia_set_thread(kThreadAccept);
  const int fd = h.ctx->socket;
  tctl rec{};
  const bool prepared = prepare_record(&rec, h);
  ia_log(8,
         "Starting soap accept thread on fd = %d (thread_id = 0x%08x) from [%s:%d], "
         "thread_count = %d\n",
         fd, thread_id(), h.peer_addr, h.peer_port, count);
  if (!prepared) {
    ia_log(-1, "ERROR: Allocate for soap accept on [%s:%d] failed\n", h.peer_addr, h.peer_port);
  } else {
    serve_connection(h, &rec);
  }
  h.ticket.end_reading();
  h.ctx.reset();
  h.ticket = intake::IntakeTicket();
  clear_tctl(&rec);
  ia_log(8, "Soap accept thread on fd = %d (thread_id = 0x%08x) completed\n", fd, thread_id());
  ia_done_thread(kThreadAccept);
}

// Starts the accept thread of a connection; false (the connection closed)
// when it cannot.
bool start_accept_thread(Handover h) {
  char peer_addr[kDestIpSize];
  std::memcpy(peer_addr, h.peer_addr, sizeof peer_addr);
  const int peer_port = h.peer_port;
  try {
    std::thread(do_socket_accept, std::move(h)).detach();
  } catch (const std::system_error& e) {
    ia_log(-1, "ERROR: Starting soap accept thread from [%s:%d] failed,  errno = %d\n", peer_addr,
           peer_port, e.code().value());
    return false;
  } catch (const std::bad_alloc&) {
    ia_log(-1, "ERROR: Allocate for soap accept on [%s:%d] failed\n", peer_addr, peer_port);
    return false;
  }
  return true;
}

// Accepts connections until shutdown or an accept failure. False when
// listening failed.
bool accept_loop(soap* listener, const ListenAddress& at) {
  const int listener_slot = ia_get_thread();
  int socket_seq_id = 1;
  while (ia_shutdown.load() == 0) {
    if (!soap_valid_socket(soap_accept(listener))) {
      if (listener->errnum == 0) continue;  // the wake-up to look at the flag
      if (ia_shutdown.load() != 0) break;
      ia_log(-1, "ERROR: Soap listen on [%s:%d] failed - listen terminated\n", at.host.c_str(),
             at.port);
      return false;
    }
    Handover h;
    h.listener_slot = listener_slot;
    h.seq = socket_seq_id;
    socket_seq_id = socket_seq_id == INT_MAX ? 1 : socket_seq_id + 1;
    note_peer(listener->socket, &h);
    h.ctx = take_accepted(listener);
    if (h.ctx == nullptr) {
      ia_log(-1, "ERROR: Allocate for soap accept on [%s:%d] failed\n", h.peer_addr, h.peer_port);
      continue;
    }
    h.ticket = intake::app_port_gate().admit(h.ctx->socket, h.peer_addr, h.peer_port);
    if (!start_accept_thread(std::move(h))) continue;
    millisleep(ia_interface_delay);
  }
  return true;
}

void do_socket_listen(const ListenAddress& at) {
  waiting_calls().clear();
  const int count = ia_set_thread(kThreadIntake);
  ia_log(8, "Starting soap listen on [%s:%d], thread_count = %d\n", at.host.c_str(), at.port,
         count);
  bool listened = false;
  SoapPtr listener = new_listen_context();
  // An empty host listens on every address.
  const char* host = at.host.empty() ? nullptr : at.host.c_str();
  if (listener == nullptr) {
    ia_log(-1, "ERROR: Allocate for soap listen on [%s:%d] failed\n", at.host.c_str(), at.port);
  } else if (!soap_valid_socket(soap_bind(listener.get(), host, at.port, kListenBacklog))) {
    ia_log(-1, "ERROR: Starting soap listen on [%s:%d] failed,  errno = %d\n", at.host.c_str(),
           at.port, listener->errnum);
  } else {
    listened = accept_loop(listener.get(), at);
  }
  listener.reset();
  if (!listened && ia_shutdown.load() == 0) {
    tctl blank{};
    make_blank_tctl(&blank);
    transaction_logging(&blank, kStatusListenFailed);
  }
  ia_done_thread(kThreadIntake);
}

}  // namespace

int create_socket_listen(const char* address) {
  char host[velmor::kSocAddrSize];
  ListenAddress at;
  if (prepare_addr(address, host, sizeof host, &at.port) != 0) {
    ia_log(-1, "ERROR: Cannot find port in IP address [%s] - cannot listen to port\n", address);
    return -1;
  }
  at.host = host;
  const int err = listener_thread.start([at] { do_socket_listen(at); });
  if (err != 0) {
    ia_log(-1, "ERROR: Starting soap listen on [%s:%d] failed,  errno = %d\n", host, at.port, err);
    return -1;
  }
  return 0;
}

void stop_socket_listen() { listener_thread.join_or_detach(); }

void socket_send_report(const tctl* rec, int seq3) {
  const SeqId seq = {rec->seq_id[0], rec->seq_id[1], seq3};
  WaitingCall call;
  switch (waiting_calls().take(seq, &call)) {
    case WaitingCalls::Found::kGone:
      ia_log(-1,
             "WARNING: Found closed soap connection while sending report for seq_id = "
             "[%d,%d,%d]\n",
             seq[0], seq[1], seq[2]);
      return;
    case WaitingCalls::Found::kAnswered:
      ia_log(1, "Soap request of seq_id = [%d,%d,%d] was refused at once, nothing to send\n",
             seq[0], seq[1], seq[2]);
      return;
    case WaitingCalls::Found::kWaiting:
      break;
  }
  if (send_request_status(call.ctx.get(), rec->status) != 0) {
    ia_log(-1, "WARNING: Reporting message status for seq_id = [%d,%d,%d] to [%s:%d] failed\n",
           seq[0], seq[1], seq[2], call.peer_addr, call.peer_port);
  } else {
    ia_log(1, "Acknowledgement for seq_id = [%d,%d,%d] sent to [%s:%d]\n", seq[0], seq[1], seq[2],
           call.peer_addr, call.peer_port);
  }
  call.ctx.reset();
}

int soap_trans_report(tctl* rec, int /*iPriority*/, int seq3) {
  const int result = log_transaction(rec, rec->status);
  socket_send_report(rec, seq3);
  return result;
}

int soap_start_intake(tctl* /*blank*/) {
  if (create_socket_listen(ia_socaddr2) != 0) {
    std::printf("Cannot create Listener for [%s], terminating", ia_socaddr2);
    std::fflush(stdout);
    return kExitListener;
  }
  return 0;
}

void soap_stop_intake() { stop_socket_listen(); }

}  // namespace velmor::soapinter
