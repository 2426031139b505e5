// The control record tctl: resetting records, the tctl_type table (dump labels
// and transaction-log classes) and the 324-byte trans_tctl header that carries
// a record's plain fields over the transport.
#include "common/tctl.h"

#include <cstring>
#include <string_view>

#include "common/byte_io.h"
#include "common/ia_globals.h"
#include "common/ia_hooks.h"

using velmor::ByteReader;
using velmor::ByteWriter;

namespace {

// One row per tctl_type: the label printed by dumps and the transaction-log class given by
// create_proc_seq_type, where -1 means no class.
struct TctlTypeRow {
  const char* label;
  int proc_class;
};

// Indexed by tctl_type 0..19; the labels are what record dumps print.
constexpr TctlTypeRow kTctlTypes[] = {
    {"Std Client", 0},        {"Receipt Client", 1},
    {"Std Server", 2},        {"HiPri Server", 3},
    {"SSL Client", 0},        {"SSL Receipt Client", 1},
    {"SSL Std Server", 2},    {"SSL HiPri Server", 3},
    {"Standard Incoming", 2}, {"High Priority Incoming", 3},
    {"Receipt Incoming", 4},  {"High Prio. Receipt Inc", 4},
    {"Status Incoming", 4},   {"High Prio. Stautus Inc", 4},
    {"Interface Prepare", 0}, {"Receipt Prepare", 1},
    {"Status Prepare", 1},    {"Status Client", 1},
    {"SSL Status Client", 1}, {"Transaction Report", -1},
};
// The count comes from the table itself, and the static_assert ties it to the last TctlType, so a
// new type cannot be added without its row.
constexpr int kTctlTypeCount = static_cast<int>(sizeof(kTctlTypes) / sizeof(kTctlTypes[0]));
static_assert(kTctlTypeCount == kTctlTransactionReport + 1);

// Field widths of the wire header.
constexpr size_t kWireIpSize = 20;
// The four text widths plus seventeen 4-byte integers make the header: 20 + 66 + 106 + 64 = 256
// text bytes and 68 integer bytes, 324 in all.
constexpr size_t kWireTpartnerSize = 66;
// Two bytes narrower than the record's isa_line, so an encoded ISA line keeps at most 106
// characters.
constexpr size_t kWireIsaLineSize = 106;
constexpr size_t kWireSocAddrSize = 64;

// Stops at the first NUL or at width, whichever comes first, so a field filled to its end without
// a terminator is never read past.
std::string_view bounded(const char* text, size_t width) {
  return std::string_view(text, strnlen(text, width));
}

}  // namespace

// Tolerates null; assigning a value-initialised record zeroes every array and releases the owned
// buffers and certificates.
void clear_tctl(tctl* rec) {
  if (rec != nullptr) *rec = tctl{};
}

void make_blank_tctl(tctl* rec) {
  if (rec == nullptr) return;
  clear_tctl(rec);
  rec->tctl_type = kTctlBlank;
  // A blank record is tied to no partner, so its alert lines name none.
  rec->tp_index = -1;
  // At most 63 characters are copied, so the last byte is always left for the terminator; a longer
  // logger address is cut.
  const size_t n = strnlen(ia_logger_socaddr, sizeof(rec->report_socaddr) - 1);
  std::memcpy(rec->report_socaddr, ia_logger_socaddr, n);
  rec->report_socaddr[n] = '\0';
}

// Also null for kTctlBlank (-1), which has no row.
const char* tctl_type_label(int tctl_type) {
  if (tctl_type < 0 || tctl_type >= kTctlTypeCount) return nullptr;
  return kTctlTypes[tctl_type].label;
}

int create_proc_seq_type(int tctl_type) {
  if (tctl_type < 0 || tctl_type >= kTctlTypeCount) return -1;
  return kTctlTypes[tctl_type].proc_class;
}

// Certificate lengths come from the caller because the record holds certificate objects, not their
// encoded bytes; success needs the writer to report no error and exactly 324 bytes written.
bool encode_trans_tctl(const tctl& rec, int local_cert_len, int remote_cert_len,
                       uint8_t out[kTransTctlSize]) {
  // One byte more than the field, so a 66-character name stays terminated.
  char tpartner_id[kTpartnerIdSize + 1] = {};
  // A record with no partner sends an empty partner field.
  if (rec.tp_index >= 0) flaten_partner_id(&rec, tpartner_id);

  ByteWriter w(out, kTransTctlSize);
  w.i32_le(rec.tctl_type);
  w.i32_le(rec.msg_type);
  w.i32_le(rec.iPriority);
  w.i32_le(rec.iap_version);
  w.i32_le(rec.dest_ip_port.port);
  w.text_field(bounded(rec.dest_ip_port.ip, kWireIpSize), kWireIpSize);
  w.text_field(bounded(tpartner_id, kWireTpartnerSize), kWireTpartnerSize);
  w.text_field(bounded(rec.isa_line, kWireIsaLineSize), kWireIsaLineSize);
  w.text_field(bounded(rec.report_socaddr, kWireSocAddrSize), kWireSocAddrSize);
  w.i32_le(rec.imsg_length);
  w.i32_le(rec.ibuf_alloc_length);
  w.i32_le(rec.omsg_length);
  w.i32_le(rec.obuf_alloc_length);
  w.i32_le(local_cert_len);
  w.i32_le(remote_cert_len);
  w.i32_le(rec.digest_length);
  w.i32_le(rec.status);
  w.i32_le(rec.report_tctl_type);
  for (int v : rec.seq_id) w.i32_le(v);
  return w.ok() && w.size() == kTransTctlSize;
}

// Reads fields in the encoder's order; fields not on the wire (buffers, certificates, digest,
// tp_index, cert_index, cache_slot) are left as they are, and on failure the record may already be
// partly filled.
bool decode_trans_tctl(const uint8_t in[kTransTctlSize], tctl* rec, trans_tctl_lengths* lens) {
  ByteReader r(in, kTransTctlSize);
  int32_t v[5];
  for (int32_t& x : v) {
    if (!r.i32_le(&x)) return false;
  }
  rec->tctl_type = v[0];
  rec->msg_type = v[1];
  rec->iPriority = v[2];
  rec->iap_version = v[3];
  rec->dest_ip_port.port = v[4];
  // Texts are cut to their fields here: a peer may fill a field without a NUL.
  if (!r.text_field(kWireIpSize, rec->dest_ip_port.ip, sizeof(rec->dest_ip_port.ip)) ||
      !r.text_field(kWireTpartnerSize, lens->tpartner_id, sizeof(lens->tpartner_id)) ||
      !r.text_field(kWireIsaLineSize, rec->isa_line, sizeof(rec->isa_line)) ||
      !r.text_field(kWireSocAddrSize, rec->report_socaddr, sizeof(rec->report_socaddr))) {
    return false;
  }
  // Wire order of the twelve trailing integers, matching the encoder; the certificate lengths go
  // to lens, not the record.
  int32_t* const fields[] = {&rec->imsg_length,        &rec->ibuf_alloc_length,
                             &rec->omsg_length,        &rec->obuf_alloc_length,
                             &lens->local_cert_length, &lens->remote_cert_length,
                             &rec->digest_length,      &rec->status,
                             &rec->report_tctl_type,   &rec->seq_id[0],
                             &rec->seq_id[1],          &rec->seq_id[2]};
  for (int32_t* f : fields) {
    if (!r.i32_le(f)) return false;
  }
  // The wire carries only message lengths, so each buffer length is set equal to its message
  // length.
  rec->ibuf_length = rec->imsg_length;
  rec->obuf_length = rec->omsg_length;
  // Success also needs all 324 bytes consumed.
  return r.empty();
}
