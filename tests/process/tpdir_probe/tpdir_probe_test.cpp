// The trading-partner directory in a running daemon: a probe started in role C
// on an installation with two IAP and two interface processes dumps its local
// tables with the ports the configuration walk computed, reads tpartner.conf,
// and leaves the activity cache behind when it is stopped.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/tpdir/tpdir_test_support.h"
// The process-test helpers, built here with the full runtime this binary uses.
#include "tests/support/scratch_install.h"

namespace {

using velmor::testing::InstallLayout;
using velmor::testing::ScratchInstall;

const char kTp[] = R"(trading_partners = rc
local_certificates = l1 l2
local_interfaces = n1
ip_port = 7100
local_partner_id = OURID

[l1]
iap_name = iap1
endpoints = ACME

[l2]
iap_name = iap2
endpoints = GLOBEX

[ACME]
remote_partner_id = ACME
ip_address = 127.0.0.1
server_status = 1

[GLOBEX]
remote_partner_id = GLOBEX
ip_address = 127.0.0.1

[rc]
certificate_common_name = partner1
endpoints = ACME GLOBEX

[n1]
int_name = sockinter
endpoints = ACME
)";

TEST(TpdirProcess, ProbeShowsLocalTablesAndCachesPartners) {
  const auto core_file = [](const char* name) { return std::string("../core/") + name; };
  InstallLayout layout;
  layout.processes = {
      {"iap1",
       "IAP_PROCESS",
       "",
       {{"cert", core_file("iap1.pem")}, {"key", core_file("own.key")}, {"iaversion", "3"}}},
      {"iap2", "IAP_PROCESS", "", {{"cert", core_file("iap2.pem")}, {"key", core_file("own.key")}}},
      {"dirinter", "DIRECTORY_INTER_PROCESS", "dirinter", {}},
      {"sockinter", "SOCKET_INTER_PROCESS", "sockinter", {}},
  };
  auto install = ScratchInstall::create(layout);
  ASSERT_NE(install, nullptr);
  tpdir_test::write_key_pem((install->core() / "own.key").string());
  tpdir_test::write_cert_pem((install->core() / "iap1.pem").string(), "iap1");
  tpdir_test::write_cert_pem((install->core() / "iap2.pem").string(), "iap2");
  install->write_file(install->core() / "tpartner.conf", kTp);

  const std::string probe = std::string(VELMOR_TEST_PROGRAM_DIR) + "/tpdir_probe";
  auto pid = install->start(probe, "Cprobe", "", {"-d", "4096"});
  ASSERT_TRUE(pid.has_value()) << install->stderr_of("Cprobe");
  ASSERT_TRUE(velmor::testing::wait_for_text(install->err_file(),
                                             "=== Endpoint Settings for [1] ============="))
      << velmor::testing::read_file(install->err_file());

  const std::string err = velmor::testing::read_file(install->err_file());
  const std::string lines[] = {
      "=== Local Cert Entry Settings for [0] =====\n",
      "  iap_reference = iap1, iap_version = 3\n",
      "  transport socaddr = " + install->address(4) + "\n",
      "  cert subject = /O=Velmor Test/CN=iap1\n",
      "=== Local Cert Entry Settings for [1] =====\n",
      "  iap_reference = iap2, iap_version = 2\n",
      "  transport socaddr = " + install->address(5) + "\n",
      "== Local Interface Entry Settings for [0] =\n",
      "  inter_reference = dirinter\n",
      "  transport socaddr = " + install->address(6) + "\n",
      "== Local Interface Entry Settings for [1] =\n",
      "  inter_reference = sockinter\n",
      // A socket interface's own two application ports come first.
      "  transport socaddr = " + install->address(9) + "\n",
      "  isaid = GLOBEX, local id = OURID, remote id = GLOBEX\n",
      "=== Remote Cert Entry Settings for [0] ====\n",
  };
  for (const std::string& line : lines) EXPECT_NE(err.find(line), std::string::npos) << line;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;

  EXPECT_EQ(install->stop(*pid), 0);
  const std::string cache = velmor::testing::read_file(install->core() / "tpacache.db");
  EXPECT_EQ(std::count(cache.begin(), cache.end(), '\n'), 65) << cache;
}

}  // namespace
