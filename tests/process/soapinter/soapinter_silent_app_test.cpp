// The SOAP interface beside applications that connect and send nothing, or stop
// in the middle of their request: connections still reading are bounded apart
// from the work of those read whole, so 50 silent ones lock nobody out; each
// silent one is closed with 35 at the short limit for its first bytes (or
// sooner, to make room for a newer connection), one that stops halfway at the
// limit for the whole request, while a call whose report comes only then is
// still answered. The installation's outsocket_port is a full URL here, whose
// path the application's service sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/transport.h"
#include "tests/process/soapinter/soapinter_test_fixture.h"

namespace velmor::testing {
namespace {

// The limits and plenty for a loaded machine.
constexpr milliseconds kPastFirstBytes(5000 + 30000);
constexpr milliseconds kPastTheLimit(kTransportReceiveLimitSeconds * 1000 + 20000);
constexpr char kOutPath[] = "/Velmor3ResponseService/";

TEST(SoapInterfaceSilentApps, FiftyLockNobodyOutAndEachIsClosedWith35) {
  std::unique_ptr<SockSite> site = soap_site({{"debug", "9"}}, kOutPath);
  ASSERT_NE(site, nullptr);

  std::vector<Fd> silent = open_silent(*site, 50, "soap");
  ASSERT_EQ(silent.size(), 50u);

  const std::string text = edi("PPART") + "REF*ZZ*beside silent applications~SE*3*1~";
  int seq = 0;
  auto served = curl(*site, "served",
                     soap_post(apps_dir(*site), "served", request_envelope(false, text)), &seq);
  std::optional<tctl> rec = site->forwarded(seq);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(site->report(std::move(*rec), 0));
  std::optional<CurlReply> reply = served->finish(milliseconds(20000));
  ASSERT_TRUE(reply.has_value()) << served->describe() << site->logs();
  EXPECT_EQ(status_of(reply->body), 0) << reply->body;

  // One that stops halfway through its body.
  const auto halfway_opened = std::chrono::steady_clock::now();
  const std::string request =
      request_envelope(false, edi("PPART") + "REF*ZZ*stopped halfway~SE*3*1~");
  Fd halfway = site->submit(post_header(request.size()) + request.substr(0, request.size() / 2));
  ASSERT_TRUE(halfway);

  // One whose report comes only after the time limit still gets its response.
  int patient_seq = 0;
  auto patient =
      curl(*site, "patient", soap_post(apps_dir(*site), "patient", request_envelope(false, text)),
           &patient_seq);
  std::optional<tctl> patient_rec = site->forwarded(patient_seq);
  ASSERT_TRUE(patient_rec.has_value());

  // Inbound documents are still delivered, to the URL's path.
  {
    AppService app(apps_dir(*site), site->out_port(), false);
    ASSERT_TRUE(app.listening()) << app.describe();
    const std::string inbound_text = edi("OURID") + "REF*ZZ*to a path~SE*3*1~";
    ASSERT_TRUE(site->install->send(
        inbound(kTctlStdIncoming, 0, inbound_text, 9301, site->install->address(kServerSlot)),
        site->address()));
    std::optional<PeerEvent> call = app.next_event("call");
    ASSERT_TRUE(call.has_value()) << app.describe() << site->logs();
    EXPECT_EQ(call->field("path"), kOutPath);
    EXPECT_EQ(call->field("response"), inbound_text);
    std::optional<tctl> report = site->server->take(9301);
    ASSERT_TRUE(report.has_value()) << site->logs();
    EXPECT_EQ(report->status, 0);
  }

  for (const Fd& app : silent) {
    EXPECT_TRUE(read_until_end(app.get(), kPastFirstBytes).has_value()) << site->logs();
  }
  EXPECT_EQ(silent_ones_cut_off(*site), silent.size()) << site->logs();
  // However many reads its request took.
  const auto left = std::chrono::duration_cast<milliseconds>(halfway_opened + kPastTheLimit -
                                                             std::chrono::steady_clock::now());
  EXPECT_TRUE(read_until_end(halfway.get(), std::max(left, milliseconds(0))).has_value())
      << site->logs();
  // Each is closed just before its alert is written.
  EXPECT_TRUE(wait_until(
      [&] {
        return lines_with(site->install->alert_file(), "|35|Socket read failed").size() ==
               silent.size() + 1;
      },
      milliseconds(15000)))
      << read_file(site->install->alert_file());
  ASSERT_TRUE(site->report(std::move(*patient_rec), 0));
  std::optional<CurlReply> late_reply = patient->finish(milliseconds(20000));
  ASSERT_TRUE(late_reply.has_value()) << patient->describe() << site->logs();
  EXPECT_EQ(status_of(late_reply->body), 0) << late_reply->body;

  // Stopped with one application still waiting for its response.
  auto waiting = curl(*site, "waiting",
                      soap_post(apps_dir(*site), "waiting", request_envelope(false, text)), &seq);
  ASSERT_TRUE(site->forwarded(seq).has_value());
  expect_clean_stop(*site);
}

}  // namespace
}  // namespace velmor::testing
