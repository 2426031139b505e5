// The Python TLS peer as a child process (see tls_peer.h): started with
// posix_spawn (the test process has threads), its stdout and stderr read by
// one thread into lines, waits served from those lines under one mutex.
#include "tests/support/tls_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/fd.h"

// Declared here for posix_spawn, so the child gets the test process's environment as it stands.
extern char** environ;

namespace velmor::testing {

namespace {

// The path is joined at compile time from the VELMOR_SOURCE_DIR macro and the script's relative
// path, by string literal concatenation.
constexpr const char* kScript = VELMOR_SOURCE_DIR "/tests/support/tls_peer.py";

// Skips only spaces and tabs; a newline never appears inside one event line.
void skip_space(std::string_view s, size_t* pos) {
  while (*pos < s.size() && (s[*pos] == ' ' || s[*pos] == '\t')) ++*pos;
}

// Writes the code point as one to four UTF-8 bytes; for example 0xE9 gives 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9.
void append_utf8(std::string* out, unsigned long code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Reads exactly four hex digits at `pos`, in either case, so "00e9" gives 233. It returns nothing
// when fewer than four characters remain or any of them is not hex.
std::optional<unsigned long> hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return std::nullopt;
  unsigned long value = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    char c = s[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned long>(digit);
  }
  return value;
}

// A JSON string starting at s[*pos] == '"'; advances past its closing quote.
std::optional<std::string> json_string(std::string_view s, size_t* pos) {
  std::string out;
  // Starts one past the opening quote; the caller has already checked that s[*pos] is '"'.
  size_t i = *pos + 1;
  while (i < s.size() && s[i] != '"') {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    // A backslash as the last character is a truncated escape, so the whole string fails.
    if (++i >= s.size()) return std::nullopt;
    char c = s[i++];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        std::optional<unsigned long> code = hex4(s, i);
        if (!code) return std::nullopt;
        i += 4;
        // A surrogate pair, as Python writes characters beyond the BMP.
        if (*code >= 0xD800 && *code < 0xDC00 && i + 1 < s.size() && s[i] == '\\' &&
            s[i + 1] == 'u') {
          std::optional<unsigned long> low = hex4(s, i + 2);
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        append_utf8(&out, *code);
        break;
      }
      default:
        // Any other escaped character stands for itself.
        out.push_back(c);
        break;  // \" \\ \/
    }
  }
  // Without a closing quote the string fails, and *pos is left where it was.
  if (i >= s.size()) return std::nullopt;
  *pos = i + 1;
  return out;
}

// posix_spawn does not search PATH, so the interpreter's full path is found here. PATH entries are
// tried in order, and an empty entry means the current directory. "/usr/bin:/bin" is used when
// PATH is unset, and /usr/bin/python3 when nothing matches; a missing interpreter then shows up as
// a spawn failure.
std::string python() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/python3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/python3";
}

// Uses the shell's convention: a normal exit gives its code, a death by SIGKILL (9) gives 137, and
// anything else gives -1.
int decode_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

// Walks the object key by key and returns the first key that matches, so keys after it are never
// checked. A value that is not a string is the raw text up to the next ',' or '}', with trailing
// blanks trimmed; for {"event": "x", "port": 4433} and "port" that gives "4433". "{}", text that
// is not an object, and a malformed pair before the match all give nothing.
std::optional<std::string> field(std::string_view line, std::string_view name) {
  size_t pos = 0;
  skip_space(line, &pos);
  if (pos >= line.size() || line[pos] != '{') return std::nullopt;
  ++pos;
  while (true) {
    skip_space(line, &pos);
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    std::optional<std::string> key = json_string(line, &pos);
    skip_space(line, &pos);
    if (!key || pos >= line.size() || line[pos] != ':') return std::nullopt;
    ++pos;
    skip_space(line, &pos);
    std::optional<std::string> value;
    if (pos < line.size() && line[pos] == '"') {
      value = json_string(line, &pos);
      if (!value) return std::nullopt;
    } else {
      // A nested object or array would be cut at its first comma or brace.
      size_t end = line.find_first_of(",}", pos);
      if (end == std::string_view::npos) return std::nullopt;
      size_t last = end;
      while (last > pos && (line[last - 1] == ' ' || line[last - 1] == '\t')) --last;
      value = std::string(line.substr(pos, last - pos));
      pos = end;
    }
    // The key is compared only after its value is parsed, so `pos` has already moved past that
    // value when the scan goes on.
    if (*key == name) return value;
    skip_space(line, &pos);
    if (pos >= line.size() || line[pos] != ',') return std::nullopt;
    ++pos;
  }
}

long PeerEvent::number(std::string_view key, long fallback) const {
  std::optional<std::string> text = field(key);
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  long value = std::strtol(text->c_str(), &end, 10);
  // All of the text must be digits for strtol, so "1.5", "12abc" and "true" all give `fallback`.
  return *end == '\0' ? value : fallback;
}

std::unique_ptr<TlsPeer> TlsPeer::start(const std::vector<std::string>& args,
                                        milliseconds timeout) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these pipes out of any other child process. The dup2 actions below give the
  // child copies that stay open across exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  // The Fd wrappers close both ends on every early return.
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::string interpreter = python();
  // "-u" stops Python buffering its output, so each event line reaches the pipe as soon as it is
  // printed.
  std::vector<std::string> words{interpreter, "-u", kScript};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into `words`, which must stay alive until posix_spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // The peer is made before the spawn so the child's pid is written straight into pid_.
  std::unique_ptr<TlsPeer> peer(new TlsPeer());
  int spawned =
      posix_spawn(&peer->pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // With pid_ at -1, the destructor neither kills nor waits.
    peer->pid_ = -1;
    ADD_FAILURE() << "cannot start " << interpreter << ": " << std::strerror(spawned);
    return nullptr;
  }
  // The parent must drop its write ends, or the reader would never see end of file after the child
  // exits.
  out_write.reset();
  err_write.reset();
  // The reader thread takes ownership of both read ends and closes them when it finishes.
  peer->reader_ =
      std::thread(&TlsPeer::read_output, peer.get(), out_read.release(), err_read.release());

  // Returning null here destroys `peer`, whose destructor kills and reaps the child and joins the
  // reader.
  if (!args.empty() && args[0] == "server") {
    std::optional<PeerEvent> listening = peer->wait_event("listening", timeout);
    if (!listening || listening->number("port") <= 0) {
      ADD_FAILURE() << "the TLS peer did not listen:\n" << peer->describe();
      return nullptr;
    }
    peer->port_ = static_cast<int>(listening->number("port"));
  }
  return peer;
}

TlsPeer::~TlsPeer() {
  // A child already reaped by wait_exit is not signalled again. The kill ends the child's output,
  // which lets the join below return.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int wait_status = 0;
    // Retries only when a signal interrupts the wait.
    while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
}

void TlsPeer::read_output(int out_fd, int err_fd) {
  Fd out(out_fd), err(err_fd);
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  char buf[4096];
  // poll ignores negative descriptors, so a stream that has closed drops out of the set. The loop
  // ends once both streams are closed.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // A poll error other than EINTR ends reading as though both streams had closed.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // An interrupted read is retried on the next poll.
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      // End of file or a read error retires that stream; its Fd still closes it when the function
      // returns.
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i == 1) {
        stderr_.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Text after the last newline waits in partial_line_ until its line is complete. taken_
      // grows in step with events_.
      partial_line_.append(buf, static_cast<size_t>(n));
      size_t newline;
      while ((newline = partial_line_.find('\n')) != std::string::npos) {
        events_.push_back({partial_line_.substr(0, newline)});
        taken_.push_back(false);
        partial_line_.erase(0, newline + 1);
      }
      changed_.notify_all();
    }
  }
  // Setting output_closed_ lets waiters give up at once instead of sitting out their time-out.
  std::lock_guard lock(mu_);
  output_closed_ = true;
  changed_.notify_all();
}

std::optional<PeerEvent> TlsPeer::wait_event(const std::string& name, milliseconds timeout,
                                             const std::function<bool(const PeerEvent&)>& match) {
  // A single deadline covers every wakeup, so spurious or unrelated notifications cannot stretch
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t checked = 0;
  while (true) {
    // Events before `checked` were already rejected for this name and match, so only new ones are
    // scanned.
    for (size_t i = checked; i < events_.size(); ++i) {
      if (taken_[i] || events_[i].name() != name) continue;
      if (match && !match(events_[i])) continue;
      taken_[i] = true;
      return events_[i];
    }
    checked = events_.size();
    // Nothing more will come once the peer's output has ended.
    if (output_closed_) return std::nullopt;
    // If events arrived just as the deadline passed, they are scanned once more; the next
    // wait_until then times out at once.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        checked == events_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<PeerEvent> TlsPeer::events() const {
  std::lock_guard lock(mu_);
  // A copy taken under the lock, including events that waits have already returned.
  return events_;
}

// Polls with WNOHANG every 10 ms until the deadline. A status, once got, is kept in exit_status_,
// so later calls and the destructor do not wait again.
std::optional<int> TlsPeer::wait_exit(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_status_) {
    int wait_status = 0;
    pid_t got = ::waitpid(pid_, &wait_status, WNOHANG);
    // A return of 0 means the child is still running.
    if (got == pid_) {
      exit_status_ = decode_status(wait_status);
    } else if (got < 0 && errno != EINTR) {
      exit_status_ = -1;  // reaped by someone else: the status is lost
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  return exit_status_;
}

std::string TlsPeer::stderr_text() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string TlsPeer::describe() const {
  std::lock_guard lock(mu_);
  std::string text = "events:\n";
  for (const PeerEvent& event : events_) text += "  " + event.line + "\n";
  // A line cut off by a crash still shows up in failure messages.
  if (!partial_line_.empty()) text += "  (unfinished) " + partial_line_ + "\n";
  text += "stderr:\n" + stderr_;
  return text;
}

}  // namespace velmor::testing
