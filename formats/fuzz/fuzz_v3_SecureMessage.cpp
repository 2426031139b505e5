// libFuzzer target for d2i_v3_SecureMessage, the decoder of the octets a
// partner's Issue 3 receipt carries. What decodes must re-encode to bytes that
// decode again and encode to the very same bytes.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "formats/tcif98_006v3b.h"

namespace {

using SecurePtr = std::unique_ptr<v3_SecureMessage, decltype(&v3_SecureMessage_free)>;

std::vector<uint8_t> encode(const v3_SecureMessage& m) {
  const int n = i2d_v3_SecureMessage(&m, nullptr);
  if (n < 0) abort();
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_v3_SecureMessage(&m, &p) != n || p != out.data() + n) abort();
  return out;
}

// Records whose encoding reads back differently by the format's own rules:
// a receipt without identifier writes its (empty) time first, which is then
// read as an identifier; a signed message whose first set and content are
// both absent has its signer infos read as the first set.
bool reads_back(const v3_SecureMessage& m) {
  if (m.receipt_message && m.receipt_message->unique_identifier.type == -1) return false;
  if (m.signed_message && m.signed_message->digest_algorithms.empty() &&
      m.signed_message->content.type == -1 && !m.signed_message->signer_infos.empty()) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  SecurePtr m(d2i_v3_SecureMessage(nullptr, &p, static_cast<long>(size)), v3_SecureMessage_free);
  if (!m) {
    if (p != data) abort();  // a refusal must not move the cursor
    ERR_clear_error();
    return 0;
  }
  if (p <= data || p > data + size) abort();
  const std::vector<uint8_t> first = encode(*m);
  if (first.empty()) abort();  // a decoded message always names an alternative
  if (reads_back(*m)) {
    const unsigned char* q = first.data();
    SecurePtr again(d2i_v3_SecureMessage(nullptr, &q, static_cast<long>(first.size())),
                    v3_SecureMessage_free);
    if (!again || q != first.data() + first.size()) abort();
    if (encode(*again) != first) abort();
  }
  ERR_clear_error();
  return 0;
}
