// The pending-receipt store and the receipt log: file names from the ISA line,
// one record per file written whole through a temporary name and read back
// through the bounds-checked reader, and the proof check a receipt must pass.
#include "server/ia_receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/byte_io.h"
#include "common/fd.h"
#include "common/ia_filesup.h"
#include "common/ia_log.h"
#include "formats/ia_digest.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using velmor::ByteReader;
using velmor::ByteWriter;
using velmor::kIsaControlLength;
using velmor::kIsaControlOffset;
using velmor::kIsaIdLength;
using velmor::kIsaLength;
using velmor::kIsaReceiverOffset;
using velmor::kPathSize;

constexpr const char* kModule = "ia_receipt";
constexpr const char* kDefaultPendingDir = "./pending_receipts";

bool arg_missing(const void* arg, int line) {
  if (arg != nullptr) return false;
  ia_assert_failed(kModule, line);
  return true;
}

// The pending store's directory as start-up set it.
const char* pending_dir() {
  return ia_pending_dir[0] != '\0' ? ia_pending_dir : kDefaultPendingDir;
}

bool plain_name_byte(unsigned char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == ' ' || c == '-' || c == '_') return true;
  return c == '.' && !first;
}

// Appends `field` to `name`, every byte that could make the name leave its
// directory (or hide it) written as %XX.
void append_escaped(std::string* name, std::string_view field) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : field) {
    const auto c = static_cast<unsigned char>(ch);
    if (plain_name_byte(c, name->empty())) {
      name->push_back(ch);
    } else {
      name->push_back('%');
      name->push_back(kHex[c >> 4]);
      name->push_back(kHex[c & 0x0f]);
    }
  }
}

// "<receiver>_<control>" of a 105-character ISA line, escaped.
std::string store_key(const char* isa_line) {
  std::string_view receiver(isa_line + kIsaReceiverOffset, kIsaIdLength);
  // Trailing blanks go, down to the second character; the first always stays.
  while (receiver.size() > 1 && receiver.back() == ' ') receiver.remove_suffix(1);
  std::string name;
  append_escaped(&name, receiver);
  name.push_back('_');
  append_escaped(&name, std::string_view(isa_line + kIsaControlOffset, kIsaControlLength));
  return name;
}

// Bytes of `text` up to its first NUL, at most `max`.
std::string_view bounded(const char* text, size_t max) {
  const void* nul = std::memchr(text, '\0', max);
  return std::string_view(text, nul ? static_cast<const char*>(nul) - text : max);
}

// Fills a record from a tctl: kinds, ISA line, partner address, now, proof.
// False when the proof does not fit a record.
bool fill_record(const tctl& rec, int receipt_kind, pending_rec* out) {
  if (rec.digest_length < 0 || rec.digest_length > kPendingProofSize) return false;
  *out = pending_rec{};
  out->tctl_type = rec.tctl_type;
  out->msg_type = receipt_kind;
  const std::string_view isa = bounded(rec.isa_line, kIsaLength);
  isa.copy(out->isa_line, isa.size());
  const std::string_view ip = bounded(rec.dest_ip_port.ip, sizeof out->ip - 1);
  ip.copy(out->ip, ip.size());
  out->port = rec.dest_ip_port.port;
  out->time = static_cast<int64_t>(std::time(nullptr));
  out->digest_length = rec.digest_length;
  std::memcpy(out->digest, rec.digest, static_cast<size_t>(rec.digest_length));
  out->digest[rec.digest_length] = '\0';
  return true;
}

// Logs the duplicate rule's line; 0 with ignoredupreceipts, else -1.
int duplicate(const char* note, const char* error) {
  if (ia_ignoreDupeReceipts_flag) {
    ia_log(-2, "%s", note);
    return 0;
  }
  ia_log(-1, "%s", error);
  return -1;
}

// ---- Record files -------------------------------------------------------------

// The directory part of `path` with its trailing '/', empty for a bare name.
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : "";
}

// Opens a fresh temporary file in the directory of `path` whose name no store
// file can have (store names never start with '.').
velmor::Fd open_temporary(const char* path, std::string* temp) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = directory_of(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = dir + ".recpt-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
    velmor::Fd fd(
        ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd || errno != EEXIST) return fd;
  }
  return velmor::Fd();
}

// Makes the directory entry of `path` durable.
bool sync_directory(const char* path) {
  const std::string dir = directory_of(path);
  velmor::Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// The record's bytes into `w`: header text, proof, NUL, newline.
bool encode_record(const pending_rec& r, ByteWriter* w) {
  if (r.digest_length < 0 || r.digest_length > kPendingProofSize) return false;
  char header[256];
  const int n =
      std::snprintf(header, sizeof header, "%02d|%02d|%105.105s|%s|%d|%lld|%d|", r.tctl_type,
                    r.msg_type, r.isa_line, std::string(bounded(r.ip, sizeof r.ip)).c_str(), r.port,
                    static_cast<long long>(r.time), r.digest_length);
  if (n < 0 || static_cast<size_t>(n) >= sizeof header) return false;
  return w->bytes(header, static_cast<size_t>(n)) &&
         w->bytes(r.digest, static_cast<size_t>(r.digest_length)) && w->u8(0) && w->u8('\n') &&
         w->ok();
}

// The text up to the next '|', which is consumed too.
bool next_field(ByteReader* in, std::string_view* field) {
  const void* bar = std::memchr(in->data(), '|', in->left());
  if (bar == nullptr) return false;
  const auto len = static_cast<size_t>(static_cast<const uint8_t*>(bar) - in->data());
  *field = std::string_view(reinterpret_cast<const char*>(in->data()), len);
  return in->skip(len + 1);
}

template <typename T>
bool next_number(ByteReader* in, T* value) {
  std::string_view field;
  if (!next_field(in, &field) || field.empty()) return false;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *value);
  return ec == std::errc() && end == field.data() + field.size();
}

// Parses a record file's bytes. The ISA line is the 105 bytes after the second
// '|' whatever they hold, so a line using '|' as separator comes back intact.
bool decode_record(ByteReader in, pending_rec* r) {
  *r = pending_rec{};
  uint8_t bar = 0;
  std::string_view ip;
  if (!next_number(&in, &r->tctl_type) || !next_number(&in, &r->msg_type) ||
      !in.copy(r->isa_line, kIsaLength) || !in.u8(&bar) || bar != '|' || !next_field(&in, &ip) ||
      ip.size() >= sizeof r->ip || !next_number(&in, &r->port) || !next_number(&in, &r->time) ||
      !next_number(&in, &r->digest_length)) {
    return false;
  }
  ip.copy(r->ip, ip.size());
  if (r->digest_length < 0 || r->digest_length > kPendingProofSize) return false;
  if (!in.copy(r->digest, static_cast<size_t>(r->digest_length))) return false;
  r->digest[r->digest_length] = '\0';
  return true;
}

// Checks a receipt's proof against the pending record's; false on a mismatch.
// The whole proof must match: a receipt whose proof is empty or cut short
// proves nothing, so it does not match (compared over its own length only,
// any prefix, the empty one included, would).
bool proof_matches(const pending_rec& pending, const unsigned char* proof, int proof_length) {
  const std::string_view stored(pending.digest, static_cast<size_t>(pending.digest_length));
  const std::string_view given = proof != nullptr && proof_length > 0
                                     ? std::string_view(reinterpret_cast<const char*>(proof),
                                                        static_cast<size_t>(proof_length))
                                     : std::string_view("");
  if (pending.msg_type == kMsgIntegrityReceipt) {
    const std::string shown(bounded(given.data(), given.size()));
    ia_log(1, "Pending digest = [%s]\n", pending.digest);
    ia_log(1, "Message digest = [%s]\n", shown.c_str());
    if (given.empty() || given != stored) {
      ia_log(-1, "ERROR: Digests do not match for receipt\n");
      return false;
    }
    return true;
  }
  // Signed: the stored proof is the hex of the signature octets.
  std::string hex(2 * given.size() + 1, '\0');
  hexify_string(reinterpret_cast<const unsigned char*>(given.data()),
                static_cast<int>(given.size()), hex.data());
  hex.resize(2 * given.size());
  ia_log(1, "Pending signature = [%s]\n", pending.digest);
  ia_log(1, "Message signature = [%s]\n", hex.c_str());
  if (hex.empty() || std::string_view(hex) != stored) {
    ia_log(-1, "ERROR: Signitures do not match for receipt\n");
    return false;
  }
  return true;
}

}  // namespace

// ---- File names -------------------------------------------------------------------

int iGenerateFilename(char* path, const char* isa_line, const char* extension,
                      const char* directory) {
  if (arg_missing(path, __LINE__)) return -1;
  path[0] = '\0';
  if (arg_missing(isa_line, __LINE__) || arg_missing(extension, __LINE__) ||
      arg_missing(directory, __LINE__)) {
    return -1;
  }
  const std::string name = std::string(directory) + "/" + store_key(isa_line) + "." + extension;
  if (name.size() >= static_cast<size_t>(kPathSize)) return -1;
  name.copy(path, name.size());
  path[name.size()] = '\0';
  return 0;
}

int iGenerateFile(char* path, const char* isa_line, const char* extension, const char* directory) {
  if (iGenerateFilename(path, isa_line, extension, directory) != 0) return -1;
  if (iFileExists(path) == 1) {
    path[0] = '\0';
    return -1;
  }
  return 0;
}

int iFindFile(const char* isa_line, const char* extension, const char* directory, char* path) {
  if (iGenerateFilename(path, isa_line, extension, directory) != 0) return 2;
  if (iFileExists(path) != 1) {
    path[0] = '\0';
    return 2;
  }
  return 1;
}

// ---- One record file ----------------------------------------------------------

int iPend2file(const pending_rec* record, const char* path) {
  if (arg_missing(record, __LINE__) || arg_missing(path, __LINE__)) return -1;
  uint8_t buf[kPendingFileMax];
  ByteWriter w(buf, sizeof buf);
  if (!encode_record(*record, &w)) {
    ia_log(-1, "ERROR: Record for %s does not fit a receipt file\n", path);
    return -1;
  }
  std::string temp;
  velmor::Fd fd = open_temporary(path, &temp);
  if (!fd) {
    ia_log(-1, "Cannot open %s for writing\n", path);
    return -1;
  }
  // The bytes reach the disk before the name does, so after a power loss the
  // store holds the whole record or none.
  const bool written = velmor::write_all(fd.get(), w.data(), w.size()) && ::fsync(fd.get()) == 0;
  const bool closed = ::close(fd.release()) == 0;
  int result = 0;
  if (!written || !closed) {
    ia_log(-1, "ERROR: Write error encountered writing %s\n", path);
    result = -1;
  } else if (rename_no_replace(temp.c_str(), path) != 0) {
    // The move never replaces a file, so of two writers of one name only one
    // gets it, and a reader sees either no file or the whole record.
    if (errno == EEXIST) {
      result = kPendNameTaken;
    } else {
      ia_log(-1, "Cannot open %s for writing\n", path);
      result = -1;
    }
  } else if (!sync_directory(path)) {
    // Named but perhaps not durably: a record that may vanish is not stored.
    ia_log(-1, "ERROR: Cannot sync the directory of %s\n", path);
    ::unlink(path);
    return -1;
  }
  if (result != 0) ::unlink(temp.c_str());
  return result;
}

int iFile2Pend(pending_rec* record, const char* path) {
  if (arg_missing(record, __LINE__) || arg_missing(path, __LINE__)) return -1;
  velmor::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ia_log(-1, "Cannot open %s for reading\n", path);
    return -1;
  }
  uint8_t buf[kPendingFileMax];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    ia_log(-1, "ERROR: EOF encountered reading %s\n", path);
    return -1;
  }
  if (n < 0) {
    ia_log(-1, "ERROR: Read error encountered reading %s\n", path);
    return -1;
  }
  const auto len = static_cast<size_t>(n);
  if (ia_log_enabled(1)) {
    std::string shown(bounded(reinterpret_cast<const char*>(buf), len));
    if (const size_t nl = shown.find('\n'); nl != std::string::npos) shown[nl] = ' ';
    ia_log(1, "DEBUG: pending receipt record = %s\n", shown.c_str());
  }
  if (!decode_record(ByteReader(buf, len), record)) {
    ia_log(-1, "ERROR: Malformed receipt record in %s\n", path);
    return -1;
  }
  return 0;
}

// ---- The stores ---------------------------------------------------------------

namespace {

// The lines of one store's duplicate rule and write failure.
struct StoreTexts {
  const char* note;         // duplicate let through (ignoredupreceipts)
  const char* error;        // duplicate refused
  const char* write_error;  // the record could not be written
};
constexpr StoreTexts kPendingTexts = {
    "NOTE: Cannot add pending receipt - Duplicate record found in the Pending Receipt DB\n",
    "ERROR: Cannot add pending receipt - Duplicate record found in the Pending Receipt DB\n",
    "ERROR: Cannot add pending receipt - error writing record to the Pending Receipt DB\n",
};
constexpr StoreTexts kReceiptLogTexts = {
    "NOTE: Cannot save receipt - Duplicate receipt found in the Receipt Log\n",
    "ERROR: Cannot save receipt - Duplicate receipt found in the Receipt Log\n",
    "ERROR: Cannot store receipt - error writing record to the Receipt Log\n",
};

// Writes the record file of `record` (receipt kind `kind`) into `directory`
// under the duplicate rule; `file` (kPathSize bytes) gets its name. 1 written,
// 0 a duplicate let through, -1 refused or failed (logged).
int store_record(const tctl& record, int kind, const char* directory, const StoreTexts& texts,
                 bool log_digest, char* file) {
  if (iGenerateFilename(file, record.isa_line, kReceiptExtension, directory) != 0) {
    ia_log(-1, "%s", texts.write_error);
    return -1;
  }
  if (iFileExists(file) == 1) return duplicate(texts.note, texts.error);
  pending_rec entry;
  const bool filled = fill_record(record, kind, &entry);
  if (log_digest) {
    ia_log(1, "store_pending: digest_length = %d, digest[0] = %02x, digest = %s\n",
           record.digest_length, static_cast<unsigned char>(record.digest[0]),
           filled ? entry.digest : "");
  }
  const int written = filled ? iPend2file(&entry, file) : -1;
  if (written == kPendNameTaken) return duplicate(texts.note, texts.error);
  if (written != 0) {
    ia_log(-1, "%s", texts.write_error);
    return -1;
  }
  return 1;
}

}  // namespace

int store_pending(const tctl* record, char* path) {
  if (arg_missing(record, __LINE__) || arg_missing(path, __LINE__)) return -1;
  path[0] = '\0';
  if (record->tctl_type != kTctlSslClient) return 0;
  switch (record->msg_type) {
    case kMsgBasicReceipt:
    case kMsgIntegrityReceipt:
    case kMsgSignedReceipt:
    case kMsgIaStatus:
      return 0;
    default:
      break;
  }
  if (record->tp_index < 0 || record->tp_index >= kTpTableSize) {
    ia_assert_failed(kModule, __LINE__);
    return -1;
  }
  const int receipt_from_tp = partner[record->tp_index].ia_receipt_from_tp;
  if (receipt_from_tp == kNoReceipt) return 0;

  char file[kPathSize];
  const int stored =
      store_record(*record, receipt_from_tp + 2, pending_dir(), kPendingTexts, true, file);
  if (stored == 1) std::memcpy(path, file, std::strlen(file) + 1);
  return stored < 0 ? -1 : 0;
}

int store_receipt(const tctl* record) {
  if (arg_missing(record, __LINE__)) return -1;
  if (!ia_save_receipt_flag) return 0;
  char file[kPathSize];
  const int stored =
      store_record(*record, record->msg_type, kReceiptLogDir, kReceiptLogTexts, false, file);
  return stored < 0 ? -1 : 0;
}

int iFindPending(const char* isa_line, pending_rec* record, char* path) {
  if (arg_missing(isa_line, __LINE__) || arg_missing(record, __LINE__) ||
      arg_missing(path, __LINE__)) {
    return -1;
  }
  if (iFindFile(isa_line, kReceiptExtension, pending_dir(), path) != 1) return 2;
  return iFile2Pend(record, path) == 0 ? 1 : -1;
}

namespace {

// The lookup of both entry points; `receipt_kind` 0 takes a receipt of any kind.
int lookup_pending(const char* isa_text, int length, int receipt_kind, const unsigned char* proof,
                   int proof_length, char* path) {
  if (arg_missing(path, __LINE__)) return kPendingNone;
  path[0] = '\0';
  if (arg_missing(isa_text, __LINE__)) return kPendingNone;
  if (length < kIsaLength || proof_length < 0 || (proof == nullptr && proof_length != 0)) {
    ia_assert_failed(kModule, __LINE__);
    return kPendingNone;
  }
  pending_rec pending;
  const int found = iFindPending(isa_text, &pending, path);
  if (found == 2) return kPendingNone;
  if (found != 1) {
    ia_log(-1, "ERROR: Cannot read pending receipt record\n");
    return kPendingNone;
  }
  switch (pending.msg_type) {
    case kMsgBasicReceipt:
    case kMsgIntegrityReceipt:
    case kMsgSignedReceipt:
      break;
    default:
      ia_log(1, "No receipt found\n");
      return kPendingNone;
  }
  // A receipt of another kind answers nothing this record expects, whatever
  // its proof; the proof is not looked at.
  if (receipt_kind != 0 && receipt_kind != pending.msg_type) return kPendingKindDiffers;
  if (pending.msg_type == kMsgBasicReceipt) return kPendingMatch;
  return proof_matches(pending, proof, proof_length) ? kPendingMatch : kPendingProofDiffers;
}

}  // namespace

int iPendingReceiptLookup(const char* isa_text, int length, const unsigned char* proof,
                          int proof_length, char* path) {
  return lookup_pending(isa_text, length, 0, proof, proof_length, path);
}

int iPendingReceiptMatch(const char* isa_text, int length, int receipt_kind,
                         const unsigned char* proof, int proof_length, char* path) {
  if (receipt_kind < kMsgBasicReceipt || receipt_kind > kMsgSignedReceipt) {
    ia_assert_failed(kModule, __LINE__);
    return kPendingNone;
  }
  return lookup_pending(isa_text, length, receipt_kind, proof, proof_length, path);
}

int iRemovePRDBentry(int store, const char* path) {
  if (arg_missing(path, __LINE__)) return -1;
  if (store != kPendingStore) {
    ia_log(-1, "iDatabase of %d not supported\n", store);
    return -1;
  }
  if (iFileExists(path) != 1) {
    ia_log(-1, "Cannot remove entry %s - not found\n", path);
    return -1;
  }
  return iFileRemove(path);
}
