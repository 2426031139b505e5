// The SOAP interface: applications submit EDI messages by calling
// Velmor3Request_svc on insocket_port and get the call's response only when the
// message's transaction has ended, with its status; each message from a trading
// partner is handed to the application by calling its Velmor3Response_svc at
// outsocket_port. Started as role T, W or E on the interface framework. This
// header holds the limits its parts share.
#pragma once

#include <array>

#include "common/transport.h"

namespace velmor::soapinter {

// Longest payload taken from an application; the input buffer keeps one byte
// more for the terminator.
inline constexpr int kMaxSoapPayload = 65535;
inline constexpr int kSoapBufferSize = kMaxSoapPayload + 1;
// Request connections that may wait for their report; a connection's slot is
// its sequence number modulo this.
inline constexpr int kSoapSlots = 100;
// Seconds an application has to send its whole request, and to take our
// response or answer our call: a silent application holds only its own
// connection's thread, and that only as long as the socket interface allows.
inline constexpr int kSoapIoLimitSeconds = kTransportReceiveLimitSeconds;

// The seq_id of a submitted message: process id, listener thread slot,
// connection sequence number.
using SeqId = std::array<int, 3>;

}  // namespace velmor::soapinter
