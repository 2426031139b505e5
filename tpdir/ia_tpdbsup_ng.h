// The trading-partner directory: four fixed tables (endpoints, remote
// certificates, local certificates, local interfaces) built once at start-up
// from tpartner.conf and the process sections, then only read.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

#include "common/ia_hooks.h"
#include "common/ossl_ptr.h"

// Every table has this many entries; an entry is in use when its name is set.
inline constexpr int kTpTableSize = 64;
// Name and text field sizes (each includes the terminating zero).
inline constexpr int kIsaidSize = 65;
inline constexpr int kIsaIdSize = 16;
inline constexpr int kIpAddressSize = 16;
inline constexpr int kCommonNameSize = 65;
inline constexpr int kReferenceSize = 64;
inline constexpr int kSocaddrSize = 64;

// Message format codes (ia_message_to_tp, ia_message_from_tp).
inline constexpr int kBasicEdi = 1;
inline constexpr int kIntegrityEdi = 2;
inline constexpr int kSignedEdi = 3;
// Receipt codes (ia_receipt_from_tp, ia_receipt_to_tp).
inline constexpr int kNoReceipt = 1;
inline constexpr int kBasicReceipt = 2;
inline constexpr int kIntegrityReceipt = 3;
inline constexpr int kSignedReceipt = 4;

struct endpointRec {
  char isaid[kIsaidSize];
  char local_partner_id[kIsaIdSize];
  char remote_partner_id[kIsaIdSize];
  char ip_address[kIpAddressSize];
  int32_t ip_port;
  int32_t priority;
  int32_t session_timeout;
  int32_t ia_message_to_tp;
  int32_t ia_message_from_tp;
  int32_t ia_receipt_from_tp;
  int32_t ia_receipt_to_tp;
  int32_t server_status;
  int32_t flavor;
  int32_t rcert_index;
  int32_t lcert_index;
  int32_t inter_index;
};

struct remoteCertRec {
  char certificate_common_name[kCommonNameSize];
  int32_t msg_retry_limit;
  int32_t receipt_timeout;
  int64_t inactivity_dur;
  int64_t lifetime_dur;
  int32_t bidirectional_flag;
  int32_t max_inbound_connections;
};

// The certificate and key belong to the table; callers get raw pointers that
// stay valid for the life of the process.
struct localCertRec {
  char iap_reference[kReferenceSize];
  int32_t iap_version;
  velmor::X509Ptr cert;
  velmor::EvpPkeyPtr key;
  char transport_socaddr[kSocaddrSize];
  int32_t pacing_delay;
};

struct interRec {
  char inter_reference[kReferenceSize];
  char transport_socaddr[kSocaddrSize];
};

extern endpointRec partner[kTpTableSize];
extern int num_endpoints;
extern remoteCertRec remote_certs[kTpTableSize];
extern int num_remote_certs;
extern localCertRec lcert_tab[kTpTableSize];
extern interRec inter_tab[kTpTableSize];
extern int num_inter;

// Lookup kinds of tpLookup. By subject, `name` is the partner certificate's
// one common name as certificate_common_name (common/cert_text.h) reads it,
// matched whole against the configured certificate_common_name.
inline constexpr int kLookupIsaIds = 0;
inline constexpr int kLookupAddress = 1;
inline constexpr int kLookupSubject = 2;
inline constexpr int kLookupName = 3;

// Writes `text` (dotted quad or host name) as a dotted quad into `out`
// (kIpAddressSize bytes); 127.0.0.1 with a log line when it is empty or bad.
void full_ip_string(const char* text, char* out, const char* endpoint_name);

// Endpoint index of the first endpoint matching, or -1.
int tpLookup(const char* name, const char* second, int priority, int lookup_flag);
// A field of endpoint `index` by selector: 1 rcert_index, 2 lcert_index,
// 3 inter_index; -1 for another selector.
int int_from_endpoint(int index, int selector);
// A field of remote certificate `index` by selector: 1 inactivity_dur,
// 2 lifetime_dur, 3 bidirectional_flag, 4 max_inbound_connections; -1 for
// another selector.
int64_t int_from_remote_cert(int index, int selector);
int maxCertIndex();
int get_lcert_index(const char* name);
int get_inter_index(const char* name);
int get_inter_socaddr(int index, char* address /* kSocaddrSize bytes */);
