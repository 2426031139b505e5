// Debug dumps of a tctl record: dump_tctlp (the record's fields) and
// dump_tctlp_all (the same framed, with the buffers' lengths and first bytes).
// Every line goes out at the caller's level; nothing is done when it is off.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"
#include "common/tctl.h"

namespace {

// Bit of debug_level that enables certificate dumps; certificate lines are logged at this level
// whatever level the caller passed.
constexpr int kCertDumpLevel = 0x80;

// Copies a text field that need not end in a NUL into out (width + 1 bytes).
void bounded_copy(char* out, const char* field, size_t width) {
  // Example: a digest holding 2052 non-NUL bytes copies all 2052 and writes the terminator at
  // out[2052], which is why out needs width + 1 bytes.
  const size_t n = strnlen(field, width);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Gives an empty string for a negative index or when partner_isaid yields null, so %s is never
// handed a null.
const char* partner_name(int tp_index) {
  const char* name = tp_index >= 0 ? partner_isaid(tp_index) : nullptr;
  return name != nullptr ? name : "";
}

void dump_cert(X509* cert, const char* begin, const char* end, const char* none) {
  if (cert == nullptr) {
    ia_log(kCertDumpLevel, "%s", none);
    return;
  }
  ia_log(kCertDumpLevel, "%s", begin);
  dump_x509_cert(kCertDumpLevel, cert);
  ia_log(kCertDumpLevel, "%s", end);
}

void dump_fields(int level, const tctl* rec) {
  // Null for any type outside 0..19, including a blank record's -1, which then prints as "Unknown
  // process (-1)".
  const char* label = tctl_type_label(rec->tctl_type);
  const int pid = static_cast<int>(getpid());
  if (label != nullptr) {
    ia_log(level, "  tctl_type= %s, %s(%d)\n", label, program, pid);
    // report_tctl_type is printed only for transaction reports.
    if (rec->tctl_type == kTctlTransactionReport) {
      ia_log(level, "  report_tctl_type = %d\n", rec->report_tctl_type);
    }
  } else {
    ia_log(level, "  tctl_type= Unknown process (%d), %s(%d)\n", rec->tctl_type, program, pid);
  }
  ia_log(level, "  tp_index= %d, iPriority= %d, iap_version= %d\n", rec->tp_index, rec->iPriority,
         rec->iap_version);
  ia_log(level, "  seq_id= [%d,%d,%d], msg_type= %d\n", rec->seq_id[0], rec->seq_id[1],
         rec->seq_id[2], rec->msg_type);
  // The destination and, at the end, the partner name are printed only for records tied to a
  // partner.
  if (rec->tp_index >= 0) {
    char ip[kDestIpSize + 1];
    bounded_copy(ip, rec->dest_ip_port.ip, kDestIpSize);
    ia_log(level, "  dest_ip_port= %s:%d\n", ip, rec->dest_ip_port.port);
  }
  // The precision 104 both pads and cuts the line to 104 characters, so printing stops inside the
  // 108-byte field even without a NUL.
  if (rec->isa_line[0] != '\0') ia_log(level, "  isa_line= %-104.104s\n", rec->isa_line);
  // Certificates are dumped only when debug_level has bit 0x80, independent of the level passed
  // in.
  if ((debug_level & kCertDumpLevel) != 0) {
    dump_cert(rec->local_x509.get(), "== Local X.509 Cert =======================\n",
              "== END of Local X.509 Cert ================\n", "Local Cert is NULL\n");
    dump_cert(rec->remote_x509.get(), "== Remote X.509 Cert ======================\n",
              "== END of Remote X.509 Cert ===============\n", "Remote Cert is NULL\n");
  }
  ia_log(level, "  status= %d\n", rec->status);
  ia_log(level, "  ibuf_length= %d\n", rec->ibuf_length);
  ia_log(level, "  obuf_length= %d\n", rec->obuf_length);
  char digest[kDigestSize + 1];
  bounded_copy(digest, rec->digest, kDigestSize);
  ia_log(level, "  digest= %s\n", digest);
  if (rec->tp_index >= 0) ia_log(level, "  isaid= %s\n", partner_name(rec->tp_index));
}

// The two formats of one buffer's line: with its first bytes, or marked NULL.
struct BufferLines {
  const char* with_data;
  const char* null;
};
constexpr BufferLines kIBufferLines = {"  ibufferp = 0x%X [%X %X %X %X %X %X]\n",
                                       "  ibufferp = 0x%X NULL\n"};
constexpr BufferLines kOBufferLines = {"  obufferp = 0x%X [%X %X %X %X %X %X]\n",
                                       "  obufferp = 0x%X NULL\n"};

// The buffer's address (low 32 bits, as the line has always shown it) and its
// first six bytes; bytes beyond what the record says the buffer holds show 0.
void dump_buffer(int level, const BufferLines& lines, const char* buf, int alloc_length,
                 int buf_length) {
  // Only the low 32 bits fit the %X conversions in the formats.
  const auto addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf));
  if (buf == nullptr) {
    ia_log(level, lines.null, addr);
    return;
  }
  // Bytes shown come from alloc_length when it is positive, else from buf_length, clamped to 0..6.
  // Example: alloc_length 0 and buf_length 3 show three bytes and then 0 0 0; alloc_length 100
  // shows six.
  const int known = std::clamp(alloc_length > 0 ? alloc_length : buf_length, 0, 6);
  unsigned b[6] = {};
  for (int i = 0; i < known; ++i) b[i] = static_cast<unsigned char>(buf[i]);
  ia_log(level, lines.with_data, addr, b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace

void dump_tctlp(int level, const tctl* rec) {
  // Nothing is formatted when the level is off or the record is null.
  if (rec == nullptr || !ia_log_enabled(level)) return;
  ia_log(level, "-- dump_tctlp -----------------------------\n");
  dump_fields(level, rec);
  ia_log(level, "-- END of dump_tctlp ----------------------\n");
}

void dump_tctlp_all(int level, const tctl* rec, int number) {
  if (rec == nullptr || !ia_log_enabled(level)) return;
  ia_log(level, "-- dump_tctlp_all %02d ------------------------\n", number);
  // The inner dump keeps its own frame lines, so they appear nested inside this numbered frame.
  dump_tctlp(level, rec);
  ia_log(level, "  ibuf_alloc_length = %d\n", rec->ibuf_alloc_length);
  ia_log(level, "  imsg_length = %d\n", rec->imsg_length);
  // Passes the allocated and the used length so that dump_buffer reads only bytes the record
  // reports.
  dump_buffer(level, kIBufferLines, rec->ibufferp.get(), rec->ibuf_alloc_length, rec->ibuf_length);
  ia_log(level, "  obuf_alloc_length = %d\n", rec->obuf_alloc_length);
  ia_log(level, "  omsg_length = %d\n", rec->omsg_length);
  dump_buffer(level, kOBufferLines, rec->obufferp.get(), rec->obuf_alloc_length, rec->obuf_length);
  ia_log(level, "-- END of dump_tctlp_all %02d -----------------\n", number);
}
