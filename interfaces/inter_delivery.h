// The inbound side the socket and SOAP interfaces share: each document from a
// server goes to the application from a detached thread of its own, which
// delivers its text and closes its transaction.
#pragma once

#include <memory>

#include "common/tctl.h"

// Write threads: from this many on a delivery is refused with 30 by the
// thread itself; above kDeliveryThrottleAbove the transport listener paces
// new ones (count x 10 ms).
inline constexpr int kMaxDeliveryThreads = 50;
inline constexpr int kDeliveryThrottleAbove = 4;

using DeliverFn = void (*)(std::unique_ptr<tctl> rec);

// The from_server hook of an interface that delivers by thread (tctl_type 8
// or 9): the text moves to a new record that `deliver` gets on a thread of
// its own. 0 when the thread runs; -1 after reporting 28 or 29 on `rec`,
// which then keeps its text.
int start_delivery_thread(tctl* rec, DeliverFn deliver);
