// The SOAP interface's XML 1.0 checks on their own: which bytes a text sent to
// the application may hold, what a request body must be, and when gSOAP's
// reading of a payload is the one XML 1.0 gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "interfaces/soapinter/xml_text.h"

namespace {

using velmor::soapinter::first_uncarried_byte;
using velmor::soapinter::read_xml_request;
using velmor::soapinter::same_character_data;
using velmor::soapinter::UncarriedByte;
using velmor::soapinter::XmlRefusal;
using velmor::soapinter::XmlRequest;

// Each case names the offset of the first byte that cannot be sent, and the test checks that
// offset and that the reported byte is the one the text holds there; a bad multi-byte sequence is
// reported at its lead byte, as the cases at offset 1 show.
TEST(SoapXmlText, FindsTheFirstByteXml10CannotCarry) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> offset;  // nothing: every byte can be sent
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"tab, CR, LF and DEL", "ISA*00~\t\r\n\x7f", std::nullopt},
      {"two- and four-byte UTF-8", "\xc3\xa9\xf0\x9f\x98\x80", std::nullopt},
      {"NUL", std::string("AB\0C", 4), 2},
      {"X12 separator", "ISA\03500", 3},
      {"Latin-1 byte", "caf\xe9", 3},
      {"sequence cut at the end", "A\xc3", 1},
      {"overlong '<'", "A\xc0\xbc", 1},
      {"surrogate", "A\xed\xa0\x80", 1},
      {"U+FFFF", "A\xef\xbf\xbf", 1},
      {"beyond U+10FFFF", "A\xf4\x90\x80\x80", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<UncarriedByte> found = first_uncarried_byte(c.text.data(), c.text.size());
    // ASSERT rather than EXPECT: when presence differs, the dereferences of found and c.offset
    // below would be invalid, so the test stops here.
    ASSERT_EQ(found.has_value(), c.offset.has_value());
    if (found.has_value()) {
      EXPECT_EQ(found->offset, *c.offset);
      // Compared as unsigned char, so a high byte such as the last one of "caf\xe9" matches the
      // value the result reports rather than a negative char.
      EXPECT_EQ(found->byte, static_cast<unsigned char>(c.text[*c.offset]));
    }
  }
}

// A raw CR or CR LF may stand for a parsed LF, while a raw text that is longer or shorter than the
// parsed one gives false.
TEST(SoapXmlText, TakesGsoapsReadingOnlyWhenItIsXmls) {
  struct Case {
    const char* name;
    std::string parsed;  // as XML 1.0 reads it
    std::string raw;     // as gSOAP read it
    bool same;
  };
  const Case cases[] = {
      {"raw CR LF", "A\nB", "A\r\nB", true},
      {"raw CR", "A\nB", "A\rB", true},
      {"&#13;", "A\rB", "A\rB", true},
      {"&#13; and LF", "A\r\nB", "A\r\nB", true},
      // Raw CR then &#10;: not told from a raw CR LF, so refused.
      {"raw CR before &#10;", "A\n\nB", "A\r\nB", false},
      {"a ';' left behind", "A\xf0\x9f\x98\x80", "A\xf0\x9f\x98\x80;", false},
      {"cut short", "ABC", "AB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_character_data(c.parsed, c.raw.data(), c.raw.size()), c.same);
  }
}

TEST(SoapXmlText, ReadsAWellFormedRequestAndRefusesTheRest) {
  // Declares the prefixes e and n only, so the undeclared-prefix case's m has no binding.
  const std::string head =
      R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" xmlns:n="urn:n"><e:Body>)";
  const std::string tail = "</e:Body></e:Envelope>";
  struct Case {
    const char* name;
    std::string body;
    // Only a fragment searched for inside the reason, not the whole reason.
    std::string refusal;  // in the reason; empty: taken
  };
  const Case cases[] = {
      {"taken", head + "<n:a>1</n:a><n:b>x&amp;<![CDATA[<y>]]><!--c--></n:b>" + tail, ""},
      {"DOCTYPE", "<!DOCTYPE e:Envelope>" + head + tail, "document type declaration"},
      {"undefined entity", head + "<n:a>&x;</n:a>" + tail, "Entity 'x' not defined"},
      {"undeclared prefix", head + "<m:a/>" + tail, "Namespace prefix m"},
      {"UTF-16", std::string("\xff\xfe<\0a\0/\0>\0", 10), "must be in UTF-8"},
      {"element in a parameter", head + "<n:a>1</n:a><n:b>x<n:c/></n:b>" + tail,
       "A parameter holds an element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlRequest request;
    const std::optional<XmlRefusal> refusal =
        read_xml_request(c.body.data(), c.body.size(), &request);
    if (c.refusal.empty()) {
      // The reason is streamed only when the assertion fails, that is when a refusal exists, so
      // the dereference happens only then.
      ASSERT_FALSE(refusal.has_value()) << refusal->reason;
      EXPECT_EQ(request.root_name, "Envelope");
      EXPECT_EQ(request.root_namespace, "http://www.w3.org/2003/05/soap-envelope");
      // The payload is n:b's character data: &amp; resolved, the CDATA text kept and the comment
      // dropped.
      EXPECT_EQ(request.payload, "x&<y>");
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_NE(refusal->reason.find(c.refusal), std::string::npos) << refusal->reason;
    }
  }
}

}  // namespace
