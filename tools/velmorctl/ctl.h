// velmorctl's shared vocabulary: exit codes, the error a command raises, and
// the output every command writes through (text lines, or one JSON document).
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>

namespace velmor::ctl {

// Exit codes of every command.
enum Exit : int {
  kExitOk = 0,       // done, nothing wrong found
  kExitFound = 1,    // the command found something wrong (or nothing to show)
  kExitUsage = 2,    // bad command line, or a refused request
  kExitInstall = 3,  // the installation (configuration, files) cannot be read
};

// Raised by the reader and by commands; the main prints "velmorctl: what" and
// exits with `code`.
class CtlError : public std::runtime_error {
 public:
  CtlError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Where a command's results go. In text mode commands write lines; in JSON
// mode they fill doc(), printed once when the run ends. Warnings and errors go
// to the error stream as "velmorctl: ..." in both modes.
class Output {
 public:
  Output(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}
  bool json() const { return json_; }
  nlohmann::json& doc() { return doc_; }
  // A line of text output (nothing in JSON mode).
  void line(const std::string& text);
  // "velmorctl: text" on the error stream.
  void warn(const std::string& text);
  // Prints the JSON document (JSON mode only; an empty one prints as {}).
  void finish();
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

 private:
  bool json_;
  std::ostream& out_;
  std::ostream& err_;
  nlohmann::json doc_ = nlohmann::json::object();
};

}  // namespace velmor::ctl
