// An IAP trusts the CA file it is given and nothing else: a partner whose
// certificate chains to a CA of the system's store (here the library's default
// store pointed at another CA with SSL_CERT_FILE) is refused even when its
// common name is a configured partner's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/process/iap/iap_fixture.h"

namespace velmor::testing::iap_test {
namespace {

class IapTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path dir =
        fs::temp_directory_path() / ("velmor-system-ca-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    system_ca_ = new TestPki(dir, "system", "System Store CA");
    // The IAPs inherit the library's default store from the environment.
    ::setenv("SSL_CERT_FILE", system_ca_->ca_file().c_str(), 1);
    site_ = IapSite::start(inbound_iaps(), kInboundPartners).release();
    ::unsetenv("SSL_CERT_FILE");
    if (site_ == nullptr) return;
    site_->cert("alpha-two");
    site_->cert("alpha-three");
    if (!site_->learn_slots("iap2", "alpha-two") || !site_->learn_slots("iap3", "alpha-three")) {
      delete site_;
      site_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (site_ != nullptr) site_->stop_iaps();
    delete site_;
    site_ = nullptr;
    if (system_ca_ != nullptr) {
      const fs::path dir = system_ca_->dir();
      delete system_ca_;
      system_ca_ = nullptr;
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
  void SetUp() override { ASSERT_NE(site_, nullptr) << "the installation did not start"; }

  static inline TestPki* system_ca_ = nullptr;
  static inline IapSite* site_ = nullptr;
};

TEST_F(IapTrust, APartnerCertificateOfAnotherCaIsRefusedWhateverItsCommonName) {
  for (const char* iap_name : {"iap2", "iap3"}) {
    SCOPED_TRACE(iap_name);
    const std::string cn = std::string(iap_name) == "iap2" ? "alpha-two" : "alpha-three";
    const IssuedCert outsider = system_ca_->issue(std::string("outsider-") + iap_name, cn);
    PartnerClient partner = site_->client_with(
        iap_name, 0, outsider, {"send:" + site_->file(der_message(200, cn)), "wait-close:10000"});
    ASSERT_NE(partner.peer, nullptr);
    EXPECT_EQ(site_->inbound_status(site_->iap(iap_name), 0, partner.seq), 12)
        << partner.peer->describe() << site_->logs() << site_->trans_logs();
    EXPECT_FALSE(site_->server(0).holds(der_message(200, cn)));
  }
  // The CA file's own partners still get through.
  const std::string message = der_message(120, "trusted");
  PartnerClient good =
      site_->client("iap2", 0, "alpha-two", {"send:" + site_->file(message), "close"});
  ASSERT_NE(good.peer, nullptr);
  EXPECT_TRUE(site_->server(0).take(message).has_value()) << good.peer->describe() << site_->logs();
}

}  // namespace
}  // namespace velmor::testing::iap_test
