// pending: records written by the receipt store itself, read back and grouped
// by the partner that owes the receipt; the age filter and its exit code;
// the DURATION syntax.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/tctl.h"
#include "server/ia_receipt.h"
#include "tests/tools/ctl_fixture.h"
#include "tools/velmorctl/pending.h"

namespace velmor::ctl::testing {
namespace {

class PendingTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // The pending command loads the installation, so a minimal valid velmor.conf is needed even
    // though only pending_receipts is read.
    write("velmor.conf",
          "[default]\nprocess_names = client\n[client]\nprocess_type = CLIENT_PROCESS\n");
    fs::create_directories(core_ / "pending_receipts");
  }
  // A record as the IAP stores it for a document that went out `age` ago.
  fs::path pend(const std::string& sender, const std::string& receiver, const std::string& control,
                long age, int kind) {
    // Value-initialised, so every byte of the record not set below is zero, including the tails of
    // the fixed-size character fields.
    pending_rec r{};
    r.tctl_type = 4;
    r.msg_type = kind;
    const std::string isa = isa_line(sender, receiver, control);
    // The ISA field is filled by memcpy with no terminator, so the line must be exactly 105 bytes.
    EXPECT_EQ(isa.size(), 105u);
    std::memcpy(r.isa_line, isa.data(), isa.size());
    std::strcpy(r.ip, "10.0.0.7");
    r.port = 7101;
    // The record's time is backdated by age seconds, and this is the time the age filter measures.
    r.time = std::time(nullptr) - age;
    r.digest_length = 4;
    std::strcpy(r.digest, "abcd");
    char path[velmor::kPathSize];
    // The store's own routines name and write the file, so the reader is tested against the format
    // the IAP really writes.
    EXPECT_EQ(iGenerateFilename(path, r.isa_line, kReceiptExtension,
                                (core_ / "pending_receipts").c_str()),
              0);
    EXPECT_EQ(iPend2file(&r, path), 0);
    return path;
  }
};

TEST_F(PendingTest, ReadsTheStoresRecordsOldestFirst) {
  pend("OURS", "PARTB", "000000002", 600, kMsgSignedReceipt);
  // Written second but 7200 seconds old against 600, so it must come first.
  const fs::path older = pend("OURS", "PARTA", "000000001", 7200, kMsgBasicReceipt);
  write("pending_receipts/broken_1.recpt", "not a record\n");
  // Neither the store's temporary nor a file without the .recpt ending is read. Only
  // broken_1.recpt joins the two records, making three.
  write("pending_receipts/.recpt-1-0.tmp", "");  // the store's own temporary
  write("pending_receipts/notes.txt", "");
  const std::vector<PendingReceipt> all = read_pending(core_ / "pending_receipts");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].file, older);
  EXPECT_TRUE(all[0].readable);
  EXPECT_EQ(all[0].sender, "OURS");
  EXPECT_EQ(all[0].receiver, "PARTA");
  EXPECT_EQ(all[0].control, "000000001");
  EXPECT_EQ(all[0].kind, kMsgBasicReceipt);
  EXPECT_EQ(all[0].peer, "10.0.0.7:7101");
  EXPECT_EQ(all[1].receiver, "PARTB");
  // The unreadable one is listed by its modification time: just now.
  EXPECT_FALSE(all[2].readable);
  EXPECT_EQ(all[2].file.filename(), "broken_1.recpt");
  // A missing directory gives an empty list, not an error.
  EXPECT_TRUE(read_pending(core_ / "missing").empty());
}

TEST_F(PendingTest, OlderThanKeepsOnlyOldOnesByPartnerAndExitsOne) {
  pend("OURS", "PARTA", "000000001", 3 * 3600, kMsgBasicReceipt);
  pend("OURS", "PARTA", "000000003", 2 * 3600, kMsgBasicReceipt);
  pend("OURS", "PARTB", "000000002", 5 * 3600, kMsgSignedReceipt);
  pend("OURS", "PARTB", "000000004", 60, kMsgSignedReceipt);

  const Run all = ctl({"--json", "pending"});
  EXPECT_EQ(all.code, kExitOk);  // without an age nothing is wrong
  EXPECT_EQ(nlohmann::json::parse(all.out)["count"], 4);

  // Records 3h, 2h and 5h old pass the one-hour filter and the 60-second one does not. That makes
  // three records in two partner groups, with exit kExitFound.
  const Run old = ctl({"--json", "pending", "--older-than", "1h"});
  EXPECT_EQ(old.code, kExitFound);
  const nlohmann::json doc = nlohmann::json::parse(old.out);
  EXPECT_EQ(doc["older_than_seconds"], 3600);
  EXPECT_EQ(doc["count"], 3);
  ASSERT_EQ(doc["partners"].size(), 2u);
  // PARTA is listed before PARTB even though PARTB holds the oldest record. Within PARTA the 3h
  // record 000000001 comes before the 2h one.
  EXPECT_EQ(doc["partners"][0]["partner"], "PARTA");
  EXPECT_EQ(doc["partners"][0]["count"], 2);
  EXPECT_EQ(doc["partners"][0]["receipts"][0]["control"], "000000001");
  EXPECT_EQ(doc["partners"][1]["partner"], "PARTB");
  EXPECT_EQ(doc["partners"][1]["count"], 1);
  EXPECT_EQ(doc["partners"][1]["receipts"][0]["kind"], "signed");
  EXPECT_GE(doc["partners"][1]["oldest_age_seconds"].get<long>(), 5 * 3600);

  // --older-than=4h is the joined form of the option. Only PARTB's 5h record passes, and its age
  // prints in the two-unit format.
  const Run text = ctl({"pending", "--older-than=4h"});
  EXPECT_EQ(text.code, kExitFound);
  EXPECT_NE(text.out.find("partner PARTB: 1 pending, oldest 5h"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("PARTA"), std::string::npos) << text.out;

  const Run none = ctl({"pending", "--older-than", "1d"});
  EXPECT_EQ(none.code, kExitOk);
  // When nothing passes, the exit is kExitOk and the message repeats the operator's own text, 1d.
  EXPECT_EQ(none.out, "no pending receipts older than 1d\n");
}

TEST(PendingDuration, ParsesOperatorDurations) {
  struct Case {
    const char* text;
    std::optional<long> seconds;
  };
  // Units s, m, h, d and w can be chained: 1h30m is 3600 plus 1800, 5400. Several inputs are
  // refused: a bare number after a unit, a sign, a fraction, an unknown unit, and any value too
  // large for long. 9999999999999999w would be about 6e21 seconds.
  const Case cases[] = {
      {"90", 90},
      {"90s", 90},
      {"15m", 900},
      {"2h", 7200},
      {"3d", 259200},
      {"1w", 604800},
      {"1h30m", 5400},
      {"0", 0},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"-5m", std::nullopt},
      {"5x", std::nullopt},
      {"1h30", std::nullopt},
      {"1.5h", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"9999999999999999w", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration(c.text), c.seconds) << c.text;
}

TEST(PendingDuration, FormatsAgesInTheTwoLargestUnits) {
  struct Case {
    long seconds;
    const char* text;
  };
  // At most two units are shown and a zero second unit is dropped. 7500 is 2h plus 300s, so 2h5m.
  // 90000 is 86400 plus 3600, so 1d1h. 172800 is exactly 2d. Negative ages print as 0s.
  const Case cases[] = {{-3, "0s"},   {42, "42s"},    {60, "1m"},      {125, "2m5s"},
                        {3600, "1h"}, {7500, "2h5m"}, {90000, "1d1h"}, {172800, "2d"}};
  for (const Case& c : cases) EXPECT_EQ(format_age(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace velmor::ctl::testing
