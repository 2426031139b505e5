// File-system helpers shared by the programs: existence checks, removal, a
// rename that can end the process, and a millisecond sleep that survives
// signals.
#include "common/ia_filesup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/fd.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"

namespace {

// Reports a missing (null) argument on standard error; true when it is missing.
bool arg_missing(const void* arg, int line) {
  if (arg != nullptr) return false;
  ia_assert_failed("ia_filesup", line);
  return true;
}

}  // namespace

int iFileExists(const char* path) {
  if (arg_missing(path, __LINE__)) return 2;
  struct stat st;
  if (path[0] == '\0' || ::stat(path, &st) != 0) return 2;
  return 1;
}

int iFileRemove(const char* path) {
  if (arg_missing(path, __LINE__)) return -1;
  if (iFileExists(path) != 1) return -1;
  return ::remove(path) == 0 ? 0 : -1;
}

int safe_rename(const char* source, const char* name, const char* directory, int fatal) {
  if (arg_missing(source, __LINE__) || arg_missing(name, __LINE__) ||
      arg_missing(directory, __LINE__)) {
    return -1;
  }
  char target[2 * velmor::kPathSize + 1];
  std::snprintf(target, sizeof target, "%s/%s", directory, name);
  if (::rename(source, target) == 0) return 0;

  const bool readable = velmor::Fd(::open(source, O_RDONLY | O_CLOEXEC)).valid();

  if (readable && fatal) {
    ia_log(-1, "FATAL ERROR: Error encountered in attempting to rename %s to %s.\n", source,
           target);
    vIaExit(-1);
  }
  if (!readable) {
    ia_log(-1, "ERROR: Couldn't open() source file when attempting to rename %s to %s.\n", source,
           target);
  } else {
    ia_log(-1, "ERROR: Error encountered in attempting to rename %s to %s.\n", source, target);
  }
  return -1;
}

const char* basename2(const char* path) {
  if (arg_missing(path, __LINE__)) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

int millisleep(int milliseconds) {
  if (milliseconds <= 0) return 0;
  struct timespec wanted = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  struct timespec left;
  while (::nanosleep(&wanted, &left) != 0) {
    if (errno != EINTR && errno != EAGAIN) {
      ia_log(-1, "ERROR: %s, millisleep, nanosleep returned %d\n", program, errno);
      return 0;
    }
    wanted = left;
  }
  return 0;
}

int verify_dir(const char* path) {
  if (arg_missing(path, __LINE__)) return -1;
  struct stat st;
  return ::stat(path, &st) == 0 ? 0 : -1;
}

// The label names the file for the caller's own message; the check is the same.
int vVerifyFile(const char* path, const char* /*label*/) { return verify_dir(path); }

// Renames without ever replacing an existing file: 0, or -1 with errno set
// (EEXIST when `target` is in use).
int rename_no_replace(const char* source, const char* target) {
  if (::renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link refuses a name in use too.
  if (::link(source, target) != 0) return -1;
  if (::unlink(source) != 0) {
    // Both names left would take the file again; undo.
    const int error = errno;
    ::unlink(target);
    errno = error;
    return -1;
  }
  return 0;
}
