// Issue 2 inbound decoding, and the steps both issues share once a message has
// decoded: the sender's endpoint, the proof that the partner speaks only for
// itself, the acceptance rules and the consumption of a matched receipt.
#include "server/ia_server_decode.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/cert_text.h"
#include "common/error_catalogue.h"
#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"
#include "common/transaction.h"
#include "formats/ia_asn1.h"
#include "formats/ia_classify.h"
#include "formats/ia_digest.h"
#include "formats/ia_dump.h"
#include "formats/isa_layout.h"
#include "formats/tcif98_006v2.h"
#include "server/ia_receipt.h"
#include "server/ia_server_decode_internal.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

// Shared by match_pending and ia_consume_pending. set_pending_receipt_store can replace it. A null
// lookup leaves every receipt unmatched, so each one is refused. A null remove makes every matched
// receipt fail consumption.
PendingReceiptStore g_store{iPendingReceiptMatch, iRemovePRDBentry};

// Size of the buffer that mk_ASN1_parse fills with the object name found in the DER; sizeof is
// passed, so this value alone bounds the name.
constexpr int kNameSize = 80;

// One row of the Issue 2 table: the name prefix, the kind and its log word.
struct Issue2Kind {
  // Compared by find_kind against the name mk_ASN1_parse found.
  const char* name;
  // Becomes record->msg_type. A receipt always enters as kMsgBasicReceipt; BasicReceipt_2_AsciiEDI
  // may raise it to the integrity or signed kind.
  int msg_type;
  const char* word;  // BASIC_EDI, ... in the found / parse-failed lines
};
// There are no rows for integrity or signed receipts. They share the iaReceiptMessage row and are
// told apart by the enhancement they carry.
constexpr Issue2Kind kIssue2Kinds[] = {
    {"plainEDImessage", kMsgBasicEdi, "BASIC_EDI"},
    {"integrityEDImessage", kMsgIntegrityEdi, "INTEGRITY_EDI"},
    {"signedEDImessage", kMsgSignedEdi, "SIGNED_EDI"},
    {"iaReceiptMessage", kMsgBasicReceipt, "RECEIPT"},
    {"iaStatusMessage", kMsgIaStatus, "IA_STATUS"},
};

// The sender's name: the presented certificate's one common name.
std::string subject_cn(X509* cert) {
  // An unnamed certificate gives an empty string. That makes speaks_for false and
  // endpoint_of_certificate -1.
  const velmor::SubjectCommonName name = velmor::certificate_common_name(cert);
  return name.named ? name.value : std::string();
}

// True when endpoint `index` belongs to the remote certificate named like the
// partner's certificate.
bool speaks_for(int index, const std::string& cn) {
  // A certificate with no common name speaks for no endpoint.
  if (cn.empty()) return false;
  const int rc = partner[index].rcert_index;
  // An out-of-range certificate index is a refusal rather than a read past remote_certs.
  if (rc < 0 || rc >= kTpTableSize) return false;
  // An exact, case-sensitive comparison of the whole name.
  return cn == remote_certs[rc].certificate_common_name;
}

// The first endpoint at `priority` that belongs to the certificate named
// `cn`, or -1.
int endpoint_of_certificate(const std::string& cn, int priority) {
  if (cn.empty()) return -1;
  // The common name is the only key; the second ID is left empty.
  return tpLookup(cn.c_str(), "", priority, kLookupSubject);
}

// "IA Status = " and each 8-character group of the status text as a byte.
void status_summary(tctl* record, const char* text, int len) {
  // isa_line receives the summary, because status messages carry no ISA header of their own.
  int at = std::snprintf(record->isa_line, sizeof record->isa_line, "IA Status = ");
  for (int group = 0; group < 4; ++group) {
    unsigned value = 0;
    for (int i = group * 8; i < group * 8 + 8; ++i) {
      // Bits are taken most significant first, and any character other than '1' counts as 0.
      // Example: "10000001" gives 0x81. With len 10, groups 2 and 3 read past len and give 0x00.
      value = (value << 1) | ((i < len && text[i] == '1') ? 1U : 0U);
    }
    // at advances by the length snprintf reports, so each "0x.. " group follows the previous one.
    at += std::snprintf(record->isa_line + at, sizeof record->isa_line - at, "0x%02x ", value);
  }
}

// Copies one ISA identifier (15 characters at `offset`) of the text.
std::string isa_field(const char* text, int offset) {
  // Reads exactly kIsaIdLength bytes with no NUL check. Callers first confirm the text reaches the
  // end of the receiver ID.
  return std::string(text + offset, velmor::kIsaIdLength);
}

}  // namespace

// Called from server_main before run_daemon, so every worker sees the installed store.
void set_pending_receipt_store(const PendingReceiptStore& store) { g_store = store; }

namespace velmor::server_decode {

int report(tctl* record, int status) {
  transaction_logging(record, status);
  // Returning -1 lets each refusal be written as return report(...).
  return -1;
}

int copy_status_bits(const std::string& bits, char* text) {
  ia_log(1, "d2i_IA_STATUS_MSG() returned success\n");
  // text must hold bits.size() + 1 bytes.
  std::memcpy(text, bits.data(), bits.size());
  text[bits.size()] = '\0';
  ia_log(1, "d2i_IA_STATUS_MSG() returned a %d\n", static_cast<int>(bits.size()));
  // The returned length excludes the NUL.
  return static_cast<int>(bits.size());
}

bool holds_isa_ids(const std::string& isa) {
  // The receiver ID ends last, so reaching its end means both IDs can be read.
  return isa.size() >= static_cast<size_t>(velmor::kIsaReceiverOffset + velmor::kIsaIdLength);
}

bool usable_rsa_key(X509* cert) {
  if (cert == nullptr) return false;
  // get0 borrows the key from the certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

int copy_edi_text(const std::string& content, bool to_first_nul, char* text) {
  const size_t n = content.size();
  if (to_first_nul) {
    // With no NUL in the content, find returns npos and min clamps it to the whole size.
    const size_t nul = std::min(content.find('\0'), n);
    std::memcpy(text, content.data(), nul);
    // The bytes after the first NUL become zeros, but the full size is still returned. Example:
    // "AB\0CD" gives "AB" and three zeros, with length 5.
    std::memset(text + nul, 0, n - nul);
  } else {
    // Embedded NULs are kept as they are.
    std::memcpy(text, content.data(), n);
  }
  // text must hold n + 1 bytes.
  text[n] = '\0';
  return static_cast<int>(n);
}

int verify_signed_edi(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                      char* text, const char* who) {
  // A refusal returns 0 after reporting. Parse failures return -1 and are reported by
  // asn1_to_rawText. Empty content is a parse failure, so 0 means only a refusal.
  if (!usable_rsa_key(remote_x509)) {
    ia_log(-1, "ERROR: No partner certificate with an RSA key for %s, skipping message\n", who);
    report(record, kStatusEdiSignatureInvalid);
    return 0;
  }
  EVP_PKEY* key = X509_get0_pubkey(remote_x509);
  // Debug bit 0x80 dumps the partner certificate.
  if (debug_level & 0x80) {
    ia_log(1, "%s: Using Remote Cert\n", who);
    ia_log(1, "== Remote X.509 Cert ======================\n");
    dump_X509(remote_x509);
    ia_log(1, "== END of Remote X.509 Cert ===============\n");
  }
  // Debug bit 0x40 dumps the public key.
  if (debug_level & 0x40) {
    ia_log(1, "%s: Using Peer Public Key\n", who);
    ia_log(1, "== Peer RSA Public Key ====================\n");
    dump_RSA(key, 0);
    ia_log(1, "== END of Peer RSA Public Key =============\n");
  }
  auto msg = decode_whole(d2i_IA_EDI_MSG_signed, der, length);
  if (msg == nullptr || !msg->content || msg->content->signer_infos.empty() ||
      !msg->content->content_info.content || msg->content->content_info.content->empty()) {
    ia_log(1, "d2i_IA_EDI_MSG_signed() returned a NULL ptr\n");
    return -1;
  }
  ia_log(1, "d2i_IA_EDI_MSG_signed() returned success\n");
  const std::string& content = *msg->content->content_info.content;
  // Only the first signer's signature is checked.
  const std::string& sig = msg->content->signer_infos.front().encrypted_digest;
  // hexify_string writes two characters per byte plus a NUL. A 256-byte signature needs 513 bytes.
  // A signature too long for record->digest is treated as not verifying.
  const bool fits = 2 * sig.size() + 1 <= sizeof record->digest;
  // Only a return of exactly 1 counts as verified.
  if (!fits || hex_RSAverify(key, reinterpret_cast<const unsigned char*>(content.data()),
                             static_cast<int>(content.size()),
                             reinterpret_cast<const unsigned char*>(sig.data()),
                             static_cast<int>(sig.size())) != 1) {
    // Clears the OpenSSL error queue of this thread so this failure is not seen by later calls.
    ERR_clear_error();
    ia_log(-1, "ERROR: RSA Digital Signiture does NOT verify, skipping message\n");
    report(record, kStatusEdiSignatureInvalid);
    return 0;
  }
  ia_log(1, "RSA digital signature verified\n");
  // The digest kept for the record is the hex form of the signature.
  record->digest_length = hexify_string(reinterpret_cast<const unsigned char*>(sig.data()),
                                        static_cast<int>(sig.size()), record->digest);
  // Text stops at the first NUL, as in copy_edi_text.
  return copy_edi_text(content, true, text);
}

}  // namespace velmor::server_decode

using namespace velmor::server_decode;

void ia_dump_inbound(const unsigned char* der, int length) {
  // Debug bit 0x400 writes a hex dump of the raw DER.
  if (debug_level & 0x400) {
    ia_log(1, "ASN1 Input Data (in HEX) ++++++++++++++++++\n");
    dump_hex_char(der, length);
    ia_log(1, "++++++ End of ASN1 Input Data (in HEX) ++++\n");
  }
  // Debug bit 0x20 writes a structured ASN.1 dump.
  if (debug_level & 0x20) dump_asn1(der, length);
}

int ia_receipt_text(const std::string& isa, const std::string& time, int proof_kind,
                    const std::string& proof, char* text, PendingMatch* claim,
                    const char* result_line) {
  // Builds "isa:time". text must hold isa.size() + time.size() + 2 bytes.
  std::memcpy(text, isa.data(), isa.size());
  text[isa.size()] = ':';
  std::memcpy(text + isa.size() + 1, time.data(), time.size());
  text[isa.size() + 1 + time.size()] = '\0';
  // The length counts the trailing NUL. Example: a 5-byte ISA and a 3-byte time give "abcde:xyz",
  // and len is 10.
  const int len = static_cast<int>(isa.size() + time.size() + 2);
  claim->proof_kind = proof_kind;
  claim->proof = proof;
  // ia_accept_decoded refuses a receipt whose ISA header is shorter than kIsaLength.
  claim->isa_length = isa.size();
  // result_line must be a format string with one %d.
  ia_log(1, result_line, len);
  return len;
}

namespace {

// Matches a receipt of the record's endpoint against the pending store. 0
// matched (`match` names the record, which stays until the receipt has been
// accepted and logged), -1 refused (reported).
int match_pending(tctl* record, const char* text, int text_len, PendingMatch* match) {
  // Filled by the lookup. It is kept in match->path so ia_consume_pending can remove the same
  // record later.
  char path[velmor::kPathSize] = {};
  // Stays kPendingNone when no lookup is installed, and that ends in the no-pending-match refusal.
  int found = kPendingNone;
  if (g_store.lookup != nullptr) {
    // Only digest or signature receipts pass a proof; a basic receipt matches on its text alone.
    const bool with_proof = match->proof_kind != 0;
    found = g_store.lookup(
        text, text_len, record->msg_type,
        with_proof ? reinterpret_cast<const unsigned char*>(match->proof.data()) : nullptr,
        with_proof ? static_cast<int>(match->proof.size()) : 0, path);
  }
  // The kind mismatch is checked first. A proof mismatch on a basic receipt (proof_kind 0) falls
  // through to the generic no-match refusal.
  if (found == kPendingKindDiffers) {
    ia_log(-1,
           "ERROR: Receipt of kind %d is not the kind its pending receipt record expects, "
           "skipping message\n",
           record->msg_type);
    return report(record, kStatusKindNotAllowed);
  }
  if (found == kPendingProofDiffers && match->proof_kind == 1) {
    ia_log(-1, "ERROR: Computed SHA1 digest does not match enclosed digest, skipping message\n");
    return report(record, kStatusReceiptDigestMismatch);
  }
  if (found == kPendingProofDiffers && match->proof_kind == 2) {
    ia_log(-1,
           "ERROR: Computed digital signature does not match enclosed digital signature, "
           "skipping message\n");
    return report(record, kStatusReceiptSignatureInvalid);
  }
  // Every result other than a match is refused here, including kPendingNone.
  if (found != kPendingMatch) {
    ia_log(-1,
           "ERROR: Cannot find matching pending receipt record for enclosed receipt, skipping "
           "message\n");
    return report(record, kStatusNoPendingMatch);
  }
  switch (match->proof_kind) {
    case 0:
      ia_log(1, "Found match in pending receipt DB for enclosed receipt message\n");
      break;
    case 1:
      ia_log(1, "Computed SHA1 digest matches enclosed digest\n");
      break;
    default:
      ia_log(1, "Computed digital signature matches enclosed digital signature\n");
      break;
  }
  // The record stays in the store. Only ia_consume_pending removes it, after the receipt has been
  // accepted.
  match->matched = true;
  match->path = path;
  return 0;
}

}  // namespace

int ia_consume_pending(tctl* record, const PendingMatch& match) {
  // Unmatched messages (EDI, status, and receipts refused before matching) have nothing to remove.
  if (!match.matched) return 0;
  // A missing remove function counts as a removal failure.
  if (g_store.remove == nullptr || g_store.remove(kPendingStore, match.path.c_str()) != 0) {
    return report(record, kStatusPendingNotRemoved);
  }
  return 0;
}

int ia_accept_decoded(tctl* record, X509* remote_x509, const char* text, int text_len,
                      int* text_length, PendingMatch* match) {
  *text_length = text_len;
  // Every refusal below resets this to 0.
  record->obuf_length = text_len;
  const int kind = record->msg_type;
  // Status messages return at 517, before the ISA, receipt, kind and activity checks that follow.
  if (kind == kMsgIaStatus) {
    // Several partners can share one address: the presented certificate
    // names the sender.
    record->tp_index = endpoint_of_certificate(subject_cn(remote_x509), record->iPriority);
    // The log names the connection's IP, although the lookup used the certificate.
    if (record->tp_index < 0) {
      ia_log(-1,
             "WARNING: Unknown Trading Partner IP address of [%s] found in current socket "
             "connection - skipping message\n",
             record->dest_ip_port.ip);
      record->obuf_length = 0;
      return report(record, kStatusUnknownIp);
    }
    // Writes the summary into isa_line.
    status_summary(record, text, text_len);
    return 0;
  }

  // The ISA line of a receipt is the one this side sent: the partner is its receiver.
  const bool receipt = kind >= kMsgBasicReceipt && kind <= kMsgSignedReceipt;
  const int isa_end = velmor::kIsaReceiverOffset + velmor::kIsaIdLength;
  // Guarantees that both isa_field reads stay inside the text.
  if (text_len < isa_end) {
    ia_log(-1, "ERROR: Message text of %d bytes is too short for an ISA header, skipping message\n",
           text_len);
    record->obuf_length = 0;
    return report(record, kStatusBadAsn1);
  }
  const std::string remote_id =
      isa_field(text, receipt ? velmor::kIsaReceiverOffset : velmor::kIsaSenderOffset);
  const std::string local_id =
      isa_field(text, receipt ? velmor::kIsaSenderOffset : velmor::kIsaReceiverOffset);
  ia_log(-2, "found local ID of [%s] in message\n", local_id.c_str());
  ia_log(-2, "found remote ID of [%s] in message\n", remote_id.c_str());
  // Copies at most kIsaLength bytes and then terminates them.
  const int isa_copy = std::min(text_len, velmor::kIsaLength);
  std::memcpy(record->isa_line, text, isa_copy);
  record->isa_line[isa_copy] = '\0';
  // Both IDs are looked up at the record's priority.
  record->tp_index =
      tpLookup(local_id.c_str(), remote_id.c_str(), record->iPriority, kLookupIsaIds);
  if (record->tp_index < 0) {
    ia_log(-1, "WARNING: Unknown ISA_IDs [%s/%s] found in input message - skipping message\n",
           local_id.c_str(), remote_id.c_str());
    record->obuf_length = 0;
    return report(record, kStatusUnknownPartner);
  }
  const std::string cn = subject_cn(remote_x509);
  // The ISA IDs alone do not decide the partner: the presented certificate must belong to the
  // endpoint they name.
  if (!speaks_for(record->tp_index, cn)) {
    ia_log(-1,
           "WARNING: Partner certificate [%s] does not belong to ISA_IDs [%s/%s] in input "
           "message - skipping message\n",
           remote_x509 == nullptr ? "(none)" : cn.c_str(), local_id.c_str(), remote_id.c_str());
    record->obuf_length = 0;
    return report(record, kStatusUnknownPartner);
  }
  // The store is keyed on the whole ISA line; a shorter header names no
  // interchange.
  const size_t isa_length = match != nullptr ? match->isa_length : 0;
  if (receipt && isa_length < static_cast<size_t>(velmor::kIsaLength)) {
    ia_log(-1,
           "ERROR: Receipt ISA header of %zu bytes is shorter than an ISA line, skipping "
           "message\n",
           isa_length);
    record->obuf_length = 0;
    return report(record, kStatusBadAsn1);
  }
  // Only now that the interchange is the sender's own is its record looked at.
  if (receipt && match_pending(record, text, text_len, match) != 0) return -1;

  const endpointRec& tp = partner[record->tp_index];
  // Unless ia_sloppy_allow_flag is set, a receipt's kind must equal the configured receipt setting
  // plus 2, and an EDI kind must equal the configured message setting exactly.
  const int allowed = receipt ? tp.ia_receipt_from_tp + 2 : tp.ia_message_from_tp;
  if (!ia_sloppy_allow_flag && kind != allowed) return report(record, kStatusKindNotAllowed);
  // The configured state alone: a partner's STOP is recorded, not enforced,
  // so its receipts for what we sent before it still count and both servers
  // judge alike.
  if (!ia_sloppy_inactive_flag && tp.server_status == 0) {
    return report(record, kStatusInactivePartner);
  }
  return 0;
}

// ---- Issue 2 decoders --------------------------------------------------------------

int BasicEDI_2_AsciiEDI(tctl* /*record*/, const unsigned char* der, int length, char* text) {
  auto msg = decode_whole(d2i_PlainEDImessage, der, length);
  // Empty content is a parse failure (-1), not a refusal, so a return of 0 stays reserved for
  // refusals.
  if (msg == nullptr || !msg->content || msg->content->empty()) {
    ia_log(1, "d2i_PlainEDImessage() returned a NULL ptr\n");
    return -1;
  }
  ia_log(1, "d2i_PlainEDImessage() returned success\n");
  // Plain EDI is copied verbatim, embedded NULs included.
  return copy_edi_text(*msg->content, false, text);
}

int EDIwMI_2_AsciiEDI(tctl* record, const unsigned char* der, int length, char* text) {
  auto msg = decode_whole(d2i_IA_EDI_MSG_integrity, der, length);
  if (msg == nullptr || !msg->content || !msg->content->content_info.content ||
      msg->content->content_info.content->empty()) {
    ia_log(1, "d2i_IA_EDI_MSG_integrity() returned a NULL ptr\n");
    return -1;
  }
  ia_log(1, "d2i_IA_EDI_MSG_integrity() returned success\n");
  const std::string& content = *msg->content->content_info.content;
  const std::string& enclosed = msg->content->digest;
  // Receives the hex digest of the content, then compared against the enclosed one.
  char computed[kDigestTextSize] = {};
  const bool made = hex_digest(reinterpret_cast<const unsigned char*>(content.data()),
                               static_cast<int>(content.size()), computed) != nullptr;
  // Compared over the enclosed length, as partners that send a shortened digest expect.
  if (!made || enclosed.empty() || enclosed.size() > 40 ||
      std::memcmp(computed, enclosed.data(), enclosed.size()) != 0) {
    ia_log(-1, "ERROR: Computed SHA1 digest does not match enclosed digest, skipping message\n");
    report(record, kStatusEdiDigestMismatch);
    return 0;
  }
  ia_log(1, "Computed SHA1 digest matches enclosed digest\n");
  // The digest kept is the enclosed one, at its enclosed length.
  std::memcpy(record->digest, enclosed.data(), enclosed.size());
  record->digest[enclosed.size()] = '\0';
  record->digest_length = static_cast<int>(enclosed.size());
  return copy_edi_text(content, true, text);
}

int EDIwNR_2_AsciiEDI(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                      char* text) {
  return verify_signed_edi(record, remote_x509, der, length, text, "EDIwNR_2_AsciiEDI");
}

int BasicReceipt_2_AsciiEDI(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                            char* text, PendingMatch* claim) {
  auto msg = decode_whole(d2i_IaReceiptMessage, der, length);
  const ReceiptContent* body = msg != nullptr && msg->content ? &*msg->content : nullptr;
  if (body == nullptr || !body->isa_header || !body->receipt_time ||
      !holds_isa_ids(*body->isa_header)) {
    ia_log(1, "d2i_IaReceieptMessage() returned a NULL ptr\n");
    return -1;
  }
  int proof_kind = 0;
  std::string proof;
  if (body->enhancements && body->enhancements->type == Enhancements::kWithDigest) {
    if (!body->enhancements->with_digest || !body->enhancements->with_digest->digest) {
      ia_log(1, "d2i_IaReceieptMessage() returned a NULL ptr\n");
      return -1;
    }
    proof_kind = 1;
    proof = *body->enhancements->with_digest->digest;
  } else if (body->enhancements && body->enhancements->type == Enhancements::kWithDigSig) {
    if (!body->enhancements->with_dig_sig || !body->enhancements->with_dig_sig->signature) {
      ia_log(1, "d2i_IaReceieptMessage() returned a NULL ptr\n");
      return -1;
    }
    proof_kind = 2;
    proof = *body->enhancements->with_dig_sig->signature;
  }
  ia_log(1, "d2i_IaReceieptMessage() returned success\n");
  // Raising msg_type makes the later receipt-range, kind and proof checks see the integrity or
  // signed kind.
  if (proof_kind == 1) record->msg_type = kMsgIntegrityReceipt;
  if (proof_kind == 2) {
    record->msg_type = kMsgSignedReceipt;
    // Only the key's presence and type are checked here. The signature itself goes to the store
    // lookup as the proof.
    if (!usable_rsa_key(remote_x509)) {
      ia_log(-1,
             "ERROR: No partner certificate with an RSA key for signed receipt, skipping "
             "message\n");
      report(record, kStatusEdiSignatureInvalid);
      return 1;
    }
  }
  return ia_receipt_text(*body->isa_header, *body->receipt_time, proof_kind, proof, text, claim,
                         "d2i_IaReceiptMessage() returned a %d\n");
}

int Parse_IA_Status(tctl* record, const unsigned char* der, int length, char* text) {
  auto msg = decode_whole(d2i_IA_STATUS_MSG, der, length);
  // Reports its own failure, so asn1_to_rawText returns -1 without reporting again.
  if (msg == nullptr || !msg->status_bits || msg->status_bits->bytes.empty()) {
    ia_log(1, "d2i_IA_STATUS_MSG() returned a NULL ptr\n");
    report(record, kStatusBadAsn1);
    return -1;
  }
  return copy_status_bits(msg->status_bits->bytes, text);
}

// ---- Issue 2 entry point ---------------------------------------------------------

int asn1_to_rawText(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                    char* text, int* text_length, PendingMatch* match) {
  // Stays -1 unless ia_accept_decoded runs and sets it.
  record->obuf_length = -1;
  ia_dump_inbound(der, length);
  char name[kNameSize] = {};
  // An empty or unparsable buffer is reported before any kind is known, with msg_type set to -1.
  if (der == nullptr || length <= 0 || mk_ASN1_parse(der, length, name, sizeof name) < 0) {
    record->msg_type = -1;
    return report(record, kStatusBadAsn1);
  }
  ia_log(1, "mk_ASN1_parse() FOUND object of %s type\n", name);
  const Issue2Kind* kind = find_kind(record, name, kIssue2Kinds);
  // Returns -1 without a report of its own.
  if (kind == nullptr) return -1;
  ia_log(-2, "found ASN1 %s message - supported\n", kind->word);
  record->msg_type = kind->msg_type;
  PendingMatch own;
  // Without a caller's match, a local one is used and consumed before returning. Either way it is
  // reset for each message.
  PendingMatch* claim = match != nullptr ? match : &own;
  *claim = PendingMatch{};
  int len = -1;
  switch (kind->msg_type) {
    case kMsgBasicEdi:
      len = BasicEDI_2_AsciiEDI(record, der, length, text);
      break;
    case kMsgIntegrityEdi:
      len = EDIwMI_2_AsciiEDI(record, der, length, text);
      break;
    case kMsgSignedEdi:
      len = EDIwNR_2_AsciiEDI(record, remote_x509, der, length, text);
      break;
    case kMsgBasicReceipt:
      len = BasicReceipt_2_AsciiEDI(record, remote_x509, der, length, text, claim);
      if (len == 1) return -1;  // refused and reported by the decoder
      break;
    // The only remaining table kind is kMsgIaStatus.
    default:
      len = Parse_IA_Status(record, der, length, text);
      if (len < 0) return -1;  // reported by the parser
      break;
  }
  // A return of 0 means refused and already reported; negative values mean a parse failure,
  // reported below.
  if (len == 0) return -1;  // refused and reported by the decoder
  if (len < 0) {
    ERR_clear_error();
    ia_log(-1, "ERROR: Attempting to parse ASN1 %s message - parse failed, skipping message\n",
           kind->word);
    return report(record, kStatusBadAsn1);
  }
  if (ia_accept_decoded(record, remote_x509, text, len, text_length, claim) != 0) return -1;
  // When the caller passes a match, it consumes the pending record itself after logging the
  // receipt, as processReceipt does. Otherwise the record is consumed here.
  return match != nullptr ? 0 : ia_consume_pending(record, *claim);
}
