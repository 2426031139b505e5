// Loading of the trading-partner file: every error and warning the loader
// writes, the defaults and fall-backs it applies, and the table limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using tpdir_test::kAcme;
using tpdir_test::kAcme2;
using tpdir_test::kBaseTp;

// Only the first occurrence is replaced; if `from` is not found the case is marked failed and the
// text is returned unchanged, so a base file that no longer holds the edited line cannot silently
// test the unedited file.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// `PATH` in an expected text stands for the file's path.
struct LoadCase {
  // Also becomes the parameterised test's name through case_name.
  const char* label;
  std::string text;
  // Expected return value of read_tp: -1 for a file the loader refuses, 0 for one it loads.
  int result;
  std::vector<std::string> expected;  // lines the error log must hold
  std::vector<std::string> absent;    // texts it must not hold
  std::function<void()> check;        // more checks on the tables, or null
};

// Replaces each occurrence, e.g. "(PATH)." becomes "(/scratch/tp.conf)." for a file at that path.
std::string with_path(std::string text, const std::string& path) {
  for (size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
  return text;
}

// Each case makes one change to kBaseTp: either it removes a line with replace, or it appends a
// section whose name already occurs, whose keys then take the place of the earlier ones, as the
// messages for appended [ACME2] and [if1] sections show.
std::vector<LoadCase> error_cases() {
  // Copied into a std::string so that `+` appends text to it.
  const std::string base = kBaseTp;
  // The exact line of the base file, used both to remove it and to swap in an over-long value.
  const std::string corp_cn = "certificate_common_name = partner10\n";
  // The absent texts show that loading stops at the first error: with trading_partners missing,
  // nothing about local_certificates is reported, and an unknown format word yields an ERROR with
  // no WARNING for the same key. The last case counts the base file's newlines and adds one, which
  // is the line number of the appended unterminated header.
  return {
      {"first missing list is trading_partners",
       replace(base, "trading_partners = corp p1\n", ""),
       -1,
       {"ERROR: Cannot find REQUIRED field (trading_partners) in the Trading Partner "
        "configuration file (PATH).\n"},
       {"local_certificates)"},
       nullptr},
      {"lists are checked in order",
       replace(replace(base, "local_certificates = lc1, lc2\n", ""), "local_interfaces = if1 if2\n",
               "local_interfaces =\n"),
       -1,
       {"ERROR: Cannot find REQUIRED field (local_certificates) in the Trading Partner "
        "configuration file (PATH).\n"},
       {"(local_interfaces)"},
       nullptr},
      {"empty local_interfaces",
       replace(base, "local_interfaces = if1 if2\n", "local_interfaces =\n"),
       -1,
       {"ERROR: Cannot find REQUIRED field (local_interfaces) in the Trading Partner "
        "configuration file (PATH).\n"},
       {},
       nullptr},
      {"local certificate list without a name",
       base + "[default]\nlocal_certificates = ,\n",
       -1,
       {"ERROR: Cannot find any local certs in the local_certificates field in the Trading "
        "Partner configuration file (PATH).\n"},
       {},
       nullptr},
      {"iap_name missing",
       replace(base, "iap_name = iap1\n", ""),
       -1,
       {"ERROR: Required iap_name entry for local Cert lc1 is missing\n"},
       {},
       nullptr},
      {"endpoints of a local certificate missing",
       replace(base, "endpoints = ACME2\n", ""),
       -1,
       {"ERROR: Cannot find REQUIRED field (endpoints) in the Trading Partner configuration file "
        "(PATH).\n"},
       {},
       nullptr},
      {"endpoints of a local certificate without a name",
       base + "[lc2]\nendpoints = , ,\n",
       -1,
       {"ERROR: Cannot find any endpoints in the endpoints field in the Trading Partner "
        "configuration file (PATH).\n"},
       {},
       nullptr},
      {"endpoint without a section of its own",
       base + "[lc2]\nendpoints = ACME2 GHOST\n",
       -1,
       {"ERROR: Required local_partner_id entry for endpoint GHOST is missing\n"},
       {},
       nullptr},
      {"remote_partner_id missing",
       base + "[ACME2]\nremote_partner_id =\n",
       -1,
       {"ERROR: Required remote_partner_id entry for endpoint ACME2 is missing\n"},
       {},
       nullptr},
      {"remote certificate list without a name",
       base + "[default]\ntrading_partners = ,\n",
       -1,
       {"ERROR: Cannot find any remote certs in the trading_partners field in the Trading "
        "Partner configuration file (PATH).\n"},
       {},
       nullptr},
      {"certificate_common_name missing",
       replace(base, corp_cn, ""),
       -1,
       {"ERROR: Required certificate_common_name entry for  Cerificate corp is missing\n"},
       {},
       nullptr},
      {"endpoints of a remote certificate missing",
       base + "[p1]\nendpoints =\n",
       -1,
       {"ERROR: Cannot find REQUIRED field (endpoints) in the Trading Partner configuration file "
        "(PATH).\n"},
       {},
       nullptr},
      {"interface list without a name",
       base + "[default]\nlocal_interfaces = ,\n",
       -1,
       {"ERROR: Cannot find any interfaces in the local_interfaces field in the Trading Partner "
        "configuration file (PATH).\n"},
       {},
       nullptr},
      {"int_name missing",
       base + "[if1]\nint_name =\n",
       -1,
       {"ERROR: Required int_name entry for interface if1 is missing\n"},
       {},
       nullptr},
      {"endpoints of an interface without a name",
       base + "[if2]\nendpoints = ,\n",
       -1,
       {"ERROR: Cannot find any endpoints in the endpoints field in the Trading Partner "
        "configuration file (PATH).\n"},
       {},
       nullptr},
      // Names that no local-certificate section created would leave the
      // partner unreachable or point into unused entries: refused.
      {"remote certificate lists an unknown endpoint",
       base + "[corp]\nendpoints = ACMECORP_EP NOPE\n",
       -1,
       {"ERROR: Unknown endpoint NOPE listed in section corp of the Trading Partner configuration "
        "file (PATH).\n"},
       {},
       nullptr},
      {"interface lists an endpoint by a prefix of its name",
       base + "[if1]\nendpoints = ACME_H\n",
       -1,
       {"ERROR: Unknown endpoint ACME_H listed in section if1 of the Trading Partner configuration "
        "file (PATH).\n"},
       {},
       nullptr},
      {"ISA identifier longer than 15 characters",
       base + "[ACME]\nlocal_partner_id = 0123456789ABCDEF\n",
       -1,
       {"ERROR: Value of local_partner_id for ACME is longer than 15 characters\n"},
       {},
       nullptr},
      {"common name longer than 64 characters",
       replace(base, corp_cn, "certificate_common_name = " + std::string(65, 'c') + "\n"),
       -1,
       {"ERROR: Value of certificate_common_name for corp is longer than 64 characters\n"},
       {},
       nullptr},
      // A misspelt kind must not become the weakest one: a typo in
      // ia_message_from_tp = SIGNED_EDI would accept unsigned messages.
      {"unknown message format to the partner",
       base + "[ACME2]\nia_message_to_tp = BOGUS\n",
       -1,
       {"ERROR: Unknown value BOGUS of ia_message_to_tp for endpoint ACME2 in Trading Partner "
        "configuration file (PATH).\n"},
       {"WARNING"},
       nullptr},
      {"message format from the partner in lower case",
       base + "[ACME2]\nia_message_from_tp = signed_edi\n",
       -1,
       {"ERROR: Unknown value signed_edi of ia_message_from_tp for endpoint ACME2 in Trading "
        "Partner configuration file (PATH).\n"},
       {"WARNING"},
       nullptr},
      {"unknown receipt from the partner",
       base + "[ACME]\nia_receipt_from_tp = SIGNED\n",
       -1,
       {"ERROR: Unknown value SIGNED of ia_receipt_from_tp for endpoint ACME in Trading Partner "
        "configuration file (PATH).\n"},
       {"WARNING"},
       nullptr},
      {"misspelt receipt to the partner",
       base + "[ACME2]\nia_receipt_to_tp = SIGNED_RECIEPT\n",
       -1,
       {"ERROR: Unknown value SIGNED_RECIEPT of ia_receipt_to_tp for endpoint ACME2 in Trading "
        "Partner configuration file (PATH).\n"},
       {"WARNING"},
       nullptr},
      // A word of [default] reaches every endpoint without the key: the
      // error names the section it is written in.
      {"unknown message format to the partners in [default]",
       base + "[default]\nia_message_to_tp = SIGNED-EDI\n",
       -1,
       {"ERROR: Unknown value SIGNED-EDI of ia_message_to_tp in section [default] of the "
        "Trading Partner configuration file (PATH).\n"},
       {"for endpoint"},
       nullptr},
      {"unknown message format from the partners in [default]",
       base + "[default]\nia_message_from_tp = SIGNED_ED\n",
       -1,
       {"ERROR: Unknown value SIGNED_ED of ia_message_from_tp in section [default] of the "
        "Trading Partner configuration file (PATH).\n"},
       {"for endpoint"},
       nullptr},
      {"unknown receipt from the partners in [default]",
       base + "[default]\nia_receipt_from_tp = YES\n",
       -1,
       {"ERROR: Unknown value YES of ia_receipt_from_tp in section [default] of the Trading "
        "Partner configuration file (PATH).\n"},
       {"for endpoint"},
       nullptr},
      {"unknown receipt to the partners in [default]",
       base + "[default]\nia_receipt_to_tp = BASIC\n",
       -1,
       {"ERROR: Unknown value BASIC of ia_receipt_to_tp in section [default] of the Trading "
        "Partner configuration file (PATH).\n"},
       {"for endpoint"},
       nullptr},
      // Even when every endpoint gives its own word.
      {"unknown word in [default] that no endpoint takes",
       replace(base, "ia_receipt_to_tp = BASIC_RECEIPT\n", "ia_receipt_to_tp = BASIC_RECIEPT\n") +
           "[ACMECORP_EP]\nia_receipt_to_tp = NO_RECEIPT\n[ACME]\nia_receipt_to_tp = NO_RECEIPT\n"
           "[ACME_HI]\nia_receipt_to_tp = NO_RECEIPT\n[ACME2]\nia_receipt_to_tp = NO_RECEIPT\n",
       -1,
       {"ERROR: Unknown value BASIC_RECIEPT of ia_receipt_to_tp in section [default] of the "
        "Trading Partner configuration file (PATH).\n"},
       {},
       nullptr},
      {"unterminated section header",
       base + "[broken\n",
       -1,
       {"ERROR: Error on line " + std::to_string(std::count(base.begin(), base.end(), '\n') + 1) +
        " of the Trading Partner configuration file (PATH)\n"},
       {},
       nullptr},
  };
}

std::vector<LoadCase> warning_cases() {
  const std::string base = kBaseTp;
  auto acme2 = [] { return partner[kAcme2]; };
  return {
      {"ip_port 0",
       base + "[ACME2]\nip_port = 0\n",
       0,
       {"WARNING: Using 6999 as default standard server IP port for endpoint [ACME2]\n"},
       {},
       [&] { EXPECT_EQ(acme2().ip_port, 6999); }},
      {"ip_port not a number",
       base + "[ACME2]\nip_port = -7\n",
       0,
       {"WARNING: Using 6999 as default standard server IP port for endpoint [ACME2]\n"},
       {},
       [&] { EXPECT_EQ(acme2().ip_port, 6999); }},
      {"ip_address empty",
       base + "[ACME2]\nip_address =\n",
       0,
       {"WARNING: Using localhost (127.0.0.1) as default IP address for endpoint [ACME2]\n"},
       {},
       [&] { EXPECT_STREQ(acme2().ip_address, "127.0.0.1"); }},
      {"ip_address out of range",
       base + "[ACME2]\nip_address = 10.0.0.300\n",
       0,
       {"ERROR: Invalid IP address found (10.0.0.300), using (127.0.0.1) as default\n"},
       {},
       [&] { EXPECT_STREQ(acme2().ip_address, "127.0.0.1"); }},
      {"unresolvable host name",
       base + "[ACME2]\nip_address = no-such-host.invalid\n",
       0,
       {"ERROR: Invalid IP address found (no-such-host.invalid), using (127.0.0.1) as default\n"},
       {},
       [&] { EXPECT_STREQ(acme2().ip_address, "127.0.0.1"); }},
      {"host name resolved once",
       base + "[ACME2]\nip_address = localhost\n",
       0,
       {},
       {"WARNING", "ERROR"},
       [&] { EXPECT_STREQ(acme2().ip_address, "127.0.0.1"); }},
      {"empty message format from the partner",
       base + "[ACME2]\nia_message_from_tp =\n",
       0,
       {"WARNING: Using BASIC_EDI as default IA EDI message format for endpoint partner [ACME2]\n"},
       {},
       [&] { EXPECT_EQ(acme2().ia_message_from_tp, kBasicEdi); }},
      {"empty receipt from the partner",
       base + "[ACME2]\nia_receipt_from_tp =\n",
       0,
       {"WARNING: Using NO_RECEIPT as default IA receipt format required for endpoint [ACME2]\n"},
       {},
       [&] { EXPECT_EQ(acme2().ia_receipt_from_tp, kNoReceipt); }},
      {"ISA identifier of exactly 15 characters",
       base + "[ACME]\nlocal_partner_id = 0123456789ABCDE\n",
       0,
       {},
       {"ERROR"},
       [] { EXPECT_STREQ(partner[kAcme].local_partner_id, "0123456789ABCDE"); }},
  };
}

// The fixture supplies read_tp, take_err and tp_path; each LoadCase becomes one test.
class TpLoad : public tpdir_test::TablesFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(TpLoad, LogsAndResult) {
  const LoadCase& c = GetParam();
  EXPECT_EQ(read_tp(c.text), c.result);
  const std::string err = take_err();
  // Each expected line may appear anywhere in the log, so neither the order of lines nor extra
  // lines are checked; PATH is filled in first.
  for (const std::string& line : c.expected) {
    EXPECT_NE(err.find(with_path(line, tp_path())), std::string::npos) << line << "in\n" << err;
  }
  // Absent texts are searched as written, without PATH substitution.
  for (const std::string& text : c.absent) EXPECT_EQ(err.find(text), std::string::npos) << text;
  // The check runs after read_tp, so it sees the tables as this load left them.
  if (c.check) c.check();
}

// gtest parameter names may hold only letters, digits and underscores, so any other character
// becomes '_', e.g. "ip_port 0" becomes "ip_port_0"; labels must stay distinct within one
// instantiation, since gtest refuses duplicate names.
std::string case_name(const ::testing::TestParamInfo<LoadCase>& info) {
  std::string name;
  for (const char* p = info.param.label; *p != '\0'; ++p) name += std::isalnum(*p) ? *p : '_';
  return name;
}

// The prefixes Errors and Warnings keep the two lists apart in test names.
INSTANTIATE_TEST_SUITE_P(Errors, TpLoad, ::testing::ValuesIn(error_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Warnings, TpLoad, ::testing::ValuesIn(warning_cases()), case_name);

using TpFile = tpdir_test::TablesFixture;

TEST_F(TpFile, MissingFileIsLineZero) {
  const std::string path = file("absent.conf");
  EXPECT_EQ(read_TPfile(path.c_str()), -1);
  EXPECT_NE(take_err().find("ERROR: Error on line 0 of the Trading Partner configuration file (" +
                            path + ")\n"),
            std::string::npos);
}

TEST_F(TpFile, BaseFileFillsTablesQuietly) {
  ASSERT_EQ(read_tp(kBaseTp), 0);
  EXPECT_EQ(take_err(), "");
  // The base file defines four endpoints, two remote certificates and two interfaces; entry 4
  // stays empty.
  EXPECT_EQ(num_endpoints, 4);
  EXPECT_EQ(num_remote_certs, 2);
  EXPECT_EQ(num_inter, 2);
  const endpointRec& acme = partner[kAcme];
  EXPECT_STREQ(acme.isaid, "ACME");
  EXPECT_STREQ(acme.ip_address, "10.0.0.1");
  EXPECT_EQ(acme.ip_port, 7100);  // from [default]
  EXPECT_EQ(acme.session_timeout, 300);
  EXPECT_EQ(acme.server_status, 1);
  EXPECT_EQ(acme.ia_message_to_tp, kSignedEdi);
  EXPECT_EQ(acme.ia_receipt_to_tp, kBasicReceipt);
  EXPECT_EQ(acme.flavor, 1);
  EXPECT_STREQ(partner[kAcme2].remote_partner_id, "ACME CORP");
  EXPECT_STREQ(partner[4].isaid, "");
  // Remote certificate defaults: 0 means the default; any flag value is on.
  const remoteCertRec& p1 = remote_certs[1];
  EXPECT_EQ(p1.inactivity_dur, 3600);
  EXPECT_EQ(p1.lifetime_dur, 600);
  EXPECT_EQ(p1.bidirectional_flag, 1);
  EXPECT_EQ(p1.max_inbound_connections, 3);
  const remoteCertRec& corp = remote_certs[0];
  EXPECT_EQ(corp.lifetime_dur, 14400);
  EXPECT_EQ(corp.max_inbound_connections, 8);
  EXPECT_EQ(corp.bidirectional_flag, 0);
}

// Keys written before the first section act as defaults: BARE has no section of its own yet gets
// both partner identifiers from them, so it escapes the missing local_partner_id error and only
// draws warnings for port, address and message format.
TEST_F(TpFile, DefaultSectionSuppliesEndpointKeys) {
  const std::string text =
      "trading_partners = r\nlocal_certificates = l\nlocal_interfaces = n\n"
      "local_partner_id = OURS\nremote_partner_id = THEIRS\n"
      "[l]\niap_name = iap1\nendpoints = BARE\n"
      "[r]\ncertificate_common_name = x\nendpoints = BARE\n"
      "[n]\nint_name = dirinter\nendpoints = BARE\n";
  ASSERT_EQ(read_tp(text), 0);
  EXPECT_STREQ(partner[0].remote_partner_id, "THEIRS");
  const std::string err = take_err();
  EXPECT_NE(
      err.find("WARNING: Using 6999 as default standard server IP port for endpoint [BARE]\n"),
      std::string::npos);
  EXPECT_NE(err.find("WARNING: Using localhost (127.0.0.1) as default IP address for endpoint "
                     "[BARE]\n"),
            std::string::npos);
  EXPECT_NE(err.find("WARNING: Using BASIC_EDI as default IA EDI message format for endpoint "
                     "partner [BARE]\n"),
            std::string::npos);
}

// A key that is missing (or empty) everywhere takes its default with a
// warning; the endpoint is loaded.
TEST_F(TpFile, MissingFormatKeysTakeTheirDefaults) {
  // Only ia_receipt_from_tp appears, empty, at the top; the other three format keys appear
  // nowhere, so each of the four falls back to its default.
  const std::string text =
      "trading_partners = r\nlocal_certificates = l\nlocal_interfaces = n\n"
      "ia_receipt_from_tp =\n"
      "[l]\niap_name = iap1\nendpoints = BARE\n"
      "[BARE]\nlocal_partner_id = OURS\nremote_partner_id = THEIRS\nip_port = 7000\n"
      "ip_address = 10.0.0.9\n"
      "[r]\ncertificate_common_name = x\nendpoints = BARE\n"
      "[n]\nint_name = dirinter\nendpoints = BARE\n";
  ASSERT_EQ(read_tp(text), 0);
  const endpointRec& bare = partner[0];
  EXPECT_EQ(bare.ia_message_to_tp, kBasicEdi);
  EXPECT_EQ(bare.ia_message_from_tp, kBasicEdi);
  EXPECT_EQ(bare.ia_receipt_from_tp, kNoReceipt);
  EXPECT_EQ(bare.ia_receipt_to_tp, kNoReceipt);
  const std::string err = take_err();
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
  // The two message keys warn in different words: only ia_message_from_tp's warning says "endpoint
  // partner".
  for (const char* line : {
           "WARNING: Using BASIC_EDI as default IA EDI message format for endpoint [BARE]\n",
           "WARNING: Using BASIC_EDI as default IA EDI message format for endpoint partner "
           "[BARE]\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "in\n" << err;
  }
  // One warning for each receipt key.
  const std::string receipt =
      "WARNING: Using NO_RECEIPT as default IA receipt format required for endpoint [BARE]\n";
  // Both receipt keys use the same text, so a second search starting one character past the first
  // finds the other copy.
  const size_t first = err.find(receipt);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(receipt, first + 1), std::string::npos) << err;
}

// `count` endpoints E0.. under one local certificate, with their ISA
// identifiers from [default], and `certs` remote certificates on E0.
std::string many(int count, int certs, const std::string& first_name = "E0") {
  // Every generated endpoint goes under local certificate l, but only the first is named by each
  // remote certificate and by interface n; first_name lets a test vary that endpoint's name.
  std::string eps = first_name, rcs;
  for (int i = 1; i < count; ++i) eps += " E" + std::to_string(i);
  std::string text;
  for (int i = 0; i < certs; ++i) {
    rcs += " r" + std::to_string(i);
    text += "[r" + std::to_string(i) + "]\ncertificate_common_name = cn" + std::to_string(i) +
            "\nendpoints = " + first_name + "\n";
  }
  // rcs starts with a space, giving "trading_partners = r0 r1 ..."; the top-level ip and
  // identifier keys supply every endpoint, so E1 onwards need no sections.
  return "trading_partners =" + rcs +
         "\nlocal_certificates = l\nlocal_interfaces = n\nip_address = 10.1.1.1\n"
         "ip_port = 7000\nlocal_partner_id = A\nremote_partner_id = B\n[l]\niap_name = iap1\n"
         "endpoints = " +
         eps + "\n[n]\nint_name = dirinter\nendpoints = " + first_name + "\n" + text;
}

// 64 endpoints load and the last gets index 63.
TEST_F(TpFile, SixtyFourEndpointsFillTheTable) {
  ASSERT_EQ(read_tp(many(64, 1)), 0);
  EXPECT_EQ(num_endpoints, 64);
  // Every entry in use: scans must still stop at the end of the table.
  EXPECT_EQ(tpLookup("E63", nullptr, 0, kLookupName), 63);
  EXPECT_EQ(tpLookup("E64", nullptr, 0, kLookupName), -1);
}

TEST_F(TpFile, SixtyFifthEndpointFailsTheFile) {
  // One endpoint over 64 makes the whole file fail, not just that entry.
  EXPECT_EQ(read_tp(many(65, 1)), -1);
  EXPECT_NE(take_err().find("ERROR: Too many endpoints in Trading Partner configuration file: " +
                            tp_path() + "\n"),
            std::string::npos);
}

TEST_F(TpFile, EndpointNameLengthLimit) {
  const std::string n64(64, 'n');
  // A 64-character first endpoint is kept whole; at 65 the file is refused and the name is echoed
  // in full.
  EXPECT_EQ(read_tp(many(2, 1, n64)), 0);
  EXPECT_STREQ(partner[0].isaid, n64.c_str());
  const std::string n65(65, 'n');
  EXPECT_EQ(read_tp(many(2, 1, n65)), -1);
  EXPECT_NE(take_err().find("ERROR: endpoint name too long " + n65 + "\n"), std::string::npos);
}

TEST_F(TpFile, RemoteCertificateLimit) {
  // Each of the 64 remote certificates lists E0, so all of them are stored and E0 ends up pointing
  // at r63.
  ASSERT_EQ(read_tp(many(1, 64)), 0);
  EXPECT_EQ(maxCertIndex(), 64);
  EXPECT_EQ(partner[0].rcert_index, 63);  // the last section listing it wins
  EXPECT_EQ(read_tp(many(1, 65)), -1);
  EXPECT_NE(take_err().find("ERROR: Too many remote certs in Trading Partner configuration file: " +
                            tp_path() + "\n"),
            std::string::npos);
}

TEST_F(TpFile, VerboseWritesEveryEndpointOnce) {
  // With verbose_flag set, each endpoint's configuration is printed to standard output, fd 1, not
  // the error log.
  verbose_flag = 1;
  velmor_test::CapturedFd out(1);
  ASSERT_EQ(read_tp(kBaseTp), 0);
  const std::string text = out.release();
  for (const char* name : {"ACMECORP_EP", "ACME", "ACME_HI", "ACME2"}) {
    const std::string head = std::string("======= Configuartion for ") + name + "\n";
    EXPECT_NE(text.find(head), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("======= END Configuartion for ") + name + "\n"),
              std::string::npos);
  }
  // ACME's entry shows its own local certificate, remote certificate and
  // interface, then itself.
  const size_t at = text.find("======= Configuartion for ACME\n");
  const std::string acme = text.substr(at, text.find("======= END Configuartion for ACME\n") - at);
  EXPECT_NE(acme.find("  iap_reference = iap1, iap_version = 3\n"), std::string::npos);
  EXPECT_NE(acme.find("  common name = partner1\n"), std::string::npos);
  EXPECT_NE(acme.find("  inter_reference = sockinter\n"), std::string::npos);
  EXPECT_NE(acme.find("  isaid = ACME, local id = OURID, remote id = ACME\n"), std::string::npos);
}

TEST_F(TpFile, DebugDumpsEntriesWhileLoading) {
  // With this debug level set, the loader writes each endpoint's and each remote certificate's
  // settings to the error log as it stores them.
  debug_level = 0x1000;
  ASSERT_EQ(read_tp(kBaseTp), 0);
  const std::string err = take_err();
  for (const char* line : {
           "=== Endpoint Settings for [1] =============\n",
           "  isaid = ACME, local id = OURID, remote id = ACME\n",
           "  ip = 10.0.0.1, ip_port = 7100, priority = 0\n",
           "  session timeout = 300\n",
           "  lcert index = 0, rcert index = 0\n",  // dumped before any remote cert lists it
           "  EDI message type to TP = EDI with Non-repudiation (signiture)\n",
           "  EDI message type from TP = EDI with Message Integrity (digest)\n",
           "  Receipt message type from TP = Receipt with Non-repudiation (signiture) required\n",
           "  Receipt message type to TP = Basic Receipt required\n",
           "  Trading Partner's Active server flag = 1\n",
           "  IA Standard \"Flavor\" default = ECIC 12/98\n",
           "== END Endpoint Settings ==================\n",
           "=== Remote Cert Entry Settings for [1] ====\n",
           "  common name = partner1\n",
           "  max_inbound = 3, bidirect = TRUE\n",
           "  inactive = 3600 sec, lifetime  = 600 sec\n",
           "  msg_retry = 2, rcpt_timeout = 30 sec\n",
           "== END Remote Cert Entry Settings =========\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

}  // namespace
