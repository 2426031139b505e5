// Reading and writing the socket interface's framing, and its report line.
// Every field goes through the byte reader and writer; reads wait for a whole
// field (an application may send it in pieces) but never past the deadline.
#include "interfaces/sockinter/sock_framing.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/byte_io.h"
#include "common/ia_log.h"
#include "formats/isa_layout.h"

namespace velmor::sockinter {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what has arrived, up to `size` bytes, waiting for something until
// the deadline: the count read, 0 at the end of the stream, -1 on failure
// (errno ETIMEDOUT once the deadline has passed, logged).
ssize_t read_some(int fd, uint8_t* buf, size_t size, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ia_log(-1, "ERROR: message from the application on fd = %d not complete in time\n", fd);
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return got;
  }
}

// Reads a fixed field whole; false when the stream ends, fails or times out
// first.
bool read_field(int fd, uint8_t* field, size_t size, Deadline deadline) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read_some(fd, field + done, size - done, deadline);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Writes every byte, going on after short writes; false when a write fails
// (a closed application, or the socket's send time limit).
bool send_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// The isa_line of a record, bounded by its field.
std::string isa_text(const char* isa_line) {
  return std::string(isa_line, strnlen(isa_line, kIsaLineSize));
}

}  // namespace

int iSoc_read(tctl* rec, int fd, Deadline deadline) {
  ia_log(1, "soc_read: starting read on fd = %d\n", fd);
  uint8_t length_field[kFrameLengthSize];
  if (!read_field(fd, length_field, sizeof length_field, deadline)) {
    ia_log(-1, "ERROR: cannot read message size bytes(4) from socket\n");
    return -1;
  }
  int32_t length = 0;
  ByteReader(length_field, sizeof length_field).i32_le(&length);
  ia_log(1, "soc_read: found message size of %d bytes\n", length);

  uint8_t priority_field[kFramePrioritySize];
  if (!read_field(fd, priority_field, sizeof priority_field, deadline)) {
    ia_log(-1, "ERROR: cannot read message priority bytes(2) from socket\n");
    return -1;
  }
  uint16_t priority = 0;
  ByteReader(priority_field, sizeof priority_field).u16_le(&priority);
  ia_log(1, "soc_read: found message priority of %d bytes\n", priority);
  if (priority > 1) {
    ia_log(-1,
           "ERROR: cannot set message priority (with value of %d) from socket - message invalid, "
           "cannot continue\n",
           priority);
    return -1;
  }
  rec->iPriority = priority;

  rec->isa_line[0] = '\0';
  // The buffer keeps one byte beyond the text for its terminator.
  if (length < 0 || length > kMaxSocketMessage || rec->ibufferp == nullptr ||
      length >= rec->ibuf_length) {
    ia_log(-1, "ERROR: cannot read message (of %d bytes) from socket\n", length);
    return -1;
  }
  auto* text = reinterpret_cast<uint8_t*>(rec->ibufferp.get());
  std::memset(text, 0, static_cast<size_t>(rec->ibuf_length));
  rec->imsg_length = length;
  for (int done = 0; done < length;) {
    const ssize_t got = read_some(fd, text + done, static_cast<size_t>(length - done), deadline);
    if (got > 0) done += static_cast<int>(got);
    ia_log(1, "soc_read: reading buf_size = %d nbytes = %d left = %d\n", length,
           static_cast<int>(got), length - done);
    if (got <= 0) {
      ia_log(-1, "ERROR: cannot read message (of %d bytes) from socket\n", length);
      rec->imsg_length = 0;
      return -1;
    }
  }

  const size_t isa_length =
      strnlen(rec->ibufferp.get(), static_cast<size_t>(std::min(length, velmor::kIsaLength)));
  std::memcpy(rec->isa_line, rec->ibufferp.get(), isa_length);
  rec->isa_line[isa_length] = '\0';
  ia_log(1, "soc_read: done with read on fd = %d\n", fd);
  return 0;
}

int iSoc_write(const char* msg, int length, int priority, int fd) {
  ia_log(1, "soc_write : starting write on fd %d\n", fd);
  ia_log(1, "soc_write: msg length = %d\n", length);
  uint8_t length_field[kFrameLengthSize];
  ByteWriter(length_field, sizeof length_field).i32_le(length);
  if (!send_all(fd, length_field, sizeof length_field)) {
    ia_log(-1, "ERROR: cannot write message length of %d (4 bytes) to socket\n", length);
    return -1;
  }
  ia_log(1, "soc_write: msg priority = %d\n", priority);
  uint8_t priority_field[kFramePrioritySize];
  ByteWriter(priority_field, sizeof priority_field).u16_le(static_cast<uint16_t>(priority));
  if (!send_all(fd, priority_field, sizeof priority_field)) {
    ia_log(-1, "ERROR: cannot write message priority of %d (2 bytes) to socket\n", priority);
    return -1;
  }
  const auto* body = reinterpret_cast<const uint8_t*>(msg);
  for (int done = 0; done < length;) {
    const ssize_t sent = ::send(fd, body + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      ia_log(-1, "ERROR: cannot write message (length of %d bytes) to socket\n", length);
      return -1;
    }
    done += static_cast<int>(sent);
    ia_log(1, "soc_write: total: %d written: %d Left: %d\n", length, static_cast<int>(sent),
           length - done);
  }
  ia_log(1, "soc_write: done sending on fd %d\n", fd);
  return 0;
}

std::string report_line(int status, const char* isa_line) {
  const std::string isa = isa_text(isa_line);
  char number[16];
  std::snprintf(number, sizeof number, status >= 0 ? "+%02d|" : "%03d|", status);
  return number + isa + "\n";
}

int iSoc_send_report(const tctl* rec, int fd) {
  ia_log(1, "soc_report: starting write on socket %d\n", fd);
  const std::string line = report_line(rec->status, rec->isa_line);
  const std::string isa = isa_text(rec->isa_line);
  char fixed[16 + velmor::kIsaLength];
  std::snprintf(fixed, sizeof fixed, rec->status >= 0 ? "+%02d|%-104.104s" : "%03d|%-104.104s",
                rec->status, isa.c_str());
  ia_log(1, "soc_report: writing [%s]\n", fixed);
  // An empty send buffer always has room for the line: waiting could only
  // mean a broken connection, and would hold up every transport message.
  ssize_t sent;
  do {
    sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(line.size())) return -1;
  ia_log(1, "soc_report: done writing on socket %d\n", fd);
  return 0;
}

}  // namespace velmor::sockinter
