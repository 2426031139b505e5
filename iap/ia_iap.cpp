// The IAP process frame. Outbound, each item from the client hub arrives on a
// transport connection of its own and is written to the partner by the
// skeleton's worker for that connection. Inbound, each partner connection gets
// a server accept thread that runs the TLS accept and reads the first
// message; further messages on a kept connection are read by poll threads the
// watcher starts. Every worker owns its record; the connection table decides
// which thread closes a shared connection.
#include "iap/ia_iap.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include "common/daemon.h"
#include "common/error_catalogue.h"
#include "common/ia_config.h"
#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/supervision.h"
#include "common/thread_registry.h"
#include "common/transport.h"
#include "iap/cert_expiry.h"
#include "iap/ia_ssl.h"
#include "iap/tls_limits.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using namespace velmor::iap;

constexpr int kThrottleStepMs = 10;
constexpr int kWatchDurationMs = 1000;
constexpr int kWatchPollMs = 10;
constexpr std::chrono::hours kCertCheckEvery{24};

unsigned thread_id() { return static_cast<unsigned>(pthread_self()); }

const char* priority_word(int priority) { return priority == 0 ? "std" : "hipr"; }

// What a worker thread needs from the thread that started it.
struct worker_start {
  int starter_slot;
  int seq;
  int priority;
  int tp_index;
  conn_ref conn;
  int port;
  char addr[kDestIpSize];
};

// Sequence numbers, each advanced only by the thread that starts the workers.
int std_accept_seq = 0;
int hipri_accept_seq = 0;
int poll_seq = 0;

// The partner listeners: started at start-up, woken and joined at shutdown.
struct PartnerListener {
  IaThread thread;
  std::string address;
};
PartnerListener std_listener;
PartnerListener hipri_listener;

// Makes the record a blank one again after its hand-over or finished write:
// later statuses only raise alerts. The identity the connection table and the
// TLS sides still need (partner, priority, issue, slot) is kept.
void blank_after_handover(tctl* rec) {
  rec->tctl_type = kTctlBlank;
  std::snprintf(rec->report_socaddr, sizeof rec->report_socaddr, "%s", ia_logger_socaddr);
  rec->ibufferp.reset();
  rec->obufferp.reset();
  rec->ibuf_length = rec->imsg_length = rec->ibuf_alloc_length = 0;
  rec->obuf_length = rec->omsg_length = rec->obuf_alloc_length = 0;
  rec->remote_x509.reset();
  rec->local_x509.reset();
}

// Fills a worker's record from its start record, as an inbound record of the
// connection's priority.
void fill_inbound(tctl* rec, const worker_start& start, int tctl_type) {
  make_blank_tctl(rec);
  rec->tctl_type = tctl_type;
  rec->iPriority = start.priority;
  rec->tp_index = start.tp_index;
  std::snprintf(rec->dest_ip_port.ip, sizeof rec->dest_ip_port.ip, "%s", start.addr);
  rec->dest_ip_port.port = start.port;
  rec->iap_version = ia_iap_version;
  rec->seq_id[0] = ia_pid;
  rec->seq_id[1] = start.starter_slot;
  rec->seq_id[2] = start.seq;
}

int reading_type(int priority) { return priority == 0 ? kTctlSslStdServer : kTctlSslHipriServer; }
int handover_type(int priority) { return priority == 0 ? kTctlStdServer : kTctlHipriServer; }
const char* server_address(int priority) {
  return priority == 0 ? ia_server_socaddr : ia_hpserver_socaddr;
}

// Inbound workers of each class (5 server accept, 6 poll) that have handed
// their message to the server and only release the connection: they count
// towards the cap until they end, but not towards the throttle, which paces
// messages still being read.
std::atomic<int> handing_off[kThreadPoll + 1];
thread_local int handing_off_class = -1;

void inbound_handing_off(int thread_class) {
  if (handing_off_class >= 0) return;
  handing_off_class = thread_class;
  handing_off[thread_class].fetch_add(1);
}

// Called as an inbound worker ends.
void inbound_done(int thread_class) {
  if (handing_off_class >= 0) {
    handing_off[handing_off_class].fetch_sub(1);
    handing_off_class = -1;
  }
  ia_done_thread(thread_class);
}

// Above the throttle line a worker first sleeps its count × 10 ms, counting
// the workers of its class still reading.
void throttle(const char* what, int thread_class, int count) {
  const int working = count - handing_off[thread_class].load();
  if (working <= kThrottleFrom) return;
  ia_log(8, "Throttleing %s threads thread_count = %d\n", what, working);
  millisleep(working * kThrottleStepMs);
}

// Reads one message on a held connection, hands it to the server of its
// priority and releases the connection (steps shared by the server accept and
// poll read threads). `done_status` is reported when the release fails;
// `direction` is the connection's (a two-way partner's messages also come
// over connections we opened).
void read_and_hand_over(tctl* rec, SSL* ssl, const conn_ref& conn, int done_status,
                        int handing_class, int direction = kConnInbound) {
  const int priority = rec->iPriority;
  rec->tctl_type = reading_type(priority);
  if (SSLv3_read(rec, ssl) < 0) {
    close_conn(rec, ssl, conn, direction, kConnOpRead);
    return;
  }
  rec->tctl_type = handover_type(priority);
  // Read whole: from here on the worker only hands it on and releases the
  // connection.
  inbound_handing_off(handing_class);
  if (send_transport_msg(rec, server_address(priority)) != 0) {
    transaction_logging(rec, kStatusCannotSend);
  }
  blank_after_handover(rec);
  if (SSLv3_read_done(rec, ssl) != 0) {
    close_conn(rec, ssl, conn, direction, kConnOpRead);
    return;
  }
  const int done = conn_done(rec, kConnOpRead, conn);
  if (done != 0) {
    close_conn(rec, ssl, conn, direction, kConnOpRead);
    if (done < 0) transaction_logging(rec, done_status);
  }
}

// The transport's table made the socket non-blocking; the TLS side wants it
// blocking once the partner is accepted, each receive and send bounded by the
// close limit while no read or write of its own is under way.
bool make_blocking(tctl* rec, int fd, const worker_start& start) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    ia_log(-1, "ERROR: Terminating connection from [%s:%d], can't get socket flags, errno = %d\n",
           start.addr, start.port, errno);
    transaction_logging(rec, kStatusCannotConnect);
    return false;
  }
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 || !bound_at_rest(fd)) {
    ia_log(-1,
           "ERROR: Terminating connection from [%s:%d], can't set socket flags, flags = 0x%08x, "
           "errno = %d\n",
           start.addr, start.port, flags, errno);
    transaction_logging(rec, kStatusCannotConnect);
    return false;
  }
  return true;
}

// Until its handshake is done a partner connection has proven nothing: it is
// counted apart from the workers, under a cap of its own, so connections
// that stay silent never take the slots real partners need. Returns the
// accepted connection's SSL object, or null when the thread is done with the
// socket (closed and reported).
SSL* accept_partner(tctl* rec, const worker_start& start) {
  const int fd = start.conn.fd;
  const int count = ia_set_thread(kThreadHandshake);
  ia_log(8,
         "Starting %s server accept thread on fd = %d (thread_id = 0x%08x) from [%s:%d], "
         "thread_count = %d\n",
         priority_word(start.priority), fd, thread_id(), start.addr, start.port, count);
  SSL* ssl = nullptr;
  if (count > max_handshakes()) {
    // A refused thread's status is an alert only: the record stays blank.
    ia_log(-1, "ERROR: Too many partner connections in their handshake, count = %d\n", count);
    transaction_logging(rec, kStatusTooManyThreads);
  } else {
    fill_inbound(rec, start, reading_type(start.priority));
    if (make_blocking(rec, fd, start) && SSLv3_server_conn(rec, &ssl, fd) != 0) ssl = nullptr;
  }
  ia_done_thread(kThreadHandshake);
  if (ssl == nullptr) trans_close(fd);
  return ssl;
}

// Serves an accepted partner as a worker, under the worker limit.
void serve_partner_connection(const worker_start& start, tctl* rec, SSL* ssl) {
  const int fd = start.conn.fd;
  const char* word = priority_word(start.priority);
  const int count = ia_set_thread(kThreadServerAccept);
  if (count >= kMaxWorkers) {
    ia_log(-1, "ERROR: Too many server accept threads open thread_count = %d\n", count);
    close_ssl(rec, ssl, fd, kConnInbound);
    blank_after_handover(rec);
    transaction_logging(rec, kStatusTooManyThreads);
    return;
  }
  throttle("server accept", kThreadServerAccept, count);
  rec->cert_index = int_from_endpoint(rec->tp_index, 1);
  conn_ref conn;
  if (conn_add(rec, kConnOpRead, ssl, fd, &conn) != 0) {
    close_ssl(rec, ssl, fd, kConnInbound);
    transaction_logging(rec, kStatusConnNotCreated);
    return;
  }
  read_and_hand_over(rec, ssl, conn, kStatusConnNotFound3, kThreadServerAccept);
  ia_log(8, "Server %s accept thread on fd = %d (thread_id = 0x%08x) completed\n", word, fd,
         thread_id());
}

void server_accept_body(worker_start start) {
  tctl rec{};
  make_blank_tctl(&rec);
  SSL* ssl = accept_partner(&rec, start);
  if (ssl == nullptr) return;
  serve_partner_connection(start, &rec, ssl);
  inbound_done(kThreadServerAccept);
}

int start_server_accept(int fd, int peer_port, const char* peer_addr, int priority) {
  if (ia_shutdown.load() != 0) return -1;
  worker_start start{};
  start.starter_slot = ia_get_thread();
  start.seq = priority == 0 ? ++std_accept_seq : ++hipri_accept_seq;
  start.priority = priority;
  start.tp_index = -1;
  start.conn.fd = fd;
  start.port = peer_port;
  std::snprintf(start.addr, sizeof start.addr, "%s", peer_addr);
  try {
    std::thread([start] { server_accept_body(start); }).detach();
  } catch (const std::system_error& e) {
    ia_log(-1, "ERROR: Starting %s server accept thread from [%s:%d] failed,  errno = %d\n",
           priority_word(priority), peer_addr, peer_port, e.code().value());
    return -1;
  }
  return 0;
}

// ---- Poll threads ------------------------------------------------------------

void serve_poll_read(const worker_start& start) {
  const int count = ia_set_thread(kThreadPoll);
  const char* word = priority_word(start.priority);
  tctl rec{};
  fill_inbound(&rec, start, reading_type(start.priority));
  rec.cert_index = int_from_endpoint(rec.tp_index, 1);
  ia_log(8,
         "Starting poll %s read accept thread (thread_id = 0x%08x) for (%d,%d) on fd = %d, "
         "thread_count = %d\n",
         word, thread_id(), start.tp_index, start.priority, start.conn.fd, count);
  SSL* ssl = nullptr;
  int direction = kConnInbound;
  const int attached = conn_poll_attach(&rec, start.conn, &ssl, &direction);
  if (attached >= 1) {
    transaction_logging(&rec, kStatusForcedClose);
    close_conn(&rec, ssl, start.conn, direction, kConnOpRead);
    return;
  }
  if (attached < 0) {
    transaction_logging(&rec, kStatusConnNotFound4);
    return;
  }
  if (count >= kMaxWorkers) {
    ia_log(-1, "ERROR: Too many poll read accept threads open thread_count = %d\n", count);
    close_conn(&rec, ssl, start.conn, direction, kConnOpRead);
    blank_after_handover(&rec);
    transaction_logging(&rec, kStatusTooManyThreads);
    return;
  }
  throttle("poll accept", kThreadPoll, count);
  read_and_hand_over(&rec, ssl, start.conn, kStatusConnNotFound5, kThreadPoll, direction);
  ia_log(8, "Poll %s read accept thread on fd = %d (thread_id = 0x%08x) completed\n", word,
         start.conn.fd, thread_id());
}

void serve_poll_close(const worker_start& start) {
  const int count = ia_set_thread(kThreadPoll);
  const char* word = priority_word(start.priority);
  tctl rec{};
  fill_inbound(&rec, start, kTctlBlank);
  rec.cert_index = int_from_endpoint(rec.tp_index, 1);
  ia_log(8,
         "Starting poll %s close accept thread (thread_id = 0x%08x) for (%d,%d) on fd = %d, "
         "thread_count = %d\n",
         word, thread_id(), start.tp_index, start.priority, start.conn.fd, count);
  SSL* ssl = nullptr;
  int direction = kConnInbound;
  const int attached = conn_poll_attach(&rec, start.conn, &ssl, &direction);
  if (attached >= 1) {
    close_conn(&rec, ssl, start.conn, direction, kConnOpNone);
    transaction_logging(&rec, kStatusForcedClose);
  } else if (attached < 0) {
    transaction_logging(&rec, kStatusConnNotFound6);
  } else if (count < kMaxWorkers) {
    ia_log(1, "Closing connection from [%s:%d] due to timeout\n", start.addr, start.port);
    transaction_logging(&rec, kStatusTimeoutClose);
    close_conn(&rec, ssl, start.conn, direction, kConnOpNone);
  } else {
    ia_log(-1, "ERROR: Too many poll close accept threads open thread_count = %d\n", count);
    transaction_logging(&rec, kStatusTooManyThreads);
  }
  ia_log(8, "Poll %s close accept thread on fd = %d (thread_id = 0x%08x) completed\n", word,
         start.conn.fd, thread_id());
}

// ---- Outbound ----------------------------------------------------------------

// The skeleton's handler for one item from the client hub: the cap and the
// throttle are already applied.
void send_outbound(const accepted_conn& conn, tctl* rec) {
  if (receive_transport_msg(rec, conn.fd) != 0) {
    make_blank_tctl(rec);
    transaction_logging(rec, kStatusCannotReceive);
    return;
  }
  if (rec->iap_version != ia_iap_version) {
    ia_log(-1, "ERROR: Bad version, iap_version = %d\n", rec->iap_version);
    transaction_logging(rec, kStatusBadVersion);
    return;
  }
  rec->cert_index = int_from_endpoint(rec->tp_index, 1);
  SSL* ssl = nullptr;
  conn_ref held;
  int direction = kConnOutbound;
  const int attached = conn_write_attach(rec, &ssl, &held, &direction);
  if (attached < 0) {
    transaction_logging(rec, kStatusConnNotFound1);
    return;
  }
  if (attached == 1) {
    int fd = -1;
    if (SSLv3_client_conn(rec, &ssl, &fd) != 0) {
      // Senders waiting for this connection try their own at once.
      conn_abandon_pending(rec, held);
      return;
    }
    direction = kConnOutbound;
    // `held` names our own pending entry; from here on, the connection.
    if (conn_add(rec, kConnOpWrite, ssl, fd, &held) != 0) {
      close_ssl(rec, ssl, fd, kConnOutbound);
      transaction_logging(rec, kStatusConnNotFound);
      return;
    }
  }
  if (SSLv3_write(rec, ssl) != 0) {
    close_conn(rec, ssl, held, direction, kConnOpWrite);
    return;
  }
  // The item is written; only its report and the connection's release are
  // left, which must not throttle the items behind it.
  ia_worker_handing_off();
  const int finished = SSLv3_write_done(rec, ssl, held.fd);
  blank_after_handover(rec);
  if (finished != 0) {
    close_conn(rec, ssl, held, direction, kConnOpWrite);
    return;
  }
  const int done = conn_done(rec, kConnOpWrite, held);
  if (done != 0) {
    close_conn(rec, ssl, held, direction, kConnOpWrite);
    if (done < 0) transaction_logging(rec, kStatusConnNotFound2);
  }
}

// ---- Start-up and the main loop ------------------------------------------------

const char* iap_listen_address() { return ia_listen_socaddr; }

int prepare_iap(tctl* blank) {
  ia_log(1, "Running version %d, trans std [%s], trans hipri [%s]\n", ia_iap_version,
         ia_server_socaddr, ia_hpserver_socaddr);
  // Before the TLS set-up, which may refuse an expired certificate.
  velmor::iap::report_cert_expiry(ia_own_x509, ia_own_section_cert_file(), CAfileName,
                                  std::time(nullptr));
  if (conn_init() != 0) {
    ia_log(-1, "ERROR: Cannot initialize conn management\n");
    std::printf("Cannot initialize conn management\n");
    return kExitConnTable;
  }
  if (SSLv3_client_init(blank) != 0) {
    ia_log(-1, "ERROR: Cannot initialize Velmor client\n");
    std::printf("Cannot initialize Velmor client\n");
    return kExitClientContext;
  }
  if (SSLv3_server_init(blank) != 0) {
    ia_log(-1, "ERROR: Cannot initialize Velmor server\n");
    std::printf("Cannot initialize Velmor server\n");
    return kExitServerContext;
  }
  return 0;
}

// A partner listener runs until its listen loop ends; it is not restarted.
void run_partner_listener(const std::string& address, int priority) {
  char host[velmor::kSocAddrSize];
  int port = 0;
  prepare_addr(address.c_str(), host, sizeof host, &port);
  const int count =
      ia_set_thread(priority == 0 ? kThreadStdPartnerListener : kThreadHipriPartnerListener);
  ia_log(8, "Starting server listen on [%s:%d], thread_count = %d\n", host, port, count);
  trans_listen(host, port, priority == 0 ? server_std_accept : server_high_accept, nullptr,
               partner_framing());
  ia_log(-1, "ERROR: Server listen on [%s:%d] failed - listen terminated\n", host, port);
  if (ia_shutdown.load() == 0) {
    tctl blank{};
    make_blank_tctl(&blank);
    transaction_logging(&blank, kStatusListenFailed);
  }
  ia_done_thread(priority == 0 ? kThreadStdPartnerListener : kThreadHipriPartnerListener);
}

// "host:port" with a port other than 0 names a listener; 0 or no colon
// disables it.
bool listener_wanted(const char* address) {
  const char* colon = std::strchr(address, ':');
  return colon != nullptr && std::atoi(colon + 1) != 0;
}

// 0, or -1 after logging why the listener could not start.
int create_server_listen(PartnerListener* listener, const char* address, int priority) {
  char host[velmor::kSocAddrSize];
  int port = 0;
  if (prepare_addr(address, host, sizeof host, &port) != 0) {
    ia_log(-1, "ERROR: Cannot find port in IP address [%s] - cannot listen to port\n", address);
    return -1;
  }
  listener->address = address;
  const int err = listener->thread.start(
      [address = listener->address, priority] { run_partner_listener(address, priority); });
  if (err != 0) {
    ia_log(-1, "ERROR: Starting server listen on [%s:%d] failed,  errno = %d\n", host, port, err);
    return -1;
  }
  return 0;
}

int start_partner_listeners(tctl* /*blank*/) {
  const struct {
    PartnerListener* listener;
    const char* address;
    int priority;
    int exit_code;
  } listeners[] = {
      {&std_listener, std_socaddr, 0, kExitStdListener},
      {&hipri_listener, hipri_socaddr, 1, kExitHipriListener},
  };
  for (const auto& l : listeners) {
    if (!listener_wanted(l.address)) continue;
    if (create_server_listen(l.listener, l.address, l.priority) != 0) {
      std::printf("Cannot create Listener for [%s], terminating", l.address);
      return l.exit_code;
    }
  }
  return 0;
}

void stop_partner_listeners() {
  for (PartnerListener* l : {&std_listener, &hipri_listener}) {
    if (!l->thread.started()) continue;
    ia_wake_listener(l->address.c_str());
    l->thread.join_or_detach();
  }
}

void watch_connections() {
  std::fflush(stdout);
  // Start-up made the first certificate check; the steady clock keeps the
  // daily ones apart whatever the wall clock does.
  auto next_cert_check = std::chrono::steady_clock::now() + kCertCheckEvery;
  while (ia_shutdown.load() == 0) {
    conn_poll(kWatchDurationMs, kWatchPollMs, poll_accept);
    if (ia_flushlogs.load() == 1) ia_log(-5, "%s: Doing flush of log files\n", program);
    if (std::chrono::steady_clock::now() >= next_cert_check) {
      next_cert_check += kCertCheckEvery;
      velmor::iap::report_cert_expiry(ia_own_x509, ia_own_section_cert_file(), CAfileName,
                                      std::time(nullptr));
    }
  }
}

}  // namespace

int length_from_header(const uint8_t* header) { return header[0] * 256 + header[1]; }

void length_to_header(uint8_t* header, int length) {
  header[0] = static_cast<uint8_t>((length % 65536) / 256);
  header[1] = static_cast<uint8_t>(length % 256);
}

const trans_framing& partner_framing() {
  // The TLS bytes never pass through it; the data length only has to fit the
  // transport's packet buffer.
  static const trans_framing framing{2, 0, kPacketMaxData, length_from_header, length_to_header};
  return framing;
}

int close_ssl(tctl* rec, SSL* ssl, int fd, int direction) {
  if (direction == kConnOutbound) {
    SSLv3_client_close(rec, ssl, fd);
    return 0;
  }
  SSLv3_server_close(rec, ssl, fd, direction);
  trans_close(fd);
  return 0;
}

int close_conn(tctl* rec, SSL* ssl, const conn_ref& conn, int direction, int op) {
  // The table knows how the connection was opened: an outbound one closes
  // through the client side (its socket is ours, an Issue 2 SSL object stays
  // in its session-cache slot), an inbound one through the server side.
  int real = direction;
  const int closing = conn_closing(rec, op, conn, &real);
  if (closing == 0 || closing == -1) close_ssl(rec, ssl, conn.fd, real);
  return 0;
}

int server_std_accept(int fd, int peer_port, const char* peer_addr, void* /*arg*/) {
  return start_server_accept(fd, peer_port, peer_addr, 0);
}

int server_high_accept(int fd, int peer_port, const char* peer_addr, void* /*arg*/) {
  return start_server_accept(fd, peer_port, peer_addr, 1);
}

int poll_accept(int event, int tp_index, int priority, const conn_ref& conn, int port,
                const char* address) {
  if (ia_shutdown.load() != 0) return -1;
  worker_start start{};
  start.starter_slot = ia_get_thread();
  start.seq = ++poll_seq;
  start.priority = priority;
  start.tp_index = tp_index;
  start.conn = conn;
  start.port = port;
  std::snprintf(start.addr, sizeof start.addr, "%s", address != nullptr ? address : "");
  const bool reading = event == kConnEventRead;
  try {
    std::thread([start, reading] {
      if (reading) {
        serve_poll_read(start);
      } else {
        serve_poll_close(start);
      }
      inbound_done(kThreadPoll);
    }).detach();
  } catch (const std::system_error& e) {
    ia_log(-1, "ERROR: Starting poll %s accept thread for (%d,%d) failed,  errno = %d\n",
           reading ? "read" : "close", tp_index, priority, e.code().value());
    return -1;
  }
  return 0;
}

void iap_main(int argc, char** argv) {
  static const daemon_program iap = {
      .thread_word = "client",
      .mode = ServeMode::kWorkerPerConnection,
      .max_workers = kMaxWorkers,
      .throttle_from = kThrottleFrom,
      .listen_address = iap_listen_address,
      .serve = send_outbound,
      .start_intake = start_partner_listeners,
      .stop_intake = stop_partner_listeners,
      .after_dispatch = nullptr,
      .alert_on_startup_failure = true,
      .process_word = nullptr,
      .terminating_format = "IAP process %s terminating\n",
      .accept_words = "client",
      .prepare = prepare_iap,
      .listener_exit = kExitLocalListener,
      .supervise = watch_connections,
  };
  run_daemon(argc, argv, iap);
}
