// libFuzzer target for d2i_v3_IaMessage, the first decoder an Issue 3
// partner's bytes meet: what decodes must re-encode to bytes that decode to
// the same record. A secure message's octets then go through
// d2i_v3_SecureMessage, as the server reads a receipt.
#include <memory>

#include "formats/fuzz/roundtrip.h"
#include "formats/tcif98_006v3a.h"
#include "formats/tcif98_006v3b.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmor::fuzz::round_trip<v3_IaMessage>(data, size, d2i_v3_IaMessage, i2d_v3_IaMessage);
  const unsigned char* p = data;
  std::unique_ptr<v3_IaMessage> m(d2i_v3_IaMessage(nullptr, &p, static_cast<long>(size)));
  if (m && m->type == v3_IaMessage::kSecureMessage && m->secure_message) {
    const std::string& octets = *m->secure_message;
    const unsigned char* q = reinterpret_cast<const unsigned char*>(octets.data());
    std::unique_ptr<v3_SecureMessage> s(
        d2i_v3_SecureMessage(nullptr, &q, static_cast<long>(octets.size())));
    if (s && i2d_v3_SecureMessage(s.get(), nullptr) <= 0) abort();
  }
  ERR_clear_error();
  return 0;
}
