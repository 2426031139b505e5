// The request connections that wait for their transaction's report: 100
// slots, a connection in the slot of its sequence number modulo 100. A slot
// remembers whose it is (the whole seq_id), so a report finds only the
// connection that submitted its message, never the one that took the slot 100
// connections later.
#pragma once

#include <mutex>

#include "common/tctl.h"
#include "interfaces/soapinter/soap_inter.h"
#include "interfaces/soapinter/soap_service.h"

namespace velmor::soapinter {

// A connection and what the log lines say about it.
struct WaitingCall {
  SeqId seq{};
  SoapPtr ctx;  // null: the request was answered at once (refused)
  char peer_addr[kDestIpSize] = {};
  int peer_port = 0;
};

class WaitingCalls {
 public:
  WaitingCalls() = default;
  WaitingCalls(const WaitingCalls&) = delete;
  WaitingCalls& operator=(const WaitingCalls&) = delete;

  // Empties every slot, closing what waits there.
  void clear();

  // Puts `call` into its slot and hands back the older of the two calls that
  // share it, which loses the slot: the one there before, or `call` itself
  // when the one there was accepted after it (its request was read first).
  // The caller closes a losing connection without a response, outside the
  // lock; a refused request's entry has none. Empty when the slot was free.
  WaitingCall park(WaitingCall call);

  enum class Found {
    kWaiting,   // *call holds the connection, now out of its slot
    kAnswered,  // the request was refused and answered at once; slot emptied
    kGone,      // the slot is empty or belongs to another connection
  };
  // Takes the connection of `seq` out of its slot.
  Found take(const SeqId& seq, WaitingCall* call);

  // The slot of a seq_id: its third number modulo kSoapSlots.
  static int slot_of(const SeqId& seq);

 private:
  std::mutex mu_;  // guards slots_
  WaitingCall slots_[kSoapSlots];
};

// The process's table.
WaitingCalls& waiting_calls();

}  // namespace velmor::soapinter
