// A small owning file descriptor: closes exactly once, on destruction or reset.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <utility>

namespace velmor {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing (for descriptors handed to another owner).
  int release() { return std::exchange(fd_, -1); }

  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all `len` bytes, going on after short writes and interruptions.
// False when a write fails; `*written` (when given) tells how far it got.
inline bool write_all(int fd, const void* data, size_t len, size_t* written = nullptr) {
  const char* next = static_cast<const char*>(data);
  size_t done = 0;
  bool complete = true;
  while (done < len) {
    ssize_t n = ::write(fd, next + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return complete;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
// A stdio stream closed with its owner.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace velmor
