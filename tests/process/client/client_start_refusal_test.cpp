// Configurations the client hub refuses at start-up, rather than sending
// signed messages without a signature or guessing what a partner asks for:
// an IAP key too short to sign the 55-byte DigestInfo, an unknown word for a
// message or receipt kind. It does not start and says what is at fault.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/ossl_ptr.h"
#include "tests/support/scratch_install.h"
#include "tests/support/test_cert.h"

namespace velmor::testing {
namespace {

using std::chrono::milliseconds;

constexpr char kTpartner[] = R"(trading_partners = rc
local_certificates = l2
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = SIGNED_EDI
ia_receipt_to_tp = SIGNED_RECEIPT

[l2]
iap_name = iap2
endpoints = SIGNED2
[SIGNED2]
remote_partner_id = PSIGNED2
ip_address = 10.0.0.3
ip_port = 7103
[rc]
certificate_common_name = partner1
endpoints = SIGNED2
[n1]
int_name = inter1
endpoints = SIGNED2
)";

// A logger running, the hub's IAP section naming a fresh RSA key of `bits`
// (and a certificate over it) as iap.key and iap.pem, and `tpartner` as the
// trading-partner file.
std::unique_ptr<ScratchInstall> install_with_key(int bits,
                                                 const std::string& tpartner = kTpartner) {
  InstallLayout layout;
  layout.processes = {
      {"logger", "LOGGER_PROCESS", "logger", {}},
      {"client", "CLIENT_PROCESS", "", {}},
      {"iap2", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
      {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}},
  };
  auto install = ScratchInstall::create(layout);
  if (install == nullptr) return nullptr;
  const EvpPkeyPtr key(EVP_RSA_gen(bits));
  const X509Ptr cert =
      key != nullptr ? self_signed_cert(key.get(), {{"C", "US"}, {"CN", "iap"}}, 1) : nullptr;
  if (cert == nullptr || !write_key_pem(install->core() / "iap.key", key.get()) ||
      !write_cert_pem(install->core() / "iap.pem", cert.get())) {
    ADD_FAILURE() << "no " << bits << "-bit key or certificate";
    return nullptr;
  }
  install->write_file(install->core() / "tpartner.conf", tpartner);
  if (!install->start("logger", "logger", "logger").has_value()) {
    ADD_FAILURE() << install->stderr_of("logger");
    return nullptr;
  }
  return install;
}

// Starts the hub, which must not stay up however its start is seen from
// outside (a pid file written before the configuration was read).
void expect_no_hub(ScratchInstall& install) {
  const std::optional<pid_t> pid = install.start("client", "client", "", {}, milliseconds(3000));
  if (pid.has_value()) {
    EXPECT_TRUE(wait_until([&] { return !install.alive(*pid); }, milliseconds(10000)))
        << "the hub runs";
  }
}

TEST(ClientHubStartRefusal, KeyTooShortToSignStopsStartUp) {
  std::unique_ptr<ScratchInstall> install = install_with_key(512);
  ASSERT_NE(install, nullptr);
  expect_no_hub(*install);
  // The file as the IAP section names it.
  EXPECT_TRUE(wait_for_text(install->err_file(),
                            "ERROR: Private key in iap.key is 512 bits, too short to sign (at "
                            "least 528 needed)\n"))
      << read_file(install->err_file());
  EXPECT_TRUE(wait_for_text(install->err_file(), "FATAL ERROR: Could not read"))
      << read_file(install->err_file());
}

// The same installation with the shortest key that signs starts.
TEST(ClientHubStartRefusal, KeyOf528BitsStarts) {
  std::unique_ptr<ScratchInstall> install = install_with_key(528);
  ASSERT_NE(install, nullptr);
  const std::optional<pid_t> pid = install->start("client", "client", "");
  ASSERT_TRUE(pid.has_value()) << read_file(install->err_file());
  EXPECT_TRUE(install->alive(*pid));
  EXPECT_EQ(read_file(install->err_file()).find("too short to sign"), std::string::npos);
  install->stop(*pid);
}

// A misspelt SIGNED_EDI must not make the hub's partner accept unsigned
// messages from that partner.
TEST(ClientHubStartRefusal, UnknownMessageKindStopsStartUp) {
  std::string tpartner = kTpartner;
  const std::string endpoint = "[SIGNED2]\n";
  tpartner.insert(tpartner.find(endpoint) + endpoint.size(), "ia_message_from_tp = SIGNED-EDI\n");
  std::unique_ptr<ScratchInstall> install = install_with_key(2048, tpartner);
  ASSERT_NE(install, nullptr);
  expect_no_hub(*install);
  EXPECT_TRUE(wait_for_text(install->err_file(),
                            "ERROR: Unknown value SIGNED-EDI of ia_message_from_tp for endpoint "
                            "SIGNED2 in Trading Partner configuration file ("))
      << read_file(install->err_file());
  EXPECT_TRUE(wait_for_text(install->err_file(), "FATAL ERROR: Error detected, exiting"))
      << read_file(install->err_file());
}

}  // namespace
}  // namespace velmor::testing
