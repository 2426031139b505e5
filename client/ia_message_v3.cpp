// Issue 3 outbound messages of the client hub: which kind an endpoint gets for
// a text, and the builders of the Issue 3 structures. Signed kinds reuse the
// Issue 2 builders, whose layouts Issue 3 keeps.
#include "client/ia_message_v3.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "formats/ia_dump.h"
#include "formats/tcif98_006v3a.h"
#include "formats/tcif98_006v3b.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

constexpr int kDebugHexOutput = 0x400;

// A builder gave nothing: the record must not leave with an empty message.
int refuse_unbuilt(tctl* record, const endpointRec& tp, int status) {
  // A kind was chosen (msg_type already set) but its builder gave 0 or less, either from a null
  // argument, an allocation failure or an encoding refused for size. The log names that kind and
  // the partner's ISA id before mark_refused clears obuf_length and tp_index and returns -1.
  ia_log(-1,
         "ERROR: IA message (msg_type %d) not built for Trading Partner [%s] - skipping message\n",
         record->msg_type, tp.isaid);
  return mark_refused(record, status);
}

// Sets msg_type before building so that a later refusal logs the kind that was tried. Only basic
// and signed EDI exist in Issue 3, so an endpoint configured for integrity EDI is refused here
// rather than sent a different kind.
int select_edi(tctl* record, const endpointRec& tp, std::string_view text, unsigned char* out,
               EVP_PKEY* key) {
  int len = 0;
  switch (tp.ia_message_to_tp) {
    case kBasicEdi:
      record->msg_type = kMsgBasicEdi;
      len = AsciiEDI_2_BasicEDI_v3(text, out);
      break;
    case kSignedEdi:
      record->msg_type = kMsgSignedEdi;
      // Without a key the message would leave with an empty signature that
      // the partner can only reject.
      if (key == nullptr) {
        ia_log(-1, "ERROR: no private key to sign EDI message for Trading Partner [%s]\n",
               tp.isaid);
        return mark_refused(record, kStatusEdiNotBuilt);
      }
      // Issue 3 keeps the Issue 2 signed layout, so this also leaves the hex signature in
      // record->digest and digest_length.
      len = AsciiEDI_2_EDIwNR_v3(record, text, out, key);
      break;
    case kIntegrityEdi:
      ia_log(-1,
             "WARNING: EDI message type of INTEGRITY_EDI [%d] found (but not supported in IAv3) in "
             "Trading Partner configuration for [%s]\n",
             tp.ia_message_to_tp, tp.isaid);
      return mark_refused(record, kStatusEdiKind);
    default:
      ia_log(-1,
             "WARNING: Unknown EDI message type of [%d] found in Trading Partner configuration for "
             "[%s]\n",
             tp.ia_message_to_tp, tp.isaid);
      return mark_refused(record, kStatusEdiKind);
  }
  // Covers 0 (null output or allocation failure) as well as -1 (encoder failure or oversize), so
  // obuf_length is only set for a real encoding.
  if (len <= 0) return refuse_unbuilt(record, tp, kStatusEdiNotBuilt);
  record->obuf_length = len;
  return 0;
}

// The text is not const because the signed receipt builder cuts it after parsing (NULs at offsets
// 105 and 122), leaving only the ISA line to be forwarded with the record; the basic builder
// leaves it whole.
int select_receipt(tctl* record, const endpointRec& tp, char* text, unsigned char* out) {
  int len = 0;
  switch (tp.ia_receipt_to_tp) {
    case kBasicReceipt:
      record->msg_type = kMsgBasicReceipt;
      len = AsciiEDI_2_BasicReceipt_v3(text, out);
      break;
    case kSignedReceipt:
      record->msg_type = kMsgSignedReceipt;
      len = AsciiEDI_2_Receipt_NR_v3(text, out);
      break;
    case kIntegrityReceipt:
      ia_log(-1,
             "WARNING: EDI receipt type of INTEGRITY_RECEIPT [%d] found (but not supported in "
             "IAv3) in Trading Partner configuration for [%s]\n",
             tp.ia_receipt_to_tp, tp.isaid);
      return mark_refused(record, kStatusEdiKind);
    default:
      ia_log(-1,
             "WARNING: Unknown Receipt message type of [%d] found in Trading Partner configuration "
             "for [%s]\n",
             tp.ia_receipt_to_tp, tp.isaid);
      return mark_refused(record, kStatusReceiptKind);
  }
  if (len <= 0) return refuse_unbuilt(record, tp, kStatusReceiptNotBuilt);
  record->obuf_length = len;
  return 0;
}

// Never refuses a command by its words, because ia_status_kind maps unknown text to
// kIaStatusOther, which carries the command itself. Only a failed build refuses, e.g. "RESTART"
// gives kind 3, a 32-character '0'/'1' string.
int select_status(tctl* record, std::string_view command, unsigned char* out) {
  record->msg_type = kMsgIaStatus;
  const int len = Generate_IA_StatusV3(ia_status_kind(command), command, out);
  if (len <= 0) {
    ia_log(-1, "WARNING: Unknown IA status input message found  - skipping mesage\n");
    return mark_refused(record, kStatusStatusNotBuilt);
  }
  record->obuf_length = len;
  return 0;
}

// The receipt and status builders dump what they built at level 1 as well as
// with debug bit 0x20 (so twice when both are on).
int logged_with_dump(const char* result_line, const unsigned char* out, int len) {
  // A refused encoding (-1) is passed through without a dump.
  if (ia_log_encoded(result_line, out, len) > 0) dump_asn1(out, len);
  return len;
}

// The Issue 3 table handed to ia_choose_message, which does the record checks, the raw option, the
// choice by msg_type and the 0x400 hex dump around these selectors.
constexpr IaKindBuilders kIssue3Builders = {
    .module = "ia_message_v3",
    .edi = select_edi,
    .receipt = select_receipt,
    .status = select_status,
};

}  // namespace

int process_rawInputData_v3(tctl* record, EVP_PKEY* key) {
  return ia_choose_message(record, key, kIssue3Builders);
}

// Copies every byte of the view, NULs included, since std::string(text) keeps the view's length.
// Returns 0 for a null buffer or allocation failure, -1 when the encoding fails or exceeds
// kIaOutBufferSize.
int AsciiEDI_2_BasicEDI_v3(std::string_view text, unsigned char* out) {
  if (out == nullptr) {
    ia_assert_failed("ia_message_v3", __LINE__);
    return 0;
  }
  // Allocation failure is turned into a 0 result so the selector refuses the record instead of
  // letting the exception escape.
  try {
    v3_IaMessage msg;
    msg.type = v3_IaMessage::kEdiMessage;
    msg.edi_message = std::string(text);
    return ia_log_encoded(
        "AE2BEv3:i2d_v3_IaMessage() returned a %d\n", out,
        ia_encode_bounded(i2d_v3_IaMessage, msg, out, "AE2BEv3:i2d_v3_IaMessage"));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The same message as the Issue 2 signed EDI; only the debug name differs.
int AsciiEDI_2_EDIwNR_v3(tctl* record, std::string_view text, unsigned char* out, EVP_PKEY* key) {
  return ia_build_signed_edi("AsciiEDI_2_EDIwNR_v3", record, text, out, key);
}

int AsciiEDI_2_BasicReceipt_v3(const char* text, unsigned char* out) {
  if (text == nullptr || out == nullptr) {
    ia_assert_failed("ia_message_v3", __LINE__);
    return 0;
  }
  ReceiptRequest req;
  // want_kind 0 accepts basic, integrity or signed requests alike and ignores anything after the
  // receipt time; the text is not modified.
  if (parse_receipt_request(text, 0, &req) != 0) return 0;
  try {
    v3_SecureMessage secure;
    secure.type = v3_SecureMessage::kReceiptMessage;
    v3_IaReceiptMessage& receipt = secure.receipt_message.emplace();
    receipt.unique_identifier.type = v3_UniqueIdentifier::kPlain;
    // The plain identifier is the 105-character ISA line from the request.
    receipt.unique_identifier.plain = std::string(req.isa_line);
    receipt.receipt_time = std::string(req.receipt_time);
    // The inner message is complete DER of its own, carried as octets.
    const std::optional<std::vector<uint8_t>> inner =
        velmor::v3::encoded_with(secure, i2d_v3_SecureMessage);
    // Logs -1 when no inner encoding was produced, then gives up with 0.
    ia_log(1, "AE2BRv3:i2d_v3_SecureMessage() returned a %d\n",
           inner ? static_cast<int>(inner->size()) : -1);
    if (!inner || inner->empty()) return 0;

    v3_IaMessage msg;
    msg.type = v3_IaMessage::kSecureMessage;
    // Built from iterators so any zero bytes in the DER are kept.
    msg.secure_message = std::string(inner->begin(), inner->end());
    return logged_with_dump(
        "AE2BRv3:i2d_v3_IaMessage() returned a %d\n", out,
        ia_encode_bounded(i2d_v3_IaMessage, msg, out, "AE2BRv3:i2d_v3_IaMessage"));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Delegates to the Issue 2 signed receipt builder, including its cutting of the text.
int AsciiEDI_2_Receipt_NR_v3(char* text, unsigned char* out) {
  return AsciiEDI_2_Receipt_NR(text, out);
}

int Generate_IA_StatusV3(int kind, std::string_view command, unsigned char* out) {
  if (out == nullptr) {
    ia_assert_failed("ia_message_v3", __LINE__);
    return 0;
  }
  try {
    v3_IaMessage msg;
    msg.type = v3_IaMessage::kStatusMessage;
    // Kinds 0 to 3 give a 32-character '0'/'1' string; kind 6 carries the command text.
    msg.status_message.emplace().bytes = ia_status_text(kind, command);
    return logged_with_dump(
        "GIASv3:i2d_v3_IaMessage() returned a %d\n", out,
        ia_encode_bounded(i2d_v3_IaMessage, msg, out, "GIASv3:i2d_v3_IaMessage"));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
