// track over a small installation tree written by hand in the formats the
// processes write: transaction-log lines, a pending receipt, saved failed
// texts and messages, directory-interface files and an endpoint status file.
#include "tools/velmorctl/track.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/ctl_fixture.h"

namespace velmor::ctl {
namespace {

// An interchange from `sender` to `receiver`; `sep` is its element separator.
std::string interchange(const std::string& sender, const std::string& receiver,
                        const std::string& control, char sep = '*') {
  return testing::isa_line(sender, receiver, control, sep) +
         "~\nGS*PO*X*Y*20240315*0930*1*X*004010~\nIEA*1*" + control + "~\n";
}

std::string stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d %H%M%S", &local);
  return text;
}

// A transaction-log line as the interfaces and the logger write it.
std::string log_line(std::time_t t, int kind, const std::string& text, const std::string& seq,
                     int status, const std::string& message) {
  std::string isa = text.substr(0, 104);
  for (char& c : isa) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return stamp(t) + "|" + std::to_string(kind) + "|" + isa + "||" + seq + "|" +
         std::to_string(status) + "|" + message + "\n";
}

class TrackTree : public testing::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // Whole seconds an hour back, so every line and file has a time of its own.
    t0_ = std::time(nullptr) / 60 * 60 - 3600;
    const std::string po = interchange("OURID", "PPART", "000000101");
    const std::string inv = interchange("OURID", "PPART", "000000102");
    const std::string barred = interchange("PPART", "OURID", "000000103", '|');
    const std::string inbound = interchange("PPART", "OURID", "000000777");

    write("inter/in_dir/po.edi.sent", po, t0_);
    write("inter/in_dir/inv.edi.failed", inv, t0_);
    write("pending_receipts/PPART_000000102.recpt",
          std::string("04|04|") + inv.substr(0, 105) + "|127.0.0.1|7101|" +
              std::to_string(t0_ + 1) + "|0|" + std::string(1, '\0') + "\n",
          t0_ + 1);
    write("inter/to_remote_failed_messages/ascii-10-2-2-Ab12Cd", inv, t0_ + 2, 100);
    write("inter/to_remote_failed_messages/asn1-10-2-2-Ef34Gh",
          std::string("\x30\x82\x01\x00\x00\x04", 6) + inv, t0_ + 2, 200);
    write("inter/client_trans.log",
          log_line(t0_, 1, po, "10-2-1", 0, "No Error") +
              log_line(t0_ + 2, 1, inv, "10-2-2", 5, "Cannot connect to the partner"),
          t0_ + 2);
    write("logger/rec_inc_trans.log", log_line(t0_ + 4, 4, po, "20-3-1", 0, "No Error"), t0_ + 4);
    write("logger/server_trans.log",
          log_line(t0_ + 5, 0, barred, "40-1-1", 0, "No Error") +
              log_line(t0_ + 6, 0, inbound, "30-1-1", 0, "No Error"),
          t0_ + 6);
    write("inter/out_dir/ia-30-1-1-Xy12Zw.edi", inbound, t0_ + 6);
    write("core/PART.stop", "stop", t0_ + 3);
    // Taken by the interface of pid 55 as its 7th document, no report yet.
    write("inter/in_dir/late.edi.prepared", interchange("OURID", "PPART", "000000104"), t0_ + 7);
    write("inter/seq_dir/seq0007", (core_ / "inter/in_dir/late.edi").string(), t0_ + 7);

    places_.trans_logs = {core_ / "inter/client_trans.log", core_ / "logger/rec_inc_trans.log",
                          core_ / "logger/server_trans.log"};
    places_.pending_dirs = {core_ / "pending_receipts"};
    places_.receipt_dirs = {core_ / "receipts"};  // missing: nothing to find
    places_.saved_dirs = {core_ / "inter/to_remote_failed_messages"};
    places_.input_dirs = {core_ / "inter/in_dir"};
    places_.output_dirs = {core_ / "inter/out_dir"};
    places_.status_dirs = {core_ / "core"};
    places_.seq_maps = {{core_ / "inter/seq_dir", 55}};
    places_.endpoints = {{"PART", "OURID", "PPART", 0, "iap", "inter"},
                         {"OTHER", "OURID", "POTHER", 0, "iap", "inter"}};
  }
  // Writes a file of the tree with the modification time given.
  void write(const std::string& name, const std::string& bytes, std::time_t mtime, long nanos = 0) {
    const fs::path path = TreeTest::write(name, bytes);
    const timespec times[2] = {{mtime, nanos}, {mtime, nanos}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The events of `id` as "kind file" strings, in the order track gives them.
  std::vector<std::string> found(const std::string& id) {
    std::vector<std::string> seen;
    const std::optional<TrackId> parsed = parse_track_id(id);
    EXPECT_TRUE(parsed.has_value()) << id;
    if (!parsed) return seen;
    for (const TrackEvent& e : track_events(*parsed, places_)) {
      seen.push_back(e.kind + " " + e.source.filename().string());
    }
    return seen;
  }

  std::time_t t0_ = 0;
  TrackPlaces places_;
};

TEST_F(TrackTree, AControlNumberGathersEveryPlaceThatMentionsItInTimeOrder) {
  // Within one second the trip's order decides: the saved copies come
  // before the interface's line about the failure.
  const std::vector<std::string> expected = {
      "input inv.edi.failed",     "pending PPART_000000102.recpt", "saved ascii-10-2-2-Ab12Cd",
      "saved asn1-10-2-2-Ef34Gh", "log client_trans.log",          "status PART.stop",
  };
  EXPECT_EQ(found("000000102"), expected);

  const std::optional<TrackId> id = parse_track_id("000000102");
  const std::vector<TrackEvent> events = track_events(*id, places_);
  ASSERT_EQ(events.size(), expected.size());
  EXPECT_NE(events[4].text.find("status 5 Cannot connect to the partner"), std::string::npos)
      << events[4].text;
  EXPECT_NE(events[4].text.find("seq_id 10-2-2"), std::string::npos) << events[4].text;
  EXPECT_EQ(events[4].seconds, t0_ + 2);
}

TEST_F(TrackTree, ASeqIdFindsItsOwnLinesAndFilesAndTheDocumentTheyName) {
  const struct {
    const char* id;
    std::vector<std::string> expected;
  } cases[] = {
      // The saved files by their names, the line by its seq_id, and through
      // the control number they carry the rest of the document's trip.
      {"10-2-2", found("000000102")},
      // A receipt's line at the sender leads to the document it answers.
      {"20-3-1",
       {"input po.edi.sent", "log client_trans.log", "status PART.stop", "log rec_inc_trans.log"}},
      // A delivered file is named after the receiving side's seq_id; the
      // server's line follows it, as it does in the same second.
      {"30-1-1", {"status PART.stop", "delivered ia-30-1-1-Xy12Zw.edi", "log server_trans.log"}},
      {"0030-01-1", {"status PART.stop", "delivered ia-30-1-1-Xy12Zw.edi", "log server_trans.log"}},
      // The interface's mapping file names what it took and still holds.
      {"55-1-7", {"status PART.stop", "input late.edi.prepared"}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.id), c.expected) << c.id;
}

TEST_F(TrackTree, AnIsaWithBarsAsSeparatorsIsReadByItsFixedWidth) {
  const std::optional<TrackId> id = parse_track_id("000000103");
  const std::vector<TrackEvent> events = track_events(*id, places_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].source.filename(), "PART.stop");
  EXPECT_EQ(events[1].kind, "log");
  EXPECT_NE(events[1].text.find("status 0 No Error, seq_id 40-1-1"), std::string::npos)
      << events[1].text;
}

TEST_F(TrackTree, NothingMentionsAnUnknownDocument) {
  EXPECT_TRUE(found("999999999").empty());
  EXPECT_TRUE(found("1-2-3").empty());
  // Part of a seq_id is not the seq_id.
  EXPECT_TRUE(found("10-2-22").empty());
  // A mapping file belongs to the interface of its pid only.
  EXPECT_TRUE(found("56-1-7").empty());
}

TEST(TrackId, ControlNumbersAndSeqIdsAreTellApart) {
  const struct {
    const char* text;
    bool valid;
    bool control;
    const char* normalised;
  } cases[] = {
      {"000000101", true, true, "000000101"}, {"7402-2-1", true, false, "7402-2-1"},
      {"007-02-1", true, false, "7-2-1"},     {"12345678", false, false, ""},
      {"1234567890", false, false, ""},       {"1-2", false, false, ""},
      {"1-2-3-4", false, false, ""},          {"a-b-c", false, false, ""},
      {"1-2-3x", false, false, ""},           {"", false, false, ""},
      {"-1-2-3", false, false, ""},
  };
  for (const auto& c : cases) {
    const std::optional<TrackId> id = parse_track_id(c.text);
    ASSERT_EQ(id.has_value(), c.valid) << c.text;
    if (!id) continue;
    EXPECT_EQ(id->control, c.control) << c.text;
    EXPECT_EQ(id->text, c.normalised) << c.text;
  }
}

TEST(IsaFields, IdentifiersAndControlNumberComeFromTheirFixedPlaces) {
  const std::string text = interchange("A2SIGNED", "B2SIGNED", "000000101");
  const std::optional<IsaFields> isa = isa_fields(text);
  ASSERT_TRUE(isa.has_value());
  EXPECT_EQ(isa->sender, "A2SIGNED");
  EXPECT_EQ(isa->receiver, "B2SIGNED");
  EXPECT_EQ(isa->control, "000000101");
  EXPECT_FALSE(isa_fields(text.substr(0, 100)).has_value());
  EXPECT_FALSE(isa_fields("UNB" + text.substr(3)).has_value());
  std::string lettered = text;
  lettered.replace(90, 9, "00000010A");
  EXPECT_FALSE(isa_fields(lettered).has_value());
}

}  // namespace
}  // namespace velmor::ctl
