// The inter-process transport's message level: one tctl record with its
// certificates, buffers and digest sent over a connection of its own and
// acknowledged, received with every announced length checked, and the
// listener that hands each connection to the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/tctl.h"
#include "common/trans_packet.h"
#include "common/transaction.h"

// Splits "host:port" at the first colon; -1 without a colon, for a port that is
// 0, above 65535 or not all digits, or a host that does not fit host_size.
int prepare_addr(const char* text, char* host, size_t host_size, int* port);
// A receiver drops a message that has not fully arrived this long after its
// connection was accepted or after its last packet: a silent or stalled peer
// must not hold a listener or a worker. Senders of the suite never pause
// within a message.
constexpr int kTransportReceiveLimitSeconds = 30;
// 0 once the receiver has acknowledged the message, else -1. Certificates go
// through the flatten_cert_struct hook; the record stays the caller's.
int send_transport_msg(tctl* rec, const char* address);
// Reads one message from an accepted connection (entered in io_table) into
// `rec` (cleared first), acknowledges it and closes the connection: always,
// also on failure, exactly once. Every announced length is checked before
// anything is allocated or read (negative, above kTransportMaxPart, a digest
// that does not fit, a message longer than its buffer: refused), received
// buffers carry one NUL byte beyond their announced length, and a message
// still incomplete kTransportReceiveLimitSeconds after the connection or its
// last packet is refused (errno ETIMEDOUT). Certificates are made by the
// create_cert_struct hook once per encoding (see CertCache) and may be shared
// with other records: they are only read.
int receive_transport_msg(tctl* rec, int fd);

// The certificates a process receives, each encoding parsed once. Record after
// record a process receives the same few certificates (its partners', its
// own), and parsing one costs more than moving the rest of the record, so the
// last kEntries encodings that parsed to a certificate are kept and handed out
// again as further references to the same X509, which their holders must only
// read. One parse function per cache; safe to use from any thread.
class CertCache {
 public:
  // As the create_cert_struct hook: 0 and the certificate (or none), else a
  // failure code.
  using Parse = int (*)(X509** cert, const uint8_t* der, int length);
  static constexpr int kEntries = 8;
  // Longer encodings are parsed every time, so what is kept stays small.
  static constexpr int kMaxKeptDer = 16 * 1024;

  // The certificate of the `length` bytes at `der` into `out`: a kept one, or
  // what `parse` makes of them. Returns parse's code. Only a success with a
  // certificate is kept: bytes that failed or gave none are parsed afresh.
  int get(const uint8_t* der, int length, Parse parse, velmor::X509Ptr* out);

 private:
  struct Entry {
    std::vector<uint8_t> der;  // empty: unused
    velmor::X509Ptr cert;
    uint64_t last_use = 0;
  };

  std::mutex mu_;  // guards entries_ and uses_
  Entry entries_[kEntries];
  uint64_t uses_ = 0;
};

// Listens on `address`, calling accept_fn in the listening thread for every
// connection; returns -1 when listening ends.
int listen_transport(const char* address, trans_accept_fn accept_fn, void* arg);
