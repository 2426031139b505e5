// certs: every certificate the IAP sections and the trading partner file name,
// judged as the IAP judges its own (under 30 days: expiring), each file once
// with the sections that share it, and the exit code.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_pki.h"
#include "tests/tools/ctl_fixture.h"
#include "tools/velmorctl/certs.h"

namespace velmor::ctl::testing {
namespace {

using velmor::testing::IssueOptions;
using velmor::testing::TestPki;

// Seconds in a day, for the IssueOptions validity offsets.
constexpr long kDay = 24 * 3600;

class CertsTest : public TreeTest {
 protected:
  // The CA writes pki/ca.pem and pki/ca.key under the core directory. "fine" keeps the default
  // year of validity, "soon" ends in 10 days (inside the 30-day warning), and "gone" ended two
  // days ago.
  void SetUp() override {
    TreeTest::SetUp();
    fs::create_directories(core_ / "pki");
    pki_ = std::make_unique<TestPki>(core_ / "pki");
    pki_->issue("fine", "site-fine");
    IssueOptions soon;
    soon.not_after = 10 * kDay;
    pki_->issue("soon", "site-soon", soon);
    IssueOptions gone;
    gone.not_before = -30 * kDay;
    gone.not_after = -2 * kDay;
    pki_->issue("gone", "site-gone", gone);
  }
  std::unique_ptr<TestPki> pki_;
};

TEST_F(CertsTest, ListsOwnCaAndPartnerCertificatesWithTheirState) {
  // iap2 and iap3 share the CA file (from [default]); iap9 names no file.
  write("velmor.conf",
        "[default]\nprocess_names = iap2 iap3 iapold iapnone client iap9\nCAfile = pki/ca.pem\n"
        "[iap2]\nprocess_type = IAP_PROCESS\ncert = pki/fine.pem\nkey = pki/fine.key\n"
        "[iap3]\nprocess_type = IAP_PROCESS\ncert = pki/soon.pem\nkey = pki/soon.key\n"
        "[iapold]\nprocess_type = IAP_PROCESS\ncert = " +
            (core_ / "pki/gone.pem").string() +
            "\nkey = pki/gone.key\n"
            "[iapnone]\nprocess_type = IAP_PROCESS\ncert = pki/none.pem\nkey = k\n"
            "[client]\nprocess_type = CLIENT_PROCESS\ncert = pki/gone.pem\n"
            "[iap9]\nprocess_type = IAP_PROCESS\n");
  // rA is known only by its common name; rB has none, so it cannot be judged.
  write("tpartner.conf",
        "trading_partners = rA, rB\n[rA]\ncertificate_common_name = partner-a\n[rB]\nendpoints = "
        "X\n");
  // Own certificates come in section order. The CA file is listed once, at its first use, with
  // every section that shares it. The CLIENT_PROCESS section adds nothing.
  const std::vector<CertInfo> certs =
      installation_certs(Installation::load(core_), std::time(nullptr));
  struct Want {
    const char* kind;
    std::vector<std::string> sections;
    const char* cn;
    CertState state;
  };
  // iapold's absolute path is read as given, while relative paths resolve under core_.
  const Want want[] = {
      {"own", {"iap2"}, "site-fine", CertState::kOk},
      {"ca", {"iap2", "iap3", "iapold", "iapnone", "iap9"}, "Velmor Test CA", CertState::kOk},
      {"own", {"iap3"}, "site-soon", CertState::kExpiring},
      {"own", {"iapold"}, "site-gone", CertState::kExpired},
      {"own", {"iapnone"}, "", CertState::kUnreadable},
      {"own", {"iap9"}, "", CertState::kUnreadable},
      {"partner", {"rA"}, "partner-a", CertState::kKnown},
      {"partner", {"rB"}, "", CertState::kUnreadable},
  };
  ASSERT_EQ(certs.size(), std::size(want));
  for (size_t i = 0; i < certs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(certs[i].kind, want[i].kind);
    EXPECT_EQ(certs[i].sections, want[i].sections);
    EXPECT_EQ(certs[i].common_name, want[i].cn);
    EXPECT_EQ(certs[i].state, want[i].state) << cert_state_name(certs[i].state);
  }
  // A relative cert path is reported against the core directory.
  EXPECT_EQ(certs[0].file, core_ / "pki/fine.pem");
  // Whole days to an expiry issued 10 days ahead, a moment ago.
  EXPECT_GE(certs[2].days_left, 9);
  EXPECT_LE(certs[2].days_left, 10);
  // "gone" expired two days ago, so its count of days is negative.
  EXPECT_LT(certs[3].days_left, 0);
  EXPECT_EQ(certs[4].problem, "cannot open the file");
  EXPECT_EQ(certs[5].problem, "no cert key in the section");
  EXPECT_EQ(certs[7].problem, "no certificate_common_name");
}

TEST_F(CertsTest, ExitIsOneWithAWarningForEachCertificateInTrouble) {
  // Each case appends a file name to this text, naming it as iap2's certificate.
  const std::string conf_head =
      "[default]\nprocess_names = iap2\nCAfile = pki/ca.pem\n[iap2]\nprocess_type = IAP_PROCESS\n"
      "key = x\ncert = pki/";
  write("tpartner.conf", "trading_partners = rA\n[rA]\ncertificate_common_name = partner-a\n");
  struct Case {
    const char* cert;
    int code;
    const char* warning;  // on stderr; empty: none
  };
  // Listing ca.key as a certificate yields a file with no certificate in it.
  const Case cases[] = {
      {"fine.pem", kExitOk, ""},
      {"soon.pem", kExitFound, "(CN=site-soon) expires on"},
      {"gone.pem", kExitFound, "(CN=site-gone) expired on"},
      {"ca.key", kExitFound, "no PEM certificate in the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    write("velmor.conf", conf_head + c.cert + "\n");
    const Run text = ctl({"certs"});
    EXPECT_EQ(text.code, c.code);
    // An empty warning means stderr must stay empty.
    if (c.warning[0] == '\0') {
      EXPECT_EQ(text.err, "");
    } else {
      EXPECT_NE(text.err.find(c.warning), std::string::npos) << text.err;
    }
    // The partner entry is printed whatever the state of iap2's certificate.
    EXPECT_NE(text.out.find("partner-a"), std::string::npos) << text.out;

    const Run json = ctl({"certs", "--json"});
    EXPECT_EQ(json.code, c.code);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    // "ok" is true only when the exit code is kExitOk.
    EXPECT_EQ(doc["ok"], c.code == kExitOk);
    EXPECT_EQ(doc["warn_days"], 30);
    // Three entries: iap2's certificate, the CA file and partner rA.
    EXPECT_EQ(doc["certificates"].size(), 3u);
  }
}

}  // namespace
}  // namespace velmor::ctl::testing
