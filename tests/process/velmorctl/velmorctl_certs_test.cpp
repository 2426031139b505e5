// velmorctl certs beside real IAPs: the certificates it flags are exactly the
// ones the IAPs warn about at start-up (an own certificate ten days from its
// end, an expired certificate in the shared CA file), each file listed once
// with the sections that use it, and the partner CNs of the trading partner
// file listed as known.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tests/common/common_test_support.h"
#include "tests/process/iap/iap_fixture.h"

namespace velmor::testing::iap_test {
namespace {

TEST(VelmorctlCerts, FlagsWhatTheIapsWarnAboutAndListsPartners) {
  velmor_test::ScratchDir dir;
  TestPki pki(dir.path(), "ca", "Ctl Test CA");
  IssueOptions soon;
  soon.not_after = 10L * 24 * 3600;
  const IssuedCert own_soon = pki.issue("iap-soon", "iap-soon", soon);
  const IssuedCert own_fine = pki.issue("iap-fine", "iap-fine");
  IssueOptions gone;
  gone.not_before = -40L * 24 * 3600;
  gone.not_after = -3L * 24 * 3600;
  const IssuedCert old = pki.issue("old", "old-partner-ca", gone);
  // The CA file both IAPs trust: the CA and an expired certificate.
  const fs::path ca_file = fs::path(dir.path()) / "trusted.pem";
  { std::ofstream(ca_file) << read_file(pki.ca_file()) << read_file(old.cert); }

  std::unique_ptr<IapSite> site = IapSite::start({{"iap2",
                                                   2,
                                                   false,
                                                   {{"cert", own_soon.cert.string()},
                                                    {"key", own_soon.key.string()},
                                                    {"CAfile", ca_file.string()}}},
                                                  {"iap3",
                                                   3,
                                                   false,
                                                   {{"cert", own_fine.cert.string()},
                                                    {"key", own_fine.key.string()},
                                                    {"CAfile", ca_file.string()}}}},
                                                 kInboundPartners);
  ASSERT_NE(site, nullptr);
  ScratchInstall& install = site->install();
  const fs::path err = install.err_file();
  // iap2 warns of its own certificate; both of the expired one they trust.
  ASSERT_TRUE(wait_until([&] { return lines_with(err, "(CN=").size() >= 3; }, kWait))
      << site->logs();

  // What the IAPs said: CN, expiring or expired. (Their lines are compared by
  // CN: an IAP names the cert file of the last IAP section it read.)
  std::set<std::pair<std::string, std::string>> said;
  const std::regex line_re(R"((WARNING|ERROR): (?:Own|CA) certificate \S+ \(CN=([^)]*)\) exp)");
  for (const std::string& line : lines_with(err, "(CN=")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, line_re)) << line;
    said.insert({m[2], m[1] == "WARNING" ? "expiring" : "expired"});
  }

  ProgramRun run = install.run("velmorctl", "velmorctl", "", {"certs", "--json"});
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["ok"], false);
  std::set<std::pair<std::string, std::string>> flagged;
  std::map<std::string, nlohmann::json> by_cn;
  std::set<std::string> partners;
  for (const nlohmann::json& c : doc["certificates"]) {
    const std::string state = c["state"];
    if (c["kind"] == "partner") {
      EXPECT_EQ(state, "known") << c.dump();
      partners.insert(c["common_name"].get<std::string>());
      continue;
    }
    by_cn[c["common_name"]] = c;
    if (state != "ok") flagged.insert({c["common_name"], state});
  }
  EXPECT_EQ(flagged, said) << run.out << site->logs();
  EXPECT_EQ(flagged.size(), 2u);
  EXPECT_EQ(by_cn["iap-soon"]["sections"], nlohmann::json({"iap2"}));
  EXPECT_EQ(by_cn["iap-soon"]["file"], own_soon.cert.string());
  EXPECT_EQ(by_cn["old-partner-ca"]["file"], ca_file.string());
  EXPECT_EQ(by_cn["iap-fine"]["state"], "ok");
  EXPECT_EQ(by_cn["Ctl Test CA"]["sections"], nlohmann::json({"iap2", "iap3"}));
  EXPECT_EQ(by_cn["old-partner-ca"]["kind"], "ca");
  EXPECT_EQ(partners, (std::set<std::string>{"alpha-two", "alpha-three", "std-only", "limited",
                                             "fresh", "kept"}));

  // In text the same troubles are warned of on standard error.
  run = install.run("velmorctl", "velmorctl", "", {"certs"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("velmorctl: certificate " + own_soon.cert.string() +
                         " (CN=iap-soon) expires on"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("velmorctl: certificate " + ca_file.string() +
                         " (CN=old-partner-ca) expired on"),
            std::string::npos)
      << run.err;
  site->stop_iaps();
}

}  // namespace
}  // namespace velmor::testing::iap_test
