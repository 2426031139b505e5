// Helpers shared by the unit tests: a scratch directory, the capture of
// standard output or standard error into a file, whole-file reads and writes,
// and a shell command run for its exit status and output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ia_log.h"
#include "common/ia_startup.h"

namespace velmor_test {

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct CommandResult {
  bool ran = false;    // the shell could be started
  int status = -1;     // exit status; -1 when the shell did not exit normally
  std::string output;  // standard output and standard error
};

// Runs `command` through the shell, its standard error folded into its output.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  r.ran = true;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  const int rc = ::pclose(pipe);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

// Sends a standard descriptor (1 or 2) into a temporary file until release().
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    std::FILE* tmp = std::tmpfile();
    if (saved_ < 0 || tmp == nullptr) std::abort();
    tmp_ = tmp;
    ::dup2(::fileno(tmp_), fd_);
  }
  ~CapturedFd() { release(); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Restores the descriptor and returns what was written to it.
  std::string release() {
    if (tmp_ == nullptr) return text_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::string text;
    char buf[4096];
    ::lseek(::fileno(tmp_), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(::fileno(tmp_), buf, sizeof buf)) > 0;) text.append(buf, n);
    std::fclose(tmp_);
    tmp_ = nullptr;
    text_ = text;
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* tmp_ = nullptr;
  std::string text_;
};

}  // namespace velmor_test
