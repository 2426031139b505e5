// Issue 3 inbound decoding: the kinds the hub's Issue 3 builders send (basic
// EDI, the Issue 2 signed EDI message, the bare status bit string, the Issue 3
// receipt and the Issue 2 signed receipt), then the steps shared with Issue 2.
#include <cstring>
#include <string>

#include "common/error_catalogue.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "formats/ia_classify.h"
#include "formats/ia_dump.h"
#include "formats/tcif98_006v3a.h"
#include "formats/tcif98_006v3b.h"
#include "server/ia_server_decode.h"
#include "server/ia_server_decode_internal.h"

using namespace velmor::server_decode;

namespace {

// The inner encoding of a receipt is worked on in an area of this size.
constexpr size_t kReceiptWorkArea = 16384;

// One row of the Issue 3 kind table. find_kind takes the first row whose name begins the
// classifier's name, so a new row sharing a prefix with an existing one must be placed with that
// in mind.
struct Issue3Kind {
  const char* name;  // prefix of the classifier's name
  int msg_type;
  const char* log_name;  // null: the receipt lines
};
// Both receipt rows share kMsgBasicReceipt, so asn1_to_rawText_v3 tells them apart by the row name
// in its default branch.
constexpr Issue3Kind kIssue3Kinds[] = {
    {"v3basicMessageEDI", kMsgBasicEdi, "ANS1_V3_BASIC_EDI"},
    {"signedEDImessage", kMsgSignedEdi, "ANS1_V3_SIGNED_EDI"},
    {"v3iaStatusMessage", kMsgIaStatus, "ANS1_V3_IA_STATUS"},
    {"v3iaReceiptMessage", kMsgBasicReceipt, nullptr},
    // The Issue 3 signed receipt is the Issue 2 one.
    {"iaReceiptMessage", kMsgBasicReceipt, nullptr},
};

}  // namespace

// The message must decode to exactly `length` bytes and be the EDI choice with non-empty content.
// It is copied whole, embedded NULs included (false), and the content length is returned.
int BasicEDI_2_AsciiEDI_v3(tctl* /*record*/, const unsigned char* der, int length, char* text) {
  auto msg = decode_whole(d2i_v3_IaMessage, der, length);
  if (msg == nullptr || msg->type != v3_IaMessage::kEdiMessage || !msg->edi_message ||
      msg->edi_message->empty()) {
    ia_log(1, "d2i_v3_IaMessage() returned a NULL ptr\n");
    return -1;
  }
  ia_log(1, "d2i_v3_IaMessage() returned success\n");
  return copy_edi_text(*msg->edi_message, false, text);
}

// Shared with Issue 2: the text length, -1 when the message does not decode, or 0 once a key or
// signature refusal (17) has already been reported.
int EDIwNR_2_AsciiEDI_v3(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                         char* text) {
  return verify_signed_edi(record, remote_x509, der, length, text, "EDIwNR_2_AsciiEDI_v3");
}

// Two decodings: the outer IaMessage must be the secure choice, and its octets are decoded again
// as a v3 SecureMessage. Only a plain-identifier receipt with a time and an ISA long enough for
// both IDs yields text. The claim gets proof kind 0 and no proof.
int BasicReceipt_2_AsciiEDI_v3(tctl* /*record*/, const unsigned char* der, int length, char* text,
                               PendingMatch* claim) {
  if (debug_level & 0x20) dump_asn1(der, length);
  auto msg = decode_whole(d2i_v3_IaMessage, der, length);
  if (msg == nullptr || msg->type != v3_IaMessage::kSecureMessage || !msg->secure_message) {
    ia_log(1, "d2i_v3_IaMessage() returned a NULL ptr\n");
    return -1;
  }
  ia_log(1, "d2i_v3_IaMessage() returned success\n");
  const std::string& inner = *msg->secure_message;
  // The copy goes into a fixed stack area, so an inner encoding of 16385 bytes is refused here,
  // and the entry point reports it as bad ASN.1.
  if (inner.size() > kReceiptWorkArea) {
    ia_log(-1, "ERROR: Receipt of %zu bytes does not fit the %zu-byte work area - skipping\n",
           inner.size(), kReceiptWorkArea);
    return -1;
  }
  unsigned char work[kReceiptWorkArea];
  std::memcpy(work, inner.data(), inner.size());
  auto secure = decode_whole(d2i_v3_SecureMessage, work, static_cast<int>(inner.size()));
  if (secure == nullptr) {
    ia_log(1, "d2i_v3_SecureMessage() returned a NULL ptr\n");
    return -1;
  }
  ia_log(1, "d2i_v3_SecureMessage() returned success\n");
  if (secure->type == v3_SecureMessage::kSignedMessage) {
    ia_log(-1, "ERROR: SignedMessage detected but not currently supported - skipping\n");
    return -1;
  }
  if (secure->type != v3_SecureMessage::kReceiptMessage || !secure->receipt_message) {
    ia_log(-1, "ERROR: unknown ASN.1 detected and not supported - skipping\n");
    return -1;
  }
  const v3_IaReceiptMessage& receipt = *secure->receipt_message;
  if (receipt.unique_identifier.type != v3_UniqueIdentifier::kPlain ||
      !receipt.unique_identifier.plain) {
    ia_log(-1, "ERROR: uniqueIdentifier detected but not currently supported - skipping\n");
    return -1;
  }
  // A missing time or a short ISA header is treated as a failed decode, not as a refusal.
  if (!receipt.receipt_time || !holds_isa_ids(*receipt.unique_identifier.plain)) {
    ia_log(1, "d2i_v3_SecureMessage() returned a NULL ptr\n");
    return -1;
  }
  return ia_receipt_text(*receipt.unique_identifier.plain, *receipt.receipt_time, 0, {}, text,
                         claim, "d2i_IA_RECEIPT_MSG() returned a %d\n");
}

// An empty bit string is refused, because copy_status_bits writes only the bits received.
int Parse_IA_Status_v3(tctl* /*record*/, const unsigned char* der, int length, char* text) {
  auto msg = decode_whole(d2i_v3_IaMessage, der, length);
  if (msg == nullptr || msg->type != v3_IaMessage::kStatusMessage || !msg->status_message ||
      msg->status_message->bytes.empty()) {
    ia_log(1, "d2i_IA_STATUS_MSG() returned a NULL ptr\n");
    return -1;
  }
  return copy_status_bits(msg->status_message->bytes, text);
}

// Results from the decoders: a length greater than 0 goes on to acceptance; 0, or 1 from a receipt
// decoder, was already reported; -1 was only logged, so it is reported here as bad ASN.1.
int asn1_to_rawText_v3(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                       char* text, int* text_length, PendingMatch* match) {
  record->obuf_length = -1;
  ia_dump_inbound(der, length);
  if (debug_level & 0x400) dump_tctlp(1, record);
  // The classifier writes the message name here, at most 80 bytes including the NUL.
  char name[80] = {};
  if (der == nullptr || length <= 0 || mk_ASN1_parse(der, length, name, sizeof name) < 0) {
    record->msg_type = -1;
    return report(record, kStatusBadAsn1);
  }
  ia_log(1, "mk_ASN1_parse() FOUND object of %s type\n", name);
  const Issue3Kind* kind = find_kind(record, name, kIssue3Kinds);
  if (kind == nullptr) return -1;
  if (kind->log_name != nullptr) {
    ia_log(-2, "found %s message - supported\n", kind->log_name);
  } else {
    ia_log(-2, "found ASN1 V3 RECEIPT message - supported\n");
  }
  record->msg_type = kind->msg_type;
  PendingMatch own;
  // A local claim stands in when the caller passes none, so every receipt decoder has one.
  // Resetting it drops anything left in the caller's match.
  PendingMatch* claim = match != nullptr ? match : &own;
  *claim = PendingMatch{};
  int len = -1;
  switch (kind->msg_type) {
    case kMsgBasicEdi:
      len = BasicEDI_2_AsciiEDI_v3(record, der, length, text);
      break;
    case kMsgSignedEdi:
      len = EDIwNR_2_AsciiEDI_v3(record, remote_x509, der, length, text);
      break;
    case kMsgIaStatus:
      len = Parse_IA_Status_v3(record, der, length, text);
      break;
    default:
      // The Issue 3 receipt is decoded without the certificate, while the Issue 2 signed receipt
      // needs it to check its signature.
      len = std::strcmp(kind->name, "v3iaReceiptMessage") == 0
                ? BasicReceipt_2_AsciiEDI_v3(record, der, length, text, claim)
                : BasicReceipt_2_AsciiEDI(record, remote_x509, der, length, text, claim);
      // Only the receipt decoders use 1 to mean "refused and reported", so the check stays inside
      // this branch.
      if (len == 1) return -1;  // refused and reported by the decoder
      break;
  }
  if (len == 0) return -1;  // refused and reported by the decoder
  if (len < 0) {
    if (kind->log_name != nullptr) {
      ia_log(-1, "ERROR: Attempting to parse %s message - parse failed, skipping message\n",
             kind->log_name);
    } else {
      ia_log(-1,
             "ERROR: Attempting to parse ASN1 RECEIPT message - parse failed, skipping message\n");
    }
    return report(record, kStatusBadAsn1);
  }
  // Endpoint lookup, pending-store matching and acceptance rules all happen here, and any refusal
  // is reported there.
  if (ia_accept_decoded(record, remote_x509, text, len, text_length, claim) != 0) return -1;
  // When the caller supplied `match`, removing the pending record is left to it
  // (ia_consume_pending) until the receipt has been logged.
  return match != nullptr ? 0 : ia_consume_pending(record, *claim);
}
