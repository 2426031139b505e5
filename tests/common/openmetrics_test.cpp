// Unit tests of the OpenMetrics exposition: the text of counters and gauges,
// label values escaped so that the Python client's parser reads them back
// unchanged, the file replaced whole, and a failing file logged once per run
// of failures.
#include "common/openmetrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "tests/common/common_test_support.h"
#include "tests/common/openmetrics_parser.h"
#include "tests/support/globals_guard.h"

namespace {

using velmor::openmetrics::escape_label_value;
using velmor::openmetrics::PublishedFile;
using velmor::openmetrics::Registry;
using velmor::openmetrics::replace_file;
using velmor::openmetrics::Type;
using velmor_test::openmetrics_key;
using velmor_test::read_file;
using velmor_test::ScratchDir;

// Occurrences may overlap, because each search resumes one character past the previous match.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What a directory holds, so a temporary file left behind shows.
std::vector<std::string> names_in(const ScratchDir& dir) {
  // Every entry is listed, so a temporary file left behind would show next to the target.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Families render in declaration order as TYPE, UNIT if given, then HELP. Counter samples get the
// _total suffix and labels keep the order they were given in (path before code). Samples appear
// /a, /b, /c although /b was added first. A family with no samples still shows its header, and the
// text ends with # EOF.
TEST(OpenMetricsRegistry, RendersFamiliesInOrderWithSortedSamplesAndEof) {
  Registry r;
  r.declare("app_requests", Type::kCounter, "Requests handled.");
  r.declare("app_last_seen_seconds", Type::kGauge, "Last request.", "seconds");
  r.declare("app_unused", Type::kCounter, "Never counted.");
  // The default increment is 1, so the two adds for /a reach 2; an add of 0 still creates the /c
  // sample.
  r.add("app_requests", {{"path", "/b"}, {"code", "200"}}, 2);
  r.add("app_requests", {{"path", "/a"}, {"code", "500"}});
  r.add("app_requests", {{"path", "/a"}, {"code", "500"}});
  r.add("app_requests", {{"path", "/c"}, {"code", "200"}}, 0);  // present at zero
  r.set("app_last_seen_seconds", {}, 10);
  r.set("app_last_seen_seconds", {}, 1700000000);  // a gauge is replaced, not added to
  // Updates of an undeclared family or of the other type change nothing.
  r.add("app_missing", {{"x", "1"}});
  r.add("app_last_seen_seconds", {}, 5);
  r.set("app_requests", {{"path", "/a"}, {"code", "500"}}, 99);

  EXPECT_EQ(r.render(),
            "# TYPE app_requests counter\n"
            "# HELP app_requests Requests handled.\n"
            "app_requests_total{path=\"/a\",code=\"500\"} 2\n"
            "app_requests_total{path=\"/b\",code=\"200\"} 2\n"
            "app_requests_total{path=\"/c\",code=\"200\"} 0\n"
            "# TYPE app_last_seen_seconds gauge\n"
            "# UNIT app_last_seen_seconds seconds\n"
            "# HELP app_last_seen_seconds Last request.\n"
            "app_last_seen_seconds 1700000000\n"
            "# TYPE app_unused counter\n"
            "# HELP app_unused Never counted.\n"
            "# EOF\n");
}

// Four threads add 5000 each, two threads per label value, so each value must reach 10000; the
// render calls in between must not lose any count.
TEST(OpenMetricsRegistry, CountsFromManyThreads) {
  Registry r;
  r.declare("app_events", Type::kCounter, "Events.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        r.add("app_events", {{"kind", t % 2 == 0 ? "even" : "odd"}});
        if (i % 1000 == 0) (void)r.render();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_NE(r.render().find("app_events_total{kind=\"even\"} 10000\n"), std::string::npos);
  EXPECT_NE(r.render().find("app_events_total{kind=\"odd\"} 10000\n"), std::string::npos);
}

// Only backslash, double quote and line feed are escaped; tab, CR, braces, commas and equals signs
// pass through. A literal backslash followed by n becomes a doubled backslash and n, so it stays
// distinct from an escaped line feed.
TEST(OpenMetricsLabels, EscapesBackslashQuoteAndLineFeedOnly) {
  const struct {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand CR\r and {braces}, = signs", "tab\tand CR\r and {braces}, = signs"},
      {"\\n is not a line feed", "\\\\n is not a line feed"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_label_value(c.value), c.escaped) << c.value;
}

// What the exposition says is what a scraper reads: names, types, units,
// values, and label values with every character that needs escaping.
TEST(OpenMetricsLabels, ReferenceParserReadsTheTextBack) {
  // The test is skipped, not failed, where the Python client is not installed.
  if (!velmor_test::openmetrics_parser_available()) {
    GTEST_SKIP() << "/usr/bin/python3 has no prometheus_client (scripts/install-deps.sh)";
  }
  const std::vector<std::string> values = {
      "plain", "say \"hi\"", "back\\slash\\", "two\nlines", "\\n literally", "comma, brace} = sign",
      ""};
  Registry r;
  r.declare("app_items", Type::kCounter, "Items.");
  r.declare("app_seen_seconds", Type::kGauge, "Seen.", "seconds");
  // Each value gets its own n label and the count i + 1, so every sample is distinct, the empty
  // value included, and each count can be checked.
  for (size_t i = 0; i < values.size(); ++i) {
    r.add("app_items", {{"name", values[i]}, {"n", std::to_string(i)}},
          static_cast<std::int64_t>(i + 1));
  }
  r.set("app_seen_seconds", {{"who", "x\"y"}}, 1765600000);

  const velmor_test::ParsedMetrics parsed = velmor_test::parse_openmetrics(r.render());
  ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << r.render();
  EXPECT_EQ(parsed.families,
            (std::vector<std::string>{"app_items counter -", "app_seen_seconds gauge seconds"}));
  // Seven counter samples plus the one gauge sample.
  EXPECT_EQ(parsed.samples.size(), values.size() + 1);
  for (size_t i = 0; i < values.size(); ++i) {
    // The key is built as the parser script prints it: labels sorted by name (n before name) with
    // JSON quoting. It matches only if the parser undid every escape exactly.
    const std::string key =
        openmetrics_key("app_items_total", {{"name", values[i]}, {"n", std::to_string(i)}});
    ASSERT_EQ(parsed.samples.count(key), 1u) << key;
    EXPECT_EQ(parsed.samples.at(key), static_cast<double>(i + 1)) << key;
  }
  EXPECT_EQ(parsed.samples.at(openmetrics_key("app_seen_seconds", {{"who", "x\"y"}})),
            1765600000.0);
}

// Writing twice checks that an existing file is replaced. Mode 0644 and a listing holding only
// app.prom show that the temporary file was renamed into place and none was left.
TEST(OpenMetricsFile, ReplacesTheFileWholeReadableByAllAndLeavesNoTemporary) {
  ScratchDir dir;
  const std::string path = dir.file("app.prom");
  ASSERT_EQ(replace_file(path, "first\n"), 0);
  ASSERT_EQ(replace_file(path, "second\n"), 0);
  EXPECT_EQ(read_file(path), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"app.prom"});
}

// replace_file returns the errno value of the failing step (ENOENT, EISDIR), not -1, and 0 on
// success.
TEST(OpenMetricsFile, FailureGivesTheReasonAndLeavesNothingBehind) {
  ScratchDir dir;
  // No such directory: nothing can be created.
  EXPECT_EQ(replace_file(dir.file("none/app.prom"), "text\n"), ENOENT);
  // A directory in the file's place: the temporary file is written, the
  // rename fails, and the temporary file goes again.
  std::filesystem::create_directory(dir.file("app.prom"));
  EXPECT_EQ(replace_file(dir.file("app.prom"), "text\n"), EISDIR);
  // After the failed rename only the blocking directory remains; the temporary file was removed.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"app.prom"});
}

// PublishedFile logs the first failure of a run and the first success after it, not every call.
// Three failures give one error line and two successes one recovery line; a new run of failures
// gives a second error line but no second recovery line.
TEST(OpenMetricsFile, PublishedFileLogsOncePerRunOfFailures) {
  velmor::testing::GlobalsGuard globals;
  std::snprintf(program, sizeof program, "%s", "tester");
  ScratchDir dir;
  const std::string err = dir.file("velmor.err");
  ia_log_init(nullptr, err.c_str(), nullptr);
  const std::string target_dir = dir.file("textfile");
  PublishedFile file(target_dir + "/app.prom");
  const std::string failed = "ERROR: Can't write metrics file " + file.path() +
                             ": No such file or directory - trying again at the next write";
  const std::string recovered = "Metrics file " + file.path() + " written again";

  {
    // Level -1 also writes to stderr, so stderr is captured here only to keep it quiet.
    velmor_test::CapturedFd quiet(STDERR_FILENO);  // level -1 also goes to stderr
    EXPECT_FALSE(file.write("one\n"));
    EXPECT_FALSE(file.write("two\n"));
    EXPECT_FALSE(file.write("three\n"));
    EXPECT_EQ(count_of(read_file(err), failed), 1u) << read_file(err);

    std::filesystem::create_directory(target_dir);
    EXPECT_TRUE(file.write("four\n"));
    EXPECT_TRUE(file.write("five\n"));
    // Each successful write replaces the whole file, so only the last text remains.
    EXPECT_EQ(read_file(file.path()), "five\n");
    EXPECT_EQ(count_of(read_file(err), recovered), 1u) << read_file(err);

    // A new run of failures is told again.
    std::filesystem::remove_all(target_dir);
    EXPECT_FALSE(file.write("six\n"));
    EXPECT_FALSE(file.write("seven\n"));
  }
  // The second run of two failures adds exactly one more error line.
  EXPECT_EQ(count_of(read_file(err), failed), 2u) << read_file(err);
  EXPECT_EQ(count_of(read_file(err), recovered), 1u) << read_file(err);
  ia_log_close();
}

}  // namespace
