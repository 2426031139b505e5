// libFuzzer target for d2i_v3_SecureMessage, the decoder of the octets a
// partner's Issue 3 receipt carries. What decodes must re-encode to bytes that
// decode again and encode to the very same bytes.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "formats/fuzz/roundtrip.h"
#include "formats/tcif98_006v3b.h"

namespace {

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
  std::unique_ptr<v3_SecureMessage> m(d2i_v3_SecureMessage(nullptr, &p, static_cast<long>(size)));
  if (!m) {
    if (p != data) abort();  // a refusal must not move the cursor
    ERR_clear_error();
    return 0;
  }
  if (p <= data || p > data + size) abort();
  // A decoded message always names an alternative, so it never encodes to
  // nothing; the Issue 3 records have no mandatory identifier to miss.
  const auto first = velmor::fuzz::encode(i2d_v3_SecureMessage, *m);
  if (!first) abort();
  if (reads_back(*m)) {
    const auto again = velmor::fuzz::decode_all_or_die(d2i_v3_SecureMessage, *first);
    if (velmor::fuzz::encode(i2d_v3_SecureMessage, *again) != first) abort();
  }
  ERR_clear_error();
  return 0;
}
