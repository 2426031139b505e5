// Diagnostic dumps of the trading-partner tables, written through the log at
// the caller's level (debug bit 0x1000 at start-up).
#include "tpdir/tp_dump.h"

#include <cstdio>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "formats/ia_dump.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

// Each dump checks its own index with this, and the linked indexes of an endpoint are checked the
// same way, so a negative index such as -1 or any value of 64 or more is rejected.
bool valid_table_index(int index) { return index >= 0 && index < kTpTableSize; }

// Indexed by code minus one, so the order must follow kBasicEdi (1), kIntegrityEdi (2) and
// kSignedEdi (3); each text takes only the prefix.
constexpr const char* kMessageTexts[] = {"%sBasic EDI Message\n",
                                         "%sEDI with Message Integrity (digest)\n",
                                         "%sEDI with Non-repudiation (signiture)\n"};
// Same scheme for receipts: kNoReceipt (1) through kSignedReceipt (4), in this order.
constexpr const char* kReceiptTexts[] = {"%sNo Receipt required\n", "%sBasic Receipt required\n",
                                         "%sReceipt with Message Integrity (digest) required\n",
                                         "%sReceipt with Non-repudiation (signiture) required\n"};
// Flavor codes 1 to 4 map to these texts in order.
constexpr const char* kFlavorTexts[] = {"%sECIC 12/98\n", "%sTCIF/ECIC 98-006 v2 3/99\n",
                                        "%sATIS T1.M1.5 3/99\n", "%sITU Q.814/815 2/2000\n"};

// One decoded code: its text for 1..count, else the unsupported (-1) or
// unknown text with the code.
void dump_code(int level, const char* prefix, int code, const char* const* texts, int count,
               const char* unsupported, const char* unknown) {
  // The code is 1-based, so code 3 with count 3 logs texts[2], while code 4 with count 3 falls
  // through to the unknown text.
  if (code >= 1 && code <= count) {
    ia_log(level, texts[code - 1], prefix);
  } else {
    // Only -1 picks the unsupported text; 0, other negatives and codes above `count` all pick the
    // unknown one. Both of these formats take the prefix and then the code.
    ia_log(level, code == -1 ? unsupported : unknown, prefix, code);
  }
}

void dump_message_code(int level, const char* prefix, int code) {
  // The count of 3 must match the number of entries in kMessageTexts, or texts past its end would
  // be read.
  dump_code(level, prefix, code, kMessageTexts, 3, "%sUnsupported EDI Message Type (%d)\n",
            "%sUnknown EDI Message Type (%d)\n");
}

void dump_receipt_code(int level, const char* prefix, int code) {
  // The count of 4 must match kReceiptTexts.
  dump_code(level, prefix, code, kReceiptTexts, 4, "%sUnsupported Receipt Type (%d)\n",
            "%sUnknown Receipt Message Type (%d) found\n");
}

}  // namespace

void dump_endpointRec(int level, int i) {
  // An index outside the table logs an assertion under the directory module's name with this line
  // and dumps nothing.
  if (!valid_table_index(i)) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return;
  }
  const endpointRec& p = partner[i];
  ia_log(level, "=== Endpoint Settings for [%d] =============\n", i);
  ia_log(level, "  isaid = %s, local id = %s, remote id = %s\n", p.isaid, p.local_partner_id,
         p.remote_partner_id);
  ia_log(level, "  ip = %s, ip_port = %d, priority = %d\n", p.ip_address, p.ip_port, p.priority);
  ia_log(level, "  session timeout = %d\n", p.session_timeout);
  // The raw indexes are printed even when they are out of range; only dump_tradingPartnerRec
  // follows them.
  ia_log(level, "  lcert index = %d, rcert index = %d\n", p.lcert_index, p.rcert_index);
  dump_message_code(level, "  EDI message type to TP = ", p.ia_message_to_tp);
  dump_message_code(level, "  EDI message type from TP = ", p.ia_message_from_tp);
  dump_receipt_code(level, "  Receipt message type from TP = ", p.ia_receipt_from_tp);
  dump_receipt_code(level, "  Receipt message type to TP = ", p.ia_receipt_to_tp);
  ia_log(level, "  Trading Partner's Active server flag = %d\n", p.server_status);
  dump_code(level, "  IA Standard \"Flavor\" default = ", p.flavor, kFlavorTexts, 4,
            "%sUnsupported IA Flavor (%d)\n", "%sUnknown IA Flavor (%d)\n");
  ia_log(level, "== END Endpoint Settings ==================\n");
}

void dump_remoteCertRec(int level, int i) {
  if (!valid_table_index(i)) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return;
  }
  const remoteCertRec& r = remote_certs[i];
  ia_log(level, "=== Remote Cert Entry Settings for [%d] ====\n", i);
  ia_log(level, "  common name = %s\n", r.certificate_common_name);
  ia_log(level, "  max_inbound = %d, bidirect = %s\n", r.max_inbound_connections,
         r.bidirectional_flag != 0 ? "TRUE" : "FALSE");
  ia_log(level, "  inactive = %lld sec, lifetime  = %lld sec\n",
         static_cast<long long>(r.inactivity_dur), static_cast<long long>(r.lifetime_dur));
  ia_log(level, "  msg_retry = %d, rcpt_timeout = %d sec\n", r.msg_retry_limit, r.receipt_timeout);
  ia_log(level, "== END Remote Cert Entry Settings =========\n");
}

void dump_localCertRec(int level, int i) {
  if (!valid_table_index(i)) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return;
  }
  const localCertRec& e = lcert_tab[i];
  ia_log(level, "=== Local Cert Entry Settings for [%d] =====\n", i);
  ia_log(level, "  iap_reference = %s, iap_version = %d\n", e.iap_reference, e.iap_version);
  ia_log(level, "  transport socaddr = %s\n", e.transport_socaddr);
  ia_log(level, "  outbound pacing delay = %d\n", e.pacing_delay);
  // The pointers show whether a certificate and key were loaded: each one prints as zero when it
  // is absent.
  ia_log(level, "  cert = x%016lx, key = x%016lx\n",
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e.cert.get())),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e.key.get())));
  // Starts empty so that an entry without a certificate logs an empty subject. A longer subject is
  // cut to fit the 512 bytes.
  char subject[512] = "";
  if (e.cert) X509_NAME_oneline(X509_get_subject_name(e.cert.get()), subject, sizeof subject);
  ia_log(level, "  cert subject = %s\n", subject);
  // Debug bit 0x80 adds the full certificate, and bit 0x40 the private key; each is dumped only
  // when it is present.
  if ((debug_level & 0x80) != 0 && e.cert) {
    ia_log(level, "== Local X.509 Cert =======================\n");
    dump_x509_cert(level, e.cert.get());
    ia_log(level, "== END of Local X.509 Cert ================\n");
  }
  if ((debug_level & 0x40) != 0 && e.key) {
    ia_log(level, "== Own RSA Private Key ====================\n");
    dump_RSA(e.key.get(), 2);
    ia_log(level, "== END of Own RSA Private Key =============\n");
  }
  ia_log(level, "== END Local Cert Entry Settings ==========\n");
}

void dump_interRec(int level, int i) {
  if (!valid_table_index(i)) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return;
  }
  ia_log(level, "== Local Interface Entry Settings for [%d] =\n", i);
  ia_log(level, "  inter_reference = %s\n", inter_tab[i].inter_reference);
  ia_log(level, "  transport socaddr = %s\n", inter_tab[i].transport_socaddr);
  ia_log(level, "== END Local Interface Entry Settings =====\n");
}

void dump_tradingPartnerRec(int level, int i) {
  if (!valid_table_index(i)) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return;
  }
  const endpointRec& p = partner[i];
  ia_log(level, "======= Configuartion for %s\n", p.isaid);
  // Each linked entry is dumped only when its index lies inside its table, so an endpoint with
  // unset links prints just its own settings, which come after the linked entries.
  if (valid_table_index(p.lcert_index)) dump_localCertRec(level, p.lcert_index);
  if (valid_table_index(p.rcert_index)) dump_remoteCertRec(level, p.rcert_index);
  if (valid_table_index(p.inter_index)) dump_interRec(level, p.inter_index);
  dump_endpointRec(level, i);
  ia_log(level, "======= END Configuartion for %s\n", p.isaid);
}
