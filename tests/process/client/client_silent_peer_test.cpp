// The client hub beside peers that connect and send nothing: each holds one of
// the hub's worker slots, so 49 of them make the hub refuse every document
// with -38 until the transport's limit drops them; then it serves again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ia_client.h"
#include "common/fd.h"
#include "common/transport.h"
#include "tests/common/transport_test_util.h"
#include "tests/process/client/client_test_fixture.h"

namespace velmor::testing {
namespace {

// A guard against a hang: the limit and plenty for a loaded machine.
constexpr milliseconds kPastTheLimit(kTransportReceiveLimitSeconds * 1000 + 30000);
constexpr char kWorkerStarted[] = "Starting client msg accept thread on fd = ";

TEST(ClientHubSilentPeers, HoldTheWorkersOnlyUntilTheLimitDropsThem) {
  load_iaObjectIdentifiers();
  // Debug bit 8 logs each worker's start: the test waits for the silent peers
  // to be taken before it sends.
  std::unique_ptr<Hub> hub = start_hub({"-d", "8"});
  ASSERT_NE(hub, nullptr);
  ScratchInstall& install = *hub->install;

  constexpr size_t kSilent = kClientMaxThreads - 1;
  std::vector<Fd> silent;
  // In waves smaller than the hub's listen backlog, so no connection waits
  // on the kernel's retry of a dropped handshake.
  constexpr size_t kWave = 8;
  while (silent.size() < kSilent) {
    const size_t wave_end = std::min(silent.size() + kWave, kSilent);
    while (silent.size() < wave_end) {
      silent.push_back(velmor_test::connect_loopback(install.port(3)));
      ASSERT_TRUE(silent.back()) << "silent peer " << silent.size();
    }
    ASSERT_TRUE(wait_until(
        [&] { return lines_with(install.err_file(), kWorkerStarted).size() >= wave_end; },
        milliseconds(20000)))
        << logs(*hub);
  }

  EXPECT_FALSE(
      install.send(record(0, 0, edi("PBASIC2"), hub->inter1_addr(), 1), install.address(3)));
  EXPECT_TRUE(wait_for_text(install.alert_file(),
                            "|-38|Refused inbound connection due to too many incoming messages, "
                            "No data has been lost\n"))
      << read_file(install.alert_file());

  // Dropped with one receive failure each, and hung up on.
  ASSERT_TRUE(wait_until(
      [&] {
        return lines_with(install.alert_file(),
                          "|-29|This process cannot receive an internal message from another "
                          "process")
                   .size() == kSilent;
      },
      kPastTheLimit))
      << read_file(install.alert_file());
  for (const Fd& peer : silent) EXPECT_TRUE(velmor_test::read_to_end(peer.get()).empty());

  const std::string text = edi("PBASIC2");
  ASSERT_TRUE(install.send(record(0, 0, text, hub->inter1_addr(), 2), install.address(3)));
  std::optional<tctl> served = hub->iap2->take(2);
  ASSERT_TRUE(served.has_value()) << logs(*hub);
  EXPECT_EQ(input_of(*served), text);
  EXPECT_FALSE(hub->iap2->holds(1));
  EXPECT_TRUE(install.alive(hub->client));
  const std::string logger_pid = read_file(install.dir("logger") / "logger.pid");
  EXPECT_TRUE(!logger_pid.empty() && install.alive(std::stoi(logger_pid))) << logger_pid;
  EXPECT_EQ(install.stop(hub->client), 0);
}

}  // namespace
}  // namespace velmor::testing
