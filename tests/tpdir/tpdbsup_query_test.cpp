// Queries on the loaded tables: the four endpoint lookups and their
// tie-breaks, the index queries, the local tables from the process sections,
// the conversions of a transport record, and the decoded dump texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "common/ossl_ptr.h"
#include "common/transport.h"
#include "tests/support/test_cert.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_common_ng.h"
#include "tpdir/ia_tpdbsup_ng.h"
#include "tpdir/tp_dump.h"

namespace {

using tpdir_test::kAcme;
using tpdir_test::kAcme2;
using tpdir_test::kAcmeCorp;
using tpdir_test::kAcmeHi;
using tpdir_test::kBaseTp;

// Adds the trading-partner file kBaseTp on top of the local tables. Every test here therefore sees
// four endpoints in the order of BaseEndpoint and two trading-partner sections. take_err() then
// throws away whatever loading logged, so each test's checks see only the lines its own calls
// write.
class Loaded : public tpdir_test::TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
    // A fatal failure here stops the test body from running, so no lookup is ever tried against
    // half-loaded tables.
    ASSERT_EQ(read_tp(kBaseTp), 0);
    take_err();
  }
};

// One row of kLookups. name and second become the first two arguments of tpLookup, and priority
// and flag the next two. expected is an endpoint index, or -1 for no match. With kLookupIsaIds,
// name is checked against local_partner_id and second against remote_partner_id. The other flags
// pass nullptr as second.
struct LookupCase {
  const char* name;
  const char* second;
  // Picks between endpoints that share their other values. For example, "OURID"/"ACME" gives kAcme
  // at 0 but kAcmeHi at 1, because only ACME_HI sets priority = 1.
  int priority;
  int flag;
  int expected;
};

// Order in kBaseTp: ACMECORP_EP (partner10), ACME, ACME_HI (partner1,
// priority 1), ACME2 ("ACME CORP"). Earlier entries that a prefix match
// would take must be passed over.
const LookupCase kLookups[] = {
    // ISA identifiers, blank padded as they come in an ISA segment.
    {"OURID          ", "ACME           ", 0, kLookupIsaIds, kAcme},
    {"OURID", "ACME", 1, kLookupIsaIds, kAcmeHi},
    {"OURID", "ACMECORP       ", 0, kLookupIsaIds, kAcmeCorp},
    {"OURID", "ACME CORP      ", 0, kLookupIsaIds, kAcme2},
    {"OURID", "ACME CORP", 1, kLookupIsaIds, -1},
    {"OURI", "ACME", 0, kLookupIsaIds, -1},
    {"OURID", "ACM", 0, kLookupIsaIds, -1},
    {"OURID", "               ", 0, kLookupIsaIds, -1},
    {"OURID", "", 0, kLookupIsaIds, -1},
    {"", "ACME", 0, kLookupIsaIds, -1},
    {" OURID", "ACME", 0, kLookupIsaIds, -1},
    {"OURID", nullptr, 0, kLookupIsaIds, -1},
    // Addresses.
    {"10.0.0.1", nullptr, 0, kLookupAddress, kAcme},
    {"10.0.0.1", nullptr, 1, kLookupAddress, kAcmeHi},
    {"10.0.0.10", nullptr, 0, kLookupAddress, -1},
    {"10.0.0", nullptr, 0, kLookupAddress, -1},
    {"10.0.0.3", nullptr, 1, kLookupAddress, -1},
    // Certificate common names, matched whole (a one-line subject is not one).
    {"partner1", nullptr, 0, kLookupSubject, kAcme},
    {"partner1", nullptr, 1, kLookupSubject, kAcmeHi},
    {"partner10", nullptr, 0, kLookupSubject, kAcmeCorp},
    {"partner", nullptr, 0, kLookupSubject, -1},
    {"partner1 ", nullptr, 0, kLookupSubject, -1},
    {"", nullptr, 0, kLookupSubject, -1},
    {"/C=US/O=Acme/CN=partner1", nullptr, 0, kLookupSubject, -1},
    // Endpoint names.
    {"ACME2", nullptr, 0, kLookupName, kAcme2},
    {"ACME", nullptr, 1, kLookupName, kAcme},
    {"ACME_HI", nullptr, 0, kLookupName, kAcmeHi},
    {"ACM", nullptr, 0, kLookupName, -1},
    {"", nullptr, 0, kLookupName, -1},
    {nullptr, "ACME", 0, kLookupIsaIds, -1},
};

// The rows carry no label, so each failure message prints the row's values, with "(null)" standing
// in for a null pointer.
TEST_F(Loaded, LookupsMatchWholeValuesInTableOrder) {
  for (const LookupCase& c : kLookups) {
    EXPECT_EQ(tpLookup(c.name, c.second, c.priority, c.flag), c.expected)
        << (c.name ? c.name : "(null)") << " / " << (c.second ? c.second : "(null)") << " flag "
        << c.flag << " priority " << c.priority;
  }
  // None of these misses may log anything, so an ordinary no-match is silent, unlike the bad flags
  // of the next test.
  EXPECT_EQ(take_err(), "");
}

TEST_F(Loaded, BadLookupsAreReported) {
  // An unknown flag value of 4 is reported through the log's error file and returns -1.
  EXPECT_EQ(tpLookup("ACME", nullptr, 0, 4), -1);
  EXPECT_NE(take_err().find(
                "ERROR: internal error encountered in tpLookup(): unknown lookup_flag = 4 found\n"),
            std::string::npos);
  // A negative flag ends in an assertion message written straight to file descriptor 2 rather than
  // to the log. That is why standard error is captured here instead of being read through
  // take_err().
  velmor_test::CapturedFd err(2);
  EXPECT_EQ(tpLookup("ACME", nullptr, 0, -1), -1);
  EXPECT_NE(err.release().find("ASSERT Failed: ia_tpdbsup_ng: line "), std::string::npos);
}

// By kBaseTp, selector 1 gives the index of the trading-partner section listing the endpoint (corp
// 0, p1 1). Selector 2 gives the local-certificate section (lc1 0, lc2 1). Selector 3 gives the
// interface entry. An endpoint that no section lists gets 0, and selectors 0 and 4 give -1.
TEST_F(Loaded, EndpointLinks) {
  struct {
    int index, selector, expected;
  } const cases[] = {
      {kAcmeCorp, 1, 0},  {kAcme, 1, 1},  {kAcmeHi, 1, 1}, {kAcme2, 1, 0},  // unlisted: entry 0
      {kAcme, 2, 0},      {kAcme2, 2, 1}, {kAcme, 3, 1},   {kAcme2, 3, 0},  // unlisted: entry 0
      {kAcmeCorp, 3, -1},  // its interface section names no interface process
      {kAcme, 0, -1},     {kAcme, 4, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int_from_endpoint(c.index, c.selector), c.expected)
        << c.index << " selector " << c.selector;
  }
  char socaddr[kSocaddrSize];
  // ACME2 is unlisted, so it gets interface entry 0 (dirinter). dirinter's own
  // transport_listen_port, 7401, replaced the 7400 the fixture passed in.
  ASSERT_EQ(get_inter_socaddr(int_from_endpoint(kAcme2, 3), socaddr), 0);
  EXPECT_STREQ(socaddr, "127.0.0.1:7401");
  ASSERT_EQ(get_inter_socaddr(int_from_endpoint(kAcme, 3), socaddr), 0);
  EXPECT_STREQ(socaddr, "127.0.0.1:7402");  // sockinter took the walk's address
  // Only interface entries 0 and 1 were loaded, so -1 and 2 both fail.
  EXPECT_EQ(get_inter_socaddr(-1, socaddr), -1);
  EXPECT_EQ(get_inter_socaddr(2, socaddr), -1);
}

TEST_F(Loaded, RemoteCertQueries) {
  // Two, matching the corp and p1 sections of kBaseTp.
  EXPECT_EQ(maxCertIndex(), 2);
  EXPECT_EQ(int_from_remote_cert(1, 1), 3600);
  // 600 is p1's lifetime_dur. corp sets none and gets 14400 from the selector-2 row for entry 0
  // below.
  EXPECT_EQ(int_from_remote_cert(1, 2), 600);
  EXPECT_EQ(int_from_remote_cert(1, 3), 1);
  // 3 is p1's max_inbound_connections. Selector 5 is past the known fields and gives -1.
  EXPECT_EQ(int_from_remote_cert(1, 4), 3);
  EXPECT_EQ(int_from_remote_cert(0, 2), 14400);
  EXPECT_EQ(int_from_remote_cert(0, 5), -1);
}

// Each out-of-range index returns -1 and also writes an assertion line to standard error. Counting
// the lines proves that all three calls asserted, not just one of them.
TEST_F(Loaded, IndexesOutsideTheTablesAssert) {
  velmor_test::CapturedFd err(2);
  EXPECT_EQ(int_from_endpoint(num_endpoints, 1), -1);
  EXPECT_EQ(int_from_endpoint(-1, 1), -1);
  EXPECT_EQ(int_from_remote_cert(num_remote_certs, 1), -1);
  const std::string text = err.release();
  size_t n = 0;
  // Restarting one character past each hit finds the next occurrence without counting the same one
  // twice.
  for (size_t at = 0;
       (at = text.find("ASSERT Failed: ia_tpdbsup_ng: line ", at)) != std::string::npos; ++at) {
    ++n;
  }
  EXPECT_EQ(n, 3u) << text;
}

TEST_F(Loaded, PartnerIdRoundTrip) {
  tctl rec{};
  rec.tp_index = kAcme2;
  char field[kTpartnerIdSize + 1];
  // Filling the field with 'x' means the string checks below pass only if flaten_partner_id writes
  // the terminator itself.
  std::memset(field, 'x', sizeof field);
  EXPECT_EQ(flaten_partner_id(&rec, field), 0);
  EXPECT_STREQ(field, "ACME2");
  // The last byte of the field is zeroed too, far past the five characters of "ACME2". So the
  // whole field is written, not just the name.
  EXPECT_EQ(field[kTpartnerIdSize - 1], '\0');
  // Starting at 99 means a call that left index untouched would fail the check.
  int index = 99;
  EXPECT_EQ(create_partner_index(field, &index), 0);
  EXPECT_EQ(index, kAcme2);
  EXPECT_STREQ(partner_isaid(kAcme2), "ACME2");

  // An index of -1 flattens to an empty id, and an empty id maps back to -1. Both calls return 0,
  // so "no partner" counts as a valid state and logs nothing.
  rec.tp_index = -1;
  EXPECT_EQ(flaten_partner_id(&rec, field), 0);
  EXPECT_STREQ(field, "");
  EXPECT_EQ(create_partner_index("", &index), 0);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(partner_isaid(-1), nullptr);
  EXPECT_EQ(partner_isaid(num_endpoints), nullptr);
  EXPECT_EQ(take_err(), "");
}

TEST_F(Loaded, UnknownPartnerNameIsLoggedOnce) {
  int index = 5;
  EXPECT_EQ(create_partner_index("ACME3", &index), -1);
  EXPECT_EQ(index, -1);
  const std::string err = take_err();
  const std::string line = "ERROR: Cannot determine trading partner for tpartner_id of ACME3\n";
  ASSERT_NE(err.find(line), std::string::npos);
  // Searching again from just past the first hit proves that the error line was logged exactly
  // once.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos);
}

TEST_F(Loaded, CertificateDerRoundTrip) {
  X509* own = nullptr;
  // Null output pointers are accepted for the values this test does not need.
  ASSERT_EQ(get_lcert_entry(0, nullptr, &own, nullptr, nullptr, nullptr), 0);
  uint8_t* der = nullptr;
  int length = 0;
  ASSERT_EQ(flatten_cert_struct(own, &der, &length), 0);
  // held takes the DER buffer so it is released when the test ends.
  velmor::OsslBytesPtr held(der);
  ASSERT_GT(length, 3);
  X509* back = nullptr;
  ASSERT_EQ(create_cert_struct(&back, der, length), 0);
  velmor::X509Ptr held_back(back);
  // A result of 0 means the decoded certificate equals the one in the table.
  EXPECT_EQ(X509_cmp(own, back), 0);

  // Half the DER bytes cannot be decoded. The call resets back to nullptr, while held_back still
  // owns the earlier certificate.
  EXPECT_EQ(create_cert_struct(&back, der, length / 2), -1);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(flatten_cert_struct(nullptr, &der, &length), -1);
  const std::string err = take_err();
  EXPECT_NE(err.find("ERROR: Cannot create a valid X509 cert  from DER buffer\n"),
            std::string::npos);
  // A null certificate reports length 0 and its pointer printed as sixteen zero hex digits.
  EXPECT_NE(err.find("ERROR: Unexpected cert length 0, Lcert = 0x0000000000000000\n"),
            std::string::npos);
}

// ---- Local tables -------------------------------------------------------------

using LocalTables = tpdir_test::TablesFixture;

// Uses the local tables only, with no trading-partner file read.
TEST_F(LocalTables, EntriesAreCopiedOut) {
  int version = 0, pacing = 0;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  char address[kSocaddrSize];
  // Entry 0 is iap1. Its pacing and address come from its section, and its transport_listen_port
  // 7301 replaced the 7300 passed at load.
  ASSERT_EQ(get_lcert_entry(0, &version, &cert, &key, address, &pacing), 0);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(pacing, 5);
  EXPECT_STREQ(address, "127.0.0.1:7301");
  // The table keeps ownership. The returned pointers are the very objects held in lcert_tab, not
  // copies.
  EXPECT_EQ(cert, lcert_tab[0].cert.get());  // shared, not copied
  EXPECT_EQ(key, lcert_tab[0].key.get());
  ASSERT_EQ(get_lcert_entry(1, &version, &cert, &key, address, &pacing), 0);
  EXPECT_EQ(version, 2);
  // iap2 sets no port, so the default given at load, 7302, is used.
  EXPECT_STREQ(address, "127.0.0.1:7302");
  // Entry 2 was never loaded and 64 lies further out, so both return -1.
  EXPECT_EQ(get_lcert_entry(2, &version, &cert, &key, address, &pacing), -1);
  EXPECT_EQ(get_lcert_entry(64, &version, &cert, &key, address, &pacing), -1);
  // Names are matched whole: neither a prefix nor a longer name finds iap2 or sockinter.
  EXPECT_EQ(get_lcert_index("iap2"), 1);
  EXPECT_EQ(get_lcert_index("iap"), -1);
  EXPECT_EQ(get_lcert_index("iap22"), -1);
  EXPECT_EQ(get_inter_index("sockinter"), 1);
  EXPECT_EQ(get_inter_index("sock"), -1);
}

TEST_F(LocalTables, DefaultTransportAddressIsLoggedAtDebugOne) {
  // The fixture loaded these entries at level 0. Reloading them at level 1 is what makes the
  // fallback to the default address show in the log.
  debug_level = 1;
  ASSERT_EQ(load_lcert_table(system_conf_.get(), "iap2", "127.0.0.1:7302", 1), 0);
  ASSERT_EQ(load_inter_table(system_conf_.get(), "sockinter", "127.0.0.1:7402", 1), 0);
  const std::string err = take_err();
  EXPECT_NE(err.find("Using default transport socket [127.0.0.1:7302] for iap process [iap2]\n"),
            std::string::npos);
  EXPECT_NE(err.find("Using default transport socket [127.0.0.1:7402] for interface process "
                     "[sockinter]\n"),
            std::string::npos);
}

// label names the case in failure output. expected is a line that must appear in the error log
// after the load fails.
struct BadIap {
  const char* label;
  std::string keys;  // lines of the section; KEY, CERT, DIR stand for files
  std::string expected;
};

// A fresh RSA key of `bits` written as PEM to `path`; the path.
std::string write_rsa_key(const std::string& path, int bits) {
  // EVP_RSA_gen makes an RSA key with a modulus of exactly `bits` bits, which the size checks
  // below depend on.
  const velmor::EvpPkeyPtr key(EVP_RSA_gen(bits));
  EXPECT_NE(key, nullptr) << bits;
  // The path is returned even if writing failed. The failure is recorded here, and the load in the
  // calling test then meets a missing or bad file.
  EXPECT_TRUE(key != nullptr && velmor::testing::write_key_pem(path, key.get())) << path;
  return path;
}

// Every case loads into slot 2, which the fixture left empty. After each failure, the slot must
// still be empty: its name is not findable and its key is null.
TEST_F(LocalTables, BadIapSectionsClearTheirEntry) {
  const std::string junk = file("junk.pem");
  velmor_test::write_file(junk, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string key = file("own.key"), cert = file("iap1.pem");
  // Too short for the 55-byte DigestInfo and 11 bytes of PKCS #1 padding.
  const std::string key512 = write_rsa_key(file("k512.key"), 512);
  // 55 + 11 = 66 bytes, and 66 × 8 = 528 bits, so 527 is the largest size that must be refused.
  const std::string key527 = write_rsa_key(file("k527.key"), 527);
  const BadIap cases[] = {
      {"no key", "cert = " + cert,
       "ERROR: Cannot find REQUIRED field (key) for iap process [bad]\n"},
      {"key file absent", "key = " + file("none.key") + "\ncert = " + cert,
       "ERROR: Cannot load local private key [" + file("none.key") +
           "]. Format may not be supported or the file may be invalid\n"},
      {"certificate given as key", "key = " + cert + "\ncert = " + cert,
       "ERROR: Cannot load local private key [" + cert +
           "]. Format may not be supported or the file may be invalid\n"},
      {"key of 512 bits", "key = " + key512 + "\ncert = " + cert,
       "ERROR: Private key in " + key512 +
           " is 512 bits, too short to sign (at least 528 needed)\n"},
      {"key of 527 bits", "key = " + key527 + "\ncert = " + cert,
       "ERROR: Private key in " + key527 +
           " is 527 bits, too short to sign (at least 528 needed)\n"},
      {"no cert", "key = " + key,
       "ERROR: Cannot find REQUIRED field (cert) for iap process [bad]\n"},
      {"cert unreadable", "key = " + key + "\ncert = " + junk,
       "ERROR: Cannot load local cert [" + junk +
           "] The format may not be supported or the file may be invalid\n"},
      {"address longer than its field",
       "key = " + key + "\ncert = " + cert +
           "\ntransport_listen_port = 127.0.0.1:" + std::string(60, '9'),
       "ERROR: Value of transport_listen_port for bad is longer than 63 characters\n"},
  };
  for (const BadIap& c : cases) {
    // A fresh configuration for each case keeps one case's keys out of the next. iaversion = 3
    // keeps the version warning out of the expected lines.
    velmor::ConfPtr conf = tpdir_test::parse_conf("[bad]\niaversion = 3\n" + c.keys + "\n");
    EXPECT_EQ(load_lcert_table(conf.get(), "bad", "127.0.0.1:7310", 2), -1) << c.label;
    EXPECT_NE(take_err().find(c.expected), std::string::npos) << c.label;
    EXPECT_EQ(get_lcert_index("bad"), -1) << c.label;
    EXPECT_EQ(lcert_tab[2].key, nullptr) << c.label;
  }
}

// 528 bits is exactly the computed minimum, so it must load without any ERROR line.
TEST_F(LocalTables, KeyOf528BitsIsTheShortestTaken) {
  const std::string key = write_rsa_key(file("k528.key"), 528);
  velmor::ConfPtr conf =
      tpdir_test::parse_conf("[iap528]\nkey = " + key + "\ncert = " + file("iap1.pem") + "\n");
  ASSERT_EQ(load_lcert_table(conf.get(), "iap528", "127.0.0.1:7310", 2), 0);
  // Confirms that slot 2 holds the generated 528-bit key, not the fixture's own key.
  EXPECT_EQ(EVP_PKEY_get_bits(lcert_tab[2].key.get()), 528);
  EXPECT_EQ(take_err().find("ERROR"), std::string::npos);
}

TEST_F(LocalTables, UnknownIaVersionFallsBackToTwo) {
  // The empty string leaves a blank line, so that section has no iaversion at all. Each of the
  // three cases falls back to 2 with a warning.
  for (const char* v : {"iaversion = 4", "iaversion = 21", ""}) {
    velmor::ConfPtr conf =
        tpdir_test::parse_conf(std::string("[iapv]\n") + v + "\nkey = " + file("own.key") +
                               "\ncert = " + file("iap1.pem") + "\n");
    ASSERT_EQ(load_lcert_table(conf.get(), "iapv", "127.0.0.1:7310", 2), 0) << v;
    EXPECT_EQ(lcert_tab[2].iap_version, 2) << v;
    EXPECT_NE(
        take_err().find("WARNING: Using 2 as the default IA version for iap process [iapv]\n"),
        std::string::npos)
        << v;
  }
}

// A 64-character section name is refused by both loaders, even though the section has a valid key
// and certificate.
TEST_F(LocalTables, OverlongSectionNamesAreRefused) {
  const std::string name(64, 's');
  velmor::ConfPtr conf = tpdir_test::parse_conf("[" + name + "]\nkey = " + file("own.key") +
                                                "\ncert = " + file("iap1.pem") + "\n");
  EXPECT_EQ(load_lcert_table(conf.get(), name.c_str(), "127.0.0.1:7310", 2), -1);
  EXPECT_EQ(load_inter_table(conf.get(), name.c_str(), "127.0.0.1:7310", 2), -1);
  // Interface slot 2 stayed unfilled, so the call fails with -1 even when given a null output
  // buffer.
  EXPECT_EQ(get_inter_socaddr(2, nullptr), -1);
}

TEST_F(LocalTables, LocalCertDumpShowsOnlyPublicKeyFacts) {
  // debug_level includes the 0x1000 the dump is called with, plus other bits. The no-secrets check
  // below holds under this wider setting.
  debug_level = 0x1000 | 0x80 | 0x40 | 1;
  dump_localCertRec(0x1000, 0);
  const std::string err = take_err();
  for (const char* line :
       {"=== Local Cert Entry Settings for [0] =====\n",
        "  iap_reference = iap1, iap_version = 3\n", "  transport socaddr = 127.0.0.1:7301\n",
        "  outbound pacing delay = 5\n", "  cert subject = /O=Velmor Test/CN=iap1\n",
        "== Local X.509 Cert =======================\n",
        "== END of Local X.509 Cert ================\n",
        "== Own RSA Private Key ====================\n",
        "== END of Own RSA Private Key =============\n",
        "== END Local Cert Entry Settings ==========\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
  EXPECT_NE(err.find("  cert = x"), std::string::npos);
  // These names mark the private parts of an RSA key in a printed key. None may appear in the
  // dump.
  for (const char* secret : {"privateExponent", "prime1", "prime2", "coefficient"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(LocalTables, InterfaceDump) {
  debug_level = 0x1000;
  // Entry 1 is sockinter, whose address is the 7402 default from its load.
  dump_interRec(0x1000, 1);
  const std::string err = take_err();
  for (const char* line :
       {"== Local Interface Entry Settings for [1] =\n", "  inter_reference = sockinter\n",
        "  transport socaddr = 127.0.0.1:7402\n",
        "== END Local Interface Entry Settings =====\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

// ---- Decoded codes in the endpoint dump ------------------------------------

struct CodeCase {
  // Pointer to the int32_t member of endpointRec that the row overwrites. code is the value
  // written, and line is the text the dump must then print for it.
  int32_t endpointRec::*field;
  int code;
  const char* line;
};

// The rows show that -1 prints as "Unsupported", while other codes outside the known ones (4, 5,
// 0) print as "Unknown" with the number.
TEST_F(Loaded, EndpointDumpDecodesEveryCode) {
  const CodeCase cases[] = {
      {&endpointRec::ia_message_to_tp, 1, "  EDI message type to TP = Basic EDI Message\n"},
      {&endpointRec::ia_message_to_tp, -1,
       "  EDI message type to TP = Unsupported EDI Message Type (-1)\n"},
      {&endpointRec::ia_message_from_tp, 4,
       "  EDI message type from TP = Unknown EDI Message Type (4)\n"},
      {&endpointRec::ia_receipt_from_tp, 1,
       "  Receipt message type from TP = No Receipt required\n"},
      {&endpointRec::ia_receipt_from_tp, 3,
       "  Receipt message type from TP = Receipt with Message Integrity (digest) required\n"},
      {&endpointRec::ia_receipt_to_tp, -1,
       "  Receipt message type to TP = Unsupported Receipt Type (-1)\n"},
      {&endpointRec::ia_receipt_to_tp, 0,
       "  Receipt message type to TP = Unknown Receipt Message Type (0) found\n"},
      {&endpointRec::flavor, 2, "  IA Standard \"Flavor\" default = TCIF/ECIC 98-006 v2 3/99\n"},
      {&endpointRec::flavor, 3, "  IA Standard \"Flavor\" default = ATIS T1.M1.5 3/99\n"},
      {&endpointRec::flavor, 4, "  IA Standard \"Flavor\" default = ITU Q.814/815 2/2000\n"},
      {&endpointRec::flavor, -1, "  IA Standard \"Flavor\" default = Unsupported IA Flavor (-1)\n"},
      {&endpointRec::flavor, 5, "  IA Standard \"Flavor\" default = Unknown IA Flavor (5)\n"},
  };
  debug_level = 0x1000;
  for (const CodeCase& c : cases) {
    // Restoring the copy before the check leaves partner[kAcme] intact even if the expectation
    // fails. Each row then changes only its own field.
    const endpointRec saved = partner[kAcme];
    // Assigns the code through the member pointer, into the field chosen by the row.
    partner[kAcme].*c.field = c.code;
    dump_endpointRec(0x1000, kAcme);
    partner[kAcme] = saved;
    EXPECT_NE(take_err().find(c.line), std::string::npos) << c.line;
  }
}

}  // namespace
