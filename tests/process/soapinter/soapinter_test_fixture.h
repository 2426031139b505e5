// The SOAP interface's process-test site: the socket interface's installation
// (real logger and client hub, stand-in IAP and server) with the interface
// section turned into a SOAP interface; and the application's side, none of it
// ours: curl posting literal SOAP 1.2 envelopes, a zeep client built from the
// published WSDL, and a Python HTTP server offering Velmor3Response_svc.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/process/sockinter/sockinter_test_fixture.h"
#include "tests/support/tls_peer.h"

extern char** environ;

namespace velmor::testing {

inline const fs::path kSoapTestDir = fs::path(VELMOR_SOURCE_DIR) / "tests/process/soapinter";
inline const fs::path kRequestWsdl =
    fs::path(VELMOR_SOURCE_DIR) / "interfaces/soapinter/Velmor3RequestService.wsdl";
inline const fs::path kResponseWsdl =
    fs::path(VELMOR_SOURCE_DIR) / "interfaces/soapinter/Velmor3ResponseService.wsdl";
// The system's Python, which has zeep (another python3 may come first on PATH).
inline constexpr char kPython[] = "/usr/bin/python3";
inline constexpr char kCurl[] = "/usr/bin/curl";

inline constexpr char kEnvNs[] = "http://www.w3.org/2003/05/soap-envelope";

// A SOAP 1.2 request as an integrator writes it by hand: `body` is what stands
// in the Body.
inline std::string envelope(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") +
         R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV=")" + kEnvNs +
         R"(" xmlns:nvk1="urn:velmor:Velmor3Request" xmlns:nvk2="urn:velmor:Velmor3Response">)" +
         "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
// Text as XML character data.
inline std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}
inline std::string request_envelope(bool hipriority, const std::string& text) {
  return envelope(std::string("<nvk1:hipriority>") + (hipriority ? "true" : "false") +
                  "</nvk1:hipriority><nvk1:request>" + xml_escaped(text) + "</nvk1:request>");
}

// The HTTP header of a SOAP 1.2 request with a body of `length` bytes.
inline std::string post_header(size_t length) {
  return "POST / HTTP/1.1\r\nHost: soap\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A program of the application's side run as a child of the test, its
// standard output and error in files. Killed and reaped with the object.
class Child {
 public:
  static std::unique_ptr<Child> start(std::vector<std::string> argv, const fs::path& out,
                                      const fs::path& err) {
    std::vector<char*> args;
    for (std::string& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::unique_ptr<Child> child(new Child(out, err));
    const int spawned =
        posix_spawn(&child->pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
      return nullptr;
    }
    return child;
  }
  ~Child() {
    if (status_.has_value()) return;
    ::kill(pid_, SIGKILL);
    int wait_status = 0;
    while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (128 + signal), or nothing when the program has not
  // ended within `timeout`.
  std::optional<int> wait_exit(milliseconds timeout) {
    wait_until([this] { return reap(); }, timeout);
    return status_;
  }
  bool running() { return !reap(); }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  Child(fs::path out, fs::path err) : out_(std::move(out)), err_(std::move(err)) {}
  bool reap() {
    if (status_.has_value()) return true;
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return true;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_;
  fs::path err_;
};

// What curl got: its exit status, the HTTP status (0 when no response came),
// the response's header lines and its body.
struct CurlReply {
  int exit = -1;
  int http = 0;
  std::string headers;
  std::string body;
};

// One call made with curl. `args` choose the method and what is sent.
class CurlCall {
 public:
  CurlCall(const fs::path& dir, const std::string& name, int port,
           const std::vector<std::string>& args)
      : body_(dir / (name + ".reply")), headers_(dir / (name + ".headers")) {
    std::vector<std::string> argv = {kCurl, "-s",           "-S", "-D",           headers_.string(),
                                     "-o",  body_.string(), "-w", "%{http_code}", "-m",
                                     "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    child_ = Child::start(argv, dir / (name + ".out"), dir / (name + ".err"));
  }
  bool started() const { return child_ != nullptr; }
  bool running() { return child_ != nullptr && child_->running(); }
  std::optional<CurlReply> finish(milliseconds timeout = milliseconds(30000)) {
    if (child_ == nullptr) return std::nullopt;
    std::optional<int> status = child_->wait_exit(timeout);
    if (!status.has_value()) return std::nullopt;
    CurlReply reply;
    reply.exit = *status;
    reply.http = std::atoi(child_->out().c_str());
    reply.body = read_file(body_);
    reply.headers = read_file(headers_);
    return reply;
  }
  std::string describe() const {
    return child_ == nullptr ? "not started" : child_->out() + child_->err();
  }

 private:
  fs::path body_;
  fs::path headers_;
  std::unique_ptr<Child> child_;
};

// curl's arguments for a POST of `xml` as a SOAP 1.2 request, the envelope
// written to a file first.
inline std::vector<std::string> soap_post(const fs::path& dir, const std::string& name,
                                          const std::string& xml) {
  const fs::path file = dir / (name + ".xml");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return {"-H", "Content-Type: application/soap+xml; charset=utf-8", "--data-binary",
          "@" + file.string()};
}

// The application's response service (soap_app.py): one JSON line per call.
class AppService {
 public:
  AppService(const fs::path& dir, int port, bool fault) {
    std::vector<std::string> argv = {kPython,  (kSoapTestDir / "soap_app.py").string(),
                                     "--port", std::to_string(port),
                                     "--wsdl", kResponseWsdl.string()};
    if (fault) argv.push_back("--fault");
    const std::string name = "app-" + std::to_string(port) + (fault ? "-fault" : "");
    child_ = Child::start(argv, dir / (name + ".out"), dir / (name + ".err"));
    listening_ = child_ != nullptr && next_event("listening", milliseconds(30000)).has_value();
  }
  bool listening() const { return listening_; }

  // The next line of event `name`, waited for.
  std::optional<PeerEvent> next_event(const std::string& name,
                                      milliseconds timeout = milliseconds(30000)) {
    std::optional<PeerEvent> found;
    wait_until(
        [&] {
          const std::string out = child_->out();
          size_t start = 0;
          for (size_t line = 0;; ++line) {
            const size_t end = out.find('\n', start);
            if (end == std::string::npos) return false;
            if (line >= seen_) {
              seen_ = line + 1;
              PeerEvent event{out.substr(start, end - start)};
              if (event.name() == name) {
                found = event;
                return true;
              }
            }
            start = end + 1;
          }
        },
        timeout);
    return found;
  }
  std::string describe() const { return child_ == nullptr ? "" : child_->out() + child_->err(); }

 private:
  std::unique_ptr<Child> child_;
  size_t seen_ = 0;  // lines of the output already looked at
  bool listening_ = false;
};

// The socket interface's installation with a SOAP interface in its place:
// same section name, ports and trading-partner file. `keys` go to the section;
// with an `out_path`, outsocket_port is the full URL of that path. Without
// `start_hub` the client hub is left for the test to start.
inline std::unique_ptr<SockSite> soap_site(KeyValues keys = {{"debug", "9"}},
                                           const std::string& out_path = "",
                                           bool start_hub = true) {
  std::unique_ptr<SockSite> site = SockSite::create();
  if (site == nullptr) return nullptr;
  if (!out_path.empty()) {
    keys.emplace_back("outsocket_port", "http://" + site->install->address(kOutSlot) + out_path);
  }
  InstallLayout layout;
  layout.processes = {
      {"logger", "LOGGER_PROCESS", "logger", {}},
      {"client", "CLIENT_PROCESS", "", {}},
      {"iap", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
      {kSockName, "SOAP_INTER_PROCESS", kSockName, std::move(keys)},
  };
  site->install->write_config(layout);
  fs::create_directories(site->install->root() / "apps");
  if (!site->start("logger", "logger", "logger") ||
      (start_hub && !site->start("client", "client", "")) ||
      !site->start("soapinter", kSockName, kSockName)) {
    return nullptr;
  }
  return site;
}

inline fs::path apps_dir(const SockSite& site) { return site.install->root() / "apps"; }

// Starts curl against the interface's insocket_port. The interface numbers
// connections in the order it accepts them: the call's number goes to *seq,
// so a caller starts the next connection only once this one was taken.
inline std::unique_ptr<CurlCall> curl(SockSite& site, const std::string& name,
                                      const std::vector<std::string>& args, int* seq = nullptr) {
  auto call = std::make_unique<CurlCall>(apps_dir(site), name, site.in_port(), args);
  ++site.connections;
  if (seq != nullptr) *seq = site.connections;
  return call;
}

// Starts the zeep client: one call of Velmor3Request_svc built from the WSDL.
inline std::unique_ptr<Child> zeep_call(SockSite& site, const std::string& name, bool hipriority,
                                        const std::string& text, int* seq = nullptr) {
  const fs::path dir = apps_dir(site);
  const fs::path payload = dir / (name + ".txt");
  std::ofstream(payload, std::ios::binary | std::ios::trunc) << text;
  auto child =
      Child::start({kPython, (kSoapTestDir / "zeep_client.py").string(), kRequestWsdl.string(),
                    "http://127.0.0.1:" + std::to_string(site.in_port()) + "/",
                    hipriority ? "true" : "false", payload.string()},
                   dir / (name + ".out"), dir / (name + ".err"));
  ++site.connections;
  if (seq != nullptr) *seq = site.connections;
  return child;
}

// The nvk1:status of a response envelope, or nothing when it has none.
inline std::optional<int> status_of(const std::string& xml) {
  const std::string open = "<nvk1:status>";
  const size_t at = xml.find(open);
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(xml.c_str() + at + open.size());
}

}  // namespace velmor::testing
