// Small installation trees for velmorctl's unit tests: a temporary core
// directory the test writes files into, removed with the object, and a way
// to run the command line in-process and keep what it printed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/velmorctl/commands.h"

namespace velmor::ctl::testing {

namespace fs = std::filesystem;

// A 105-character ISA line from `sender` to `receiver` under `control`, with
// `sep` as its element separator (up to the component separator, no
// segment terminator).
inline std::string isa_line(const std::string& sender, const std::string& receiver,
                            const std::string& control, char sep = '*') {
  auto id = [](std::string s) {
    s.resize(15, ' ');
    return s;
  };
  std::string isa = "ISA*00*          *00*          *ZZ*" + id(sender) + "*ZZ*" + id(receiver) +
                    "*240315*0930*U*00401*" + control + "*0*T*>";
  for (char& c : isa) {
    if (c == '*') c = sep;
  }
  return isa;
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "velmorctl-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    core_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(core_, ec);
  }

  // Writes `text` to core/relative, making its directories.
  fs::path write(const fs::path& relative, const std::string& text) const {
    const fs::path path = core_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  struct Run {
    int code = -1;
    std::string out;
    std::string err;
  };
  // velmorctl --dir core ARGS..., in this process.
  Run ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--dir", core_.string()});
    std::ostringstream out, err;
    Run r;
    r.code = velmorctl_main(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  fs::path core_;
};

}  // namespace velmor::ctl::testing
