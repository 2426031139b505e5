// What XML 1.0 can carry, checked with libxml2 rather than by hand: a
// request's body must be a well-formed UTF-8 document without a DOCTYPE before
// gSOAP reads it (gSOAP alone cuts a text at &#0;, takes bytes that are not
// UTF-8 as Latin-1 and turns an undefined entity into 0x7F), and a text sent
// to the application must hold characters XML 1.0 allows and nothing else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmor::soapinter {

// Why a request body is not a document this service reads: libxml2's words
// for the first error, with its line and column.
struct XmlRefusal {
  std::string reason;
};

// What the strict parser read of a request that it takes.
struct XmlRequest {
  std::string root_namespace;  // of the root element, empty when none
  std::string root_name;       // its local name
  // The character data of the second parameter (the Body's second element),
  // when there is one.
  std::optional<std::string> payload;
};

// Reads `body` into *request; nothing when it is a well-formed,
// namespace-well-formed XML 1.0 document in UTF-8 with no document type
// declaration, whose SOAP Body's elements (the parameters) hold no elements
// of their own.
std::optional<XmlRefusal> read_xml_request(const char* body, size_t length, XmlRequest* request);

// Whether `raw`, a text as the runtime read it, is `parsed`, the same text as
// XML 1.0 reads it, but for line ends: the runtime keeps a raw CR LF or CR
// where XML 1.0 reads LF, and applications rely on it. Anything else the
// runtime reads differently (it leaves a ';' after a character reference
// beyond U+FFFF) makes the two differ; so may a raw CR before "&#10;", which
// is refused rather than guessed at.
bool same_character_data(const std::string& parsed, const char* raw, size_t length);

// The first byte of `text` that XML 1.0 cannot carry as character data: a
// character outside XML 1.0's Char (NUL, C0 controls other than tab, LF and
// CR, U+FFFE, U+FFFF) or a byte that is not part of a shortest-form UTF-8
// sequence. Nothing when every byte can be sent.
struct UncarriedByte {
  size_t offset;
  unsigned char byte;
};
std::optional<UncarriedByte> first_uncarried_byte(const char* text, size_t length);

}  // namespace velmor::soapinter
