// Transaction Reports as the interface processes and the logger record them:
// one pipe-separated line in the transaction log of the record's class, and
// the buffers of a failed transaction saved as failed-message files.
#include "interfaces/transaction_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "common/error_catalogue.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/trans_logs.h"
#include "interfaces/failed_messages.h"

namespace {

constexpr int kIsaFieldWidth = 104;

// Statuses of digest and signature mismatches: only an inbound message is
// kept, as evidence, in the invalid-message directory.
bool is_mismatch(int status) { return status >= 16 && status <= 19; }

// What a failed transaction of a given type leaves behind.
enum class Saved { kNothing, kTextToRemote, kMessageFromRemote, kBothToRemote, kBothFromRemote };

Saved saved_for_type(int tctl_type) {
  switch (tctl_type) {
    case kTctlStdClient:
    case kTctlReceiptClient:
    case kTctlStatusClient:
      return Saved::kTextToRemote;
    case kTctlStdServer:
    case kTctlHipriServer:
      return Saved::kMessageFromRemote;
    case kTctlSslClient:
    case kTctlSslReceiptClient:
    case kTctlSslStatusClient:
      return Saved::kBothToRemote;
    case kTctlStdIncoming:
    case kTctlHipriIncoming:
    case kTctlReceiptIncoming:
    case kTctlHipriReceiptIncoming:
    case kTctlStatusIncoming:
    case kTctlHipriStatusIncoming:
      return Saved::kBothFromRemote;
    default:
      return Saved::kNothing;
  }
}

// A received record holds alloc_length bytes; its message length comes from
// the sender and is never trusted beyond that.
int saved_length(int length, int alloc_length) {
  return alloc_length > 0 ? std::min(length, alloc_length) : length;
}

int input_length(const tctl* rec) { return saved_length(rec->ibuf_length, rec->ibuf_alloc_length); }
int output_length(const tctl* rec) {
  return saved_length(rec->obuf_length, rec->obuf_alloc_length);
}

// Lists a file the save routine reported written.
void note_saved(SavedFiles* saved, int result, const char* directory, const char* kind) {
  if (saved == nullptr || result != 0) return;
  if (saved->count < static_cast<int>(std::size(saved->files))) {
    saved->files[saved->count++] = {directory, kind};
  }
}

}  // namespace

int write_trans_log(const tctl* rec, int status) {
  int tctl_class = create_proc_seq_type(rec->tctl_type);
  if (tctl_class < 0) {
    ia_log(-1, "ERROR: write_trans_log, unexpected tctl_type\n");
    return -1;
  }
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%Y%m%d %H%M%S", &local);

  char isa[kIsaFieldWidth + 1];
  if (rec->isa_line[0] == '\0') {
    std::memset(isa, '.', kIsaFieldWidth);
    isa[kIsaFieldWidth] = '\0';
  } else {
    std::snprintf(isa, sizeof isa, "%-104.104s", rec->isa_line);
    // One transaction, one line: a line end or other control character in the
    // text is written as a blank. The field has a fixed width, so a '|' of the
    // text stays as it is.
    std::replace_if(
        isa, isa + kIsaFieldWidth,
        [](char c) {
          const auto byte = static_cast<unsigned char>(c);
          return byte < 0x20 || byte == 0x7f;
        },
        ' ');
  }

  char partner[kDestIpSize + 16] = "";
  if (rec->tp_index >= 0) {
    std::snprintf(partner, sizeof partner, "%.*s:%d",
                  static_cast<int>(strnlen(rec->dest_ip_port.ip, kDestIpSize)),
                  rec->dest_ip_port.ip, rec->dest_ip_port.port);
  }

  char seq[40];
  std::snprintf(seq, sizeof seq, "%d-%d-%d", rec->seq_id[0], rec->seq_id[1], rec->seq_id[2]);

  char message[256];
  if (iFindMessageByCode(status, message) != 0) {
    std::snprintf(message, sizeof message, "No text found");
  }

  char line[1024];
  int n = std::snprintf(line, sizeof line, "%s|%d|%s|%s|%s|%d|%s\n", when, rec->msg_type, isa,
                        partner, seq, status, message);
  if (n < 0) return -1;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  return ia_trans_log_write(tctl_class, line, len);
}

void save_transaction(const tctl* rec, int status, SavedFiles* saved) {
  if (status == 0) return;
  const char* input = rec->ibufferp.get();
  const char* output = rec->obufferp.get();
  const int in_len = input_length(rec);
  const int out_len = output_length(rec);
  if (is_mismatch(status)) {
    if (rec->tctl_type == kTctlStdServer || rec->tctl_type == kTctlHipriServer) {
      note_saved(saved,
                 log_sslinvalid_message(input, in_len, rec->digest, rec->seq_id, ia_invalid_dir),
                 ia_invalid_dir, kFailedMessageKind);
    }
    return;
  }
  // The text and the encoded message of a document, in that order of files.
  const auto save_text = [&](const char* directory) {
    note_saved(saved, log_failed_transaction(input, in_len, rec->seq_id, directory), directory,
               kFailedTextKind);
  };
  const auto save_message = [&](const char* data, int length, const char* directory) {
    note_saved(saved, log_sslfailed_transaction(data, length, rec->seq_id, directory), directory,
               kFailedMessageKind);
  };
  switch (saved_for_type(rec->tctl_type)) {
    case Saved::kNothing:
      break;
    case Saved::kTextToRemote:
      save_text(ia_to_remote_failed_dir);
      break;
    case Saved::kMessageFromRemote:
      save_message(input, in_len, ia_from_remote_failed_dir);
      break;
    case Saved::kBothToRemote:
      save_message(output, out_len, ia_to_remote_failed_dir);
      save_text(ia_to_remote_failed_dir);
      break;
    case Saved::kBothFromRemote:
      save_message(output, out_len, ia_from_remote_failed_dir);
      save_text(ia_from_remote_failed_dir);
      break;
  }
}

int log_transaction(tctl* rec, int status, SavedFiles* saved) {
  ia_log(1, "transaction log, tctl_type = %d, status = %d\n", rec->tctl_type, status);
  write_trans_log(rec, status);
  save_transaction(rec, status, saved);
  return 0;
}
