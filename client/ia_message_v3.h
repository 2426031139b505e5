// Outbound IA messages for Issue 3 partners: the choice of message kind from
// the endpoint's configuration and the text, and the Issue 3 builders (basic
// EDI, basic receipt, status). Signed kinds are the Issue 2 messages.
#pragma once

#include <openssl/evp.h>

#include <string_view>

#include "client/ia_message.h"
#include "common/transport.h"

// Builds the IA message for a record whose endpoint speaks Issue 3, under the
// contract of process_rawInputData (client/ia_message.h). Refusals: -6 for
// another msg_type or an unusable record, -7 for the option raw or an
// ia_receipt_to_tp other than basic or signed receipt, -8 for an
// ia_message_to_tp other than basic or signed EDI and for INTEGRITY_RECEIPT,
// -9 / -25 / -17 when the EDI message / receipt / status message was not built
// (too large, no key or one too short to sign, short or unsigned request).
int process_rawInputData_v3(tctl* record, EVP_PKEY* key);

// The builders write the DER encoding at the start of `out`, which holds
// kIaOutBufferSize bytes, and return its length; 0 or less when nothing was
// built (an encoding that would not fit `out`, a receipt request without its
// ISA line and time), the reason logged. Nothing is written past `out`.

// v3_IaMessage ediMessage (first byte 0x16) carrying the whole text: an IA5
// string holds NUL and the X12 separators 0x1C-0x1F like any other character.
int AsciiEDI_2_BasicEDI_v3(std::string_view text, unsigned char* out);
// The Issue 2 signed EDI message, byte for byte (see AsciiEDI_2_EDIwNR); its
// debug lines carry its own name.
int AsciiEDI_2_EDIwNR_v3(tctl* record, std::string_view text, unsigned char* out, EVP_PKEY* key);
// v3_IaMessage secureMessage (first byte 0x04) whose octets are the DER of a
// v3_SecureMessage receipt: ISA line (105 characters) and receipt time (the
// 15 at offset 106) of the request text, no signature.
int AsciiEDI_2_BasicReceipt_v3(const char* text, unsigned char* out);
// The Issue 2 signed receipt, byte for byte (see AsciiEDI_2_Receipt_NR).
int AsciiEDI_2_Receipt_NR_v3(char* text, unsigned char* out);
// v3_IaMessage statusMessage (first byte 0x03). `kind` is an IaStatusKind:
// kinds 0 to 3 carry the 32-character '0'/'1' pattern, any other kind carries
// `command` (see ia_status_text).
int Generate_IA_StatusV3(int kind, std::string_view command, unsigned char* out);
