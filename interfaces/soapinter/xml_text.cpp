// The XML 1.0 checks of the SOAP interface, on libxml2.
#include "interfaces/soapinter/xml_text.h"

#include <libxml/chvalid.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace velmor::soapinter {

namespace {

// What the parse of one request noticed beside libxml2's own verdict.
struct ParseNotes {
  bool doctype = false;
  std::string first_error;  // with its position, empty when none
};

ParseNotes* notes_of(void* ctx) {
  return static_cast<ParseNotes*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

// Keeps the first error and keeps libxml2 from printing any.
void note_error(void* ctx, xmlErrorPtr error) {
  ParseNotes* notes = notes_of(ctx);
  if (!notes->first_error.empty() || error == nullptr || error->message == nullptr) return;
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // One line: libxml2 puts the bytes it could not decode on a line of their own.
  std::replace(message.begin(), message.end(), '\n', ' ');
  char where[64];
  std::snprintf(where, sizeof where, "syntax error at line %d, column %d: ", error->line,
                error->int2);
  notes->first_error = where + message;
}

// A DOCTYPE is refused before its internal subset is read: its entities are
// never declared, let alone expanded.
void refuse_doctype(void* ctx, const xmlChar* /*name*/, const xmlChar* /*external_id*/,
                    const xmlChar* /*system_id*/) {
  notes_of(ctx)->doctype = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

struct ParserFree {
  void operator()(xmlParserCtxtPtr ctxt) const {
    if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
  }
};

// libxml2's global state is set up once, before any thread parses.
void init_libxml2() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The element children of the SOAP Body (the parameters), in order.
std::vector<const xmlNode*> body_parameters(xmlDocPtr doc) {
  std::vector<const xmlNode*> params;
  const xmlNode* envelope = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (envelope == nullptr) return params;
  for (const xmlNode* body = envelope->children; body != nullptr; body = body->next) {
    if (body->type != XML_ELEMENT_NODE || !xmlStrEqual(body->name, BAD_CAST "Body")) continue;
    for (const xmlNode* param = body->children; param != nullptr; param = param->next) {
      if (param->type == XML_ELEMENT_NODE) params.push_back(param);
    }
    break;
  }
  return params;
}

// The character data of a parameter; nothing when it holds an element, which
// the runtime would drop from the text silently.
std::optional<std::string> character_data(const xmlNode* param) {
  std::string text;
  for (const xmlNode* inner = param->children; inner != nullptr; inner = inner->next) {
    if (inner->type == XML_ELEMENT_NODE) return std::nullopt;
    if ((inner->type == XML_TEXT_NODE || inner->type == XML_CDATA_SECTION_NODE) &&
        inner->content != nullptr) {
      text += reinterpret_cast<const char*>(inner->content);
    }
  }
  return text;
}

// The length of the shortest UTF-8 form of `c`.
int shortest_utf8_length(int c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

}  // namespace

std::optional<XmlRefusal> read_xml_request(const char* body, size_t length, XmlRequest* request) {
  *request = XmlRequest{};
  if (length > static_cast<size_t>(INT_MAX)) return XmlRefusal{"The request is too large"};
  init_libxml2();
  std::unique_ptr<xmlParserCtxt, ParserFree> ctxt(
      xmlCreateMemoryParserCtxt(body, static_cast<int>(length)));
  if (ctxt == nullptr) return XmlRefusal{"No memory to read the request"};
  ParseNotes notes;
  ctxt->_private = &notes;
  ctxt->sax->serror = note_error;
  ctxt->sax->error = nullptr;
  ctxt->sax->warning = nullptr;
  ctxt->sax->internalSubset = refuse_doctype;
  // Nothing is fetched, no entity is substituted.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOCDATA);
  xmlParseDocument(ctxt.get());
  if (notes.doctype) return XmlRefusal{"A SOAP message must not hold a document type declaration"};
  if (ctxt->wellFormed == 0 || ctxt->nsWellFormed == 0) {
    return XmlRefusal{"Not well-formed XML 1.0, " + (notes.first_error.empty()
                                                         ? std::string("syntax error")
                                                         : notes.first_error)};
  }
  // An encoder means the bytes were converted: the document said it was in
  // another encoding, or began with a UTF-16 or UTF-32 mark.
  if (ctxt->input != nullptr && ctxt->input->buf != nullptr &&
      ctxt->input->buf->encoder != nullptr) {
    const char* declared = ctxt->myDoc != nullptr && ctxt->myDoc->encoding != nullptr
                               ? reinterpret_cast<const char*>(ctxt->myDoc->encoding)
                               : "UTF-16 or UTF-32";
    return XmlRefusal{std::string("The request must be in UTF-8, not ") + declared};
  }
  const std::vector<const xmlNode*> params = body_parameters(ctxt->myDoc);
  for (size_t i = 0; i < params.size(); ++i) {
    std::optional<std::string> text = character_data(params[i]);
    if (!text.has_value()) {
      return XmlRefusal{"A parameter holds an element: the parameters are a boolean and a text"};
    }
    if (i == 1) request->payload = std::move(*text);
  }
  if (const xmlNode* root = xmlDocGetRootElement(ctxt->myDoc)) {
    request->root_name = reinterpret_cast<const char*>(root->name);
    if (root->ns != nullptr && root->ns->href != nullptr) {
      request->root_namespace = reinterpret_cast<const char*>(root->ns->href);
    }
  }
  return std::nullopt;
}

bool same_character_data(const std::string& parsed, const char* raw, size_t length) {
  size_t i = 0;  // in raw
  size_t j = 0;  // in parsed
  while (i < length && j < parsed.size()) {
    if (raw[i] == parsed[j]) {
      ++i;
      ++j;
    } else if (raw[i] == '\r' && parsed[j] == '\n') {
      // A raw CR LF or CR, which XML 1.0 reads as LF.
      i += i + 1 < length && raw[i + 1] == '\n' ? 2 : 1;
      ++j;
    } else {
      return false;
    }
  }
  return i == length && j == parsed.size();
}

std::optional<UncarriedByte> first_uncarried_byte(const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t at = 0; at < length;) {
    int left = static_cast<int>(std::min<size_t>(length - at, 4));
    const int c = xmlGetUTF8Char(bytes + at, &left);
    // libxml2 decodes overlong forms (C0 BC is '<'); a strict reader refuses them.
    if (c < 0 || left != shortest_utf8_length(c) || !xmlIsCharQ(c)) {
      return UncarriedByte{at, bytes[at]};
    }
    at += static_cast<size_t>(left);
  }
  return std::nullopt;
}

}  // namespace velmor::soapinter
