// Registration of the IA object identifiers: which rows OpenSSL 3 takes, what
// they resolve to, that OpenSSL's own SHA-1 stays in charge, the trace at
// debug level 16, the row parser and that a second registration adds nothing.
#include "formats/ia_oids.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <string>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "tests/common/common_test_support.h"

namespace {

using velmor_test::read_file;
using velmor_test::ScratchDir;

// Error-log text with the "date time.ms:program(pid:slot):" prefixes removed.
std::string messages(const std::string& path) {
  std::string out;
  for (const std::string& line : velmor_test::split_lines(read_file(path))) {
    const size_t end = line.find("):");
    out += (end == std::string::npos ? line : line.substr(end + 2)) + "\n";
  }
  return out;
}

struct Row {
  const char* oid;
  const char* short_name;
  const char* long_name;
};

// The ten rows OpenSSL does not know beforehand.
const Row kIaRows[] = {
    {"1.3.6.1.4.1.3576.7", "IA_X12", "eciaAscX12Edi"},
    {"1.3.6.1.4.1.3576.8", "IA_EDIFACT", "eciaEdifact"},
    {"1.3.6.1.4.1.3576.9", "IA_NON_EDI", "eciaNonEdi"},
    {"1.3.6.1.4.1.3576.7.1", "IA_EDI_1", "plainEDImessage"},
    {"1.3.6.1.4.1.3576.7.2", "IA_EDI_2", "signedEDImessage"},
    {"1.3.6.1.4.1.3576.7.5", "IA_EDI_3", "integrityEDImessage"},
    {"1.3.6.1.4.1.3576.7.65", "IA_R_1", "iaReceiptMessage"},
    {"1.3.6.1.4.1.3576.7.97", "IA_S_1", "iaStatusMessage"},
    {"1.2.840.10067.32", "IA_V3_BASIC", "basicIAmessage"},
    {"1.2.840.10068.32", "IA_V3_ENHAN", "iaEnhancedMessage"},
};

std::string dotted(const ASN1_OBJECT* obj) {
  char buf[128];
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

// The first registration of the process, with its trace captured, happens
// before any test runs (ctest runs each test in its own process, a plain run
// all of them in one).
struct Registration {
  ScratchDir dir;
  std::string first_log;
  int nids_before = 0;
  int nids_after = 0;
};
Registration* registration = nullptr;

class RegistrationEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    registration = new Registration;
    const std::string err = registration->dir.file("velmor.err");
    ia_log_init(registration->dir.file("velmor.log").c_str(), err.c_str(), nullptr);
    debug_level = 16 | 1;
    registration->nids_before = OBJ_new_nid(0);
    load_iaObjectIdentifiers();
    registration->nids_after = OBJ_new_nid(0);
    registration->first_log = messages(err);
  }
  void TearDown() override {
    ia_log_close();
    delete registration;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RegistrationEnv);

TEST(IaOids, RegistersTheTenRowsOpenSslDoesNotKnow) {
  EXPECT_EQ(registration->nids_after - registration->nids_before, 10);
  EXPECT_NE(registration->first_log.find("Number of new ASN.1 Objects added = 10\n"),
            std::string::npos);
  for (const Row& row : kIaRows) {
    SCOPED_TRACE(row.short_name);
    const int nid = OBJ_sn2nid(row.short_name);
    ASSERT_NE(nid, NID_undef);
    EXPECT_EQ(dotted(OBJ_nid2obj(nid)), row.oid);
    // The registered long name keeps the table's trailing blank.
    EXPECT_EQ(std::string(OBJ_nid2ln(nid)), std::string(row.long_name) + " ");
  }
}

TEST(IaOids, OpenSslKeepsItsOwnSha1AndRsaSha1) {
  EXPECT_EQ(OBJ_sn2nid("SHA1"), NID_sha1);
  EXPECT_EQ(OBJ_txt2nid("1.3.14.3.2.26"), NID_sha1);
  EXPECT_STREQ(OBJ_nid2ln(NID_sha1), "sha1");
  EXPECT_EQ(OBJ_txt2nid("1.2.840.113549.1.1.5"), NID_sha1WithRSAEncryption);
  // Refused rows leave nothing behind, not even their names.
  EXPECT_EQ(OBJ_sn2nid("RSA_SHA1"), NID_undef);
  EXPECT_EQ(OBJ_ln2nid("SHA1digestAlgorthm "), NID_undef);
}

TEST(IaOids, ShortNameResolvesToIdentifier) {
  EXPECT_EQ(OBJ_txt2nid("IA_EDI_1"), OBJ_txt2nid("1.3.6.1.4.1.3576.7.1"));
  const int nid = OBJ_txt2nid("IA_EDI_1");
  ASSERT_NE(nid, NID_undef);
  EXPECT_EQ(dotted(OBJ_nid2obj(nid)), "1.3.6.1.4.1.3576.7.1");
}

TEST(IaOids, TracesTableAndRowsAtLevel16) {
  const std::string& log = registration->first_log;
  const char* const expected[] = {
      "++ IA specific ASN.1 Object Identifiers +++\n",
      // The raw table, one "  %s" line per row.
      "  1.3.6.1.4.1.3576.7.1    IA_EDI_1        plainEDImessage \n",
      "++++++ End of IA ASN.1 OIDs +++++++++++++++\n",
      "Adding ASN.1 Object Identifiers\n",
      "oid = 1.3.6.1.4.1.3576.7.1\n  short name = IA_EDI_1\n  long name = plainEDImessage \n",
      "oid = 1.3.14.3.2.26\n  short name = SHA1\n  long name = SHA1digestAlgorthm \n",
      // Tab-separated rows parse the same way.
      "oid = 1.2.840.10068.32\n  short name = IA_V3_ENHAN\n  long name = iaEnhancedMessage \n",
  };
  size_t from = 0;
  for (const char* text : expected) {
    SCOPED_TRACE(text);
    const size_t at = log.find(text, from);
    ASSERT_NE(at, std::string::npos);
    from = at;
  }
}

TEST(IaOids, SecondRegistrationAddsNothing) {
  ScratchDir dir;
  const std::string err = dir.file("velmor.err");
  ia_log_init(nullptr, err.c_str(), nullptr);
  debug_level = 16;
  const int before = OBJ_new_nid(0);
  load_iaObjectIdentifiers();
  EXPECT_EQ(OBJ_new_nid(0), before);
  EXPECT_EQ(messages(err).find("oid = "), std::string::npos);
  // Even fed the table again, OpenSSL refuses every duplicate.
  EXPECT_EQ(OBJ_create_objects2(oid_buf), 0);
  EXPECT_EQ(OBJ_new_nid(0), before);
  ia_log_close();
}

TEST(IaOids, RowParserStopsAtFirstNonRowAndLogsAbsentNames) {
  ScratchDir dir;
  const std::string err = dir.file("velmor.err");
  ia_log_init(nullptr, err.c_str(), nullptr);
  debug_level = 16;
  const char table[] =
      "1.3.6.1.4.1.99999.1   VT_ONE   velmorTestOne two words \n"
      "1.3.6.1.4.1.99999.2\tVT_TWO\n"
      "1.3.6.1.4.1.99999.3\n"
      "#1.3.6.1.4.1.99999.4 VT_FOUR four\n"
      "1.3.6.1.4.1.99999.5 VT_FIVE five\n";
  EXPECT_EQ(OBJ_create_objects2(table), 3);
  EXPECT_STREQ(OBJ_nid2ln(OBJ_sn2nid("VT_ONE")), "velmorTestOne two words ");
  EXPECT_EQ(OBJ_sn2nid("VT_FIVE"), NID_undef);
  const std::string log = messages(err);
  EXPECT_NE(log.find("oid = 1.3.6.1.4.1.99999.2\n  short name = VT_TWO\n  long name = null\n"),
            std::string::npos);
  EXPECT_NE(log.find("oid = 1.3.6.1.4.1.99999.3\n  short name = null\n  long name = null\n"),
            std::string::npos);
  EXPECT_NE(log.find("Number of new ASN.1 Objects added = 3\n"), std::string::npos);

  // A row that starts with a name has an empty OID: the table ends there.
  EXPECT_EQ(OBJ_create_objects2("VT_SIX 1.3.6.1.4.1.99999.6 six\n"), 0);
  EXPECT_EQ(OBJ_sn2nid("VT_SIX"), NID_undef);
  ia_log_close();
}

}  // namespace
