// The control record tctl that travels with every document between the
// processes: its tctl_type and msg_type values, resetting, the tctl_type
// table, the 324-byte wire header trans_tctl and the record dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/ossl_ptr.h"

constexpr int kIsaLineSize = 108;
constexpr int kDigestSize = 2052;
constexpr int kDestIpSize = 20;  // dotted address, up to 19 characters
constexpr int kReportSocAddrSize = 64;
constexpr int kTpartnerIdSize = 66;

// tctl_type values.
enum TctlType : int {
  kTctlBlank = -1,
  kTctlStdClient = 0,
  kTctlReceiptClient = 1,
  kTctlStdServer = 2,
  kTctlHipriServer = 3,
  kTctlSslClient = 4,
  kTctlSslReceiptClient = 5,
  kTctlSslStdServer = 6,
  kTctlSslHipriServer = 7,
  kTctlStdIncoming = 8,
  kTctlHipriIncoming = 9,
  kTctlReceiptIncoming = 10,
  kTctlHipriReceiptIncoming = 11,
  kTctlStatusIncoming = 12,
  kTctlHipriStatusIncoming = 13,
  kTctlInterfacePrepare = 14,
  kTctlReceiptPrepare = 15,
  kTctlStatusPrepare = 16,
  kTctlStatusClient = 17,
  kTctlSslStatusClient = 18,
  kTctlTransactionReport = 19,
};

// msg_type values: the kind of document a record carries (7 and 8 reserved).
enum MsgType : int {
  kMsgNone = 0,
  kMsgBasicEdi = 1,
  kMsgIntegrityEdi = 2,
  kMsgSignedEdi = 3,
  kMsgBasicReceipt = 4,
  kMsgIntegrityReceipt = 5,
  kMsgSignedReceipt = 6,
  kMsgIaStatus = 9,
};

struct ip_port {
  char ip[kDestIpSize];  // empty when the record has no destination
  int port;
};

// One per message in flight, owned by the thread that handles it. Value-
// initialise (`tctl rec{}`) for the zero-filled record; buffers and
// certificates are owned by the record.
struct tctl {
  int tctl_type;
  int msg_type;
  int iPriority;
  char isa_line[kIsaLineSize];
  ip_port dest_ip_port;
  int status;
  std::unique_ptr<char[]> ibufferp;
  int ibuf_length;
  int imsg_length;
  int ibuf_alloc_length;
  std::unique_ptr<char[]> obufferp;
  int obuf_length;
  int omsg_length;
  int obuf_alloc_length;
  char digest[kDigestSize];
  int digest_length;
  int report_tctl_type;
  int seq_id[3];
  velmor::X509Ptr local_x509;
  velmor::X509Ptr remote_x509;
  int tp_index;
  char report_socaddr[kReportSocAddrSize];
  int cert_index;
  int cache_slot;
  int iap_version;
};

// Resets a record to the zero state (dropping buffers and certificates).
void clear_tctl(tctl* rec);
// A blank record: zero state, tctl_type -1, tp_index -1, report_socaddr = the
// logger.
void make_blank_tctl(tctl* rec);

// Label of a tctl_type for dumps, or null outside the table.
const char* tctl_type_label(int tctl_type);
// Class of a tctl_type (0..4), -1 for none.
int create_proc_seq_type(int tctl_type);

// Wire header.
constexpr size_t kTransTctlSize = 324;

// Encodes the record's header (partner name taken from flaten_partner_id) and
// decodes one back into a record; the decoder bounds every text by its field
// and reports the announced certificate lengths and the partner name.
struct trans_tctl_lengths {
  int local_cert_length;
  int remote_cert_length;
  char tpartner_id[kTpartnerIdSize + 1];
};
bool encode_trans_tctl(const tctl& rec, int local_cert_len, int remote_cert_len,
                       uint8_t out[kTransTctlSize]);
bool decode_trans_tctl(const uint8_t in[kTransTctlSize], tctl* rec, trans_tctl_lengths* lens);

void dump_tctlp(int level, const tctl* rec);
void dump_tctlp_all(int level, const tctl* rec, int number);
