// The gate of an application port (the socket and SOAP interfaces' input
// socket). A connection that has not yet sent its whole request has proven
// nothing, so it must neither take a thread that real traffic needs nor keep
// one for long: connections still reading are counted apart from those whose
// request is being handed on, at most max_reading of them (a new one cuts off
// the oldest), and each is cut off when it has sent nothing within first_bytes
// or not its whole request within whole_request of its accept. Cutting off
// ends the reading side of the socket: its reader sees the end of the stream
// and refuses the request as any that ended early, and can still answer.
// Requests read whole then go on under the old rule of the accept threads: at
// most max_working at a time, paced above throttle_above.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "common/tctl.h"
#include "common/transport.h"

namespace velmor::intake {

using Clock = std::chrono::steady_clock;

struct GateLimits {
  int max_reading;
  Clock::duration first_bytes;
  Clock::duration whole_request;
  int max_working;
  int throttle_above;
};

// An application on the same host or network sends its request as soon as it
// has connected; the whole request may take as long as a transport message.
inline constexpr GateLimits kAppPortLimits{
    32, std::chrono::seconds(5), std::chrono::seconds(kTransportReceiveLimitSeconds), 50, 4};

enum class CutOff {
  kNone,
  kSilent,      // nothing within first_bytes (or within whole_request)
  kSlow,        // something, but not the whole request within whole_request
  kMakingRoom,  // the oldest of max_reading readers when another came
};

class IntakeGate;

// A connection's place in the gate, held by the thread that serves it. The
// connection's descriptor must stay open until end_reading (or destruction):
// until then the gate may cut it off.
class IntakeTicket {
 public:
  IntakeTicket() = default;
  IntakeTicket(IntakeTicket&& other) noexcept;
  IntakeTicket& operator=(IntakeTicket&& other) noexcept;
  IntakeTicket(const IntakeTicket&) = delete;
  IntakeTicket& operator=(const IntakeTicket&) = delete;
  ~IntakeTicket();

  // When the whole request must have arrived.
  Clock::time_point deadline() const { return deadline_; }
  // The request has been read, or reading failed: the connection leaves the
  // readers and is never cut off once this returns.
  void end_reading();
  // Whether and why the gate cut the connection off (known after
  // end_reading).
  CutOff cut_off() const { return cut_off_; }
  // Joins the connections whose request is handed on, once it was read whole.
  // False when that would make max_working of them: the caller refuses the
  // request with -38. Above throttle_above first sleeps that count x 10 ms.
  // `kind` names the threads in the lines logged ("socket", "soap").
  bool start_work(const char* kind);

 private:
  friend class IntakeGate;
  void release();

  IntakeGate* gate_ = nullptr;
  uint64_t id_ = 0;
  Clock::time_point deadline_{};
  bool reading_ = false;
  bool working_ = false;
  CutOff cut_off_ = CutOff::kNone;
};

class IntakeGate {
 public:
  explicit IntakeGate(const GateLimits& limits);
  // Stops the thread that watches the deadlines; every ticket must be gone.
  ~IntakeGate();
  IntakeGate(const IntakeGate&) = delete;
  IntakeGate& operator=(const IntakeGate&) = delete;

  // Admits `fd`, accepted just now from the peer named for the log lines, as
  // reading its request; cuts off the oldest reader first when max_reading
  // are reading already.
  IntakeTicket admit(int fd, const char* peer_addr, int peer_port);

  int reading() const;
  int working() const;

 private:
  friend class IntakeTicket;
  struct Reader {
    uint64_t id;
    int fd;
    Clock::time_point accepted;
    char peer_addr[kDestIpSize];
    int peer_port;
    bool sent_something;
    CutOff cut_off;
  };

  CutOff leave_readers(uint64_t id);
  int join_workers();
  void leave_workers();
  void cut(Reader* reader, CutOff why);
  void watch();

  const GateLimits limits_;
  mutable std::mutex mu_;  // guards everything below but the thread
  std::condition_variable wake_;
  // In order of admission; cut-off readers stay until their thread ends
  // reading, uncounted.
  std::list<Reader> readers_;
  int reading_ = 0;
  int working_ = 0;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread watcher_;  // cuts off readers past their deadlines
};

// The gate of this process's application port, made on first use with
// kAppPortLimits and never destroyed (detached threads hold its tickets).
IntakeGate& app_port_gate();

}  // namespace velmor::intake
