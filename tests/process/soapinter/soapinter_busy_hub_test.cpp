// The SOAP interface while the client hub is down: every request read whole
// waits in its hand-over, and these are bounded apart from connections still
// reading. A request read whole beyond the bound is answered at once with
// status -38 (the application keeps its message); the others go on when the
// hub comes up.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/process/soapinter/soapinter_test_fixture.h"

namespace velmor::testing {
namespace {

// A raw HTTP POST of a request with `text`.
std::string raw_request(const std::string& text) {
  const std::string xml = request_envelope(false, text);
  return post_header(xml.size()) + xml;
}

TEST(SoapInterfaceHubDown, ARequestReadWholeBeyondFiftyHandedOnIsAnsweredMinus38) {
  std::unique_ptr<SockSite> site = soap_site({{"debug", "9"}}, "", false);
  ASSERT_NE(site, nullptr);

  const std::string hub = "Sending transport message to " + site->install->address(kHubSlot);
  std::vector<Fd> waiting;
  std::vector<int> seqs;
  for (int i = 0; i < 49; ++i) {
    int seq = 0;
    waiting.push_back(site->submit(
        raw_request(edi("PPART") + "REF*ZZ*waits for the hub " + std::to_string(i) + "~SE*3*1~"),
        &seq));
    seqs.push_back(seq);
  }
  ASSERT_TRUE(wait_until([&] { return lines_with(site->install->err_file(), hub).size() >= 49; },
                         milliseconds(30000)))
      << site->logs();

  int refused_seq = 0;
  Fd refused =
      site->submit(raw_request(edi("PPART") + "REF*ZZ*one too many~SE*3*1~"), &refused_seq);
  const std::optional<std::string> answer = read_until_end(refused.get(), milliseconds(20000));
  ASSERT_TRUE(answer.has_value()) << site->logs();
  EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
  EXPECT_EQ(status_of(*answer), -38) << *answer;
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
