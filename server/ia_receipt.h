// The receipt module: the pending-receipt store (ia_pending_dir, normally
// "./pending_receipts") and the receipt log ("./receipts"), shared by the IAP
// process (which records what it sends) and the server processes (which match
// what comes back). Both stores are plain files, one per (receiver ID, control
// number) pair, created whole and at most once; there is no lock and no index.
#pragma once

#include <cstdint>

#include "common/ia_globals.h"
#include "common/tctl.h"
#include "formats/isa_layout.h"

// Directory of the receipt log (the pending store's is ia_pending_dir).
inline constexpr const char* kReceiptLogDir = "./receipts";
// Extension of the files of both stores.
inline constexpr const char* kReceiptExtension = "recpt";
// Largest proof a record holds (the hex of an 8192-bit signature).
inline constexpr int kPendingProofSize = 2048;
// A record file is read with one read of at most this many bytes.
inline constexpr int kPendingFileMax = 4096;
// Store number of the pending-receipt store, the only one iRemovePRDBentry
// takes.
inline constexpr int kPendingStore = 1;
// iPend2file's result when a file of the name exists already.
inline constexpr int kPendNameTaken = -2;

// One record of either store. The file holds
// "%02d|%02d|%105s|%s|%d|%d|%d|", the proof bytes, a NUL and a newline.
struct pending_rec {
  int tctl_type;  // pending: 4; receipt log: the receipt's tctl_type
  int msg_type;   // receipt kind: 4 basic, 5 integrity, 6 signed
  char isa_line[velmor::kIsaLength + 1];
  char ip[kDestIpSize];
  int port;
  int64_t time;  // seconds since 1970, when the record was written
  int digest_length;
  char digest[kPendingProofSize + 1];  // proof bytes and a NUL
};

// Records a pending receipt for an EDI message about to go to a partner
// (tctl_type 4) whose endpoint (tp_index) expects a receipt. `path`
// (kPathSize bytes) receives the new file's path, and stays empty when nothing
// was stored (no receipt due, or a duplicate ignored with ignoredupreceipts).
// 0 stored or nothing to store; -1 failure or refused duplicate.
int store_pending(const tctl* record, char* path);

// Adds a received receipt to the receipt log when savereceipts is set (else
// does nothing). 0 stored, duplicate ignored or option off; -1 otherwise.
int store_receipt(const tctl* record);

// Results of the pending-store lookups.
inline constexpr int kPendingMatch = 1;
inline constexpr int kPendingNone = 2;  // no usable pending record
inline constexpr int kPendingProofDiffers = -1;
inline constexpr int kPendingKindDiffers = 3;  // the record expects another kind

// Matches a receipt against the pending store. `isa_text` is the receipt text
// (`length` bytes, at least 105, the first 105 its ISA line); `proof` is the
// receipt's digest or signature octets (may be null with proof_length 0).
// kPendingMatch, with the pending file's path in `path` (kPathSize bytes);
// kPendingNone; kPendingProofDiffers. A record expecting a basic receipt
// matches any receipt.
int iPendingReceiptLookup(const char* isa_text, int length, const unsigned char* proof,
                          int proof_length, char* path);
// As iPendingReceiptLookup for a receipt of kind `receipt_kind` (4, 5 or 6):
// kPendingKindDiffers, without a look at the proof, when the record expects
// another kind.
int iPendingReceiptMatch(const char* isa_text, int length, int receipt_kind,
                         const unsigned char* proof, int proof_length, char* path);

// Reads the pending record of a 105-character ISA line into `record` and its
// path into `path`. 1 found and read, 2 not found, -1 unreadable.
int iFindPending(const char* isa_line, pending_rec* record, char* path);

// Removes a record file of store `store` (only kPendingStore). 0 removed, -1
// otherwise.
int iRemovePRDBentry(int store, const char* path);

// Creates `path` holding `record`, whole and only if no file of that name
// exists: the bytes go to a temporary file in the same directory, which is
// synced to the disk, then linked into place, and the directory synced. 0
// written, kPendNameTaken when the name exists (nothing logged; the caller's
// duplicate rule applies), -1 other failures.
int iPend2file(const pending_rec* record, const char* path);
// Reads one record file (a single read of at most kPendingFileMax bytes).
// 0 or -1.
int iFile2Pend(pending_rec* record, const char* path);

// Store file names: "<directory>/<receiver ID>_<control number>.<extension>"
// from a 105-character ISA line, the receiver ID without its trailing blanks
// (never its first character). Bytes of either field other than letters,
// digits, blanks, '-', '_' and '.' (not as the name's first character) are
// written as %XX, so a name never leaves its directory.
// Builds the path into `path` (kPathSize bytes). 0, or -1 (path emptied) when
// it does not fit.
int iGenerateFilename(char* path, const char* isa_line, const char* extension,
                      const char* directory);
// As iGenerateFilename; 0 when no file of that name exists yet, -1 (path
// emptied) when one does.
int iGenerateFile(char* path, const char* isa_line, const char* extension, const char* directory);
// 1 the file exists (path built), 2 it does not (path emptied).
int iFindFile(const char* isa_line, const char* extension, const char* directory, char* path);
