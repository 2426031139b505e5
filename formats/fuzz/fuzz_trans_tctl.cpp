// libFuzzer target for decode_trans_tctl, the first parser every message
// between the processes meets: any 324 bytes decode without a text running
// past its field, encode back to the header's canonical form (integers as
// they came, texts cut at their first NUL and to what the record holds, zero
// padding, no partner name), and that form decodes to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/tctl.h"

namespace {

// A text of the header: where it lies, its width on the wire and how many
// characters the record keeps of it (0: none, the partner name travels
// only for a record with a partner).
struct TextField {
  size_t offset;
  size_t width;
  size_t kept;
};
constexpr TextField kTexts[] = {
    {20, 20, kDestIpSize - 1},
    {40, 66, 0},
    {106, 106, kIsaLineSize - 1},
    {212, 64, kReportSocAddrSize - 1},
};

void canonical(const uint8_t* in, uint8_t* out) {
  std::memcpy(out, in, kTransTctlSize);
  for (const TextField& f : kTexts) {
    const char* text = reinterpret_cast<const char*>(in + f.offset);
    const size_t keep = strnlen(text, std::min(f.width, f.kept));
    std::memset(out + f.offset + keep, 0, f.width - keep);
  }
}

template <size_t N>
bool terminated(const char (&text)[N]) {
  return strnlen(text, N) < N;
}

bool same_header_fields(const tctl& a, const trans_tctl_lengths& la, const tctl& b,
                        const trans_tctl_lengths& lb) {
  return a.tctl_type == b.tctl_type && a.msg_type == b.msg_type && a.iPriority == b.iPriority &&
         a.iap_version == b.iap_version && a.dest_ip_port.port == b.dest_ip_port.port &&
         std::strcmp(a.dest_ip_port.ip, b.dest_ip_port.ip) == 0 &&
         std::strcmp(a.isa_line, b.isa_line) == 0 &&
         std::strcmp(a.report_socaddr, b.report_socaddr) == 0 && a.imsg_length == b.imsg_length &&
         a.ibuf_length == b.ibuf_length && a.ibuf_alloc_length == b.ibuf_alloc_length &&
         a.omsg_length == b.omsg_length && a.obuf_length == b.obuf_length &&
         a.obuf_alloc_length == b.obuf_alloc_length && a.digest_length == b.digest_length &&
         a.status == b.status && a.report_tctl_type == b.report_tctl_type &&
         std::equal(std::begin(a.seq_id), std::end(a.seq_id), std::begin(b.seq_id)) &&
         la.local_cert_length == lb.local_cert_length &&
         la.remote_cert_length == lb.remote_cert_length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The receiver always reads exactly one header's worth: shorter inputs are
  // padded with zeros, the rest of longer ones is never looked at.
  uint8_t in[kTransTctlSize] = {};
  std::memcpy(in, data, std::min(size, kTransTctlSize));

  tctl rec{};
  trans_tctl_lengths lens{};
  if (!decode_trans_tctl(in, &rec, &lens)) abort();
  if (!terminated(rec.dest_ip_port.ip) || !terminated(rec.isa_line) ||
      !terminated(rec.report_socaddr) || !terminated(lens.tpartner_id)) {
    abort();
  }

  // As the receiver leaves it when the name matches no partner.
  rec.tp_index = -1;
  uint8_t out[kTransTctlSize];
  if (!encode_trans_tctl(rec, lens.local_cert_length, lens.remote_cert_length, out)) abort();
  uint8_t want[kTransTctlSize];
  canonical(in, want);
  if (std::memcmp(out, want, kTransTctlSize) != 0) abort();

  tctl again{};
  trans_tctl_lengths again_lens{};
  if (!decode_trans_tctl(out, &again, &again_lens) ||
      !same_header_fields(rec, lens, again, again_lens) || again_lens.tpartner_id[0] != '\0') {
    abort();
  }
  return 0;
}
