// Issue 2 outbound message builders of the client hub: EDI text, receipt
// requests and status commands in, the DER of one IA message out. The receipt
// request parsing, the status kinds and texts, the signed message and the
// bounded encoder are shared with the Issue 3 builders.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/transport.h"
#include "formats/isa_layout.h"
#include "tpdir/ia_tpdbsup_ng.h"

// Size of the output buffer every builder writes into; an encoding that
// would not fit is refused, never truncated.
constexpr int kIaOutBufferSize = 65536;

// ---- Choosing and building a record's message ---------------------------------
// One contract for both issues (process_rawInputData here, Issue 2, and
// process_rawInputData_v3): the hub leaves msg_type from the text (1 EDI, 4
// receipt request, 9 status request), tp_index of the endpoint, the text at
// the start of ibufferp, imsg_length bytes long and followed by a NUL (after
// "IAR:" for a receipt request, the command for a status request; an EDI text
// or a command may hold NULs of its own and is carried by its length; a
// receipt request is read up to its NUL), obufferp holding
// kIaOutBufferSize zeroed bytes with obuf_length set to that size, and
// local_x509 for signed kinds. On success msg_type is the kind built,
// obuf_length the encoded length (digest/digest_length set for kinds with a
// proof) and the result 0. On refusal the chooser logs why, leaves the status
// to report in record->status, obuf_length 0 and tp_index -1, and returns -1;
// it reports nothing itself. With the option raw the text is copied into the
// output (obuf_length its length) and the status is -7.

// Issue 2: chooses the kind from the endpoint's settings and builds it.
int process_rawInputData(tctl* record, EVP_PKEY* key);
// Leaves a record as every refusal does (see above). Returns -1.
int mark_refused(tctl* record, int status);

// One issue's builders for the three kinds of text, each choosing by the
// endpoint's settings: 0 with msg_type and obuf_length set, or -1 after
// mark_refused.
struct IaKindBuilders {
  const char* module;  // names the module in ASSERT lines
  int (*edi)(tctl* record, const endpointRec& tp, std::string_view text, unsigned char* out,
             EVP_PKEY* key);
  int (*receipt)(tctl* record, const endpointRec& tp, char* text, unsigned char* out);
  int (*status)(tctl* record, std::string_view command, unsigned char* out);
};
// What both choosers share: the record's checks, the option raw, the choice
// by msg_type and the hex dump (debug bit 0x400) of what was built.
int ia_choose_message(tctl* record, EVP_PKEY* key, const IaKindBuilders& builders);

// ---- Builders ----------------------------------------------------------------
// An EDI `text` is all of its bytes, NULs and X12 separators included: the
// message carries them all and the digest or signature covers them all. `out`
// holds kIaOutBufferSize bytes. Each returns the encoded length, or 0 or less
// when nothing usable was built (the failure is logged). The EDI builders
// with integrity or signature leave the hex digest or hex signature in
// record->digest / digest_length.

int AsciiEDI_2_BasicEDI(std::string_view text, unsigned char* out);
int AsciiEDI_2_EDIwMI(tctl* record, std::string_view text, unsigned char* out);
// Signs with `key`; the issuer and serial number come from record->local_x509.
// Nothing is built (-1, logged) when no signature can be made: no key, or an
// RSA key too short for the DigestInfo (under 528 bits).
int AsciiEDI_2_EDIwNR(tctl* record, std::string_view text, unsigned char* out, EVP_PKEY* key);

// `text` is the receipt request after "IAR:". The integrity and signed
// builders cut the text after the ISA line once it has been parsed (NULs at
// offsets 105 and 122), so the text forwarded with the record is the ISA line.
int AsciiEDI_2_BasicReceipt(const char* text, unsigned char* out);
int AsciiEDI_2_Receipt_MI(char* text, unsigned char* out);
int AsciiEDI_2_Receipt_NR(char* text, unsigned char* out);

// `kind` is one of the IaStatusKind values; `command` is the status command
// text (carried as the status content for kIaStatusOther).
int Generate_IA_Status(int kind, std::string_view command, unsigned char* out);

// AsciiEDI_2_EDIwNR with `who` naming the builder in its debug lines (the
// Issue 3 signed message is the same message under its own name).
int ia_build_signed_edi(const char* who, tctl* record, std::string_view text, unsigned char* out,
                        EVP_PKEY* key);

// ---- Receipt requests ------------------------------------------------------------
// Layout of the text after "IAR:": ISA line, ':', receipt time, then for
// integrity and signed receipts ':', 'I' or 'S', ':' and the hex proof text.
constexpr size_t kReceiptIsaLength = velmor::kIsaLength;
constexpr size_t kReceiptTimeOffset = 106;
constexpr size_t kReceiptTimeLength = 15;
constexpr size_t kReceiptKindOffset = 122;
constexpr size_t kReceiptHexOffset = 124;
// Largest signature a receipt or a signed message carries (8,192-bit keys).
constexpr size_t kMaxSignatureBytes = 1024;

// Views into the request text; valid while the text is unchanged.
struct ReceiptRequest {
  std::string_view isa_line;      // 105 characters
  std::string_view receipt_time;  // 15 characters, "%Y%m%d%H%M%SZ"
  char kind = 0;                  // 0 (basic), 'I' or 'S'
  std::string_view proof_hex;     // digest or signature hex; empty for basic
};

// Checks and splits a receipt request. `want_kind` 0 accepts any request and
// ignores what follows the time; 'I' or 'S' requires that proof, non-empty
// hex digits, and for 'S' an even length of at most 2 * kMaxSignatureBytes.
// Returns 0, or -1 after logging why the text was refused (level -1).
int parse_receipt_request(const char* text, char want_kind, ReceiptRequest* req);

// ---- Status messages ---------------------------------------------------------------
enum IaStatusKind : int {
  kIaStatusTest = 0,
  kIaStatusStopWan = 1,
  kIaStatusStopOss = 2,
  kIaStatusRestart = 3,
  kIaStatusOther = 6,
};
constexpr size_t kIaStatusTextLength = 32;

// The kind a status command asks for, by its leading word ("TEST",
// "STOP_WAN", "STOP_OSS", "RESTART"); kIaStatusOther for any other text.
int ia_status_kind(std::string_view command);

// Status content for `kind`: 32 '0'/'1' characters for kinds 0 to 3 (the
// position of the single '1' names the command), `command` itself otherwise.
std::string ia_status_text(int kind, std::string_view command);

// ---- Bounded encoding --------------------------------------------------------------
// Logs that an encoding of `length` bytes made by `encoder` cannot be put in
// the output buffer. Returns -1.
int ia_refuse_encoding(const char* encoder, int length);

// Measures `msg` first and writes it into `out` (kIaOutBufferSize bytes) only
// when it fits. Returns the encoded length, or -1 (logged) when the encoder
// fails or the message does not fit.
template <typename T>
int ia_encode_bounded(int (*i2d)(const T*, unsigned char**), const T& msg, unsigned char* out,
                      const char* encoder) {
  const int need = i2d(&msg, nullptr);
  if (need <= 0 || need > kIaOutBufferSize) return ia_refuse_encoding(encoder, need);
  unsigned char* p = out;
  const int len = i2d(&msg, &p);
  if (len != need) return ia_refuse_encoding(encoder, len);
  return len;
}

// Logs a builder's result (`result_line` takes the length) at level 1 and,
// with debug bit 0x20, dumps the ASN.1 of what was built. Returns `len`.
int ia_log_encoded(const char* result_line, const unsigned char* out, int len);
