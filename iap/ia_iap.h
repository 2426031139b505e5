// The IAP process frame: start-up, the local transport listener whose workers
// send outbound items, the standard and high-priority partner listeners whose
// workers read inbound messages and hand them to the servers, the poll
// threads the connection watcher starts, and the close operations all of them
// use.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "common/tctl.h"
#include "common/trans_packet.h"
#include "iap/conn_table.h"

namespace velmor::iap {

// Worker limits of the client accept, server accept and poll threads.
inline constexpr int kMaxWorkers = 50;
inline constexpr int kThrottleFrom = 4;

// Exit codes of start-up.
inline constexpr int kExitConnTable = -2;
inline constexpr int kExitThreadSetup = -3;
inline constexpr int kExitClientContext = -4;
inline constexpr int kExitServerContext = -5;
inline constexpr int kExitLocalListener = -6;
inline constexpr int kExitStdListener = -7;
inline constexpr int kExitHipriListener = -8;

// Thread classes of the IAP's threads.
inline constexpr int kThreadStdPartnerListener = 2;
inline constexpr int kThreadHipriPartnerListener = 3;
inline constexpr int kThreadServerAccept = 5;
inline constexpr int kThreadPoll = 6;
// A server accept thread until its partner's handshake is done (counted apart
// from the workers, under the maxhandshakes cap).
inline constexpr int kThreadHandshake = 7;

}  // namespace velmor::iap

// The whole life of an IAP process. Does not return.
[[noreturn]] void iap_main(int argc, char** argv);

// Length header under which partner sockets are entered in the transport's
// socket table (the TLS bytes never pass through this framing).
int length_from_header(const uint8_t* header);
void length_to_header(uint8_t* header, int length);
const trans_framing& partner_framing();

// Gives up a connection the calling thread holds (`op` as conn_closing) and
// closes it when no other thread still uses it. Always 0.
int close_conn(tctl* rec, SSL* ssl, const conn_ref& conn, int direction, int op);
// Closes a connection's TLS side and socket by its direction. 0.
int close_ssl(tctl* rec, SSL* ssl, int fd, int direction);

// Accept functions of the partner listeners and the watcher's callback: each
// starts a detached worker; -1 when shutting down or when no worker starts.
int server_std_accept(int fd, int peer_port, const char* peer_addr, void* arg);
int server_high_accept(int fd, int peer_port, const char* peer_addr, void* arg);
int poll_accept(int event, int tp_index, int priority, const conn_ref& conn, int port,
                const char* address);
