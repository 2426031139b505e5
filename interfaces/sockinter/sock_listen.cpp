// The socket interface's listener and accept threads, and the report line
// that closes a submission. Each connection passes the application port's
// gate: bounded while it reads its message, counted as work once it is read.
// Slots are claimed by accept threads and emptied by the report handler in the
// transport listener; the table keeps the sequence number with each
// connection, so a late report cannot reach a newer connection.
#include "interfaces/sockinter/sock_listen.h"

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "common/daemon.h"
#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/supervision.h"
#include "common/thread_registry.h"
#include "common/trans_packet.h"
#include "common/transport.h"
#include "interfaces/inter_framework.h"
#include "interfaces/sockinter/sock_framing.h"
#include "interfaces/sockinter/sock_table.h"

namespace velmor::sockinter {
namespace {

constexpr int kExitListener = -4;

// Next connection's sequence number; only the listener thread moves it
// (atomic so that tests may set it between connections).
std::atomic<int> socket_seq_id{1};

// The listener, started and stopped by the main thread only.
IaThread listener_thread;
std::string listener_address;

unsigned thread_id() { return static_cast<unsigned>(pthread_self()); }

int next_seq() {
  const int seq = socket_seq_id.load();
  socket_seq_id.store(seq == INT_MAX ? 1 : seq + 1);
  return seq;
}

void do_socket_listen(const std::string& host, int port) {
  socket_tbl().clear();
  const int count = ia_set_thread(kThreadIntake);
  ia_log(8, "Starting socket listen on [%s:%d], thread_count = %d\n", host.c_str(), port, count);
  trans_listen(host.c_str(), port, socket_accept, nullptr, transport_framing());
  const int err = errno;
  // Listening also ends when the callback refuses at shutdown: only an end
  // nobody asked for is an error.
  if (ia_shutdown.load() == 0) {
    ia_log(-1, "ERROR: Socket listen on [%s:%d] failed, errno = %d - listen terminated\n",
           host.c_str(), port, err);
    tctl blank{};
    make_blank_tctl(&blank);
    transaction_logging(&blank, kStatusListenFailed);
  }
  ia_done_thread(kThreadIntake);
}

// Undoes the non-blocking mode the listen loop set. Reads wait in poll for a
// deadline and the report line is sent without waiting, so neither depends
// on it; a socket whose flags cannot be handled is refused with 5.
bool make_blocking(tctl* rec, int fd, const accept_handover& start) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    ia_log(-1, "ERROR: Terminating connection from [%s:%d], can't get socket flags, errno = %d\n",
           start.peer_addr, start.peer_port, errno);
    transaction_logging(rec, kStatusCannotConnect);
    return false;
  }
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ia_log(-1,
           "ERROR: Terminating connection from [%s:%d], can't set socket flags, flags = 0x%08x, "
           "errno = %d\n",
           start.peer_addr, start.peer_port, flags, errno);
    transaction_logging(rec, kStatusCannotConnect);
    return false;
  }
  return true;
}

// Puts the connection in its slot. Of two connections with the same slot the
// older one never got its report in time: it is closed without one, and its
// own transaction is named in the alert. Throttled accept threads can wake
// out of order, so that may be this connection, found later than the one
// there: false then, and its message is never read.
bool claim_slot(const std::shared_ptr<AppConn>& conn, const accept_handover& start) {
  std::shared_ptr<AppConn> older = socket_tbl().put(conn);
  if (older == nullptr) return true;
  ia_log(-1, "ERROR: Socket table entry[%d] found used, closing conn\n",
         SocketTable::slot_of(conn->seq()));
  older->hang_up();
  tctl blank{};
  make_blank_tctl(&blank);
  blank.seq_id[0] = ia_pid;
  blank.seq_id[1] = start.listener_slot;
  blank.seq_id[2] = older->seq();
  transaction_logging(&blank, kStatusNoReportInTime);
  return older != conn;
}

// Steps of an accepted connection once its record is prepared; the
// connection closes when the last holder lets it go, after the ticket.
void serve_submission(tctl* rec, const std::shared_ptr<AppConn>& conn, const accept_handover& start,
                      intake::IntakeTicket* ticket) {
  if (rec->ibufferp == nullptr) {
    ia_log(-1, "ERROR: Allocate for socket accept on [%s:%d] failed\n", start.peer_addr,
           start.peer_port);
    conn->hang_up();
    return;
  }
  if (!make_blocking(rec, conn->fd(), start)) {
    conn->hang_up();
    return;
  }
  if (!claim_slot(conn, start)) return;

  // Every report about this message, the final one included, comes back
  // here and finds the connection by the sequence number.
  rec->tctl_type = kTctlInterfacePrepare;
  std::snprintf(rec->report_socaddr, sizeof rec->report_socaddr, "%s", ia_listen_socaddr);
  const bool read = iSoc_read(rec, conn->fd(), ticket->deadline()) == 0;
  ticket->end_reading();
  if (!read) {
    transaction_logging(rec, kStatusSockRead);
    return;
  }
  // The application learns of the refusal by the line and keeps its message.
  if (!ticket->start_work("socket")) {
    transaction_logging(rec, kStatusTooManyThreads);
    return;
  }
  send_to_hub(rec);
}

}  // namespace

void set_socket_seq_id(int n) { socket_seq_id.store(n); }

int create_socket_listen(const char* address) {
  char host[velmor::kSocAddrSize];
  int port = 0;
  if (prepare_addr(address, host, sizeof host, &port) != 0) {
    ia_log(-1, "ERROR: Cannot find port in IP address [%s] - cannot listen to port\n", address);
    return -1;
  }
  listener_address = address;
  const int err =
      listener_thread.start([host = std::string(host), port] { do_socket_listen(host, port); });
  if (err != 0) {
    ia_log(-1, "ERROR: Starting socket listen on [%s:%d] failed,  errno = %d\n", host, port, err);
    return -1;
  }
  return 0;
}

void stop_socket_listen() {
  if (!listener_thread.started()) return;
  ia_wake_listener(listener_address.c_str());
  listener_thread.join_or_detach();
}

int socket_accept(int fd, int peer_port, const char* peer_addr, void* /*arg*/) {
  if (ia_shutdown.load() != 0) return -1;
  accept_handover start{};
  start.listener_slot = ia_get_thread();
  start.seq = next_seq();
  start.fd = fd;
  start.peer_port = peer_port;
  std::snprintf(start.peer_addr, sizeof start.peer_addr, "%s", peer_addr);
  intake::IntakeTicket ticket = intake::app_port_gate().admit(fd, peer_addr, peer_port);
  // Refusing hands the connection back to the listen loop, which closes it
  // (after the ticket here has left the gate).
  try {
    std::thread([start, ticket = std::move(ticket)]() mutable {
      do_socket_accept(start, std::move(ticket));
    }).detach();
  } catch (const std::bad_alloc&) {
    ia_log(-1, "ERROR: Allocate for socket accept on [%s:%d] failed\n", peer_addr, peer_port);
    return -1;
  } catch (const std::system_error& e) {
    ia_log(-1, "ERROR: Starting socket accept thread from [%s:%d] failed,  errno = %d\n", peer_addr,
           peer_port, e.code().value());
    return -1;
  }
  millisleep(ia_interface_delay);
  return 0;
}

void do_socket_accept(const accept_handover& start, intake::IntakeTicket admitted) {
  const auto conn = std::make_shared<AppConn>(start.fd, start.seq);
  // Leaves the gate before the connection can close.
  intake::IntakeTicket ticket = std::move(admitted);
  const int count = ia_set_thread(kThreadAccept);
  tctl rec{};
  make_blank_tctl(&rec);
  rec.ibufferp.reset(new (std::nothrow) char[kSocketBufferSize]);
  rec.ibuf_length = rec.ibufferp != nullptr ? kSocketBufferSize : 0;
  rec.seq_id[0] = ia_pid;
  rec.seq_id[1] = start.listener_slot;
  rec.seq_id[2] = start.seq;
  ia_log(8,
         "Starting socket accept thread on fd = %d (thread_id = 0x%08x) from [%s:%d], "
         "thread_count = %d\n",
         start.fd, thread_id(), start.peer_addr, start.peer_port, count);
  serve_submission(&rec, conn, start, &ticket);
  ticket = intake::IntakeTicket();
  rec.local_x509.reset();
  rec.remote_x509.reset();
  ia_log(8, "Socket accept thread on fd = %d (thread_id = 0x%08x) completed\n", start.fd,
         thread_id());
  ia_done_thread(kThreadAccept);
}

int socket_send_report(tctl* rec, int seq3) {
  // Numbers start again with every run: a report of an earlier run must not
  // reach the connection that now has its number.
  std::shared_ptr<AppConn> conn = rec->seq_id[0] == ia_pid ? socket_tbl().take(seq3) : nullptr;
  if (conn == nullptr) {
    ia_log(-1, "WARNING: Found closed socket while sending report for seq_id = [%d,%d,%d]\n",
           rec->seq_id[0], rec->seq_id[1], rec->seq_id[2]);
    return 0;
  }
  if (iSoc_send_report(rec, conn->fd()) != 0) {
    ia_log(-1, "WARNING: Reporting message status for seq_id = [%d,%d,%d] on fd = %d failed\n",
           rec->seq_id[0], rec->seq_id[1], rec->seq_id[2], conn->fd());
  } else {
    ia_log(1, "Acknowledgement for seq_id = [%d,%d,%d] sent to fd = %d\n", rec->seq_id[0],
           rec->seq_id[1], rec->seq_id[2], conn->fd());
  }
  conn->hang_up();
  return 0;
}

int sock_trans_report(tctl* rec, int /*iPriority*/, int seq3) {
  const int result = log_transaction(rec, rec->status);
  socket_send_report(rec, seq3);
  return result;
}

int sock_start_intake(tctl* /*blank*/) {
  if (create_socket_listen(ia_socaddr2) != 0) {
    std::printf("Cannot create Listener for [%s], terminating", ia_socaddr2);
    std::fflush(stdout);
    return kExitListener;
  }
  return 0;
}

void sock_stop_intake() { stop_socket_listen(); }

}  // namespace velmor::sockinter
