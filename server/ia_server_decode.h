// Inbound IA messages of the server: the DER of one message received from a
// trading partner in, the EDI text (or receipt or status text) out, once the
// message has proved its content, its sender and the partner's acceptance
// rules. Issue 2 decoders here and in ia_server_decode.cpp; Issue 3 in
// ia_server_decode_v3.cpp. Every refusal is closed with transaction_logging
// by the step that refuses, so the record is a Transaction Report after it.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "common/tctl.h"

// ---- Pending-receipt store -------------------------------------------------------
// A receipt is matched against the pending-receipt record of the message it
// acknowledges, through the receipt module's iPendingReceiptMatch and
// iRemovePRDBentry unless a test puts other functions in their place. A store
// without functions matches no receipt (each is refused with -20).
struct PendingReceiptStore {
  // kPendingMatch, kPendingNone, kPendingProofDiffers or kPendingKindDiffers
  // (server/ia_receipt.h) for a receipt of kind `receipt_kind` (4, 5, 6); the
  // path of the matched record goes into `path` (velmor::kPathSize bytes).
  int (*lookup)(const char* isa_text, int length, int receipt_kind, const unsigned char* proof,
                int proof_length, char* path);
  // Removes the record at `path` from store `store` (1, the pending store):
  // 0 removed, -1 otherwise.
  int (*remove)(int store, const char* path);
};
void set_pending_receipt_store(const PendingReceiptStore& store);

// A decoded receipt's claim and, once the partner checks have passed, the
// pending record it answers. The store is looked at only after the sender has
// proved that the interchange is its own, so a receipt naming another
// partner's interchange learns nothing of that partner's records.
struct PendingMatch {
  // Set by the receipt decoders.
  int proof_kind = 0;  // 0 none, 1 digest, 2 signature
  std::string proof;   // the digest or signature octets
  size_t isa_length = 0;
  // Set when the receipt has been accepted: the record still to be removed.
  bool matched = false;
  std::string path;
};

// ---- Entry points --------------------------------------------------------------
// `der` holds `length` bytes; `text` must hold length + 1 bytes (no text is
// longer than the message that carried it, and each gets a NUL after it).
// Sets msg_type, tp_index, isa_line, digest/digest_length as the kind allows;
// obuf_length is -1 on entry, the text length on success, 0 or -1 after a
// refusal. Returns 0 when the text is ready and the message accepted, -1
// otherwise (already reported). An accepted receipt's pending record is
// removed before returning (-26 when that fails), unless `match` is given: it
// then names the record, which the caller removes once the receipt has been
// logged (ia_consume_pending).
int asn1_to_rawText(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                    char* text, int* text_length, PendingMatch* match = nullptr);
int asn1_to_rawText_v3(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                       char* text, int* text_length, PendingMatch* match = nullptr);

// Removes the pending record an accepted receipt answered, if any. 0, or -1
// after reporting -26.
int ia_consume_pending(tctl* record, const PendingMatch& match);

// ---- Decoders ---------------------------------------------------------------------
// Each returns the text length (greater than 0) on success and -1 when the
// message does not decode, logging why (the entry point reports that).
// EDIwNR_2_AsciiEDI and the signed receipt report their own refusals (digest,
// signature, no usable key) and then return 0 (EDI) or 1 (receipts). The
// receipt decoders only decode: they put the receipt's proof in `claim`, which
// the entry point matches against the pending store after the partner checks.
int BasicEDI_2_AsciiEDI(tctl* record, const unsigned char* der, int length, char* text);
int EDIwMI_2_AsciiEDI(tctl* record, const unsigned char* der, int length, char* text);
int EDIwNR_2_AsciiEDI(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                      char* text);
int BasicReceipt_2_AsciiEDI(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                            char* text, PendingMatch* claim);
// The Issue 2 parser reports status 15 itself when the message does not decode.
int Parse_IA_Status(tctl* record, const unsigned char* der, int length, char* text);

int BasicEDI_2_AsciiEDI_v3(tctl* record, const unsigned char* der, int length, char* text);
int EDIwNR_2_AsciiEDI_v3(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                         char* text);
int BasicReceipt_2_AsciiEDI_v3(tctl* record, const unsigned char* der, int length, char* text,
                               PendingMatch* claim);
int Parse_IA_Status_v3(tctl* record, const unsigned char* der, int length, char* text);

// ---- Shared by both issues ------------------------------------------------------
// The debug dumps of a received message (bits 0x400 and 0x20).
void ia_dump_inbound(const unsigned char* der, int length);
// Steps after a successful decode: output length, the endpoint (for status,
// the one at the record's priority that belongs to the certificate the partner
// presented; otherwise by the ISA identifiers, which must belong to that
// certificate), for a receipt (`match` its claim) the match against the
// pending store, which fills `match`, then the acceptance rules (kind and
// configured server_status). 0 accepted, -1 refused (reported).
int ia_accept_decoded(tctl* record, X509* remote_x509, const char* text, int text_len,
                      int* text_length, PendingMatch* match);
// Writes the receipt text (ISA header, ':', time, NUL) and the claim of a
// receipt whose proof is of `proof_kind` 0 (none), 1 (digest) or 2
// (signature). Returns the text length, NUL counted.
int ia_receipt_text(const std::string& isa, const std::string& time, int proof_kind,
                    const std::string& proof, char* text, PendingMatch* claim,
                    const char* result_line);
