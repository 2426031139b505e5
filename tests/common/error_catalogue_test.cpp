// Unit tests of the error catalogue lookups.
#include "common/error_catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

struct CatalogueCase {
  int code;
  int message;  // iFindMessageByCode result
  int alert;    // iFindAlertByCode result
  int fatal;    // iFindFatalByCode result
};

TEST(ErrorCatalogue, LookupsAnswerByCodeAndFlags) {
  const CatalogueCase cases[] = {
      {0, 0, -1, -1},      // "No Error": no alert
      {-25, 0, -1, -1},    // no alert
      {-7, 0, 0, 0},       // fatal
      {-8, 0, 0, 0},       // fatal
      {-6, 0, 0, -1},      //
      {-46, 0, 0, -1},     // after the end of the negative run, still found
      {23, 0, 0, -1},      //
      {42, 0, 0, -1},      // last row before the end
      {40, -1, -1, -1},    // no row
      {43, -1, -1, -1},    // the end row is never found
      {-47, -1, -1, -1},   //
      {1000, -1, -1, -1},  //
  };
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(iFindMessageByCode(c.code, nullptr), c.message);
    EXPECT_EQ(iFindAlertByCode(c.code, nullptr), c.alert);
    EXPECT_EQ(iFindFatalByCode(c.code, nullptr), c.fatal);
  }
}

TEST(ErrorCatalogue, CopiesTheMessageOfTheRow) {
  char message[256];
  ASSERT_EQ(iFindMessageByCode(-46, message), 0);
  EXPECT_STREQ(message, "Cannot find a connection in the internal connection table6");
  ASSERT_EQ(iFindMessageByCode(0, message), 0);
  EXPECT_STREQ(message, "No Error");
  ASSERT_EQ(iFindFatalByCode(-7, message), 0);
  EXPECT_STREQ(message,
               "Unknown (and unsupported) Receipt message type set in Trading Partner "
               "configuration file");
  ASSERT_EQ(iFindAlertByCode(36, message), 0);
  EXPECT_STREQ(message, "SSL_read found unexpected EOF");
}

TEST(ErrorCatalogue, LeavesTheMessageAloneWhenNotFound) {
  char message[256];
  std::strcpy(message, "untouched");
  EXPECT_EQ(iFindMessageByCode(40, message), -1);
  EXPECT_EQ(iFindAlertByCode(0, message), -1);
  EXPECT_STREQ(message, "untouched");
}

TEST(ErrorCatalogue, EndsWithTheEmptyRow43AndHasUniqueCodes) {
  std::set<int> codes;
  int rows = 0;
  const ia_error_row* row = iaErrors;
  for (; row->code != 43; ++row, ++rows) {
    EXPECT_TRUE(codes.insert(row->code).second) << row->code;
    EXPECT_NE(row->message[0], '\0') << row->code;
  }
  EXPECT_STREQ(row->message, "");
  EXPECT_EQ(rows, 87);
}

}  // namespace
