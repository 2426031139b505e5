// The table of request connections waiting for their reports. Only moving
// owners in and out happens under the lock; closing a connection (network
// I/O) is left to the caller.
#include "interfaces/soapinter/soap_slots.h"

#include <climits>
#include <utility>
#include <vector>

namespace velmor::soapinter {

namespace {

// Sequence numbers start at 1: a slot whose number is 0 is empty.
bool empty(const WaitingCall& call) { return call.seq[2] == 0; }

// Whether sequence number `a` was given out after `b`. Numbers go round from
// INT_MAX to 1: a gap of more than half the range is that turn.
bool accepted_after(int a, int b) {
  const long long gap = static_cast<long long>(a) - b;
  return gap > 0 ? gap < INT_MAX / 2 : -gap > INT_MAX / 2;
}

}  // namespace

int WaitingCalls::slot_of(const SeqId& seq) {
  const int slot = seq[2] % kSoapSlots;
  return slot < 0 ? slot + kSoapSlots : slot;
}

void WaitingCalls::clear() {
  std::vector<WaitingCall> dropped;
  {
    std::lock_guard lock(mu_);
    for (WaitingCall& call : slots_) {
      if (!empty(call)) dropped.push_back(std::exchange(call, WaitingCall{}));
    }
  }
}

WaitingCall WaitingCalls::park(WaitingCall call) {
  WaitingCall loser;
  {
    std::lock_guard lock(mu_);
    WaitingCall& held = slots_[slot_of(call.seq)];
    if (!empty(held) && accepted_after(held.seq[2], call.seq[2])) {
      loser = std::move(call);
    } else {
      loser = std::exchange(held, std::move(call));
    }
  }
  return loser;
}

WaitingCalls::Found WaitingCalls::take(const SeqId& seq, WaitingCall* call) {
  std::lock_guard lock(mu_);
  WaitingCall& slot = slots_[slot_of(seq)];
  if (empty(slot) || slot.seq != seq) return Found::kGone;
  WaitingCall taken = std::exchange(slot, WaitingCall{});
  if (taken.ctx == nullptr) return Found::kAnswered;
  *call = std::move(taken);
  return Found::kWaiting;
}

WaitingCalls& waiting_calls() {
  // Never destroyed: detached threads may use it until the process exits.
  static WaitingCalls* const calls = new WaitingCalls;
  return *calls;
}

}  // namespace velmor::soapinter
