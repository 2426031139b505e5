// A real IAP started with its own certificate ten days from expiry warns about
// it at start-up, naming the file, and otherwise runs as usual: no alert, a
// clean stop, nothing said about the long-lived CA. Beside it runs a second IAP
// whose section comes later in velmor.conf and whose certificate is fine: each
// IAP checks the file of its own section, not the last one the file names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/common/common_test_support.h"
#include "tests/process/iap/iap_fixture.h"

namespace velmor::testing::iap_test {
namespace {

TEST(IapCertExpiry, OwnCertificateExpiringSoonIsWarnedAtStartUp) {
  // Its own CA, so the IAP's certificate, key and trusted CA belong together.
  velmor_test::ScratchDir dir;
  TestPki pki(dir.path(), "ca", "Expiry Test CA");
  IssueOptions options;
  options.not_after = 10L * 24 * 3600;
  const IssuedCert own = pki.issue("iap-soon", "iap", options);
  ASSERT_NE(own.x509, nullptr);
  const IssuedCert fine = pki.issue("iap-fine", "iap");
  ASSERT_NE(fine.x509, nullptr);

  // Keys given after the fixture's own take their place.
  std::unique_ptr<IapSite> site = IapSite::start({{"iap2",
                                                   2,
                                                   false,
                                                   {{"cert", own.cert.string()},
                                                    {"key", own.key.string()},
                                                    {"CAfile", pki.ca_file().string()}}},
                                                  {"iap3",
                                                   3,
                                                   false,
                                                   {{"cert", fine.cert.string()},
                                                    {"key", fine.key.string()},
                                                    {"CAfile", pki.ca_file().string()}}}},
                                                 kInboundPartners);
  ASSERT_NE(site, nullptr);
  const fs::path err = site->install().err_file();
  const std::string warning =
      "WARNING: Own certificate " + own.cert.string() + " (CN=iap) expires on ";
  ASSERT_TRUE(wait_for_text(err, warning)) << site->logs();

  const auto lines = lines_with(err, warning);
  ASSERT_EQ(lines.size(), 1u) << site->logs();
  // Issued for ten days, checked moments later.
  EXPECT_TRUE(lines[0].ends_with(", 9 days left") || lines[0].ends_with(", 10 days left"))
      << lines[0];
  EXPECT_TRUE(lines_with(err, fine.cert.string()).empty()) << site->logs();
  EXPECT_TRUE(lines_with(err, "Expiry Test CA").empty()) << site->logs();
  EXPECT_TRUE(lines_with(err, "ERROR: Own certificate").empty()) << site->logs();
  site->stop_iaps();
}

}  // namespace
}  // namespace velmor::testing::iap_test
