// A record names the process that receives its Transaction Report. The hub
// must not be held by a record that names an address where nobody of this
// installation listens: the report goes to the logger, and the hub serves on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/process/client/client_test_fixture.h"

namespace velmor::testing {
namespace {

TEST(ClientHubReportAddress, ReportsForUnknownAddressesGoToTheLoggerAndTheHubServesOn) {
  load_iaObjectIdentifiers();
  std::unique_ptr<Hub> hub = start_hub();
  ASSERT_NE(hub, nullptr);
  const std::string hub_addr = hub->install->address(3);

  // More refused records than the hub has workers, each naming an address
  // where nobody listens (unknown partner: refused before the sender check).
  constexpr int kRefused = 60;
  std::vector<std::thread> senders;
  for (int i = 0; i < kRefused; ++i) {
    senders.emplace_back([&, i] {
      hub->install->send(record(0, 0, edi("NOBODY"), "127.0.0.1:1", 1000 + i), hub_addr);
    });
  }
  for (std::thread& t : senders) t.join();

  // A real document still reaches its IAP.
  ASSERT_TRUE(hub->install->send(record(0, 0, edi("PBASIC2"), hub->inter1_addr(), 1), hub_addr));
  EXPECT_TRUE(hub->iap2->take(1).has_value()) << logs(*hub);

  const std::string all = logs(*hub);
  EXPECT_NE(all.find("WARNING: Report address [127.0.0.1:1] is not a process of this "
                     "installation - report sent to the logger instead"),
            std::string::npos)
      << all;
  EXPECT_TRUE(hub->install->alive(hub->client));
  hub->install->stop(hub->client);
}

}  // namespace
}  // namespace velmor::testing
