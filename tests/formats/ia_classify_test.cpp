// The message classifier: Issue 3 kinds by first byte, Issue 2 kinds by the
// first OBJECT IDENTIFIER of a depth-first walk, and the walk's answers to
// malformed, indefinite, deeply nested and random encodings.
#include "formats/ia_classify.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/ia_globals.h"
#include "formats/ia_oids.h"
#include "tests/common/common_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using velmor_test::CapturedFd;

constexpr int kNameSize = 80;
const char kCannotDetermine[] =
    "ERROR: Cannot determine ASN.1 message type - cannot continue with this message\n";
const char kBadEncoding[] = "ERROR: Error in ASN1 encoding\n";
const char kBadObject[] = "ERROR: BAD or UNKNOWN ASN1 OBJECT encountered";

struct Outcome {
  int result;
  std::string name;
  std::string stderr_text;  // level -1 lines arrive there without prefix
};

Outcome classify(const Bytes& msg, int name_size = kNameSize) {
  char name[kNameSize + 1];
  std::memset(name, 'x', sizeof name);
  CapturedFd err(2);
  const int result = mk_ASN1_parse(msg.empty() ? nullptr : msg.data(), static_cast<int>(msg.size()),
                                   name, name_size);
  return {result, name, err.release()};
}

class Classify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    debug_level = 0;
    load_iaObjectIdentifiers();
  }
};

struct Case {
  const char* what;
  Bytes msg;
  int result;
  const char* name;  // expected name, or its beginning for the IA long names
  const char* message;
};

TEST_F(Classify, NamesMessagesAndRefusesMalformedOnes) {
  const Case cases[] = {
      // Issue 2: SEQUENCE { OID 1.3.6.1.4.1.3576.7.2, [0] { OCTET STRING "A" } }.
      {"signed EDI",
       {0x30, 0x10, 0x06, 0x09, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x9b, 0x78, 0x07, 0x02, 0xa0, 0x03,
        0x04, 0x01, 0x41},
       0,
       "signedEDImessage",
       ""},
      // The identifier sits below an INTEGER and a nested SEQUENCE.
      {"receipt, nested",
       {0x30, 0x12, 0x02, 0x01, 0x00, 0x30, 0x0d, 0x30, 0x0b, 0x06,
        0x09, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x9b, 0x78, 0x07, 0x41},
       0,
       "iaReceiptMessage",
       ""},
      // A context-class primitive [6] looks like an OID but is skipped.
      {"context tag 6 skipped",
       {0x30, 0x0a, 0x86, 0x03, 0x2a, 0x03, 0x05, 0x06, 0x03, 0x2a, 0x03, 0x04},
       0,
       "1.2.3.4",
       ""},
      {"OpenSSL's own object",
       {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01},
       0,
       "rsaEncryption",
       ""},
      // After an end-of-contents the enclosing definite level walks on.
      {"EOC in definite level",
       {0x30, 0x07, 0x00, 0x00, 0x06, 0x03, 0x2a, 0x03, 0x04},
       0,
       "1.2.3.4",
       ""},
      {"indefinite lengths",
       {0x30, 0x80, 0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00, 0x06, 0x03, 0x2a, 0x03, 0x04, 0x00,
        0x00},
       0,
       "1.2.3.4",
       ""},
      // The end-of-contents closes the inner level; the walk then runs out.
      {"indefinite, no OID", {0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}, 1, "", ""},
      {"EOC at top level", {0x30, 0x00, 0x00, 0x00, 0x06, 0x03, 0x2a, 0x03, 0x04}, 2, "", ""},
      // Headers are walked as OpenSSL walks them: lengths in the long form as
      // the codecs read them too, and what the codecs refuse (high-number
      // forms of low tags, end-of-contents with contents).
      {"non-minimal lengths",
       {0x30, 0x81, 0x08, 0x06, 0x83, 0x00, 0x00, 0x03, 0x2a, 0x03, 0x04},
       0,
       "1.2.3.4",
       ""},
      {"high-number form of the OID tag",
       {0x30, 0x07, 0x1f, 0x80, 0x06, 0x03, 0x2a, 0x03, 0x04},
       0,
       "1.2.3.4",
       ""},
      {"end-of-contents with contents",
       {0x30, 0x08, 0x00, 0x01, 0xff, 0x06, 0x03, 0x2a, 0x03, 0x04},
       0,
       "1.2.3.4",
       ""},
      {"SEQUENCE without OID", {0x30, 0x03, 0x02, 0x01, 0x00}, 1, "", ""},
      {"empty SEQUENCE", {0x30, 0x00}, 1, "", ""},
      // Issue 3: the first byte alone decides, whatever follows.
      {"v3 basic", {0x16, 0xff}, 1, "v3basicMessageEDI", ""},
      {"v3 status", {0x03, 0x02, 0x04, 0x30}, 1, "v3iaStatusMessage", ""},
      {"v3 receipt", {0x04}, 1, "v3iaReceiptMessage", ""},
      {"context [0] text", {0xa0, 0x03, 0x16, 0x01, 0x41}, -1, "", kCannotDetermine},
      {"context [1] text", {0xa1, 0x03, 0x16, 0x01, 0x41}, -1, "", kCannotDetermine},
      {"empty buffer", {}, -1, "", kCannotDetermine},
      {"truncated length", {0x30, 0x81}, -1, "", kBadEncoding},
      {"nine length octets", {0x30, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, -1, "", kBadEncoding},
      {"primitive past the end", {0x30, 0x03, 0x02, 0x05, 0x00}, -1, "", kBadEncoding},
      {"indefinite primitive", {0x30, 0x80, 0x04, 0x80, 0x41, 0x00, 0x00}, -1, "", kBadEncoding},
      {"truncated high tag", {0x30, 0x02, 0x1f, 0x81}, -1, "", kBadEncoding},
      {"empty OID", {0x30, 0x02, 0x06, 0x00}, -1, "", kBadObject},
      {"OID cut mid-arc", {0x30, 0x04, 0x06, 0x02, 0x2a, 0x83}, -1, "", kBadObject},
      {"outer length beyond", {0x30, 0x10, 0x02, 0x01, 0x00}, -2, "", ""},
      {"inner length beyond", {0x30, 0x05, 0x30, 0x10, 0x02, 0x01, 0x00}, -2, "", ""},
      {"long-form length beyond",
       {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02, 0x01, 0x00},
       -2,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ERR_clear_error();
    const Outcome out = classify(c.msg);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.name.rfind(c.name, 0), 0u) << out.name;
    if (c.name[0] == '\0') {
      EXPECT_EQ(out.name, "");
    }
    EXPECT_EQ(out.stderr_text, c.message);
    // A refusal is an answer, not an error left for the next OpenSSL caller.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(Classify, IssueTwoNameIsTheRegisteredLongName) {
  const Bytes plain = {0x30, 0x0b, 0x06, 0x09, 0x2b, 0x06, 0x01,
                       0x04, 0x01, 0x9b, 0x78, 0x07, 0x01};
  EXPECT_EQ(classify(plain).name, "plainEDImessage ");
  // Cut to the caller's buffer, still terminated.
  EXPECT_EQ(classify(plain, 6).name, "plain");
}

// n SEQUENCEs with an OID at the bottom, definite lengths.
Bytes nested_definite(int n) {
  Bytes msg = {0x06, 0x03, 0x2a, 0x03, 0x04};
  for (int i = 0; i < n; ++i) {
    const size_t len = msg.size();
    Bytes head = {0x30};
    if (len < 0x80) {
      head.push_back(static_cast<uint8_t>(len));
    } else {
      head.insert(head.end(), {0x82, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    }
    msg.insert(msg.begin(), head.begin(), head.end());
  }
  return msg;
}

TEST_F(Classify, DeepNestingIsRefusedNotRecursedInto) {
  EXPECT_EQ(classify(nested_definite(100)).name, "1.2.3.4");
  // As deep as OpenSSL's ASN1_parse goes, and no deeper.
  EXPECT_EQ(classify(nested_definite(128)).result, 0);
  EXPECT_EQ(classify(nested_definite(129)).result, -1);

  const Outcome deep = classify(nested_definite(5000));
  EXPECT_EQ(deep.result, -1);
  EXPECT_EQ(deep.stderr_text, kBadEncoding);

  Bytes indefinite;
  for (int i = 0; i < 100000; ++i) indefinite.insert(indefinite.end(), {0x30, 0x80});
  const Outcome indef = classify(indefinite);
  EXPECT_EQ(indef.result, -1);
  EXPECT_EQ(indef.stderr_text, kBadEncoding);
}

// Random bodies behind a SEQUENCE byte: every answer is one of the walk's
// results, and the name is always a terminated text inside its buffer.
TEST_F(Classify, RandomBytesGetAnAnswer) {
  std::mt19937 rng(20240613);
  CapturedFd quiet(2);
  for (int round = 0; round < 20000; ++round) {
    Bytes msg(1 + rng() % 64);
    for (uint8_t& b : msg) b = static_cast<uint8_t>(rng());
    msg[0] = 0x30;
    if (round % 2 == 0 && msg.size() > 1) msg[1] = static_cast<uint8_t>(msg.size() - 2);
    char name[kNameSize];
    std::memset(name, 'x', sizeof name);
    const int r = mk_ASN1_parse(msg.data(), static_cast<int>(msg.size()), name, kNameSize);
    ASSERT_TRUE(r >= -2 && r <= 2) << r;
    ASSERT_NE(std::memchr(name, '\0', sizeof name), nullptr);
    if (r > 0) {
      ASSERT_EQ(name[0], '\0');
    }
  }
}

TEST_F(Classify, WalkAdvancesCursorAndReportsEndWithoutIdentifier) {
  const Bytes msg = {0x02, 0x01, 0x05, 0x04, 0x00};
  const unsigned char* cursor = msg.data();
  char name[kNameSize] = "stale";
  EXPECT_EQ(asn1_parse2(&cursor, static_cast<long>(msg.size()), name, kNameSize), 1);
  EXPECT_EQ(cursor, msg.data() + msg.size());
  EXPECT_STREQ(name, "");
}

}  // namespace
