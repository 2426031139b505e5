// The socket interface's wire formats: the framing of a message on both
// application sockets (a 4-byte signed length and a 2-byte priority, both
// little-endian, then the text) and the one report line written back on a
// connection that submitted a message.
#pragma once

#include <chrono>
#include <string>

#include "common/tctl.h"

namespace velmor::sockinter {

inline constexpr int kFrameLengthSize = 4;
inline constexpr int kFramePrioritySize = 2;
// Longest text taken from an application; the input buffer keeps one byte
// more for the terminator.
inline constexpr int kMaxSocketMessage = 65535;
inline constexpr int kSocketBufferSize = kMaxSocketMessage + 1;

using Deadline = std::chrono::steady_clock::time_point;

// Reads one framed message from `fd` into `rec`, whose input buffer holds
// kSocketBufferSize bytes: text, imsg_length, iPriority and isa_line (the
// first 105 characters, up to a NUL; empty unless the text was read whole).
// Each field is read whole however the application splits it into segments.
// 0, or -1 after logging why: a stream that ends or fails early, a priority
// other than 0 or 1, a length outside 0..65535, or a message not complete by
// `deadline`.
int iSoc_read(tctl* rec, int fd, Deadline deadline);

// Writes `length` bytes of `msg` framed with `priority` on `fd`; 0, or -1
// after logging what could not be written. Never closes `fd`.
int iSoc_write(const char* msg, int length, int priority, int fd);

// The report line of a transaction: "+%02d|%s\n" for a status of 0 or more,
// "%03d|%s\n" for a negative one, with the record's isa_line.
std::string report_line(int status, const char* isa_line);

// Writes the report line of `rec` (its status and isa_line) on `fd` without
// waiting for room: the listener that calls it serves every transport
// message. 0, or -1 when the line was not written in full.
int iSoc_send_report(const tctl* rec, int fd);

}  // namespace velmor::sockinter
