// Tests of the certificate expiry check: which certificates of a file are
// reported at a given moment (the 30-day line, expired ones, a moved clock,
// files holding several certificates or a key), and the lines written for
// them (a WARNING, or an ERROR with an alert line).
#include "iap/cert_expiry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "common/ia_log.h"
#include "tests/common/common_test_support.h"
#include "tests/support/test_pki.h"

namespace {

using velmor::iap::CertExpiry;
using velmor::iap::expiring_certs;
using velmor::iap::report_cert_expiry;
using velmor::testing::IssuedCert;
using velmor::testing::IssueOptions;
using velmor::testing::TestPki;
using velmor_test::read_file;
using velmor_test::write_file;

constexpr long kDay = 24L * 3600;

class CertExpiryTest : public ::testing::Test {
 protected:
  // Taken before any certificate is issued, so a certificate issued for n
  // days has at least n whole days left at `now_`.
  std::time_t now_ = std::time(nullptr);
  velmor_test::ScratchDir dir_;
  TestPki pki_{dir_.path(), "ca", "Expiry Test CA"};

  IssuedCert issue_cert(const std::string& stem, long not_after, long not_before = -3600) {
    IssueOptions options;
    options.not_before = not_before;
    options.not_after = not_after;
    return pki_.issue(stem, stem, options);
  }
  std::string issue(const std::string& stem, long not_after, long not_before = -3600) {
    return issue_cert(stem, not_after, not_before).cert.string();
  }
};

TEST_F(CertExpiryTest, ReportsCertificatesUnderThirtyDaysOrExpired) {
  struct Case {
    const char* stem;
    long not_after;
    bool reported;
    bool expired;
    long days_left;
  };
  const Case cases[] = {
      {"ten-days", 10 * kDay, true, false, 10},
      {"twenty-nine-days", 29 * kDay, true, false, 29},
      {"thirty-days", 30 * kDay, false, false, 0},
      {"forty-days", 40 * kDay, false, false, 0},
      {"expired-yesterday", -kDay, true, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string file = issue(c.stem, c.not_after, -2 * kDay);
    // An expired certificate is looked at after its issue, so that the whole
    // day since its end has passed.
    const auto found = expiring_certs(file, c.expired ? std::time(nullptr) : now_);
    ASSERT_EQ(found.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(found[0].file, file);
    EXPECT_EQ(found[0].common_name, c.stem);
    EXPECT_EQ(found[0].expired, c.expired);
    EXPECT_EQ(found[0].days_left, c.days_left);
  }
}

TEST_F(CertExpiryTest, MovedClockReachesTheCaCertificate) {
  const std::string ca = pki_.ca_file().string();
  EXPECT_TRUE(expiring_certs(ca, now_).empty());

  // The test CA is valid for ten years from its making.
  const std::time_t ten_years = now_ + 10L * 365 * kDay;
  const auto soon = expiring_certs(ca, ten_years - 5 * kDay);
  ASSERT_EQ(soon.size(), 1u);
  EXPECT_EQ(soon[0].common_name, "Expiry Test CA");
  EXPECT_FALSE(soon[0].expired);
  EXPECT_GE(soon[0].days_left, 4);
  EXPECT_LE(soon[0].days_left, 5);

  const auto gone = expiring_certs(ca, ten_years + 3 * kDay);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].expired);
}

TEST_F(CertExpiryTest, EveryCertificateOfABundleIsExaminedAndKeysSkipped) {
  const std::string bundle = dir_.file("bundle.pem");
  const std::string soon = issue("soon", 10 * kDay);
  write_file(bundle, read_file(pki_.ca_file().string()) + read_file(issue("later", 90 * kDay)) +
                         read_file(dir_.file("soon.key")) + read_file(soon) +
                         read_file(issue("gone", -kDay, -2 * kDay)));
  const auto found = expiring_certs(bundle, now_);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].common_name, "soon");
  EXPECT_EQ(found[1].common_name, "gone");
  EXPECT_TRUE(found[1].expired);

  EXPECT_TRUE(expiring_certs(dir_.file("missing.pem"), now_).empty());
  EXPECT_TRUE(expiring_certs("", now_).empty());
}

TEST_F(CertExpiryTest, WarningForSoonErrorAndAlertForExpired) {
  const IssuedCert own_cert = issue_cert("own", 10 * kDay);
  const std::string own = own_cert.cert.string();
  const std::string cas = dir_.file("cas.pem");
  write_file(cas,
             read_file(pki_.ca_file().string()) + read_file(issue("old-ca", -kDay, -2 * kDay)));
  const std::string log = dir_.file("test.log");
  const std::string err = dir_.file("test.err");
  const std::string alert = dir_.file("test.alert");
  ia_log_init(log.c_str(), err.c_str(), alert.c_str());
  ASSERT_NE(own_cert.x509, nullptr);
  const int reported = report_cert_expiry(own_cert.x509.get(), own.c_str(), cas.c_str(), now_);
  ia_log_close();

  EXPECT_EQ(reported, 2);
  const std::string errors = read_file(err);
  tm parts{};
  const std::time_t own_end = now_ + 10 * kDay;
  gmtime_r(&own_end, &parts);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &parts);
  EXPECT_NE(errors.find("WARNING: Own certificate " + own + " (CN=own) expires on " + day),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(", 10 days left\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("ERROR: CA certificate " + cas + " (CN=old-ca) expired on "),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("Expiry Test CA"), std::string::npos) << errors;

  const auto alerts = velmor_test::split_lines(read_file(alert));
  ASSERT_EQ(alerts.size(), 1u) << read_file(alert);
  // The seven fields of a transaction alert, the message last.
  EXPECT_EQ(std::count(alerts[0].begin(), alerts[0].end(), '|'), 6) << alerts[0];
  EXPECT_NE(alerts[0].find("||||||Certificate " + cas + " (CN=old-ca) expired on "),
            std::string::npos)
      << alerts[0];
}

}  // namespace
