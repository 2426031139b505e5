// The logger's metrics file, read as a scraper reads it (the Python client's
// OpenMetrics parser): written at start-up with every counter at zero, then
// with the reports, statuses and failed-message files of a real stream, and a
// last time at shutdown; never visible half-written; and a file that cannot be
// written is logged while the logger goes on recording.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/openmetrics_parser.h"
#include "tests/support/scratch_install.h"

namespace velmor::testing {
namespace {

using velmor_test::openmetrics_key;
using velmor_test::parse_openmetrics;
using velmor_test::ParsedMetrics;

constexpr const char* kLoggerDir = "logger";
constexpr const char* kFileName = "velmor.prom";
constexpr const char* kTransLogs[] = {"client_trans.log", "receipt_trans.log", "server_trans.log",
                                      "hipri_trans.log", "rec_inc_trans.log"};
constexpr const char* kTransactions = "velmor_transactions_total";
constexpr const char* kSaved = "velmor_failed_message_files_total";
constexpr const char* kLastReport = "velmor_last_report_timestamp_seconds";

const std::string kText = "ISA*00*          *00*~GS*PO~ST*850*0001~SE*2*0001~";
const std::string kDer("\x30\x82\x00\x05\x02\x01\x00\x04\x00", 9);

std::string transactions(const std::string& log, int status) {
  return openmetrics_key(kTransactions, {{"log", log}, {"status", std::to_string(status)}});
}
std::string saved(const std::string& directory, const std::string& kind) {
  return openmetrics_key(kSaved, {{"directory", directory}, {"kind", kind}});
}
std::string last_report(const std::string& process) {
  return openmetrics_key(kLastReport, {{"process", process}});
}

// The counters of a run that has recorded nothing.
std::map<std::string, double> zero_counters() {
  std::map<std::string, double> zero;
  for (const char* log : kTransLogs) zero[transactions(log, 0)] = 0;
  for (const char* dir : {"to_remote_failed_messages", "from_remote_failed_messages"}) {
    zero[saved(dir, "ascii")] = 0;
    zero[saved(dir, "asn1")] = 0;
  }
  zero[saved("invalid_messages", "asn1")] = 0;
  return zero;
}

// The samples of `parsed` that are counters (every sample but the gauges).
std::map<std::string, double> counters_of(const ParsedMetrics& parsed) {
  std::map<std::string, double> counters;
  for (const auto& [key, value] : parsed.samples) {
    if (key.rfind(kLastReport, 0) != 0) counters[key] = value;
  }
  return counters;
}

tctl report(int type, int status, int n, const std::string& input = "",
            const std::string& output = "") {
  tctl rec = make_report(type, status, {21, 0, n});
  if (!input.empty()) set_input(&rec, input);
  if (!output.empty()) set_output(&rec, output);
  return rec;
}

class LoggerMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmor_test::openmetrics_parser_available()) {
      GTEST_SKIP() << "/usr/bin/python3 has no prometheus_client (scripts/install-deps.sh)";
    }
  }

  // An installation whose logger has metricsfile (in velmor.conf) set to
  // `relative` under the installation's root; that file.
  fs::path make_install(const std::string& relative) {
    const auto layout = [](const std::string& file) {
      return InstallLayout{{{"logger", "LOGGER_PROCESS", kLoggerDir, {{"metricsfile", file}}}}, {}};
    };
    install_ = ScratchInstall::create(layout(""));
    if (install_ == nullptr) return {};
    const fs::path file = install_->root() / relative;
    install_->write_config(layout(file.string()));
    return file;
  }
  void start_logger() {
    auto pid = install_->start("logger", "logger", kLoggerDir, {"-d", "1"});
    ASSERT_TRUE(pid.has_value()) << install_->stderr_of("logger");
    pid_ = *pid;
  }
  bool send(tctl rec) { return install_->send(std::move(rec), install_->logger_address()); }
  fs::path logger_dir() const { return install_->dir(kLoggerDir); }

  std::unique_ptr<ScratchInstall> install_;
  pid_t pid_ = -1;
};

// Watches a directory for as long as it lives: the metrics file only ever
// shows whole (ending with "# EOF"), and nothing but it and its temporary
// files (".velmor.prom.XXXXXX") appears there.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(fs::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~DirectoryWatch() { finish(); }

  // Stops watching; what was seen that should not have been.
  std::vector<std::string> finish() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return wrong_;
  }
  int whole_reads() const { return whole_reads_; }

 private:
  void run() {
    const std::regex temporary(R"(\.velmor\.prom\.[A-Za-z0-9]{6})");
    while (!stop_) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == kFileName) {
          const std::string text = read_file(entry.path());
          if (text.ends_with("# EOF\n")) {
            ++whole_reads_;
          } else if (!text.empty() || fs::exists(entry.path())) {
            wrong_.push_back("partial file: [" + text + "]");
          }
        } else if (!std::regex_match(name, temporary)) {
          wrong_.push_back("unexpected file: " + name);
        }
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  fs::path dir_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> wrong_;
  std::atomic<int> whole_reads_{0};
  std::thread thread_;
};

TEST_F(LoggerMetrics, CountsReportsStatusesAndSavedFilesFromStartUpToShutdown) {
  const fs::path file = make_install(std::string("textfile/") + kFileName);
  ASSERT_NE(install_, nullptr);
  fs::create_directories(file.parent_path());
  DirectoryWatch watch(file.parent_path());
  start_logger();
  if (HasFatalFailure()) return;

  // Start-up: the file is there before the logger counts as started, with
  // the three families and every counter at zero.
  ParsedMetrics parsed = parse_openmetrics(read_file(file));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.families,
            (std::vector<std::string>{"velmor_transactions counter -",
                                      "velmor_failed_message_files counter -",
                                      "velmor_last_report_timestamp_seconds gauge seconds"}));
  EXPECT_EQ(parsed.samples, zero_counters());

  const std::time_t before = std::time(nullptr);
  // First, so that once the counters below are in, so is this one, which
  // counts nowhere but in its sender's time: a type outside the table.
  ASSERT_TRUE(send(report(42, 3, 8)));
  ASSERT_TRUE(send(report(8, 0, 1)));               // inbound delivered
  ASSERT_TRUE(send(report(8, 0, 2)));               // and another
  ASSERT_TRUE(send(report(4, 5, 3, kText, kDer)));  // outbound, partner unreachable
  ASSERT_TRUE(send(report(0, -9, 4, kText)));       // refused by the hub
  ASSERT_TRUE(send(report(2, 17, 5, kDer)));        // signature mismatch
  tctl document = report(0, 0, 6, kText, kDer);     // not a report: refused, kept as files
  document.tctl_type = 8;
  ASSERT_TRUE(send(std::move(document)));
  const std::time_t after = std::time(nullptr);

  std::map<std::string, double> expected = zero_counters();
  expected[transactions("server_trans.log", 0)] = 2;
  expected[transactions("client_trans.log", 5)] = 1;
  expected[transactions("client_trans.log", -9)] = 1;
  expected[transactions("server_trans.log", 17)] = 1;
  expected[saved("to_remote_failed_messages", "ascii")] = 2;
  expected[saved("to_remote_failed_messages", "asn1")] = 1;
  expected[saved("invalid_messages", "asn1")] = 1;
  expected[saved("from_remote_failed_messages", "ascii")] = 1;
  expected[saved("from_remote_failed_messages", "asn1")] = 1;

  // The next periodic write carries them all (a write may also fall between
  // two reports: then the one after it does).
  std::string last_text;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string text = read_file(file);
        if (text == last_text) return false;
        last_text = text;
        parsed = parse_openmetrics(text);
        return parsed.ok && counters_of(parsed) == expected;
      },
      milliseconds(40000)))
      << parsed.error << last_text;
  // Each report's sender by the kind of record it closes, at the time of
  // its last report.
  const char* const processes[] = {"Standard Incoming", "SSL Client", "Std Client", "Std Server",
                                   "Unknown process"};
  for (const char* process : processes) {
    ASSERT_EQ(parsed.samples.count(last_report(process)), 1u) << process << last_text;
    EXPECT_GE(parsed.samples.at(last_report(process)), static_cast<double>(before)) << process;
    EXPECT_LE(parsed.samples.at(last_report(process)), static_cast<double>(after)) << process;
  }
  EXPECT_EQ(parsed.samples.size(), expected.size() + std::size(processes)) << last_text;
  // The counts are those of the files the logger really saved.
  for (const char* dir :
       {"to_remote_failed_messages", "from_remote_failed_messages", "invalid_messages"}) {
    for (const char* kind : {"ascii", "asn1"}) {
      const double files = static_cast<double>(
          files_with_prefix(logger_dir() / dir, std::string(kind) + "-21-0-").size());
      const auto counted = parsed.samples.find(saved(dir, kind));
      EXPECT_EQ(counted != parsed.samples.end() ? counted->second : 0.0, files)
          << dir << " " << kind;
    }
  }

  // Shutdown writes the file once more, with what came after the last write.
  ASSERT_TRUE(send(report(8, 0, 7)));
  ASSERT_TRUE(wait_for_text(logger_dir() / "server_trans.log", "|21-0-7|"));
  EXPECT_EQ(install_->stop(pid_), 0);
  parsed = parse_openmetrics(read_file(file));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.samples[transactions("server_trans.log", 0)], 3);

  const std::vector<std::string> wrong = watch.finish();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_GT(watch.whole_reads(), 0);
}

TEST_F(LoggerMetrics, UnwritableFileIsLoggedAndTheLoggerGoesOnRecording) {
  const fs::path file = make_install(std::string("not-yet/") + kFileName);
  ASSERT_NE(install_, nullptr);
  const fs::path missing_dir = file.parent_path();
  start_logger();
  if (HasFatalFailure()) return;

  const std::string failed =
      "ERROR: Can't write metrics file " + file.string() + ": No such file or directory";
  EXPECT_EQ(lines_with(install_->err_file(), failed).size(), 1u) << read_file(install_->err_file());
  ASSERT_TRUE(send(report(4, 5, 1, kText)));
  EXPECT_TRUE(wait_for_text(logger_dir() / "client_trans.log", "|21-0-1|5|"));
  EXPECT_TRUE(wait_until(
      [&] {
        return files_with_prefix(logger_dir() / "to_remote_failed_messages", "ascii-21-0-1-")
                   .size() == 1;
      },
      milliseconds(10000)));
  EXPECT_TRUE(install_->alive(pid_));

  // Once the directory is there, the next write (at the latest the one at
  // shutdown) succeeds and says so.
  fs::create_directories(missing_dir);
  EXPECT_EQ(install_->stop(pid_), 0);
  ParsedMetrics parsed = parse_openmetrics(read_file(file));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.samples[transactions("client_trans.log", 5)], 1);
  EXPECT_EQ(parsed.samples[saved("to_remote_failed_messages", "ascii")], 1);
  EXPECT_EQ(
      lines_with(install_->err_file(), "Metrics file " + file.string() + " written again").size(),
      1u);
  EXPECT_EQ(lines_with(install_->err_file(), failed).size(), 1u);
}

}  // namespace
}  // namespace velmor::testing
