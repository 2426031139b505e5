// The application port's gate: readers in order of admission, a thread that
// cuts off those past their deadlines, and the count of requests being handed
// on. A reader is cut off under the gate's lock and leaves the table under it,
// so the gate never touches a descriptor its owner has closed.
#include "interfaces/intake_gate.h"

// The kernel's count of bytes received is in its own header's tcp_info only.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/ia_filesup.h"
#include "common/ia_log.h"

namespace velmor::intake {
namespace {

// Per-worker sleep step: a worker admitted as number 25 when throttle_above is lower sleeps 25 *
// 10 = 250 ms before going on.
constexpr int kThrottleStepMs = 10;

long long seconds_of(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whether the peer has sent any byte on `fd`, read or not: the kernel counts
// them, so the reader need not say.
bool has_sent_something(int fd) {
  // Older kernels return a shorter tcp_info; unless the returned length reaches past
  // tcpi_bytes_received, the peer counts as having sent nothing.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  const socklen_t upto = offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
  return length >= upto && info.tcpi_bytes_received > 0;
}

}  // namespace

// The moved-from ticket is left with no gate and with reading and working off, so its destructor
// releases nothing.
IntakeTicket::IntakeTicket(IntakeTicket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      id_(other.id_),
      deadline_(other.deadline_),
      reading_(std::exchange(other.reading_, false)),
      working_(std::exchange(other.working_, false)),
      cut_off_(other.cut_off_) {}

IntakeTicket& IntakeTicket::operator=(IntakeTicket&& other) noexcept {
  if (this != &other) {
    // Gives up this ticket's own reader and worker places before taking over the other's.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    id_ = other.id_;
    deadline_ = other.deadline_;
    reading_ = std::exchange(other.reading_, false);
    working_ = std::exchange(other.working_, false);
    cut_off_ = other.cut_off_;
  }
  return *this;
}

IntakeTicket::~IntakeTicket() { release(); }

// Leaves the reader table first, then the worker count.
void IntakeTicket::release() {
  end_reading();
  if (working_) {
    gate_->leave_workers();
    working_ = false;
  }
}

void IntakeTicket::end_reading() {
  if (!reading_) return;
  // Records why the gate cut this reader off, or kNone when it was not cut off.
  cut_off_ = gate_->leave_readers(id_);
  reading_ = false;
}

// Reading ends before the worker count grows, so one ticket never counts as both. The count
// includes this worker: with max_working 100, the 100th is refused, so at most 99 work at once. A
// ticket with no gate, or one already working, passes without counting.
bool IntakeTicket::start_work(const char* kind) {
  end_reading();
  if (gate_ == nullptr || working_) return true;
  const int count = gate_->join_workers();
  working_ = true;
  if (count >= gate_->limits_.max_working) {
    ia_log(-1, "ERROR: Too many %s accept threads open thread_count = %d\n", kind, count);
    gate_->leave_workers();
    working_ = false;
    return false;
  }
  if (count > gate_->limits_.throttle_above) {
    ia_log(8, "Throttleing client accept threads thread_count = %d\n", count);
    millisleep(count * kThrottleStepMs);
  }
  return true;
}

IntakeGate::IntakeGate(const GateLimits& limits) : limits_(limits) {
  watcher_ = std::thread([this] { watch(); });
}

// stopping_ is set under the lock so the watcher cannot miss the wake between checking it and
// waiting.
IntakeGate::~IntakeGate() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

IntakeTicket IntakeGate::admit(int fd, const char* peer_addr, int peer_port) {
  IntakeTicket ticket;
  ticket.gate_ = this;
  ticket.reading_ = true;
  const Clock::time_point now = Clock::now();
  ticket.deadline_ = now + limits_.whole_request;
  {
    std::lock_guard lock(mu_);
    // At the reader limit, the oldest reader not yet cut (the table is in admission order) is cut
    // to make room; if every reader is already cut, none is, and the new one is added all the
    // same.
    if (reading_ >= limits_.max_reading) {
      const auto oldest = std::find_if(readers_.begin(), readers_.end(),
                                       [](const Reader& r) { return r.cut_off == CutOff::kNone; });
      if (oldest != readers_.end()) cut(&*oldest, CutOff::kMakingRoom);
    }
    ticket.id_ = next_id_++;
    Reader reader{ticket.id_, fd, now, {}, peer_port, false, CutOff::kNone};
    std::snprintf(reader.peer_addr, sizeof reader.peer_addr, "%s", peer_addr);
    readers_.push_back(reader);
    ++reading_;
  }
  // Wakes the watcher so its next wake-up takes the new reader's limits into account.
  wake_.notify_all();
  return ticket;
}

int IntakeGate::reading() const {
  std::lock_guard lock(mu_);
  return reading_;
}

int IntakeGate::working() const {
  std::lock_guard lock(mu_);
  return working_;
}

CutOff IntakeGate::leave_readers(uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(readers_.begin(), readers_.end(), [id](const Reader& r) { return r.id == id; });
  if (it == readers_.end()) return CutOff::kNone;
  const CutOff why = it->cut_off;
  // A reader that was cut off was already taken out of reading_ by cut(), so only an uncut one
  // lowers it here.
  if (why == CutOff::kNone) --reading_;
  readers_.erase(it);
  return why;
}

int IntakeGate::join_workers() {
  std::lock_guard lock(mu_);
  return ++working_;
}

void IntakeGate::leave_workers() {
  std::lock_guard lock(mu_);
  --working_;
}

// Called with mu_ held: the descriptor stays open while its reader is in the
// table.
void IntakeGate::cut(Reader* reader, CutOff why) {
  // kNone changes nothing; every other reason logs, then shuts down reading so the owner's blocked
  // receive returns the end of the stream.
  switch (why) {
    case CutOff::kSilent:
      ia_log(-1,
             "ERROR: Application on fd = %d from [%s:%d] sent nothing in %lld seconds, closing\n",
             reader->fd, reader->peer_addr, reader->peer_port,
             seconds_of(std::min(limits_.first_bytes, limits_.whole_request)));
      break;
    case CutOff::kSlow:
      ia_log(-1,
             "ERROR: Application on fd = %d from [%s:%d] did not send its whole request in %lld "
             "seconds, closing\n",
             reader->fd, reader->peer_addr, reader->peer_port, seconds_of(limits_.whole_request));
      break;
    case CutOff::kMakingRoom:
      ia_log(-1,
             "ERROR: %d application connections still reading their request, closing the "
             "oldest on fd = %d from [%s:%d]\n",
             reading_, reader->fd, reader->peer_addr, reader->peer_port);
      break;
    case CutOff::kNone:
      return;
  }
  ::shutdown(reader->fd, SHUT_RD);
  reader->cut_off = why;
  --reading_;
}

// Holds the lock except while waiting. Silence is checked once, at the earlier of first_bytes and
// whole_request after accept; a reader found to have sent bytes is then held to whole_request
// only. With first_bytes 10 s and whole_request 60 s, a silent peer is cut at 10 s and a talking
// one at 60 s. The loop sleeps until the earliest pending time, or until admit or the destructor
// notifies it when no reader is pending.
void IntakeGate::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Reader& reader : readers_) {
      if (reader.cut_off != CutOff::kNone) continue;
      const Clock::time_point first = reader.accepted + limits_.first_bytes;
      const Clock::time_point whole = reader.accepted + limits_.whole_request;
      if (!reader.sent_something && now >= std::min(first, whole)) {
        reader.sent_something = has_sent_something(reader.fd);
        if (!reader.sent_something) {
          cut(&reader, CutOff::kSilent);
          continue;
        }
      }
      if (now >= whole) {
        cut(&reader, CutOff::kSlow);
        continue;
      }
      next = std::min(next, reader.sent_something ? whole : std::min(first, whole));
    }
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, next);
    }
  }
}

// Created on the first call and never deleted, so its destructor and the watcher's join do not run
// at process exit.
IntakeGate& app_port_gate() {
  static IntakeGate* const gate = new IntakeGate(kAppPortLimits);
  return *gate;
}

}  // namespace velmor::intake
