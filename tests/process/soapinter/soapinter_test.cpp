// The SOAP interface started for real beside a logger and a client hub, with
// applications that are not ours: a call of Velmor3Request_svc (curl with a
// literal envelope, or zeep from the WSDL) must reach a stand-in IAP and be
// answered only once its final report is in, with that status; refused calls
// get a SOAP fault or an HTTP error at once, are recorded with 35 and reach
// nobody; a report goes only to the connection that submitted its message;
// inbound documents become calls of the application's Velmor3Response_svc. The
// process outlives every refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/soapinter/soapinter_test_fixture.h"

namespace velmor::testing {
namespace {

constexpr milliseconds kReplyWait(30000);
constexpr milliseconds kStillWaiting(300);

// A document for `remote` whose text says which case it belongs to, padded
// to `size` characters when that is given.
std::string document(const std::string& remote, const std::string& label, size_t size = 0) {
  std::string text = edi(remote) + "REF*ZZ*" + label;
  const std::string tail = "~SE*3*1~";
  if (size > text.size() + tail.size()) text.append(size - text.size() - tail.size(), 'x');
  return text + tail;
}

// Makes `n` connections that are refused at once (GET), taking `n` sequence
// numbers.
void refused_connections(SockSite& site, int n) {
  for (int i = 0; i < n; ++i) {
    Fd filler = site.submit("GET / HTTP/1.1\r\nHost: soap\r\n\r\n");
    ASSERT_TRUE(filler);
    std::optional<std::string> refused = read_until_end(filler.get(), kReplyWait);
    ASSERT_TRUE(refused.has_value()) << i;
    ASSERT_EQ(refused->rfind("HTTP/1.1 405", 0), 0u) << i << *refused;
  }
}

// Alert lines of the call `seq` closed without a response, its slot lost.
size_t closed_unanswered(const SockSite& site, int seq) {
  return site
      .lines_about(site.install->alert_file(), seq,
                   "34|Didn't get a report about this transaction in time")
      .size();
}

// One installation for the suite: logger, client hub and the SOAP interface.
class SoapInterface : public SharedSockSiteTest<SoapInterface> {
 public:
  static std::unique_ptr<SockSite> make_site() { return soap_site(); }
};

TEST_F(SoapInterface, AnswersACallWithTheFinalStatusOnlyOnceTheReportIsIn) {
  enum class Client { kCurl, kZeep };
  struct Case {
    const char* label;
    Client client;
    bool hipriority;
    std::string text;
    std::optional<int> iap_status;  // none: the hub refuses the text itself
    int final_status;
    // The request asks for the connection to close after the answer.
    bool connection_close = false;
  };
  const Case cases[] = {
      {"high priority, 200 characters", Client::kCurl, true, document("PPARTHI", "high", 200), 0,
       0},
      {"zeep, failed", Client::kZeep, false, document("PPART", "zeep"), 5, 5},
      // Markup characters travel escaped and reach the hub as they were.
      {"markup, negative status", Client::kCurl, false, document("PPART", "A&B <C> \"D\""), -34,
       -34},
      {"large payload", Client::kCurl, false, document("PPART", "large", 60000), 0, 0},
      // The interface takes 65,535 characters; the hub keeps a byte for the
      // terminator and refuses that many with 1.
      {"longest payload", Client::kCurl, false, document("PPART", "longest", 65535), std::nullopt,
       1},
      // Not EDI at all: the hub refuses it with 1.
      {"not EDI", Client::kZeep, true, "ABCDE", std::nullopt, 1},
      // The answer still comes on that connection, however long it waits.
      {"Connection: close", Client::kCurl, false, document("PPART", "close"), 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "answered-" + std::to_string(++n);
    int seq = 0;
    std::unique_ptr<CurlCall> curl_call;
    std::unique_ptr<Child> zeep;
    if (c.client == Client::kCurl) {
      std::vector<std::string> args =
          soap_post(apps_dir(*site_), name, request_envelope(c.hipriority, c.text));
      if (c.connection_close) args.insert(args.end(), {"-H", "Connection: close"});
      curl_call = curl(*site_, name, args, &seq);
      ASSERT_TRUE(curl_call->started());
    } else {
      zeep = zeep_call(*site_, name, c.hipriority, c.text, &seq);
      ASSERT_NE(zeep, nullptr);
    }
    if (c.iap_status.has_value()) {
      std::optional<tctl> rec = site_->forwarded(seq);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(input_of(*rec), c.text);
      EXPECT_EQ(rec->iPriority, c.hipriority ? 1 : 0);
      EXPECT_EQ(std::string(rec->isa_line), c.text.substr(0, 105));
      EXPECT_EQ(rec->seq_id[0], site_->pid);
      EXPECT_EQ(std::string(rec->report_socaddr), site_->address());
      // The answer waits for the final report.
      std::this_thread::sleep_for(kStillWaiting);
      EXPECT_TRUE(curl_call != nullptr ? curl_call->running() : zeep->running());
      ASSERT_TRUE(site_->report(std::move(*rec), *c.iap_status));
    }
    if (curl_call != nullptr) {
      std::optional<CurlReply> reply = curl_call->finish(kReplyWait);
      ASSERT_TRUE(reply.has_value()) << curl_call->describe() << site_->logs();
      EXPECT_EQ(reply->exit, 0) << curl_call->describe();
      EXPECT_EQ(reply->http, 200);
      EXPECT_EQ(status_of(reply->body), c.final_status) << reply->body;
    } else {
      ASSERT_EQ(zeep->wait_exit(kReplyWait), 0) << zeep->out() << zeep->err() << site_->logs();
      PeerEvent answer{zeep->out()};
      EXPECT_EQ(answer.name(), "answered") << answer.line;
      EXPECT_EQ(answer.number("status", 999), c.final_status) << answer.line;
    }
    EXPECT_EQ(
        site_->lines_about(site_->trans_log(), seq, std::to_string(c.final_status) + "|").size(),
        1u)
        << read_file(site_->trans_log());
  }
}

// The response as it goes over the wire: HTTP 200 and a SOAP 1.2 envelope
// whose Body holds nvk1:status alone.
TEST_F(SoapInterface, TheResponseIsAStatusAloneInASoap12Envelope) {
  int seq = 0;
  const std::string text = document("PPART", "wire");
  auto call = curl(*site_, "wire",
                   soap_post(apps_dir(*site_), "wire", request_envelope(false, text)), &seq);
  std::optional<tctl> rec = site_->forwarded(seq);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(site_->report(std::move(*rec), 0));
  std::optional<CurlReply> reply = call->finish(kReplyWait);
  ASSERT_TRUE(reply.has_value()) << call->describe();
  EXPECT_NE(reply->headers.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply->headers;
  EXPECT_NE(reply->headers.find("Content-Type: application/soap+xml; charset=utf-8"),
            std::string::npos)
      << reply->headers;
  EXPECT_EQ(reply->body,
            std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") + "\n" +
                R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope")" +
                R"( xmlns:SOAP-ENC="http://www.w3.org/2003/05/soap-encoding")" +
                R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")" +
                R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema")" +
                R"( xmlns:nvk1="urn:velmor:Velmor3Request")" +
                R"( xmlns:nvk2="urn:velmor:Velmor3Response">)" +
                "<SOAP-ENV:Body><nvk1:status>0</nvk1:status></SOAP-ENV:Body>"
                "</SOAP-ENV:Envelope>\r\n");
}

TEST_F(SoapInterface, RefusesAtOnceWithAFaultOrAnHttpErrorAnd35) {
  const std::string text = document("PPART", "refused");
  const std::string request = request_envelope(false, text);
  const fs::path dir = apps_dir(*site_);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // curl's, beside the address
    int http;
    std::string in_fault;  // in the SOAP fault's reason; empty: no fault looked for
    std::string logged;    // in the error log; empty: nothing looked for
  };
  const Case cases[] = {
      {"too-long",
       soap_post(dir, "too-long", request_envelope(false, document("PPART", "long", 65536))), 400,
       "longer than 65535", "ERROR: message size to large, size = 65536"},
      {"response-operation",
       soap_post(dir, "response-operation",
                 envelope("<nvk2:hipriority>false</nvk2:hipriority><nvk2:response>" + text +
                          "</nvk2:response>")),
       400, "", "ERROR: We don't handle incoming Response messages"},
      {"unknown-operation",
       soap_post(dir, "unknown-operation",
                 envelope("<nvk1:priority>false</nvk1:priority><nvk1:request>" + text +
                          "</nvk1:request>")),
       400, "Method 'nvk1:priority' not implemented", ""},
      {"end-tag-mismatch",
       soap_post(dir, "end-tag-mismatch",
                 envelope("<nvk1:hipriority>false</nvk1:hipriority><nvk1:request>" + text +
                          "</nvk1:requests>")),
       400, "syntax error", ""},
      // Ends inside the payload: refused when the body ends, not after the
      // time limit.
      {"xml-ends-early", soap_post(dir, "xml-ends-early", request.substr(0, request.size() / 2)),
       400, "", ""},
      {"not-xml", soap_post(dir, "not-xml", "hipriority=false&request=ISA"), 400, "", ""},
      {"no-payload",
       soap_post(dir, "no-payload", envelope("<nvk1:hipriority>true</nvk1:hipriority>")), 400, "",
       "ERROR: message without payload"},
      {"get", {}, 405, "", ""},
      {"head", {"-I"}, 405, "", ""},
      {"options", {"-X", "OPTIONS"}, 405, "", ""},
      {"put",
       [&] {
         std::vector<std::string> args = soap_post(dir, "put", request);
         args.insert(args.begin(), {"-X", "PUT"});
         return args;
       }(),
       405, "", ""},
  };
  const long reached_iap = site_->iap->received();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged_before =
        c.logged.empty() ? 0 : lines_with(site_->install->err_file(), c.logged).size();
    int seq = 0;
    auto call = curl(*site_, c.name, c.args, &seq);
    // Well before the time limit for reading a request.
    std::optional<CurlReply> reply = call->finish(milliseconds(20000));
    ASSERT_TRUE(reply.has_value()) << call->describe() << site_->logs();
    EXPECT_EQ(reply->http, c.http) << reply->headers << reply->body;
    if (!c.in_fault.empty()) {
      EXPECT_NE(reply->body.find("<SOAP-ENV:Fault>"), std::string::npos) << reply->body;
      EXPECT_NE(reply->body.find(c.in_fault), std::string::npos) << reply->body;
    }
    ASSERT_TRUE(
        wait_until([&] { return !site_->lines_about(site_->trans_log(), seq, "35|").empty(); },
                   milliseconds(15000)))
        << site_->logs();
    EXPECT_EQ(site_->lines_about(site_->trans_log(), seq, "35|Socket read failed").size(), 1u);
    EXPECT_EQ(site_->lines_about(site_->install->alert_file(), seq, "35|Socket read failed").size(),
              1u);
    if (!c.logged.empty()) {
      EXPECT_EQ(lines_with(site_->install->err_file(), c.logged).size(), logged_before + 1)
          << site_->logs();
    }
    // The report of a refusal finds its connection answered already.
    EXPECT_TRUE(site_->logged_about("WARNING: Found closed soap connection", seq).empty());
  }
  // A good call after them is the only one the IAP ever sees.
  int seq = 0;
  auto call = curl(*site_, "after-refusals", soap_post(dir, "after-refusals", request), &seq);
  std::optional<tctl> rec = site_->forwarded(seq);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(site_->iap->received(), reached_iap + 1);
  ASSERT_TRUE(site_->report(std::move(*rec), 0));
  std::optional<CurlReply> reply = call->finish(kReplyWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(status_of(reply->body), 0);
}

// The connection 100 later takes the slot of one still waiting: the waiting
// one is closed without a response (34), and its report, when it comes, is
// dropped instead of reaching the newer connection.
TEST_F(SoapInterface, The101stCallClosesTheFirstWhoseLateReportIsDropped) {
  const fs::path dir = apps_dir(*site_);
  int first_seq = 0;
  auto first = curl(*site_, "first",
                    soap_post(dir, "first", request_envelope(false, document("PPART", "first"))),
                    &first_seq);
  std::optional<tctl> first_rec = site_->forwarded(first_seq);
  ASSERT_TRUE(first_rec.has_value());

  // 99 connections between them, each refused at once.
  ASSERT_NO_FATAL_FAILURE(refused_connections(*site_, 99));
  const std::string late_text = document("PPART", "a hundred and first");
  int late_seq = 0;
  auto late =
      curl(*site_, "late", soap_post(dir, "late", request_envelope(false, late_text)), &late_seq);
  ASSERT_EQ(late_seq, first_seq + 100);
  std::optional<tctl> late_rec = site_->forwarded(late_seq);
  ASSERT_TRUE(late_rec.has_value());

  // curl's "Empty reply from server".
  std::optional<CurlReply> closed = first->finish(kReplyWait);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->exit, 52) << first->describe();
  EXPECT_EQ(closed->http, 0);
  EXPECT_EQ(closed_unanswered(*site_, first_seq), 1u) << site_->logs();
  EXPECT_EQ(lines_with(site_->install->err_file(), "ERROR: Found soap connection table entry[" +
                                                       std::to_string(first_seq % 100) +
                                                       "] used, closing")
                .size(),
            1u);

  ASSERT_TRUE(site_->report(std::move(*first_rec), 0));
  ASSERT_TRUE(wait_until(
      [&] {
        return !site_
                    ->logged_about(
                        "WARNING: Found closed soap connection while sending report for seq_id = ",
                        first_seq)
                    .empty();
      },
      milliseconds(15000)))
      << site_->logs();
  std::this_thread::sleep_for(kStillWaiting);
  EXPECT_TRUE(late->running());
  ASSERT_TRUE(site_->report(std::move(*late_rec), 7));
  std::optional<CurlReply> reply = late->finish(kReplyWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(status_of(reply->body), 7) << reply->body;
}

// Requests are read in parallel, so the call 100 later may be parked first:
// the older call still loses the slot when its request is complete, is closed
// without a response (34) and its message goes nowhere; the newer one keeps
// the slot and gets its response.
TEST_F(SoapInterface, AnOlderCallCompletedAfterTheOne100LaterLosesTheSlot) {
  const std::string slow_request = request_envelope(false, document("PPART", "slow"));
  const size_t half = slow_request.size() / 2;
  int slow_seq = 0;
  Fd slow =
      site_->submit(post_header(slow_request.size()) + slow_request.substr(0, half), &slow_seq);
  ASSERT_TRUE(slow);
  ASSERT_NO_FATAL_FAILURE(refused_connections(*site_, 99));
  int newer_seq = 0;
  auto newer = curl(
      *site_, "newer",
      soap_post(apps_dir(*site_), "newer", request_envelope(false, document("PPART", "newer"))),
      &newer_seq);
  ASSERT_EQ(newer_seq, slow_seq + 100);
  std::optional<tctl> newer_rec = site_->forwarded(newer_seq);
  ASSERT_TRUE(newer_rec.has_value());

  ASSERT_TRUE(send_bytes(slow.get(), slow_request.substr(half)));
  EXPECT_EQ(read_until_end(slow.get(), kReplyWait), "");
  EXPECT_EQ(closed_unanswered(*site_, slow_seq), 1u) << site_->logs();
  EXPECT_FALSE(site_->iap->take(slow_seq, milliseconds(1000)).has_value());

  ASSERT_TRUE(site_->report(std::move(*newer_rec), 0));
  std::optional<CurlReply> reply = newer->finish(kReplyWait);
  ASSERT_TRUE(reply.has_value()) << newer->describe();
  EXPECT_EQ(status_of(reply->body), 0) << reply->body;
}

TEST_F(SoapInterface, DeliversInboundDocumentsAsCallsOfTheApplicationsService) {
  enum class App { kAnswers, kFaults, kAbsent };
  struct Case {
    const char* label;
    int tctl_type;
    App app;
    const char* hipriority;
    int status;
  };
  const Case cases[] = {
      {"standard", kTctlStdIncoming, App::kAnswers, "false", 0},
      {"high priority", kTctlHipriIncoming, App::kAnswers, "true", 0},
      {"the application answers with a fault", kTctlStdIncoming, App::kFaults, "false", 33},
      {"no application", kTctlHipriIncoming, App::kAbsent, "", 33},
  };
  // Markup and line ends must reach the application as they are.
  const std::string text = document("PPART", "inbound <&>") + "\r\nGE*1*905~\n";
  int seq = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<AppService> app;
    if (c.app != App::kAbsent) {
      app =
          std::make_unique<AppService>(apps_dir(*site_), site_->out_port(), c.app == App::kFaults);
      ASSERT_TRUE(app->listening()) << app->describe();
    }
    ++seq;
    ASSERT_TRUE(site_->install->send(inbound(c.tctl_type, c.tctl_type == kTctlHipriIncoming ? 1 : 0,
                                             text, seq, site_->install->address(kServerSlot)),
                                     site_->address()));
    if (app != nullptr) {
      std::optional<PeerEvent> call = app->next_event("call");
      ASSERT_TRUE(call.has_value()) << app->describe() << site_->logs();
      EXPECT_EQ(call->field("path"), "/");
      EXPECT_EQ(call->field("content_type").value_or("").rfind("application/soap+xml", 0), 0u)
          << call->line;
      EXPECT_EQ(call->field("elements"),
                "{urn:velmor:Velmor3Response}hipriority {urn:velmor:Velmor3Response}response");
      EXPECT_EQ(call->field("hipriority"), c.hipriority);
      EXPECT_EQ(call->field("response"), text);
      EXPECT_EQ(call->field("wsdl"), "ok");
    }
    std::optional<tctl> report = site_->server->take(seq);
    ASSERT_TRUE(report.has_value()) << site_->logs();
    EXPECT_EQ(report->tctl_type, kTctlTransactionReport);
    EXPECT_EQ(report->report_tctl_type, c.tctl_type);
    EXPECT_EQ(report->status, c.status);
    const std::string seq_text = "777-1-" + std::to_string(seq);
    if (c.status == 0) {
      EXPECT_EQ(lines_with(site_->install->err_file(),
                           "Message successfully sent to [" + site_->install->address(kOutSlot) +
                               "], seq_id = [777,1," + std::to_string(seq) + "]")
                    .size(),
                1u);
    } else {
      // The report carries the text, so the server's side can keep it.
      EXPECT_EQ(input_of(*report), text);
      EXPECT_EQ(lines_with(site_->install->alert_file(), "|" + seq_text + "|33|Socket write failed")
                    .size(),
                1u)
          << site_->logs();
    }
  }
}

}  // namespace
}  // namespace velmor::testing
