// Receipt requests to the client hub and the handling of inbound IA status
// messages: the partner's activity state and the status files left in the
// working directory.
#include "server/ia_server_forward.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "common/fd.h"
#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/transport.h"
#include "formats/ia_digest.h"
#include "formats/isa_layout.h"
#include "tpdir/ia_tpdbsup_ng.h"
#include "tpdir/tp_active.h"

namespace {

// The hub's input buffer: a receipt request is far shorter.
constexpr int kRequestBufferSize = 65536;
constexpr int kReceiptTimeLength = 15;
// Where the request text is cut: "IAR:" + ISA line + ':' + time, then for a
// proof ":I:" or ":S:" and the proof text.
constexpr int kBasicRequestLength = 4 + velmor::kIsaLength + 1 + kReceiptTimeLength;  // 125
constexpr int kProofRequestLength = kBasicRequestLength + 3;                          // 128

constexpr const char* kStatusTexts[] = {
    "00000000000000000000000000000000",  // TEST
    "00001000000000000000000000000000",  // STOP_WAN
    "00000000000010000000000000000000",  // STOP_OSS
    "00000000000000000000000100000000",  // RESTART
    "00000000000000001111111100000000",  // PING_REQUEST
    "00000000000000000000000011111111",  // PING_RESPONSE
};
constexpr size_t kStatusTextLength = 32;

constexpr const char* kStatusKindNames[] = {"TEST",    "STOP_WAN",     "STOP_OSS",
                                            "RESTART", "PING_REQUEST", "PING_RESPONSE"};

constexpr char kStopText[kStopFileSize] = "Received an IA Status STOP request";
constexpr char kStartText[kStartFileSize] = "Received an IA Status RESTART request";

// Current UTC time as "%Y%m%d%H%M%SZ", 15 characters.
std::string receipt_time() {
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  text[kReceiptTimeLength] = '\0';
  return text;
}

// The receipt request record, before its text: type 15 while built.
void prepare_request(const tctl* inbound, const int seq[3], tctl* req) {
  make_blank_tctl(req);
  req->tctl_type = kTctlReceiptPrepare;
  req->tp_index = -1;
  std::memcpy(req->seq_id, seq, sizeof req->seq_id);
  req->iPriority = inbound->iPriority;
  req->iap_version = inbound->iap_version;
  if (inbound->isa_line[0] != '\0') {
    std::memcpy(req->isa_line, inbound->isa_line, velmor::kIsaLength);
    req->isa_line[velmor::kIsaLength] = '\0';
  }
}

// The proof an integrity receipt echoes: the inbound digest, or for a basic
// message the digest of the IA message as received. Empty when it cannot be
// made.
std::string integrity_proof(const tctl* inbound) {
  if (inbound->digest_length > 0) {
    return std::string(inbound->digest, strnlen(inbound->digest, kDigestSize));
  }
  char text[kDigestTextSize] = "";
  const auto* der = reinterpret_cast<const unsigned char*>(inbound->obufferp.get());
  if (der == nullptr || hex_digest(der, inbound->omsg_length, text) == nullptr) return {};
  return text;
}

// The record's identity without its buffers, for a report the record itself
// must not become.
void identity_copy(const tctl* rec, tctl* copy) {
  make_blank_tctl(copy);
  copy->tctl_type = rec->tctl_type;
  copy->msg_type = rec->msg_type;
  copy->iPriority = rec->iPriority;
  std::memcpy(copy->isa_line, rec->isa_line, sizeof copy->isa_line);
  copy->dest_ip_port = rec->dest_ip_port;
  std::memcpy(copy->seq_id, rec->seq_id, sizeof copy->seq_id);
  std::memcpy(copy->report_socaddr, rec->report_socaddr, sizeof copy->report_socaddr);
  copy->tp_index = rec->tp_index;
  copy->iap_version = rec->iap_version;
}

void report_for(const tctl* rec, int status) {
  tctl copy{};
  identity_copy(rec, &copy);
  transaction_logging(&copy, status);
}

// NAME.stop and NAME.start say by their times which request came last
// (operators and velmorctl read them so): the new one is made strictly later
// than its counterpart, whatever the clock or the file system's timestamp
// granularity.
void order_after_counterpart(int fd, const char* name, const char* suffix) {
  const char* other = std::strcmp(suffix, "stop") == 0    ? "start"
                      : std::strcmp(suffix, "start") == 0 ? "stop"
                                                          : nullptr;
  if (other == nullptr) return;
  struct stat mine;
  struct stat theirs;
  const std::string counterpart = std::string(name) + "." + other;
  if (::fstat(fd, &mine) != 0 || ::stat(counterpart.c_str(), &theirs) != 0) return;
  const timespec t = theirs.st_mtim;
  const auto after = [&t](const timespec& m) {
    return m.tv_sec > t.tv_sec || (m.tv_sec == t.tv_sec && m.tv_nsec > t.tv_nsec);
  };
  if (after(mine.st_mtim)) return;
  timespec times[2] = {{0, UTIME_OMIT}, t};
  if (++times[1].tv_nsec >= 1000000000L) times[1] = {t.tv_sec + 1, 0};
  // A file system that keeps whole seconds only gets the next second.
  if (::futimens(fd, times) != 0 || ::fstat(fd, &mine) != 0 || !after(mine.st_mtim)) {
    times[1] = {t.tv_sec + 1, 0};
    ::futimens(fd, times);
  }
}

}  // namespace

int generateReceipt2(const tctl* inbound, const int seq[3]) {
  tctl req{};
  prepare_request(inbound, seq, &req);
  if (inbound->tp_index < 0 || inbound->tp_index >= kTpTableSize) return 0;
  const endpointRec& tp = partner[inbound->tp_index];
  const int kind = tp.ia_receipt_to_tp;
  if (kind != kBasicReceipt && kind != kIntegrityReceipt && kind != kSignedReceipt) {
    ia_log(1, "No receipt required for %s\n", tp.isaid);
    return 0;
  }
  const std::string when = receipt_time();
  char isa[velmor::kIsaLength + 1] = "";
  std::memcpy(isa, inbound->isa_line, strnlen(inbound->isa_line, velmor::kIsaLength));
  std::string text;
  if (kind == kBasicReceipt) {
    char head[kBasicRequestLength + 1];
    std::snprintf(head, sizeof head, "IAR:%105s:%15s", isa, when.c_str());
    text = head;
  } else {
    std::string proof;
    if (kind == kIntegrityReceipt) {
      proof = integrity_proof(inbound);
      if (proof.empty()) {
        ia_log(-1, "ERROR: Generating a receipt digest - cannot generate this message receipt\n");
        transaction_logging(&req, kStatusReceiptNotBuilt);
        return -1;
      }
    } else {
      if (inbound->digest_length <= 0) {
        ia_log(-1, "ERROR: encountered in generateReceipt\n");
        transaction_logging(&req, kStatusReceiptNotBuilt);
        return -1;
      }
      proof.assign(inbound->digest, strnlen(inbound->digest, kDigestSize));
    }
    char head[kProofRequestLength + 1];
    std::snprintf(head, sizeof head, "IAR:%105s:%15s:%c:", isa, when.c_str(),
                  kind == kIntegrityReceipt ? 'I' : 'S');
    text = std::string(head) + proof;
  }

  const int length = static_cast<int>(std::min<size_t>(text.size(), kRequestBufferSize - 1));
  req.ibufferp.reset(new (std::nothrow) char[kRequestBufferSize]);
  if (req.ibufferp == nullptr) {
    transaction_logging(&req, kStatusReceiptNotBuilt);
    return -1;
  }
  std::memcpy(req.ibufferp.get(), text.data(), static_cast<size_t>(length));
  req.ibufferp[length] = '\0';
  req.ibuf_length = req.imsg_length = length;
  req.ibuf_alloc_length = length + 1;
  req.tctl_type = kTctlReceiptClient;
  if (send_transport_msg(&req, ia_client_socaddr) != 0) {
    transaction_logging(&req, kStatusCannotSend);
    return -1;
  }
  return 0;
}

int processIAstatusMsg(tctl* rec, const char* text, int length) {
  const size_t len = text != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
  int kind = -1;
  // Compared over the length received: a shorter text of '0's counts as TEST.
  for (int i = 0; i < static_cast<int>(std::size(kStatusTexts)) && len <= kStatusTextLength; ++i) {
    if (len == 0 || std::memcmp(kStatusTexts[i], text, len) == 0) {
      kind = i;
      break;
    }
  }
  if (kind >= 0) {
    update_iastatus(rec, kind);
  } else if (rec->tp_index >= 0) {
    status_file_out(rec, partner[rec->tp_index].isaid, text, static_cast<int>(len), "status");
  }
  transaction_logging(rec, kStatusOk);
  return 0;
}

void update_iastatus(const tctl* rec, int kind) {
  if (rec->tp_index < 0 || rec->tp_index >= kTpTableSize || kind < 0 ||
      kind >= static_cast<int>(std::size(kStatusKindNames))) {
    return;
  }
  const char* name = partner[rec->tp_index].isaid;
  ia_log(1, "INFO: Received an IA Status %s message from %s\n", kStatusKindNames[kind], name);
  switch (kind) {
    case kStatusInStopWan:
    case kStatusInStopOss:
      iUpdateTPActiveDB(name, -1);
      status_file_out(rec, name, kStopText, kStopFileSize, "stop");
      break;
    case kStatusInRestart:
      iUpdateTPActiveDB(name, 1);
      status_file_out(rec, name, kStartText, kStartFileSize, "start");
      break;
    default:
      break;
  }
}

int status_file_out(const tctl* rec, const char* name, const char* bytes, int length,
                    const char* suffix) {
  char temp[] = "./tmpXXXXXX";
  velmor::Fd file(::mkstemp(temp));
  if (!file) {
    ia_log(-1, "ERROR: Cannot create file from %s\n", "./tmpXXXXXX");
    report_for(rec, kStatusCannotOpenOutput);
    return -1;
  }
  size_t written = 0;
  if (length > 0 && !velmor::write_all(file.get(), bytes, static_cast<size_t>(length), &written)) {
    ia_log(-1, "ERROR: Cannot write %s, returned errno %d\n", temp, static_cast<int>(written));
    file.reset();
    ::unlink(temp);
    report_for(rec, kStatusCannotWriteOutput);
    return -1;
  }
  order_after_counterpart(file.get(), name, suffix);
  file.reset();
  const std::string target = std::string(name) + "." + suffix;
  if (safe_rename(temp, target.c_str(), ".", 0) != 0) {
    ::unlink(temp);
    return -1;
  }
  return 0;
}
