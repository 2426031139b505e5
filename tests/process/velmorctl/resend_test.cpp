// velmorctl resend and track run as programs against a scratch installation
// with a real logger, client hub and directory interface and a stand-in IAP:
// a document that failed is handed to the hub again as its interface hands
// one, fails again and leaves the interface's new copy, goes out from that
// copy, and is refused a second time; track then tells the whole story.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/process/dirinter/dirinter_test_fixture.h"

namespace velmor::testing {
namespace {

using nlohmann::json;

constexpr char kControl[] = "000000905";  // the control number edi() writes

class ResendSite : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = DirSite::create();
    ASSERT_NE(site_, nullptr);
    ASSERT_TRUE(site_->start_logger() && site_->start_client() && site_->start_inter("dinter"));
  }

  // velmorctl --dir core ARGS, run to its end from the core directory
  // (standard input is /dev/null: no terminal).
  ProgramRun ctl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--dir", site_->install->core().string()};
    all.insert(all.end(), args.begin(), args.end());
    return site_->install->run("velmorctl", "velmorctl", "", all);
  }

  // The ascii- copies the interface keeps of `text`.
  std::vector<fs::path> copies(const std::string& text) const {
    std::vector<fs::path> found;
    for (const fs::path& file : files_with_prefix(site_->failed_dir("dinter"), "ascii-")) {
      if (read_file(file) == text && file.extension() != ".resent") found.push_back(file);
    }
    return found;
  }

  // A record from velmorctl's hand-over as the hub forwards it to the IAP.
  std::optional<tctl> forwarded_resend(const std::string& text) {
    return site_->iap->take_if([&](const tctl& rec) {
      return rec.seq_id[1] == 0 && rec.seq_id[2] == 1 && input_of(rec) == text;
    });
  }

  std::unique_ptr<DirSite> site_;
};

TEST_F(ResendSite, AFailedTextGoesBackThroughItsInterfaceOnceAndTrackTellsTheStory) {
  const std::string text = edi("PPART") + "REF*ZZ*resend~SE*3*1~";
  site_->drop("dinter", "order.edi", text);
  std::optional<tctl> first = site_->forwarded("dinter", "order.edi");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(site_->report(std::move(*first), 5));
  ASSERT_TRUE(wait_until([&] { return copies(text).size() == 1; }, milliseconds(10000)))
      << site_->logs();
  const fs::path saved = copies(text)[0];

  // Refused before anything happens: the encoded message, and the text
  // itself without a terminal to ask on and without --yes.
  const std::vector<fs::path> asn1 = files_with_prefix(site_->failed_dir("dinter"), "asn1-");
  ASSERT_EQ(asn1.size(), 1u);
  ProgramRun run = ctl({"resend", asn1[0].string(), "--yes"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("not a document text"), std::string::npos) << run.err;
  run = ctl({"resend", saved.string()});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("--yes"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("endpoint:  PART"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_FALSE(site_->iap->holds_if([](const tctl&) { return true; }));

  // Resent, and the partner cannot be reached again: the file is renamed,
  // the interface keeps a new copy, and that is the one named.
  auto resend = [&](const fs::path& file) {
    return std::async(std::launch::async, [this, file] {
      return ctl({"--json", "resend", file.string(), "--yes", "--wait", "15"});
    });
  };
  std::future<ProgramRun> again = resend(saved);
  std::optional<tctl> rec = forwarded_resend(text);
  ASSERT_TRUE(rec.has_value()) << site_->logs();
  // As the interface sends it: its text, priority and ISA line, and the
  // interface's address for the report.
  EXPECT_EQ(rec->iPriority, 0);
  EXPECT_EQ(std::string(rec->isa_line), text.substr(0, 105));
  EXPECT_EQ(std::string(rec->report_socaddr), site_->address("dinter"));
  ASSERT_TRUE(site_->report(std::move(*rec), 5));
  run = again.get();
  EXPECT_EQ(run.status, 1) << run.err;
  json doc = json::parse(run.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  EXPECT_EQ(doc["resend"]["status"], 5) << run.out;
  EXPECT_EQ(doc["resend"]["endpoint"], "PART");
  EXPECT_EQ(doc["resend"]["renamed_to"], saved.string() + ".resent");
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_EQ(read_file(saved.string() + ".resent"), text);
  ASSERT_EQ(copies(text).size(), 1u);
  const fs::path copy = copies(text)[0];
  EXPECT_EQ(doc["resend"]["failed_copy"], copy.string());

  // From the new copy it goes out; the same path is then refused.
  std::future<ProgramRun> last = resend(copy);
  rec = forwarded_resend(text);
  ASSERT_TRUE(rec.has_value()) << site_->logs();
  ASSERT_TRUE(site_->report(std::move(*rec), 0));
  run = last.get();
  EXPECT_EQ(run.status, 0) << run.err;
  doc = json::parse(run.out, nullptr, false);
  EXPECT_EQ(doc["resend"]["status"], 0) << run.out;
  EXPECT_TRUE(copies(text).empty());
  run = ctl({"resend", copy.string(), "--yes"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("resent already"), std::string::npos) << run.err;
  EXPECT_FALSE(site_->iap->holds_if([](const tctl&) { return true; }));
  // The input file keeps its state: the interface renames only what it took.
  EXPECT_TRUE(fs::exists(site_->in_file("dinter", "order.edi.failed")));

  // track: the input file, each saved copy, and the interface's three lines
  // (failed, failed again, handed on), in time order.
  run = ctl({"--json", "track", kControl});
  EXPECT_EQ(run.status, 0) << run.err;
  doc = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.contains("events")) << run.out;
  std::vector<std::string> statuses;
  int saved_texts = 0;
  long long last_epoch = 0;
  for (const json& event : doc["events"]) {
    EXPECT_GE(event["epoch"].get<long long>(), last_epoch) << event;
    last_epoch = event["epoch"].get<long long>();
    const std::string text_of = event["text"];
    if (event["kind"] == "log") statuses.push_back(text_of.substr(text_of.find("status ")));
    if (event["kind"] == "saved" && text_of.rfind("document text", 0) == 0) ++saved_texts;
  }
  ASSERT_EQ(statuses.size(), 3u) << run.out;
  EXPECT_EQ(statuses[0].rfind("status 5 ", 0), 0u) << statuses[0];
  EXPECT_EQ(statuses[1].rfind("status 5 ", 0), 0u) << statuses[1];
  EXPECT_EQ(statuses[2].rfind("status 0 ", 0), 0u) << statuses[2];
  EXPECT_EQ(saved_texts, 2) << run.out;
  EXPECT_EQ(doc["events"][0]["kind"], "input") << run.out;

  run = ctl({"track", "999999999"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("mentions control number 999999999"), std::string::npos) << run.err;
  EXPECT_EQ(ctl({"track", "12345"}).status, 2);
}

}  // namespace
}  // namespace velmor::testing
