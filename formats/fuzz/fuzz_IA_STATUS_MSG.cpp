// libFuzzer target for d2i_IA_STATUS_MSG: arbitrary bytes must never crash or read outside
// the buffer, and what decodes must re-encode to a stable form.
#include "formats/fuzz/roundtrip.h"
#include "formats/ia_asn1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmor::fuzz::round_trip<IA_STATUS_MSG>(data, size, d2i_IA_STATUS_MSG, i2d_IA_STATUS_MSG);
}
