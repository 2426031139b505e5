// The socket interface beside applications that connect and send nothing, or
// stop halfway through their message: connections still reading are bounded
// apart from the work of those read whole, so 50 silent ones lock nobody out;
// each silent one is answered with 35 at the short limit for its first bytes
// (or sooner, to make room for a newer connection), one that stops halfway at
// the limit for the whole message.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/transport.h"
#include "tests/process/sockinter/sockinter_test_fixture.h"

namespace velmor::testing {
namespace {

// The limits and plenty for a loaded machine.
constexpr milliseconds kPastFirstBytes(5000 + 30000);
constexpr milliseconds kPastTheLimit(kTransportReceiveLimitSeconds * 1000 + 30000);

TEST(SockInterfaceSilentApps, FiftyLockNobodyOutAndEachIsAnswered35) {
  std::unique_ptr<SockSite> site = SockSite::create();
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->start_all());

  std::vector<Fd> silent = open_silent(*site, 50, "socket");
  ASSERT_EQ(silent.size(), 50u);

  const std::string text = edi("PPART") + "REF*ZZ*beside silent applications~SE*3*1~";
  int seq = 0;
  Fd served = site->submit(frame(text, 0), &seq);
  std::optional<tctl> rec = site->forwarded(seq);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(site->report(std::move(*rec), 0));
  EXPECT_EQ(read_until_end(served.get(), milliseconds(20000)), "+00|" + text.substr(0, 105) + "\n");

  // Its header and a little of the text, then nothing.
  Fd halfway = site->submit(frame(static_cast<int32_t>(text.size()), 0, text.substr(0, 20)));

  for (const Fd& app : silent) {
    EXPECT_EQ(read_until_end(app.get(), kPastFirstBytes), "+35|\n") << site->logs();
  }
  EXPECT_EQ(silent_ones_cut_off(*site), silent.size()) << site->logs();
  EXPECT_EQ(read_until_end(halfway.get(), kPastTheLimit), "+35|\n") << site->logs();
  EXPECT_TRUE(wait_until(
      [&] {
        return lines_with(site->install->alert_file(), "|35|Socket read failed").size() ==
               silent.size() + 1;
      },
      milliseconds(15000)))
      << read_file(site->install->alert_file());

  // Stopped with one application still waiting for its report.
  Fd waiting = site->submit(frame(text, 0), &seq);
  ASSERT_TRUE(site->forwarded(seq).has_value());
  expect_clean_stop(*site);
}

}  // namespace
}  // namespace velmor::testing
