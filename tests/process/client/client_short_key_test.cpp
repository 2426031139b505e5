// The client hub at start-up with an IAP whose private key is too short to
// sign the 55-byte DigestInfo: it does not start, and says which file is at
// fault, rather than sending signed messages without a signature.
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

// A logger running and the hub's IAP section naming a fresh RSA key of
// `bits` (and a certificate over it) as iap.key and iap.pem.
std::unique_ptr<ScratchInstall> install_with_key(int bits) {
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
  install->write_file(install->core() / "tpartner.conf", kTpartner);
  if (!install->start("logger", "logger", "logger").has_value()) {
    ADD_FAILURE() << install->stderr_of("logger");
    return nullptr;
  }
  return install;
}

TEST(ClientHubShortKey, KeyTooShortToSignStopsStartUp) {
  std::unique_ptr<ScratchInstall> install = install_with_key(512);
  ASSERT_NE(install, nullptr);
  const std::optional<pid_t> pid = install->start("client", "client", "", {}, milliseconds(3000));
  // However the start is seen from outside, no hub may be left running.
  if (pid.has_value()) {
    EXPECT_TRUE(wait_until([&] { return !install->alive(*pid); }, milliseconds(10000)))
        << "the hub runs with a key that cannot sign";
  }
  // The file as the IAP section names it.
  EXPECT_TRUE(wait_for_text(install->err_file(),
                            "ERROR: Private key in iap.key is 512 bits, too short to sign (at "
                            "least 528 needed)\n"))
      << read_file(install->err_file());
  EXPECT_TRUE(wait_for_text(install->err_file(), "FATAL ERROR: Could not read"))
      << read_file(install->err_file());
}

// The same installation with the shortest key that signs starts.
TEST(ClientHubShortKey, KeyOf528BitsStarts) {
  std::unique_ptr<ScratchInstall> install = install_with_key(528);
  ASSERT_NE(install, nullptr);
  const std::optional<pid_t> pid = install->start("client", "client", "");
  ASSERT_TRUE(pid.has_value()) << read_file(install->err_file());
  EXPECT_TRUE(install->alive(*pid));
  EXPECT_EQ(read_file(install->err_file()).find("too short to sign"), std::string::npos);
  install->stop(*pid);
}

}  // namespace
}  // namespace velmor::testing
