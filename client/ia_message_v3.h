// Outbound IA messages for Issue 3 partners: the choice of message kind from
// the endpoint's configuration and the text, and the Issue 3 builders (basic
// EDI, basic receipt, status). Signed kinds are the Issue 2 messages.
#pragma once

#include <openssl/evp.h>

#include "client/ia_message.h"
#include "common/transport.h"

// Statuses process_rawInputData_v3 leaves in record->status when it refuses a
// record. It reports nothing itself: the caller closes the transaction with
// transaction_logging(record, record->status). -8 and -7 carry the fatal flag
// of the catalogue.
inline constexpr int kV3StatusUnknownMessage = -6;  // other msg_type, unusable record
inline constexpr int kV3StatusRawMode = -7;         // option raw: text copied, not sent
inline constexpr int kV3StatusReceiptKind = -7;     // ia_receipt_to_tp not 2, 3 or 4
// ia_message_to_tp not 1 or 3; also ia_receipt_to_tp INTEGRITY_RECEIPT (3).
inline constexpr int kV3StatusEdiKind = -8;
inline constexpr int kV3StatusEdiNotBuilt = -9;       // EDI not built (too large, no key)
inline constexpr int kV3StatusStatusNotBuilt = -17;   // status message not built
inline constexpr int kV3StatusReceiptNotBuilt = -25;  // receipt not built (short request, ...)

// Builds the IA message for a record whose endpoint speaks Issue 3.
//
// Expects what the hub leaves before the call: msg_type from the text (1 EDI,
// 4 receipt request, 9 status request), tp_index of the endpoint, the NUL-
// terminated text at the start of ibufferp (for a receipt request the text
// after "IAR:", for a status request the command after the partner name),
// obufferp holding kIaOutBufferSize zeroed bytes, local_x509 set for signed
// kinds. On success sets msg_type to the kind built (1, 3, 4, 6 or 9),
// obuf_length to the encoded length (digest/digest_length for signed kinds)
// and returns 0. On refusal logs why, sets obuf_length 0, tp_index -1 and
// status (table above) and returns -1; with the option raw the text is copied
// into the output and obuf_length is its length.
int process_rawInputData_v3(tctl* record, EVP_PKEY* key);

// The builders write the DER encoding at the start of `out`, which holds
// kIaOutBufferSize bytes, and return its length; 0 or less when nothing was
// built (an encoding that would not fit `out`, a receipt request without its
// ISA line and time), the reason logged. Nothing is written past `out`.

// v3_IaMessage ediMessage (first byte 0x16) carrying the whole text.
int AsciiEDI_2_BasicEDI_v3(const char* text, unsigned char* out);
// The Issue 2 signed EDI message, byte for byte (see AsciiEDI_2_EDIwNR); its
// debug lines carry its own name.
int AsciiEDI_2_EDIwNR_v3(tctl* record, const char* text, unsigned char* out, EVP_PKEY* key);
// v3_IaMessage secureMessage (first byte 0x04) whose octets are the DER of a
// v3_SecureMessage receipt: ISA line (105 characters) and receipt time (the
// 15 at offset 106) of the request text, no signature.
int AsciiEDI_2_BasicReceipt_v3(const char* text, unsigned char* out);
// The Issue 2 signed receipt, byte for byte (see AsciiEDI_2_Receipt_NR).
int AsciiEDI_2_Receipt_NR_v3(char* text, unsigned char* out);
// v3_IaMessage statusMessage (first byte 0x03). `kind` is an IaStatusKind:
// kinds 0 to 3 carry the 32-character '0'/'1' pattern, any other kind carries
// `command` (see ia_status_text).
int Generate_IA_StatusV3(int kind, const char* command, unsigned char* out);
