// The directory interface beside a peer that connects and sends nothing: the
// interface serves one record at a time, so the peer must be dropped once the
// transport's limit has passed, with the receive failure logged, and the
// inbound document queued behind it must still be written and reported.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/fd.h"
#include "common/transport.h"
#include "tests/common/transport_test_util.h"
#include "tests/process/dirinter/dirinter_test_fixture.h"

namespace velmor::testing {
namespace {

// A guard against a hang: the limit and plenty for a loaded machine.
constexpr milliseconds kPastTheLimit(kTransportReceiveLimitSeconds * 1000 + 30000);

TEST(DirInterfaceSilentPeer, IsDroppedAfterTheLimitAndTheNextDocumentIsDelivered) {
  std::unique_ptr<DirSite> site = DirSite::create();
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->start_logger());
  ASSERT_TRUE(site->start_inter("dinter"));

  char host[64];
  int port = 0;
  ASSERT_EQ(prepare_addr(site->address("dinter").c_str(), host, sizeof host, &port), 0);
  Fd peer = velmor_test::connect_loopback(port);
  ASSERT_TRUE(peer);

  // Accepted after the silent peer, so only its drop lets the document in.
  const std::string text = edi("PPART") + "REF*ZZ*behind a silent peer~SE*3*1~";
  const int seq = 9301;
  ASSERT_TRUE(site->install->send(
      inbound(kTctlStdIncoming, 0, text, seq, site->install->address(kServerSlot)),
      site->address("dinter"), kPastTheLimit));
  std::optional<tctl> report = site->server->take(seq, kPastTheLimit);
  ASSERT_TRUE(report.has_value()) << site->logs();
  EXPECT_EQ(report->report_tctl_type, kTctlStdIncoming);
  EXPECT_EQ(report->status, 0);
  const std::vector<fs::path> written =
      files_with_prefix(site->out_dir("dinter"), "ia-777-1-" + std::to_string(seq) + "-");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(read_file(written[0]), text);

  EXPECT_EQ(lines_with(site->install->alert_file(),
                       "|0|||0-0-0|-29|This process cannot receive an internal message from "
                       "another process")
                .size(),
            1u)
      << site->logs();
  EXPECT_EQ(lines_with(site->install->err_file(), "without a packet, connection dropped").size(),
            1u)
      << site->logs();
  EXPECT_TRUE(velmor_test::read_to_end(peer.get()).empty());  // hung up, no acknowledgement
  for (const auto& [name, pid] : site->pids) EXPECT_TRUE(site->install->alive(pid)) << name;
}

}  // namespace
}  // namespace velmor::testing
