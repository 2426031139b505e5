// velmorctl against both sites of scripts/sites: track follows a document
// over each site's own files, and resend brings a document that failed while
// the partner's IAP was down to the partner once, and never twice.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/process/e2e/e2e_trips.h"

namespace velmor::testing {
namespace {

using nlohmann::json;

const std::string kVelmorctl = std::string(VELMOR_BIN_DIR) + "/velmorctl";

// velmorctl --dir SITE ARGS, with no terminal; its exit status and output.
CommandRun velmorctl(const Site& site, std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), {kVelmorctl, "--dir", site.dir().string()});
  return run_command(args, site.dir(), site.dir() / (log + ".out"), milliseconds(150000));
}

// track --json at `site`: "kind file" of each event and the texts, in order.
struct Story {
  std::vector<std::string> steps;
  std::vector<std::string> texts;
  std::string raw;
  long long last_epoch = 0;
};
Story track(const Site& site, const std::string& control) {
  Story story;
  const CommandRun run = velmorctl(site, {"--json", "track", control}, "track");
  story.raw = run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  const json doc = json::parse(run.output, nullptr, false);
  if (doc.is_discarded() || !doc.contains("events")) {
    ADD_FAILURE() << "track at site " << site.name() << ": " << run.output;
    return story;
  }
  for (const json& event : doc["events"]) {
    const fs::path source = event["source"].get<std::string>();
    story.steps.push_back(event["kind"].get<std::string>() + " " + source.filename().string());
    story.texts.push_back(event["text"].get<std::string>());
    EXPECT_GE(event["epoch"].get<long long>(), story.last_epoch) << run.output;
    story.last_epoch = event["epoch"].get<long long>();
  }
  return story;
}

// Where `step` stands in the story; -1 when it is not in it.
int position(const Story& story, const std::string& step) {
  for (size_t i = 0; i < story.steps.size(); ++i) {
    if (story.steps[i].rfind(step, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

TEST(Velmorctl, TrackShowsADocumentsJourneyOnEachSite) {
  std::unique_ptr<Trading> trading = Trading::start();
  ASSERT_NE(trading, nullptr);
  Site& a = trading->a();
  Site& b = trading->b();
  Trip trip = submit(a, "2SIGNED", interchange(a, "2SIGNED", 5001));
  expect_delivered(*trading, trip);
  const std::string control = trip.text.substr(90, 9);

  // A: the file taken and sent, the interface's line, the signed receipt
  // matched by the server; the pending receipt is gone once it came.
  const Story at_a = track(a, control);
  SCOPED_TRACE(at_a.raw);
  const int input = position(at_a, "input " + trip.file + ".sent");
  const int sent = position(at_a, "log client_trans.log");
  const int receipt = position(at_a, "log rec_inc_trans.log");
  EXPECT_EQ(input, 0);
  EXPECT_GT(sent, input);
  EXPECT_GT(receipt, sent);
  EXPECT_EQ(position(at_a, "pending"), -1);
  EXPECT_NE(at_a.texts[sent].find("SIGNED_EDI, status 0"), std::string::npos);
  EXPECT_NE(at_a.texts[receipt].find("SIGNED_RECEIPT, status 0"), std::string::npos);

  // B: the standard server's line, the file delivered to the application,
  // the receipt sent back (their order within a second is not the test's).
  const Story at_b = track(b, control);
  SCOPED_TRACE(at_b.raw);
  EXPECT_EQ(at_b.steps.size(), 3u);
  EXPECT_GE(position(at_b, "log server_trans.log"), 0);
  EXPECT_GE(position(at_b, "delivered ia-"), 0);
  const int answered = position(at_b, "log receipt_trans.log");
  ASSERT_GE(answered, 0);
  EXPECT_NE(at_b.texts[answered].find("SIGNED_RECEIPT, status 0"), std::string::npos);
}

TEST(Velmorctl, ADocumentFailedForADownPartnerIsResentOnceAndOnlyOnce) {
  std::unique_ptr<Trading> trading = Trading::start();
  ASSERT_NE(trading, nullptr);
  Site& a = trading->a();
  Site& b = trading->b();
  EXPECT_EQ(trading->pair->stop_process(b, "iap2", SIGTERM), 0);
  Trip trip = submit(a, "2BASIC", interchange(a, "2BASIC", 6001));
  expect_sender_done(trip, "failed");
  std::vector<fs::path> saved;
  ASSERT_TRUE(wait_until(
      [&] { return !(saved = saved_copies(a.path("DIR_FAILED"), trip.text)).empty(); }, kTrip));
  ASSERT_EQ(saved.size(), 1u);
  expect_not_delivered(b, trip.text);

  ASSERT_TRUE(trading->pair->restart_process(b, "iap2"));
  CommandRun run = velmorctl(a, {"resend", saved[0].string(), "--yes"}, "resend");
  EXPECT_EQ(run.status, 0) << run.output << trading->pair->describe();
  EXPECT_NE(run.output.find("endpoint:  B2BASIC"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("status:    0"), std::string::npos) << run.output;

  // At B exactly once, by the server of its priority, and its receipt
  // cleared the pending receipt at A.
  ASSERT_TRUE(wait_until([&] { return !delivered_files(b, trip.text).empty(); }, kTrip));
  const fs::path server_log = b.logger_log("server_trans.log");
  EXPECT_EQ(wait_for_line(server_log, trip.isa(), 0).size(), 1u);
  EXPECT_EQ(wait_for_line(a.logger_log("rec_inc_trans.log"), trip.isa(), 0).size(), 1u);
  EXPECT_TRUE(
      wait_until([&] { return !fs::exists(a.path("PENDING_DIR") / trip.pending_name()); }, kTrip));

  run = velmorctl(a, {"resend", saved[0].string(), "--yes"}, "resend");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("resent already"), std::string::npos) << run.output;
  run = velmorctl(a, {"resend", saved[0].string() + ".resent", "--yes"}, "resend");
  EXPECT_EQ(run.status, 2) << run.output;
  // Nothing more came: still one copy and one server's line at B.
  EXPECT_EQ(delivered_files(b, trip.text).size(), 1u);
  EXPECT_EQ(lines_about(server_log, trip.isa()).size(), 1u);
}

}  // namespace
}  // namespace velmor::testing
