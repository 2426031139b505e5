// What the SOAP interface takes from an application and gives to one, as XML
// 1.0 sees it, checked with raw HTTP (none of it our code): a request that is
// not well-formed XML 1.0 or not what the service declares is answered with a
// fault at once, recorded with 35 and reaches nobody; a well-formed one
// reaches the hub exactly, its parameters taken by position; a text that XML
// 1.0 cannot carry is never sent to the application, fails with 33 and is kept
// whole in the interface's failed-message directory.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/process/soapinter/soapinter_test_fixture.h"

namespace velmor::testing {
namespace {

constexpr milliseconds kReplyWait(30000);

// A document for PPART (or PPARTHI) ending with `tail`.
std::string document(const std::string& tail, const std::string& remote = "PPART") {
  return edi(remote) + "REF*ZZ*" + tail + "~SE*3*1~";
}

// A whole HTTP request carrying `body`.
std::string post(const std::string& body,
                 const std::string& content_type = "application/soap+xml; charset=utf-8") {
  return "POST / HTTP/1.1\r\nHost: soap\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// The same body sent in chunks of at most `chunk` bytes.
std::string post_chunked(const std::string& body, size_t chunk) {
  std::string request =
      "POST / HTTP/1.1\r\nHost: soap\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t n = std::min(chunk, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    request += size + body.substr(at, n) + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// The Body of a request whose second parameter holds `payload` as written.
std::string raw_request(const std::string& payload, const std::string& hipriority = "false") {
  return envelope("<nvk1:hipriority>" + hipriority + "</nvk1:hipriority><nvk1:request>" + payload +
                  "</nvk1:request>");
}

class SoapInterfaceXml : public SharedSockSiteTest<SoapInterfaceXml> {
 public:
  static std::unique_ptr<SockSite> make_site() { return soap_site(); }

 protected:
  // Sends `request` on a connection of its own and returns the whole answer.
  std::optional<std::string> exchange(const std::string& request, int* seq) {
    Fd conn = site_->submit(request, seq);
    if (!conn) return std::nullopt;
    return read_until_end(conn.get(), kReplyWait);
  }
};

TEST_F(SoapInterfaceXml, RefusesWhatIsNotWellFormedXmlOrNotTheServicesWithAFaultAnd35) {
  const std::string doc = document("refused");
  const std::string nul(1, '\0');
  const std::string soap11 =
      std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") +
      R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/")" +
      R"( xmlns:nvk1="urn:velmor:Velmor3Request"><SOAP-ENV:Body>)" +
      "<nvk1:hipriority>false</nvk1:hipriority><nvk1:request>" + doc +
      "</nvk1:request></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  struct Case {
    const char* name;
    std::string request;                 // the whole HTTP request
    std::string status_line;             // the start of the answer
    std::vector<std::string> in_answer;  // each found in the answer
  };
  const std::string sender = "<SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>";
  const std::string mismatch12 = "<SOAP-ENV:Value>SOAP-ENV:VersionMismatch</SOAP-ENV:Value>";
  const std::string without_decl = raw_request(doc).substr(raw_request(doc).find("?>") + 2);
  const std::string big = doc + std::string(600000, 'x');
  const Case cases[] = {
      // Today cut short at the NUL, and the application told 0.
      {"character reference to NUL",
       post(raw_request(doc + "AB&#0;CD")),
       "HTTP/1.1 400",
       {sender, "invalid xmlChar value 0"}},
      {"raw NUL",
       post(raw_request(doc + "AB" + nul + "CD")),
       "HTTP/1.1 400",
       {sender, "Char 0x0 out of allowed range"}},
      {"raw C0 control",
       post(raw_request(doc + "AB\034CD")),
       "HTTP/1.1 400",
       {sender, "PCDATA invalid Char value 28"}},
      {"character reference to a C0 control",
       post(raw_request(doc + "AB&#28;CD")),
       "HTTP/1.1 400",
       {sender, "invalid xmlChar value 28"}},
      // Today re-encoded as if it were Latin-1.
      {"a byte that is not UTF-8",
       post(raw_request(doc + "AB\351CD")),
       "HTTP/1.1 400",
       {sender, "Input is not proper UTF-8"}},
      {"overlong UTF-8 for '<'",
       post(raw_request(doc + "AB\300\274CD")),
       "HTTP/1.1 400",
       {sender, "Input is not proper UTF-8"}},
      {"UTF-8 of a surrogate",
       post(raw_request(doc + "AB\355\240\200CD")),
       "HTTP/1.1 400",
       {sender, "Char 0xD800 out of allowed range"}},
      {"declared Latin-1",
       post(raw_request(doc), "application/soap+xml; charset=ISO-8859-1"),
       "HTTP/1.1 400",
       {sender, "must be in UTF-8, not ISO-8859-1"}},
      {"encoding declared in the document",
       post(R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + without_decl),
       "HTTP/1.1 400",
       {sender, "must be in UTF-8"}},
      // Today taken as 0x7F.
      {"undefined entity",
       post(raw_request(doc + "AB&foo;CD")),
       "HTTP/1.1 400",
       {sender, "Entity 'foo' not defined"}},
      {"DOCTYPE with an entity",
       post(R"(<?xml version="1.0"?><!DOCTYPE SOAP-ENV:Envelope [<!ENTITY e "EEE">]>)" +
            raw_request(doc + "&e;").substr(raw_request(doc).find("?>") + 2)),
       "HTTP/1.1 400",
       {sender, "must not hold a document type declaration"}},
      {"DOCTYPE alone",
       post("<!DOCTYPE SOAP-ENV:Envelope>" + without_decl),
       "HTTP/1.1 400",
       {sender, "must not hold a document type declaration"}},
      // Today submitted, then answered in SOAP 1.2, which a 1.1 client
      // cannot read: the VersionMismatch fault comes in SOAP 1.1.
      {"SOAP 1.1 envelope",
       post(soap11, "text/xml; charset=utf-8"),
       "HTTP/1.1 500",
       {"Content-Type: text/xml; charset=utf-8",
        R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/")",
        "<faultcode>SOAP-ENV:VersionMismatch</faultcode>"}},
      {"envelope of another namespace",
       post(envelope("<nvk1:hipriority>false</nvk1:hipriority>")
                .replace(envelope("").find(kEnvNs), std::string(kEnvNs).size(), "urn:other")),
       "HTTP/1.1 500",
       {mismatch12}},
      {"not an envelope",
       post("<nvk1:hipriority xmlns:nvk1=\"urn:velmor:Velmor3Request\">1</nvk1:hipriority>"),
       "HTTP/1.1 500",
       {mismatch12}},
      {"a parameter holding an element",
       post(raw_request(doc + "<b>x</b>tail")),
       "HTTP/1.1 400",
       {sender, "A parameter holds an element"}},
      {"a third parameter",
       post(envelope("<nvk1:hipriority>false</nvk1:hipriority><nvk1:request>" + doc +
                     "</nvk1:request><nvk1:extra>1</nvk1:extra>")),
       "HTTP/1.1 400",
       {sender, "more than two parameters"}},
      // The runtime would leave a ';' behind it.
      {"character reference beyond U+FFFF",
       post(raw_request(doc + "&#x1F600;")),
       "HTTP/1.1 400",
       {sender, "cannot be taken over exactly"}},
      // Today the connection is closed without a word.
      {"larger than the limit",
       post(raw_request(big)),
       "HTTP/1.1 400",
       {sender, "larger than 524288 bytes"}},
      {"larger than the limit, chunked",
       post_chunked(raw_request(big), 8192),
       "HTTP/1.1 400",
       {sender, "larger than 524288 bytes"}},
  };
  const long reached_iap = site_->iap->received();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seq = 0;
    std::optional<std::string> answer = exchange(c.request, &seq);
    ASSERT_TRUE(answer.has_value()) << site_->logs();
    EXPECT_EQ(answer->rfind(c.status_line, 0), 0u) << *answer;
    EXPECT_NE(answer->find("<SOAP-ENV:Fault>"), std::string::npos) << *answer;
    for (const std::string& text : c.in_answer) {
      EXPECT_NE(answer->find(text), std::string::npos) << text << "\n" << *answer;
    }
    ASSERT_TRUE(
        wait_until([&] { return !site_->lines_about(site_->trans_log(), seq, "35|").empty(); },
                   milliseconds(15000)))
        << site_->logs();
    EXPECT_EQ(site_->lines_about(site_->trans_log(), seq, "35|Socket read failed").size(), 1u);
  }
  // Nothing of them reached the hub: the next document is the IAP's next.
  int seq = 0;
  Fd good = site_->submit(post(raw_request(document("after"))), &seq);
  std::optional<tctl> rec = site_->forwarded(seq);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(input_of(*rec), document("after"));
  EXPECT_EQ(site_->iap->received(), reached_iap + 1);
  ASSERT_TRUE(site_->report(std::move(*rec), 0));
  std::optional<std::string> answer = read_until_end(good.get(), kReplyWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(status_of(*answer), 0) << *answer;
}

// A client built by zeep from the same service bound to SOAP 1.1 reads the
// fault it gets; today its call is submitted and answered in SOAP 1.2.
TEST_F(SoapInterfaceXml, ASoap11ClientGetsAVersionMismatchFaultItCanRead) {
  const fs::path dir = apps_dir(*site_);
  std::string wsdl = read_file(kRequestWsdl);
  const std::string soap12 = "http://schemas.xmlsoap.org/wsdl/soap12/";
  ASSERT_NE(wsdl.find(soap12), std::string::npos);
  wsdl.replace(wsdl.find(soap12), soap12.size(), "http://schemas.xmlsoap.org/wsdl/soap/");
  const fs::path wsdl11 = dir / "Velmor3RequestService11.wsdl";
  std::ofstream(wsdl11, std::ios::binary | std::ios::trunc) << wsdl;
  const fs::path payload = dir / "soap11.txt";
  std::ofstream(payload, std::ios::binary | std::ios::trunc) << document("soap11");
  const long reached_iap = site_->iap->received();
  auto zeep = Child::start(
      {kPython, (kSoapTestDir / "zeep_client.py").string(), wsdl11.string(),
       "http://127.0.0.1:" + std::to_string(site_->in_port()) + "/", "false", payload.string()},
      dir / "soap11.out", dir / "soap11.err");
  ASSERT_NE(zeep, nullptr);
  const int seq = ++site_->connections;
  ASSERT_EQ(zeep->wait_exit(kReplyWait), 0) << zeep->out() << zeep->err() << site_->logs();
  PeerEvent answer{zeep->out()};
  EXPECT_EQ(answer.name(), "fault") << answer.line;
  EXPECT_NE(answer.field("message").value_or("").find("SOAP version mismatch"), std::string::npos)
      << answer.line;
  ASSERT_TRUE(
      wait_until([&] { return !site_->lines_about(site_->trans_log(), seq, "35|").empty(); },
                 milliseconds(15000)))
      << site_->logs();
  EXPECT_EQ(site_->iap->received(), reached_iap);
}

TEST_F(SoapInterfaceXml, HandsTheHubTheTextExactlyWithTheParametersTakenByPosition) {
  struct Case {
    const char* name;
    std::string body;  // the envelope
    std::string text;  // what the hub must get
    int priority;
  };
  const std::string doc = document("position");
  const std::string hi = document("high", "PPARTHI");
  const Case cases[] = {
      // Today refused as an element the operation does not have.
      {"second parameter of another name",
       envelope("<nvk1:hipriority>false</nvk1:hipriority><nvk1:payload>" + doc + "</nvk1:payload>"),
       doc, 0},
      {"second parameter in another namespace",
       envelope("<nvk1:hipriority>1</nvk1:hipriority><x:text xmlns:x=\"urn:other\">" + hi +
                "</x:text>"),
       hi, 1},
      // A raw CR stays as the application sent it.
      {"line ends", raw_request(doc + "\r\nGE*1*905~\rIEA*1~\n"), doc + "\r\nGE*1*905~\rIEA*1~\n",
       0},
      {"references, CDATA and a comment",
       raw_request(doc + "&#13;&#x9;&amp;&lt;&gt;<![CDATA[<&>]]><!-- note -->&#xE9;\xc3\xa9"),
       doc + "\r\t&<><&>\xc3\xa9\xc3\xa9", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seq = 0;
    Fd conn = site_->submit(post(c.body), &seq);
    std::optional<tctl> rec = site_->forwarded(seq);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(input_of(*rec), c.text);
    EXPECT_EQ(rec->iPriority, c.priority);
    ASSERT_TRUE(site_->report(std::move(*rec), 0));
    std::optional<std::string> answer = read_until_end(conn.get(), kReplyWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(status_of(*answer), 0) << *answer;
  }
}

TEST_F(SoapInterfaceXml, NeverSendsATextXmlCannotCarryAndKeepsItWholeAsAFailure) {
  AppService app(apps_dir(*site_), site_->out_port(), false);
  ASSERT_TRUE(app.listening()) << app.describe();
  const std::string doc = document("inbound");
  struct Case {
    const char* label;
    std::string text;
    size_t offset;  // of the first byte XML 1.0 cannot carry
    unsigned byte;
  };
  const Case cases[] = {
      // Today sent cut short at the NUL and reported delivered.
      {"NUL", doc + std::string("AB\0CD", 5), doc.size() + 2, 0x00},
      // X12 with 0x1D as element and 0x1C as segment separator.
      {"X12 separators",
       "ISA\x1d"
       "00\x1c"
       "GS\x1d"
       "PO\x1c",
       3, 0x1d},
      {"not UTF-8", doc + "caf\xe9", doc.size() + 3, 0xe9},
      {"U+FFFE", doc + "\xef\xbf\xbe", doc.size(), 0xef},
  };
  int seq = 9500;
  const fs::path failed = site_->install->dir(kSockName) / "from_remote_failed_messages";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++seq;
    ASSERT_TRUE(site_->install->send(
        inbound(kTctlStdIncoming, 0, c.text, seq, site_->install->address(kServerSlot)),
        site_->address()));
    std::optional<tctl> report = site_->server->take(seq);
    ASSERT_TRUE(report.has_value()) << site_->logs();
    EXPECT_EQ(report->status, 33);
    EXPECT_EQ(input_of(*report), c.text);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "ERROR: Message for seq_id = [777,1,%d] holds byte 0x%02X at offset %zu, which "
                  "XML 1.0 cannot carry",
                  seq, c.byte, c.offset);
    EXPECT_EQ(lines_with(site_->install->err_file(), expected).size(), 1u) << site_->logs();
    const std::vector<fs::path> kept =
        files_with_prefix(failed, "ascii-777-1-" + std::to_string(seq) + "-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.text);
  }
  // None of them reached the application: its next call is the next text.
  const std::string carried = doc + "\tA\r\nB\rC\n";
  ++seq;
  ASSERT_TRUE(site_->install->send(
      inbound(kTctlStdIncoming, 0, carried, seq, site_->install->address(kServerSlot)),
      site_->address()));
  std::optional<PeerEvent> call = app.next_event("call");
  ASSERT_TRUE(call.has_value()) << app.describe() << site_->logs();
  EXPECT_EQ(call->field("response"), carried);
  std::optional<tctl> report = site_->server->take(seq);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->status, 0);
}

}  // namespace
}  // namespace velmor::testing
