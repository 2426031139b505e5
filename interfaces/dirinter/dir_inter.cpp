// The directory interface's reader thread, its input-file states and mapping
// files, and the writing of inbound documents as files.
#include "interfaces/dirinter/dir_inter.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/daemon.h"
#include "common/fd.h"
#include "common/ia_filesup.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/thread_registry.h"
#include "formats/isa_layout.h"
#include "interfaces/inter_framework.h"

namespace {

using velmor::Fd;

constexpr int kDebugDirectory = 1024;
constexpr int kExitReaderFailed = -3;

constexpr auto kPollStep = std::chrono::milliseconds(100);
// Numbered copies tried for a final state whose name is in use.
constexpr int kMaxStateCopies = 9999;

// Counter of taken files; only the reader thread moves it.
std::atomic<int> dir_sequence{0};

// The reader thread, started and stopped by the main thread only.
IaThread reader_thread;

// Paths already logged for a trouble that lasts from pass to pass (a prepared
// name still in use, an open that keeps failing), so each is logged once and
// not on every pass. A path is forgotten once its file is taken or a pass no
// longer meets it in that trouble.
class LoggedOnce {
 public:
  // True the first time `path` is noted since it was last forgotten.
  bool first(const std::string& path) {
    met_.insert(path);
    return logged_.insert(path).second;
  }
  void forget(const std::string& path) { logged_.erase(path); }
  void end_pass() {
    std::erase_if(logged_, [&](const std::string& path) { return !met_.contains(path); });
    met_.clear();
  }

 private:
  std::set<std::string> logged_;
  std::set<std::string> met_;  // noted during the current pass
};

// Only the reader thread uses it.
LoggedOnce logged_once;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string suffixed(const std::string& path, int state) {
  if (state == kStateWaiting) return path;
  return path + "." + suffix_types[state];
}

bool ends_with(const char* name, const char* tail) {
  const size_t name_len = std::strlen(name), tail_len = std::strlen(tail);
  return name_len >= tail_len && std::strcmp(name + name_len - tail_len, tail) == 0;
}

// Priority of a name the reader takes: 0 ".edi", 1 ".hpr", -1 not taken.
int priority_of(const char* name) {
  if (ends_with(name, ".edi")) return 0;
  if (ends_with(name, ".hpr")) return 1;
  return -1;
}

// Sleeps `seconds`, waking early when shutdown is requested.
void poll_sleep(int seconds) {
  const auto wake = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (ia_shutdown.load() == 0 && std::chrono::steady_clock::now() < wake) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kPollStep, wake - std::chrono::steady_clock::now()));
  }
}

// Reads up to kDirInputLimit bytes. The result: bytes read, or -1 with the
// read's errno in *error; *at_end tells whether the end of the file was seen.
int read_input(int fd, char* buffer, bool* at_end, int* error) {
  int total = 0;
  *at_end = false;
  while (total < kDirInputLimit) {
    ssize_t n = ::read(fd, buffer + total, static_cast<size_t>(kDirInputLimit - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return -1;
    }
    if (n == 0) {
      *at_end = true;
      break;
    }
    total += static_cast<int>(n);
  }
  return total;
}

// A state rename that logs nothing: 0 with the name the file now has in
// *landed, or an errno (EEXIST when the prepared name is in use).
int rename_state(const std::string& path, int from, int to, std::string* landed) {
  const std::string source = suffixed(path, from);
  *landed = suffixed(path, to);
  if (rename_no_replace(source.c_str(), landed->c_str()) == 0) return 0;
  if (errno != EEXIST || to == kStatePrepared) return errno;
  // A final state keeps the older file of the same name beside it.
  const std::string target = *landed;
  for (int n = 1; n <= kMaxStateCopies; ++n) {
    *landed = target + "." + std::to_string(n);
    if (rename_no_replace(source.c_str(), landed->c_str()) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// What is not a regular file is named in the warning that marks it failed.
const char* kind_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "gone";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "not a regular file";
}

// Marks failed, without reading it, an input name that is not a regular file:
// a FIFO would block the reader, a link would send what it points at.
void fail_not_regular(const std::string& path) {
  const char* kind = kind_of(path);
  std::string landed;
  const int error = rename_state(path, kStateWaiting, kStateFailed, &landed);
  if (error == 0) {
    logged_once.forget(path);
    ia_log(-1, "WARNING: %s is %s, not a regular file: marked %s without reading it\n",
           path.c_str(), kind, landed.c_str());
  } else if (error != ENOENT && logged_once.first(path)) {
    ia_log(-1, "ERROR: %s is %s, not a regular file, and cannot be marked failed, errno = %d\n",
           path.c_str(), kind, error);
  }
}

// Closes the transaction of a file that could not be read; the report comes
// back to this process, which marks the file failed. The partial text does
// not travel with it.
int fail_input(tctl* rec, int code) {
  rec->ibufferp.reset();
  rec->ibuf_length = 0;
  rec->imsg_length = 0;
  rec->ibuf_alloc_length = 0;
  transaction_logging(rec, code);
  return -1;
}

void do_directory_read(const std::string& indir) {
  int count = ia_set_thread(kThreadIntake);
  ia_log(8, "Starting directory read thread for [%s] thread_count = %d\n", indir.c_str(), count);
  tctl blank{};
  make_blank_tctl(&blank);
  dir_in_buf(&blank, indir.c_str());
  if (ia_shutdown.load() == 0) transaction_logging(&blank, kStatusListenFailed);
  ia_done_thread(kThreadIntake);
}

}  // namespace

void set_dir_sequence(int n) { dir_sequence.store(n); }

std::string absolute_dir(const char* path) {
  if (path[0] == '/') return path;
  if (std::strncmp(path, "./", 2) == 0) path += 2;
  char cwd[velmor::kPathSize];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    ia_log(-1, "FATAL_ERROR: Cannot determine absolute path for path fragment of %s\n", path);
    vIaExit(-1);
  }
  std::string absolute = cwd;
  if (absolute != "/") absolute += '/';
  return absolute + path;
}

int update_file_stat(const std::string& path, int from, int to) {
  std::string landed;
  const int error = rename_state(path, from, to, &landed);
  const std::string source = suffixed(path, from);
  const std::string target = suffixed(path, to);
  if (error == 0) {
    if (landed != target) {
      ia_log(-1, "WARNING: %s already exists, %s marked %s instead\n", target.c_str(),
             source.c_str(), landed.c_str());
    }
    return 0;
  }
  if (error == EEXIST && to == kStatePrepared) return kStateNameTaken;
  if (error == ENOENT) {
    ia_log(-1, "ERROR: Couldn't open() source file when attempting to rename %s to %s.\n",
           source.c_str(), target.c_str());
  } else {
    ia_log(-1, "ERROR: Error encountered in attempting to rename %s to %s.\n", source.c_str(),
           target.c_str());
  }
  return -1;
}

std::string seq_file_name(int n) {
  char name[velmor::kPathSize + 16];
  std::snprintf(name, sizeof name, "%s/seq%04d", ia_seqpath, n % kSeqFileCount);
  return name;
}

namespace {

// The whole content of a mapping file (a path, bounded by the path size), or
// nothing when there is no such file.
std::optional<std::string> read_seq_file(const std::string& name) {
  Fd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  char chunk[4096];
  while (content.size() < static_cast<size_t>(velmor::kPathSize)) {
    ssize_t n_read = ::read(file.get(), chunk, sizeof chunk);
    if (n_read < 0 && errno == EINTR) continue;
    if (n_read <= 0) break;
    content.append(chunk, static_cast<size_t>(n_read));
  }
  return content;
}

}  // namespace

int save_name_for_seq(int n, const std::string& path) {
  const std::string name = seq_file_name(n);
  // Numbers wrap: a document 10,000 files back still waiting for its report
  // loses its mapping here, and its file will keep the prepared state.
  if (std::optional<std::string> older = read_seq_file(name); older && !older->empty()) {
    ia_log(-1, "WARNING: Sequence mapping file %s still named %s, which stays prepared\n",
           name.c_str(), older->c_str());
  }
  Fd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file || !velmor::write_all(file.get(), path.data(), path.size())) {
    ia_log(-1, "ERROR: Cannot write sequence mapping file %s for %s, errno = %d\n", name.c_str(),
           path.c_str(), errno);
    return -1;
  }
  return 0;
}

bool get_file_for_seq(int n, std::string* path) {
  const std::string name = seq_file_name(n);
  // The file holds the path and nothing else, blanks included.
  std::optional<std::string> content = read_seq_file(name);
  if (!content) return false;
  ::unlink(name.c_str());
  if (content->empty()) return false;
  *path = *content;
  return true;
}

int process_file(tctl* rec, Fd& file, const std::string& path, int open_error) {
  // A file dropped under the name of one still in flight waits its turn:
  // taking it now would replace the older one.
  if (struct stat st{}; ::lstat(suffixed(path, kStatePrepared).c_str(), &st) == 0) {
    if (logged_once.first(path)) {
      ia_log(-1, "WARNING: %s waits until %s is no longer in use\n", path.c_str(),
             suffixed(path, kStatePrepared).c_str());
    }
    return -1;
  }
  logged_once.forget(path);
  const int n = dir_sequence.fetch_add(1) + 1;
  // A document whose report cannot find its file still goes out; only the
  // final rename is lost, and the error says so.
  save_name_for_seq(n, path);
  rec->seq_id[0] = ia_pid;
  rec->seq_id[1] = ia_get_thread();
  rec->seq_id[2] = n;
  if (update_file_stat(path, kStateWaiting, kStatePrepared) != 0) {
    // A file that keeps its waiting name would be taken and sent again on
    // every pass.
    ::unlink(seq_file_name(n).c_str());
    ia_log(-1, "ERROR: Cannot mark %s as taken, not sent\n", path.c_str());
    return -1;
  }
  ia_log(1, "Processing file %s\n", path.c_str());

  bool at_end = false;
  int error = open_error;
  const int length = file ? read_input(file.get(), rec->ibufferp.get(), &at_end, &error) : -1;
  file.reset();
  if (length < 0) {
    ia_log(-1, "ERROR: Cannot read %s, returned errno %d\n", path.c_str(), error);
    return fail_input(rec, kStatusCannotReadInput);
  }
  if (!at_end) {
    ia_log(-1, "INTERNAL ERROR: in file_in_buf(): EOF not found in %s\n", path.c_str());
    return fail_input(rec, kStatusNoEof);
  }
  const int isa_length = std::min(length, velmor::kIsaLength);
  std::memcpy(rec->isa_line, rec->ibufferp.get(), static_cast<size_t>(isa_length));
  rec->isa_line[isa_length] = '\0';
  rec->imsg_length = length;
  return send_to_hub(rec);
}

int found_file(Fd& file, const std::string& path, int priority, int open_error) {
  tctl rec{};
  rec.tp_index = -1;
  rec.tctl_type = kTctlInterfacePrepare;
  std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s", ia_listen_socaddr);
  rec.iPriority = priority;
  rec.ibufferp.reset(new (std::nothrow) char[kDirBufferSize]);
  if (rec.ibufferp == nullptr) {
    ia_log(-1, "ERROR: Cannot allocate the input buffer for %s\n", path.c_str());
    return -1;
  }
  rec.ibuf_length = kDirBufferSize;
  int result = process_file(&rec, file, path, open_error);
  clear_tctl(&rec);
  return result;
}

namespace {

// One input name the reader met. Opened without following a link and without
// waiting for a writer, and taken only when it is a regular file. True when
// it went to found_file (which leaves it waiting while its prepared name is in
// use).
bool look_at(const std::string& path, int priority) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int open_error = file ? 0 : errno;
  bool regular = true;
  if (file) {
    struct stat st {};
    regular = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
  } else if (open_error == ELOOP || open_error == ENXIO) {
    regular = false;  // a link, a socket
  }
  if (!regular) {
    file.reset();
    fail_not_regular(path);
    return false;
  }
  if (open_error == ENOENT) return false;  // gone since the listing
  if (open_error != 0 && open_error != EACCES && open_error != EPERM) {
    // Likely passing (no descriptors left, say): tried again on the next pass.
    if (logged_once.first(path)) {
      ia_log(-1, "ERROR: Cannot open %s for reading, errno = %d\n", path.c_str(), open_error);
    }
    return false;
  }
  found_file(file, path, priority, open_error);
  return true;
}

}  // namespace

int dir_in_buf(tctl* blank, const char* indir) {
  const std::string directory = absolute_dir(indir);
  bool took_file = false;
  while (ia_shutdown.load() == 0) {
    if (oneshot_flag != 0 && took_file) {
      ia_log(-2, "Done with readdir OneShot loop\n");
      return 0;
    }
    DirPtr dir(::opendir(directory.c_str()));
    if (dir == nullptr) {
      ia_log(-1, "ERROR: cannot open %s - exiting\n", directory.c_str());
      transaction_logging(blank, kStatusCannotOpenDir);
      return -1;
    }
    const bool debug = (debug_level & kDebugDirectory) != 0;
    while (ia_shutdown.load() == 0) {
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        if (debug) ia_log(1, "skipping junk: %s\n", name);
        continue;
      }
      const int priority = priority_of(name);
      if (priority < 0) {
        if (debug) ia_log(1, "skipping junk2:%s\n", name);
        continue;
      }
      if (debug) ia_log(1, "DEBUG: processing %s\n", name);
      const std::string path = directory + "/" + name;
      if (!look_at(path, priority)) continue;
      took_file = true;
      millisleep(ia_interface_delay);
    }
    dir.reset();
    logged_once.end_pass();
    if (ia_shutdown.load() != 0) return 0;
    poll_sleep(dir_poll_delay);
  }
  return 0;
}

int create_directory_read(const char* indir) {
  const int err = reader_thread.start([dir = std::string(indir)] { do_directory_read(dir); });
  if (err != 0) {
    ia_log(-1, "ERROR: Starting directory read thread for [%s] failed,  errno = %d\n", indir, err);
    return -1;
  }
  return 0;
}

void stop_directory_read() {
  // A reader stuck in a hand-over (the transport has no time-outs) is left to
  // the process exit.
  reader_thread.join_or_detach();
}

int file_out_buf(tctl* rec, const char* data, int length, const char* absdir, const char* prefix) {
  char name[velmor::kPathSize + 64];
  // Only fixed texts and numbers: nothing a peer sends shapes the path.
  std::snprintf(name, sizeof name, "%s/%s%d-%d-%d-XXXXXX", absdir, prefix, rec->seq_id[0],
                rec->seq_id[1], rec->seq_id[2]);
  char name_template[sizeof name];
  std::memcpy(name_template, name, sizeof name);
  Fd file(::mkstemp(name));
  if (!file) {
    ia_log(-1, "ERROR: Cannot create file from %s\n", name_template);
    transaction_logging(rec, kStatusCannotOpenOutput);
    return -1;
  }
  size_t written = 0;
  const bool complete =
      velmor::write_all(file.get(), data, static_cast<size_t>(std::max(length, 0)), &written);
  // The application may act on the file, and the server on our report, at
  // once: the bytes are on disk before either sees them.
  if (!complete || ::fsync(file.get()) != 0) {
    ia_log(-1, "ERROR: Cannot write %s, returned errno %d\n", name, static_cast<int>(written));
    transaction_logging(rec, kStatusCannotWriteOutput);
    return -1;
  }
  file.reset();
  const char* base = basename2(name);
  char final_name[velmor::kPathSize + 64];
  std::snprintf(final_name, sizeof final_name, "%s%s", base, rec->iPriority == 1 ? ".hpr" : ".edi");
  if (safe_rename(name, final_name, absdir, 0) != 0) {
    // Without its suffix the application never sees the file.
    transaction_logging(rec, kStatusCannotWriteOutput);
    return -1;
  }
  return 0;
}

int dir_out_buf(tctl* rec, const char* data, int length, const char* outdir, const char* prefix) {
  const std::string directory = absolute_dir(outdir);
  return file_out_buf(rec, data, length, directory.c_str(), prefix);
}

int dir_start_intake(tctl* /*blank*/) {
  if (create_directory_read(ia_dirpath2) != 0) {
    std::printf("Failure in directory read, terminating\n");
    std::fflush(stdout);
    return kExitReaderFailed;
  }
  return 0;
}

void dir_stop_intake() { stop_directory_read(); }

int dir_from_server(tctl* rec) {
  // A document without text is written as an empty file.
  const int length = rec->ibufferp != nullptr ? rec->ibuf_length : 0;
  if (dir_out_buf(rec, rec->ibufferp.get(), length, ia_dirpath, "ia-") != 0) return -1;
  ia_log(1, "Message file written, seq_id = [%d,%d,%d]\n", rec->seq_id[0], rec->seq_id[1],
         rec->seq_id[2]);
  transaction_logging(rec, kStatusOk);
  return 0;
}

int dir_trans_report(tctl* rec, int /*iPriority*/, int seq3) {
  log_transaction(rec, rec->status);
  // Mapping files are reused by every run: a late report of an earlier run
  // must not rename the file that now holds its number.
  if (rec->seq_id[0] != ia_pid) {
    ia_log(-1,
           "WARNING: Transaction Report for seq_id [%d,%d,%d] was not sent by this process - no "
           "input file renamed\n",
           rec->seq_id[0], rec->seq_id[1], rec->seq_id[2]);
    return 0;
  }
  std::string path;
  if (!get_file_for_seq(seq3, &path)) return 0;
  update_file_stat(path, kStatePrepared, rec->status == kStatusOk ? kStateSent : kStateFailed);
  return 0;
}
