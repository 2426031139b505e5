// libFuzzer target for d2i_IaReceiptMessage: arbitrary bytes must never crash or read outside
// the buffer, and what decodes must re-encode to a stable form.
#include "formats/fuzz/roundtrip.h"
#include "formats/tcif98_006v2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmor::fuzz::round_trip<IaReceiptMessage>(
      data, size, d2i_IaReceiptMessage, i2d_IaReceiptMessage,
      [](IaReceiptMessage& r) { velmor::fuzz::drop_unchosen_enhancements(r.content); });
}
