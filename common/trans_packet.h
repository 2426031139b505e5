// The transport's connection level: tagged packets of at most 1,000 data
// bytes on a TCP connection, the table of open connections, connecting,
// listening, and reading and writing whole parts and acknowledgements.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kPacketHeaderSize = 4;
constexpr int kPacketMaxData = 1000;
constexpr int kPacketBufferSize = kPacketHeaderSize + kPacketMaxData;
// Largest part (buffer, certificate) a receiver accepts; larger announcements
// end the message instead of allocating.
constexpr int kTransportMaxPart = 16 * 1024 * 1024;
constexpr int kIoTableSize = 1024;

enum PacketTag : int {
  kTagHeader = 0,
  kTagLocalCert = 1,
  kTagRemoteCert = 2,
  kTagIBuffer = 3,
  kTagOBuffer = 4,
  kTagDigest = 5,
  kTagAck = 6,
};

// Transport error numbers reported in errno.
enum TransportErrno : int {
  kTransNotComplete = 1001,
  kTransFdInTable = 1002,
  kTransFdNotInTable = 1003,
  kTransBadLength = 1004,
  kTransBadState = 1006,
  kTransHostNotFound = 1007,
  kTransBadTag = 1008,
};

// Framing of a connection: header and trailer sizes, largest data length and
// the functions that read and write the data length in a header.
struct trans_framing {
  int header_length;
  int trailer_length;
  int max_data_length;
  int (*length_from_header)(const uint8_t* header);
  void (*length_to_header)(uint8_t* header, int length);
};
const trans_framing& transport_framing();  // {4, 0, 1000, big-endian at 2}

// Called for every accepted connection (already entered in io_table). Returning
// 0 hands the connection over: the function then owns it and must end it with
// trans_close (receive_transport_msg does). Any other value refuses it; the
// listener closes the connection itself and stops listening.
using trans_accept_fn = int (*)(int fd, int peer_port, const char* peer_addr, void* arg);

// Connection level. Every connection is closed exactly once, by its owner,
// through trans_close. A failure on a connection (a bad packet, a read or write
// error) shuts the socket down at once, so the peer sees the end, and makes
// every later call on it fail; the descriptor itself stays reserved until the
// owner's trans_close, so its number is never freed behind the owner's back.
// Each connection has its own lock, held for one step of its I/O and never
// while waiting, so a call never waits on another connection.
//
// trans_connect retries a refused connection once a second without limit,
// but gives up (-1) once ia_shutdown is set. Descriptors of kIoTableSize and
// above do not fit io_table: trans_complete_open closes them and fails with
// EMFILE (the listener then goes on with the next connection).
int trans_connect(const char* host, int port, const trans_framing& framing);
int trans_listen(const char* host, int port, trans_accept_fn accept_fn, void* arg,
                 const trans_framing& framing);
// Takes ownership of `fd`: on failure the socket is closed.
int trans_complete_open(int fd, const trans_framing& framing);
// `packet` holds the header (tag set by the caller) and the data.
int trans_put(int fd, uint8_t* packet, int data_length);
// Returns the data length of the next packet, copied with its header into
// `packet`; timeout -1 waits without limit, 0 not at all, > 0 once that long.
int trans_get(int fd, uint8_t* packet, int size, int timeout_ms);
int trans_close(int fd);
// Writes one part as packets of `tag` with at most kPacketMaxData bytes each,
// several packets to a system call. Needs a framing with a 4-byte header and
// no trailer (else EINVAL).
int write_trans(int fd, int tag, const void* data, int length);
// Reads exactly `length` bytes of packets tagged `tag`, the data of each
// straight into `buffer`; a packet of another tag (1008) or one carrying more
// than is still due (1004) fails once it has been read whole. Needs a framing
// with a 4-byte header (else EINVAL). idle_limit_ms -1 waits without limit;
// 0 or more fails the connection (ETIMEDOUT, an error line) once that long has
// passed since it was opened or since its last whole packet, whichever is
// later, so a peer that goes silent mid-part cannot hold the reader.
int read_trans(int fd, int tag, void* buffer, int length, int idle_limit_ms);
int write_ack(int fd, int tag);
int read_ack(int fd, int tag);
