// The socket interface beside applications that connect and send nothing:
// each holds its own accept thread only, so others are served meanwhile;
// with 49 of them waiting the next connection is refused at once (-38); and
// every silent one is answered with 35 once the transport's limit has passed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/transport.h"
#include "tests/process/sockinter/sockinter_test_fixture.h"

namespace velmor::testing {
namespace {

// The limit and plenty for a loaded machine.
constexpr milliseconds kPastTheLimit(kTransportReceiveLimitSeconds * 1000 + 30000);

TEST(SockInterfaceSilentApps, HoldOnlyTheirOwnThreadsAndGet35AfterTheLimit) {
  std::unique_ptr<SockSite> site = SockSite::create();
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->start_all());

  std::vector<Fd> silent;
  silent.push_back(site->connect());
  ASSERT_TRUE(silent.back());

  const std::string text = edi("PPART") + "REF*ZZ*beside a silent application~SE*3*1~";
  int seq = 0;
  Fd busy = site->submit(frame(text, 0), &seq);
  std::optional<tctl> rec = site->forwarded(seq);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(site->report(std::move(*rec), 0));
  EXPECT_EQ(read_until_end(busy.get(), milliseconds(20000)), "+00|" + text.substr(0, 105) + "\n");

  for (int i = 1; i < 49; ++i) {
    silent.push_back(site->connect());
    ASSERT_TRUE(silent.back());
  }
  // The 49 silent applications and the served one have their threads.
  ASSERT_NO_FATAL_FAILURE(expect_the_50th_connection_refused(*site, "socket"));

  for (const Fd& app : silent) {
    EXPECT_EQ(read_until_end(app.get(), kPastTheLimit), "+35|\n") << site->logs();
  }
  EXPECT_EQ(lines_with(site->install->err_file(), "not complete in time").size(), silent.size());
  EXPECT_EQ(lines_with(site->install->alert_file(), "|35|Socket read failed").size(),
            silent.size());

  // Stopped with one application still waiting for its report.
  Fd waiting = site->submit(frame(text, 0), &seq);
  ASSERT_TRUE(site->forwarded(seq).has_value());
  expect_clean_stop(*site);
}

}  // namespace
}  // namespace velmor::testing
