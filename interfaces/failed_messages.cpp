// Failed-message files: each buffer of a failed transaction is kept as a file
// of its own, named after the document's seq_id with a unique suffix, created
// exclusively and readable by the owner only.
#include "interfaces/failed_messages.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"

namespace {

// Selects the file-name prefix and the wording of the log lines; kFailedMessage and
// kInvalidMessage share the "asn1" prefix, so only their log text tells them apart.
enum class SaveKind { kFailedText, kFailedMessage, kInvalidMessage };

// Every kind other than kFailedText maps to kFailedMessageKind.
const char* prefix_of(SaveKind kind) {
  return kind == SaveKind::kFailedText ? kFailedTextKind : kFailedMessageKind;
}

void log_create_failure(SaveKind kind, const char* name) {
  switch (kind) {
    case SaveKind::kFailedText:
      ia_log(-1, "ERROR: Can't create file from %s for failed transaction, skipping message\n",
             name);
      break;
    case SaveKind::kFailedMessage:
      ia_log(-1, "ERROR: Can't create file from %s for ssl failed transaction, skipping message\n",
             name);
      break;
    case SaveKind::kInvalidMessage:
      ia_log(-1,
             "ERROR: Can't create file from %s for save invalid message/receipt, skipping "
             "message\n",
             name);
      break;
  }
}

void log_write_failure(SaveKind kind, const char* name) {
  switch (kind) {
    case SaveKind::kFailedText:
      ia_log(-1, "ERROR: write(): Can't save failed transaction to file %s, skipping message\n",
             name);
      break;
    case SaveKind::kFailedMessage:
      ia_log(-1, "ERROR: write(): Can't save ssl failed transaction to file %s, skipping message\n",
             name);
      break;
    case SaveKind::kInvalidMessage:
      ia_log(-1,
             "ERROR: write(): Can't save invalid message/receipt to file %s, skipping message\n",
             name);
      break;
  }
}

// Returns 1 with no file for a null or non-positive buffer, 0 once all bytes are written, and -1
// after logging when the name cannot be built, the file cannot be created or the write falls
// short.
int save_buffer(SaveKind kind, const char* data, int length, const int seq_id[3],
                const char* directory) {
  if (data == nullptr || length <= 0) return 1;
  // Room for a full-length directory path plus the fixed parts of the name.
  char name[velmor::kPathSize + 64];
  // mkstemp needs "XXXXXX" as the last six characters; it replaces them with a unique tail and
  // creates the file exclusively, readable and writable by the owner only.
  int n = std::snprintf(name, sizeof name, "%s/%s-%d-%d-%d-XXXXXX", directory, prefix_of(kind),
                        seq_id[0], seq_id[1], seq_id[2]);
  // A truncated name would lose the "XXXXXX" tail, so the name is refused here and the log names
  // the directory rather than a cut name.
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
    log_create_failure(kind, directory);
    return -1;
  }
  velmor::Fd file(::mkstemp(name));
  if (!file) {
    log_create_failure(kind, name);
    return -1;
  }
  // The write is whole or nothing: the partial file is removed on failure.
  if (!velmor::write_all(file.get(), data, static_cast<size_t>(length))) {
    log_write_failure(kind, name);
    // A cut copy would pass for the whole message.
    ::unlink(name);
    return -1;
  }
  return 0;
}

}  // namespace

// The three entry points differ only in the kind passed on, which decides the prefix and the log
// wording.
int log_failed_transaction(const char* data, int length, const int seq_id[3],
                           const char* directory) {
  return save_buffer(SaveKind::kFailedText, data, length, seq_id, directory);
}

int log_sslfailed_transaction(const char* data, int length, const int seq_id[3],
                              const char* directory) {
  return save_buffer(SaveKind::kFailedMessage, data, length, seq_id, directory);
}

// The digest is ignored; only the message bytes are saved.
int log_sslinvalid_message(const char* data, int length, const char* /*digest*/,
                           const int seq_id[3], const char* directory) {
  return save_buffer(SaveKind::kInvalidMessage, data, length, seq_id, directory);
}
