// The socket interface while the client hub is down: every message read whole
// waits in its hand-over, and these are bounded apart from connections still
// reading. One read whole beyond the bound is answered at once with -38 and
// its ISA text (the application keeps its message); the others go on when the
// hub comes up.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/process/sockinter/sockinter_test_fixture.h"

namespace velmor::testing {
namespace {

TEST(SockInterfaceHubDown, AMessageReadWholeBeyondFiftyHandedOnIsAnsweredMinus38) {
  std::unique_ptr<SockSite> site = SockSite::create();
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(site->start("logger", "logger", "logger"));
  ASSERT_TRUE(site->start("sockinter", kSockName, kSockName));

  const std::string hub = "Sending transport message to " + site->install->address(kHubSlot);
  std::vector<Fd> waiting;
  std::vector<int> seqs;
  for (int i = 0; i < 49; ++i) {
    int seq = 0;
    waiting.push_back(site->submit(
        frame(edi("PPART") + "REF*ZZ*waits for the hub " + std::to_string(i) + "~SE*3*1~", 0),
        &seq));
    seqs.push_back(seq);
  }
  ASSERT_TRUE(wait_until([&] { return lines_with(site->install->err_file(), hub).size() >= 49; },
                         milliseconds(30000)))
      << site->logs();

  const std::string text = edi("PPART") + "REF*ZZ*one too many~SE*3*1~";
  int refused_seq = 0;
  Fd refused = site->submit(frame(text, 0), &refused_seq);
  EXPECT_EQ(read_until_end(refused.get(), milliseconds(20000)), "-38|" + text.substr(0, 105) + "\n")
      << site->logs();
  EXPECT_EQ(site->lines_about(site->install->alert_file(), refused_seq,
                              "-38|Refused inbound connection due to too many incoming messages")
                .size(),
            1u)
      << site->logs();

  ASSERT_TRUE(site->start("client", "client", ""));
  for (int seq : seqs) {
    ASSERT_TRUE(site->forwarded(seq).has_value());
  }
  EXPECT_FALSE(site->iap->holds(refused_seq));
  expect_clean_stop(*site);
}

}  // namespace
}  // namespace velmor::testing
