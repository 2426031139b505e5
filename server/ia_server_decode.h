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

// ---- Entry points --------------------------------------------------------------
// `der` holds `length` bytes; `text` must hold length + 1 bytes (no text is
// longer than the message that carried it, and each gets a NUL after it).
// Sets msg_type, tp_index, isa_line, digest/digest_length as the kind allows;
// obuf_length is -1 on entry, the text length on success, 0 or -1 after a
// refusal. Returns 0 when the text is ready and the message accepted, -1
// otherwise (already reported).
int asn1_to_rawText(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                    char* text, int* text_length);
int asn1_to_rawText_v3(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                       char* text, int* text_length);

// ---- Pending-receipt store -------------------------------------------------------
// The receipt decoders match a receipt against the pending-receipt record of
// the message it acknowledges, through the receipt module's iPendingReceiptLookup
// and iRemovePRDBentry unless a test puts other functions in their place. A
// store without functions matches no receipt (each is refused with -20).
struct PendingReceiptStore {
  // 1 match, 2 no usable pending record, -1 proof mismatch; the path of the
  // matched record goes into `path` (velmor::kPathSize bytes).
  int (*lookup)(const char* isa_text, int length, const unsigned char* proof, int proof_length,
                char* path);
  // Removes the record at `path` from store `store` (1, the pending store):
  // 0 removed, -1 otherwise.
  int (*remove)(int store, const char* path);
};
void set_pending_receipt_store(const PendingReceiptStore& store);

// A receipt matched but not yet consumed: the entry points remove the pending
// record only once the receipt has passed the partner checks.
struct PendingMatch {
  bool matched = false;
  std::string path;
};

// ---- Decoders ---------------------------------------------------------------------
// Each returns the text length (greater than 0) on success and -1 when the
// message does not decode, logging why (the entry point reports that).
// EDIwNR_2_AsciiEDI and the receipt decoders report their own refusals (digest,
// signature, pending record) and then return 0 (EDI) or 1 / 2 (receipts).
// Receipt decoders given `match` leave the pending record in place and name it
// there; without it they remove a matched record at once (-26 when that fails).
int BasicEDI_2_AsciiEDI(tctl* record, const unsigned char* der, int length, char* text);
int EDIwMI_2_AsciiEDI(tctl* record, const unsigned char* der, int length, char* text);
int EDIwNR_2_AsciiEDI(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                      char* text);
int BasicReceipt_2_AsciiEDI(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                            char* text, PendingMatch* match = nullptr);
// The Issue 2 parser reports status 15 itself when the message does not decode.
int Parse_IA_Status(tctl* record, const unsigned char* der, int length, char* text);

int BasicEDI_2_AsciiEDI_v3(tctl* record, const unsigned char* der, int length, char* text);
int EDIwNR_2_AsciiEDI_v3(tctl* record, X509* remote_x509, const unsigned char* der, int length,
                         char* text);
int BasicReceipt_2_AsciiEDI_v3(tctl* record, const unsigned char* der, int length, char* text,
                               PendingMatch* match = nullptr);
int Parse_IA_Status_v3(tctl* record, const unsigned char* der, int length, char* text);

// ---- Shared by both issues ------------------------------------------------------
// The debug dumps of a received message (bits 0x400 and 0x20).
void ia_dump_inbound(const unsigned char* der, int length);
// Steps after a successful decode: output length, the endpoint (for status,
// the one at the record's priority that belongs to the certificate the partner
// presented; otherwise by the ISA identifiers, which must belong to that
// certificate), the acceptance rules, and the removal
// of a matched pending record. 0 accepted, -1 refused (reported).
int ia_accept_decoded(tctl* record, X509* remote_x509, const char* text, int text_len,
                      int* text_length, const PendingMatch& match);
// The receipt text and its match against the pending store, for both issues:
// `proof_kind` 0 (none), 1 (digest) or 2 (signature). Returns the text
// length, or 1 / 2 after reporting a refusal, -1 when the pending record
// cannot be removed (reported).
int ia_match_receipt(tctl* record, const std::string& isa, const std::string& time, int proof_kind,
                     const std::string& proof, char* text, PendingMatch* match,
                     const char* result_line);
