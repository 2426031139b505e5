// libFuzzer target for the message classifier: every input gets one of the
// documented answers, the name stays a terminated text inside its buffer and
// agrees with the answer. Run with -close_fd_mask=2: refusals log to stderr.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/ia_globals.h"
#include "formats/ia_classify.h"
#include "formats/ia_oids.h"

namespace {

constexpr int kNameSize = 80;  // what the callers pass

bool is_issue3_kind(uint8_t first) { return first == 0x03 || first == 0x04 || first == 0x16; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  debug_level = 0;
  load_iaObjectIdentifiers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT_MAX) return 0;
  char name[kNameSize + 1];
  std::memset(name, 'x', sizeof name);  // name[kNameSize] guards the buffer's end
  const int r = mk_ASN1_parse(size > 0 ? data : nullptr, static_cast<int>(size), name, kNameSize);

  if (name[kNameSize] != 'x' || std::memchr(name, '\0', kNameSize) == nullptr) std::abort();
  if (r < -2 || r > 2) std::abort();
  if (size > 0 && is_issue3_kind(data[0])) {
    if (r != 1 || std::strncmp(name, "v3", 2) != 0) std::abort();
  } else if (size == 0 || data[0] != 0x30) {
    if (r != -1 || name[0] != '\0') std::abort();
  } else if ((r == 0) != (name[0] != '\0')) {
    std::abort();  // a name exactly when an identifier was found
  }
  return 0;
}
