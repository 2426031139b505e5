// Fixed layout of the X12 ISA segment that opens every interchange: its
// length up to the component separator and the places of the fields the
// suite reads from it.
#pragma once

namespace velmor {

inline constexpr int kIsaLength = 105;
// The whole segment: the ISA line and its segment terminator.
inline constexpr int kIsaSegmentLength = 106;
inline constexpr int kIsaSenderOffset = 35;
inline constexpr int kIsaReceiverOffset = 54;
inline constexpr int kIsaIdLength = 15;
inline constexpr int kIsaControlOffset = 90;
inline constexpr int kIsaControlLength = 9;

}  // namespace velmor
