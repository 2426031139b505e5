// Issue 2 outbound message builders: each fills the codec records of
// formats/ia_asn1.h or formats/tcif98_006v2.h from the record's text and
// writes the DER into the hub's 65,536-byte output buffer, measured first.
#include "client/ia_message.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "formats/ia_asn1.h"
#include "formats/ia_digest.h"
#include "formats/ia_dump.h"
#include "formats/ia_oids.h"
#include "formats/tcif98_006v2.h"
#include "tpdir/ia_tpdbsup_ng.h"

using velmor::der::Oid;

namespace {

// Debug bits: the ASN.1 dump of each encoding, the key and certificate dumps of the signed
// builders (both tested through ia_log_enabled), and the hex dump of the finished output, which is
// tested on debug_level directly.
constexpr int kDumpAsn1Bit = 0x20;
constexpr int kDumpKeyBit = 0x40;
constexpr int kDumpCertBit = 0x80;
constexpr int kDumpHexOutputBit = 0x400;

// Identifier by short or long name ("IA_EDI_1", "countryName") from the
// object table, the IA rows registered on first use.
std::optional<Oid> lookup_oid(const char* name) {
  // Runs before every lookup by text, so the IA names are in the object table before OBJ_txt2nid
  // looks for them.
  load_iaObjectIdentifiers();
  // An unknown name gives no object, or one without content octets. Both cases are refused below,
  // so a caller never gets an empty Oid.
  const ASN1_OBJECT* obj = OBJ_nid2obj(OBJ_txt2nid(name));
  const unsigned char* data = obj != nullptr ? OBJ_get0_data(obj) : nullptr;
  const size_t len = obj != nullptr ? OBJ_length(obj) : 0;
  if (data == nullptr || len == 0) {
    ia_log(-1, "ERROR: object identifier %s is not known\n", name);
    return std::nullopt;
  }
  // The Oid keeps its own copy of the content octets (no tag or length), so it does not depend on
  // the object table's storage.
  return Oid{std::vector<uint8_t>(data, data + len)};
}

// The identifiers the builders use, looked up once: the object table's
// lookups by text cost more than building a small message.
constexpr const char* kBuilderOidNames[] = {
    "countryName", "organizationName", "SHA1",     "rsaEncryption", "IA_R_1",
    "IA_EDI_1",    "IA_EDI_2",         "IA_EDI_3", "IA_S_1",
};
// Position i of the cache below belongs to kBuilderOidNames[i]. Adding a name to the list is
// enough to cache it.
constexpr size_t kBuilderOidCount = std::size(kBuilderOidNames);

// Worker threads build messages at the same time, so call_once resolves all nine names exactly
// once. A cached name returns its slot; for example "SHA1" returns known[2]. A name whose first
// lookup failed, or a name outside the list, goes back to lookup_oid (which logs again on failure)
// on every call.
std::optional<Oid> oid_named(const char* name) {
  static std::once_flag resolved;
  static std::optional<Oid> known[kBuilderOidCount];
  std::call_once(resolved, [] {
    for (size_t i = 0; i < kBuilderOidCount; ++i) known[i] = lookup_oid(kBuilderOidNames[i]);
  });
  for (size_t i = 0; i < kBuilderOidCount; ++i) {
    if (std::strcmp(name, kBuilderOidNames[i]) == 0 && known[i]) return known[i];
  }
  return lookup_oid(name);
}

// Length of the text when it could fit an output buffer, nullopt (logged)
// for a text that cannot.
std::optional<size_t> bounded_text_length(const char* who, std::string_view text) {
  // This only rejects text longer than the whole output buffer. The DER wrapping adds bytes around
  // the text, so passing here does not mean the encoding will fit.
  const size_t len = text.size();
  if (len > static_cast<size_t>(kIaOutBufferSize)) {
    ia_log(-1, "ERROR: %s: text of more than %d bytes cannot be sent - skipping message\n", who,
           kIaOutBufferSize);
    return std::nullopt;
  }
  return len;
}

// Encodes, logs the encoder's result line and dumps the output when asked.
template <typename T>
int encode_and_log(int (*i2d)(const T*, unsigned char**), const T& msg, unsigned char* out,
                   const char* encoder, const char* result_line) {
  // ia_log_encoded returns the encoder's result unchanged, so the builder returns either the DER
  // length or a non-positive failure.
  return ia_log_encoded(result_line, out, ia_encode_bounded(i2d, msg, out, encoder));
}

// Runs a builder body; an allocation failure ends it with an empty result.
template <typename F>
int guarded(const char* who, F&& body) {
  // Out of memory becomes 0, which every select_* function treats as "not built" (len <= 0). Any
  // other exception passes through.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ia_log(-1, "ERROR: %s: out of memory - skipping message\n", who);
    return 0;
  }
}

// An empty string counts as hex here; parse_receipt_request rejects an empty proof before calling
// this.
bool is_hex_text(std::string_view s) {
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// ---- Signed EDI message parts ----------------------------------------------------

enum class IssuerText { kOk, kUnreadable, kNoMemory };

// The text of the first `nid` entry of the certificate's issuer name.
IssuerText issuer_text(X509* cert, int nid, std::string* value) {
  // Two calls: the first, with no buffer, gives the text's length (-1 when the name has no such
  // entry); the second fills need + 1 bytes, including the NUL that the resize then drops.
  X509_NAME* issuer = cert != nullptr ? X509_get_issuer_name(cert) : nullptr;
  if (issuer == nullptr) return IssuerText::kUnreadable;
  const int need = X509_NAME_get_text_by_NID(issuer, nid, nullptr, 0);
  if (need < 0) return IssuerText::kUnreadable;
  try {
    value->assign(static_cast<size_t>(need) + 1, '\0');
  } catch (const std::bad_alloc&) {
    return IssuerText::kNoMemory;
  }
  const int got = X509_NAME_get_text_by_NID(issuer, nid, value->data(), need + 1);
  // A different length on the second call means the text could not be copied as measured. The
  // value is cleared so no part of it is used.
  if (got != need) {
    value->clear();
    return IssuerText::kUnreadable;
  }
  value->resize(static_cast<size_t>(need));
  return IssuerText::kOk;
}

// Issuer attribute value, or an empty one (logged) when it cannot be had.
std::string issuer_value(X509* cert, int nid, const char* field) {
  // A missing or unreadable attribute still gives a value (the empty one), so signer_info adds the
  // attribute with empty text instead of failing the message.
  std::string value;
  switch (issuer_text(cert, nid, &value)) {
    case IssuerText::kOk:
      break;
    case IssuerText::kUnreadable:
      ia_log(-1, "ERROR: cannot parse %s field - skipping field in ASN1 message\n", field);
      break;
    case IssuerText::kNoMemory:
      ia_log(-1, "ERROR: cannot malloc space for %s - skipping field in ASN1 message\n", field);
      break;
  }
  return value;
}

// The certificate's serial number as INTEGER content octets (zero when absent).
velmor::der::Integer serial_of(X509* cert) {
  // The serial is encoded as a full DER INTEGER and read back through the codec's reader to get
  // its content octets. For example, serial 1 encodes as 02 01 01 and reads back as content 01.
  // Any failure along the way leaves the default Integer.
  velmor::der::Integer serial;
  const ASN1_INTEGER* ai = cert != nullptr ? X509_get0_serialNumber(cert) : nullptr;
  const int len = ai != nullptr ? i2d_ASN1_INTEGER(ai, nullptr) : 0;
  if (len <= 0) return serial;
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  if (i2d_ASN1_INTEGER(ai, &p) != len) return serial;
  velmor::der::Reader r(der.data(), der.size());
  velmor::der::Integer parsed;
  if (r.read_integer(&parsed)) serial = parsed;
  return serial;
}

// Raw signature of the text, empty (logged) when none can be made.
std::string sign_text(EVP_PKEY* key, std::string_view text) {
  // EVP_PKEY_get_size is the largest signature the key can make, so a key whose size is within
  // kMaxSignatureBytes cannot overflow the stack buffer. The length returned by the signer is
  // checked against the buffer again.
  std::string sig;
  const int size = key != nullptr ? EVP_PKEY_get_size(key) : 0;
  if (size > 0 && static_cast<size_t>(size) <= kMaxSignatureBytes) {
    unsigned char buf[kMaxSignatureBytes];
    unsigned int sig_len = 0;
    if (hex_RSAsign(key, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()), &sig_len, buf) != nullptr &&
        sig_len <= kMaxSignatureBytes) {
      sig.assign(reinterpret_cast<const char*>(buf), sig_len);
    }
    // The signature bytes are wiped from the stack whether or not signing succeeded; only the copy
    // in sig survives.
    OPENSSL_cleanse(buf, sizeof buf);
  }
  if (sig.empty()) {
    ia_log(-1, "ERROR: cannot load ASN1 encryptedDigest field - skipping field in ASN1 message\n");
  }
  return sig;
}

void dump_local_cert(const char* who, X509* cert) {
  // Nothing is logged, not even the "Using" line, unless the certificate dump bit is set.
  if (!ia_log_enabled(kDumpCertBit)) return;
  ia_log(1, "%s: Using Local X.509 Cert\n", who);
  ia_log(kDumpCertBit, "== Local X.509 Cert =======================\n");
  if (cert != nullptr) dump_X509(cert);
  ia_log(kDumpCertBit, "== END of Local X.509 Cert ================\n");
}

// Public facts of the key only; dump_RSA never prints private material.
void dump_own_key(const char* who, EVP_PKEY* key) {
  if (!ia_log_enabled(kDumpKeyBit)) return;
  ia_log(1, "%s: Using RSA Private Key\n", who);
  ia_log(kDumpKeyBit, "== Own RSA Private Key ====================\n");
  if (key != nullptr) dump_RSA(key, 0);
  ia_log(kDumpKeyBit, "== END of Own RSA Private Key =============\n");
}

// Signer information naming the local certificate's issuer and serial.
std::optional<IA_EDI_MSG_07> signer_info(X509* cert) {
  // All four identifiers are needed. If any is missing, the signed builder gets nullopt and
  // returns -1.
  const auto country = oid_named("countryName");
  const auto org = oid_named("organizationName");
  const auto sha1 = oid_named("SHA1");
  const auto rsa = oid_named("rsaEncryption");
  if (!country || !org || !sha1 || !rsa) return std::nullopt;
  IA_EDI_MSG_07 si;
  // Signer information version 0, with SHA1 as the digest algorithm and rsaEncryption as the
  // digest encryption algorithm.
  si.version = velmor::der::Integer::from_long(0);
  si.issuer_and_serial.issuer_country.attributes.push_back(
      IA_EDI_MSG_04{*country, issuer_value(cert, NID_countryName, "issuerCountry")});
  si.issuer_and_serial.issuer_organization.attributes.push_back(
      IA_EDI_MSG_05{*org, issuer_value(cert, NID_organizationName, "issuerOrganization")});
  si.issuer_and_serial.serial_number = serial_of(cert);
  si.digest_algorithm = *sha1;
  si.digest_encryption_algorithm = *rsa;
  return si;
}

// ---- Receipts ---------------------------------------------------------------------

// Receipt record with the ISA line and time; enhancements filled by the caller.
std::optional<IA_RECEIPT_MSG_04> receipt_base(const ReceiptRequest& req) {
  // The ISA line and time are copied into the message here, before the caller cuts the request
  // text that req's views point into.
  const auto r1 = oid_named("IA_R_1");
  if (!r1) return std::nullopt;
  IA_RECEIPT_MSG_04 msg;
  msg.content_type = *r1;
  msg.content->isa_header.assign(req.isa_line);
  msg.content->receipt_time.assign(req.receipt_time);
  return msg;
}

// Cuts the request text after the ISA line and before the proof kind, as the
// forwarded record carries only the ISA line.
void cut_receipt_text(char* text) {
  // The first NUL replaces the ':' that parse_receipt_request required after the ISA line. From
  // then on the text's strlen is the ISA line's length, which the hub uses as the forwarded length
  // for receipt requests. The caller must have copied everything it needs from req first, because
  // req's views point into this text.
  text[kReceiptIsaLength] = '\0';
  text[kReceiptKindOffset] = '\0';
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------

int ia_log_encoded(const char* result_line, const unsigned char* out, int len) {
  // The result line takes the length as its only format argument. Only a positive length has bytes
  // to dump.
  ia_log(1, result_line, len);
  if (len > 0 && ia_log_enabled(kDumpAsn1Bit)) dump_asn1(out, len);
  return len;
}

// Always -1. The length only chooses the log line: too large for the buffer, or any other encoder
// failure.
int ia_refuse_encoding(const char* encoder, int length) {
  if (length > kIaOutBufferSize) {
    ia_log(-1,
           "ERROR: %s() needs %d bytes, more than the %d-byte output buffer - skipping message\n",
           encoder, length, kIaOutBufferSize);
  } else {
    ia_log(-1, "ERROR: %s() cannot encode the message - skipping message\n", encoder);
  }
  return -1;
}

// Expected layout: the ISA line, ':' at kReceiptIsaLength, and the time at kReceiptTimeOffset. For
// want_kind 'I' or 'S' this is followed by ":<kind>:<hex proof>". strnlen with a bound of head + 1
// measures only as far as the checks need.
int parse_receipt_request(const char* text, char want_kind, ReceiptRequest* req) {
  if (text == nullptr || req == nullptr) return -1;
  const size_t head = kReceiptTimeOffset + kReceiptTimeLength;
  const size_t len = strnlen(text, head + 1);
  if (len < head || text[kReceiptIsaLength] != ':') {
    ia_log(-1,
           "ERROR: receipt request too short or without ':' after the ISA line - skipping "
           "message\n");
    return -1;
  }
  const std::string_view time(text + kReceiptTimeOffset, kReceiptTimeLength);
  // The time must be digits, and its last character must be 'Z'.
  for (size_t i = 0; i < kReceiptTimeLength; ++i) {
    const bool ok = i + 1 < kReceiptTimeLength ? std::isdigit(static_cast<unsigned char>(time[i]))
                                               : time[i] == 'Z';
    if (!ok) {
      ia_log(-1, "ERROR: bad receipt time in receipt request - skipping message\n");
      return -1;
    }
  }
  *req = ReceiptRequest{std::string_view(text, kReceiptIsaLength), time, 0, {}};
  // A basic receipt (want_kind 0) ignores whatever follows the time.
  if (want_kind == 0) return 0;

  const char* tail = text + head;
  // The length check above guarantees tail[0] is readable. Short-circuiting reads tail[1] and
  // tail[2] only after the earlier characters matched, so no read goes past the text's NUL.
  if (tail[0] != ':' || tail[1] != want_kind || tail[2] != ':') {
    ia_log(-1,
           "ERROR: receipt request without \":%c:\" after the receipt time - skipping message\n",
           want_kind);
    return -1;
  }
  // Because of the bound, a proof longer than 2 * kMaxSignatureBytes is detected without scanning
  // the rest of the text.
  const std::string_view hex(tail + 3, strnlen(tail + 3, 2 * kMaxSignatureBytes + 1));
  // Only the 'S' proof is decoded into bytes, so only it needs an even number of hex digits. The
  // 'I' digest travels as hex text.
  const bool bad_length = hex.empty() || hex.size() > 2 * kMaxSignatureBytes ||
                          (want_kind == 'S' && hex.size() % 2 != 0);
  if (bad_length || !is_hex_text(hex)) {
    ia_log(-1, "ERROR: bad hex text in receipt request - skipping message\n");
    return -1;
  }
  req->kind = want_kind;
  req->proof_hex = hex;
  return 0;
}

// Matches by prefix in this order, so "TESTX" counts as a test. A command matching none of these
// is kIaStatusOther.
int ia_status_kind(std::string_view command) {
  if (command.starts_with("TEST")) return kIaStatusTest;
  if (command.starts_with("STOP_WAN")) return kIaStatusStopWan;
  if (command.starts_with("STOP_OSS")) return kIaStatusStopOss;
  if (command.starts_with("RESTART")) return kIaStatusRestart;
  return kIaStatusOther;
}

// For the four known kinds the result is kIaStatusTextLength '0' characters, with a '1' at the
// position kFlagIndex gives for the kind; the -1 entry leaves them all '0'. Any other kind sends
// the command text itself.
std::string ia_status_text(int kind, std::string_view command) {
  static constexpr int kFlagIndex[] = {-1, 4, 12, 23};
  if (kind >= kIaStatusTest && kind <= kIaStatusRestart) {
    std::string bits(kIaStatusTextLength, '0');
    if (kFlagIndex[kind] >= 0) bits[static_cast<size_t>(kFlagIndex[kind])] = '1';
    return bits;
  }
  return std::string(command);
}

// ---- EDI messages ----------------------------------------------------------------------

int AsciiEDI_2_BasicEDI(std::string_view text, unsigned char* out) {
  // The plain message wraps the text under IA_EDI_1 with no digest or signature.
  if (out == nullptr) return -1;
  return guarded("AE2BE", [&]() -> int {
    const auto len = bounded_text_length("AE2BE", text);
    const auto edi1 = oid_named("IA_EDI_1");
    if (!len || !edi1) return -1;
    PlainEDImessage msg;
    msg.content_type = *edi1;
    msg.content.emplace(text);
    return encode_and_log(i2d_PlainEDImessage, msg, out, "i2d_PlainEDImessage",
                          "AE2BE:i2d_PlainEDImessage() returned a %d\n");
  });
}

int AsciiEDI_2_EDIwMI(tctl* record, std::string_view text, unsigned char* out) {
  if (record == nullptr || out == nullptr) return -1;
  return guarded("AE2EMI", [&]() -> int {
    const auto len = bounded_text_length("AE2EMI", text);
    const auto edi3 = oid_named("IA_EDI_3");
    const auto edi1 = oid_named("IA_EDI_1");
    const auto sha1 = oid_named("SHA1");
    if (!len || !edi3 || !edi1 || !sha1) return -1;
    // The digest is computed over the same bytes that become the content. The message carries its
    // kDigestTextSize - 1 hex characters without the NUL.
    char digest[kDigestTextSize] = {};
    if (hex_digest(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(*len),
                   digest) == nullptr) {
      ia_log(-1, "ERROR: AE2EMI: cannot make the digest of the message - skipping message\n");
      return -1;
    }
    IA_EDI_MSG_03 msg;
    msg.content_type = *edi3;
    IA_EDI_MSG_02& inner = *msg.content;
    inner.version = velmor::der::Integer::from_long(0);
    inner.digest_algorithm = *sha1;
    inner.content_info.content_type = *edi1;
    inner.content_info.content.emplace(text);
    inner.digest.assign(digest, kDigestTextSize - 1);
    const int n = encode_and_log(i2d_IA_EDI_MSG_integrity, msg, out, "i2d_IA_EDI_MSG_integrity",
                                 "AE2EMI:i2d_IA_EDI_MSG_integrity() returned a %d\n");
    // The digest is copied to the record only when the encoding succeeded. After a failed build
    // the record keeps the empty digest that ia_client set.
    if (n > 0) {
      std::memcpy(record->digest, digest, kDigestTextSize);
      record->digest_length = kDigestTextSize - 1;
    }
    return n;
  });
}

// Passes its own name so that the certificate and key dumps say which builder used them.
int AsciiEDI_2_EDIwNR(tctl* record, std::string_view text, unsigned char* out, EVP_PKEY* key) {
  return ia_build_signed_edi("AsciiEDI_2_EDIwNR", record, text, out, key);
}

int ia_build_signed_edi(const char* who, tctl* record, std::string_view text, unsigned char* out,
                        EVP_PKEY* key) {
  if (record == nullptr || out == nullptr) return -1;
  return guarded("AE2ENR", [&]() -> int {
    const auto len = bounded_text_length("AE2ENR", text);
    const auto edi2 = oid_named("IA_EDI_2");
    const auto edi1 = oid_named("IA_EDI_1");
    const auto sha1 = oid_named("SHA1");
    if (!len || !edi2 || !edi1 || !sha1) return -1;
    X509* cert = record->local_x509.get();
    dump_local_cert(who, cert);
    auto si = signer_info(cert);
    if (!si) return -1;
    dump_own_key(who, key);
    // The signature covers exactly the text bytes that become the message's content.
    si->encrypted_digest = sign_text(key, text);
    // An unsigned "signed" message would only be refused by the partner later,
    // its failure then reported as theirs.
    if (si->encrypted_digest.empty()) {
      ia_log(-1, "ERROR: %s: no signature made with the local private key - skipping message\n",
             who);
      return -1;
    }

    IA_EDI_MSG_09 msg;
    msg.content_type = *edi2;
    IA_EDI_MSG_08& sc = *msg.content;
    sc.version = velmor::der::Integer::from_long(0);
    sc.digest_algorithms.push_back(IA_EDI_MSG_07A{*sha1});
    sc.content_info.content_type = *edi1;
    sc.content_info.content.emplace(text);
    sc.signer_infos.push_back(*si);
    const int n = encode_and_log(i2d_IA_EDI_MSG_signed, msg, out, "i2d_IA_EDI_MSG_signed",
                                 "AE2ENR:i2d_IA_EDI_MSG_signed() returned a %d\n");
    // The record's digest is the hex text of the signature, and digest_length is the length that
    // hexify_string returns.
    if (n > 0) {
      const std::string& sig = si->encrypted_digest;
      record->digest_length = hexify_string(reinterpret_cast<const unsigned char*>(sig.data()),
                                            static_cast<int>(sig.size()), record->digest);
    }
    return n;
  });
}

// ---- Receipts and status ------------------------------------------------------------------

int AsciiEDI_2_BasicReceipt(const char* text, unsigned char* out) {
  // A basic receipt carries only the ISA line and time. Resetting the enhancements leaves them out
  // of the encoding. This builder does not cut the text.
  if (text == nullptr || out == nullptr) return -1;
  return guarded("AE2BR", [&]() -> int {
    ReceiptRequest req;
    const auto r1 = oid_named("IA_R_1");
    if (parse_receipt_request(text, 0, &req) != 0 || !r1) return -1;
    IaReceiptMessage msg;
    msg.content_type = *r1;
    msg.content->isa_header.emplace(req.isa_line);
    msg.content->receipt_time.emplace(req.receipt_time);
    msg.content->enhancements.reset();
    return encode_and_log(i2d_IaReceiptMessage, msg, out, "i2d_IaReceiptMessage",
                          "AE2BR:i2d_IaReceiptMessage() returned a %d\n");
  });
}

// The text is writable because cut_receipt_text shortens it after the message has copied what it
// needs.
int AsciiEDI_2_Receipt_MI(char* text, unsigned char* out) {
  if (text == nullptr || out == nullptr) return -1;
  return guarded("AE2RMI", [&]() -> int {
    ReceiptRequest req;
    const auto sha1 = oid_named("SHA1");
    if (parse_receipt_request(text, 'I', &req) != 0 || !sha1) return -1;
    auto msg = receipt_base(req);
    if (!msg) return -1;
    IA_RECEIPT_ENHANCEMENTS& enh = *msg->content->enhancements;
    enh.type = IA_RECEIPT_ENHANCEMENTS::kWithDigest;
    enh.with_digest = IA_RECEIPT_MSG_01{*sha1, std::string(req.proof_hex)};
    cut_receipt_text(text);
    return encode_and_log(i2d_IA_RECEIPT_MSG_basic, *msg, out, "i2d_IA_RECEIPT_MSG_basic",
                          "AE2RMI:i2d_IA_RECEIPT_MSG_basic() returned a %d\n");
  });
}

int AsciiEDI_2_Receipt_NR(char* text, unsigned char* out) {
  if (text == nullptr || out == nullptr) return -1;
  return guarded("AE2RNR", [&]() -> int {
    ReceiptRequest req;
    const auto rsa = oid_named("rsaEncryption");
    if (parse_receipt_request(text, 'S', &req) != 0 || !rsa) return -1;
    auto msg = receipt_base(req);
    if (!msg) return -1;
    // dehexify_string writes one byte past the decoded ones.
    std::vector<unsigned char> sig(req.proof_hex.size() / 2 + 1);
    // The decoded length sizes the signature string, not the vector, which has one spare byte.
    const int sig_len =
        dehexify_string(req.proof_hex.data(), static_cast<int>(req.proof_hex.size()), sig.data());
    IA_RECEIPT_ENHANCEMENTS& enh = *msg->content->enhancements;
    enh.type = IA_RECEIPT_ENHANCEMENTS::kWithDigSig;
    enh.with_dig_sig = IA_RECEIPT_MSG_02{
        *rsa, std::string(reinterpret_cast<const char*>(sig.data()), static_cast<size_t>(sig_len))};
    cut_receipt_text(text);
    return encode_and_log(i2d_IA_RECEIPT_MSG_basic, *msg, out, "i2d_IA_RECEIPT_MSG_basic",
                          "AE2RNR:i2d_IA_RECEIPT_MSG_basic() returned a %d\n");
  });
}

// The status text's kind comes from the command, and the message content is built by
// ia_status_text.
int Generate_IA_Status(int kind, std::string_view command, unsigned char* out) {
  if (out == nullptr) return -1;
  return guarded("GIAS", [&]() -> int {
    const auto s1 = oid_named("IA_S_1");
    if (!s1) return -1;
    IA_STATUS_MSG msg;
    msg.content_type = *s1;
    msg.status_bits->bytes = ia_status_text(kind, command);
    return encode_and_log(i2d_IA_STATUS_MSG, msg, out, "i2d_IA_STATUS_MSG",
                          "GIAS:i2d_IA_STATUS_MSG() returned a %d\n");
  });
}

// Nothing is logged here. The hub's build_message reads record->status, restores tp_index and
// reports the refusal.
int mark_refused(tctl* record, int status) {
  record->obuf_length = 0;
  record->tp_index = -1;
  record->status = status;
  return -1;
}

namespace {

// The record's text: imsg_length bytes followed by a NUL inside the input
// buffer (the hub leaves it so); null when the record is not so (the text
// would be read past its end).
char* record_text(tctl* record) {
  // The hub's take_input zeroes the bytes after the text, so a record that came through it has a
  // NUL at imsg_length and passes this check.
  char* text = record->ibufferp.get();
  if (text == nullptr || record->imsg_length < 0 || record->imsg_length >= record->ibuf_length) {
    return nullptr;
  }
  return text[record->imsg_length] == '\0' ? text : nullptr;
}

int select_edi(tctl* rec, const endpointRec& tp, std::string_view text, unsigned char* out,
               EVP_PKEY* key) {
  int len = 0;
  // The endpoint's configured EDI kind chooses both the builder and the record's final msg_type.
  switch (tp.ia_message_to_tp) {
    case kBasicEdi:
      rec->msg_type = kMsgBasicEdi;
      len = AsciiEDI_2_BasicEDI(text, out);
      break;
    case kIntegrityEdi:
      rec->msg_type = kMsgIntegrityEdi;
      len = AsciiEDI_2_EDIwMI(rec, text, out);
      break;
    case kSignedEdi:
      rec->msg_type = kMsgSignedEdi;
      len = AsciiEDI_2_EDIwNR(rec, text, out, key);
      break;
    default:
      ia_log(-1,
             "WARNING: Unknown EDI message type of [%d] found in Trading Partner configuration "
             "for [%s]\n",
             tp.ia_message_to_tp, tp.isaid);
      return mark_refused(rec, kStatusEdiKind);
  }
  // This also catches the 0 that guarded returns when memory ran out.
  if (len <= 0) return mark_refused(rec, kStatusEdiNotBuilt);
  rec->obuf_length = len;
  return 0;
}

// Receipt builders get the NUL-terminated text rather than a view, because parse_receipt_request
// scans with strnlen and the two enhanced builders cut it.
int select_receipt(tctl* rec, const endpointRec& tp, char* text, unsigned char* out) {
  int len = 0;
  switch (tp.ia_receipt_to_tp) {
    case kBasicReceipt:
      rec->msg_type = kMsgBasicReceipt;
      len = AsciiEDI_2_BasicReceipt(text, out);
      break;
    case kIntegrityReceipt:
      rec->msg_type = kMsgIntegrityReceipt;
      len = AsciiEDI_2_Receipt_MI(text, out);
      break;
    case kSignedReceipt:
      rec->msg_type = kMsgSignedReceipt;
      len = AsciiEDI_2_Receipt_NR(text, out);
      break;
    default:
      ia_log(-1,
             "WARNING: Unknown Receipt message type of [%d] found in Trading Partner "
             "configuration for [%s]\n",
             tp.ia_receipt_to_tp, tp.isaid);
      return mark_refused(rec, kStatusReceiptKind);
  }
  if (len <= 0) return mark_refused(rec, kStatusReceiptNotBuilt);
  rec->obuf_length = len;
  return 0;
}

// The kind comes from the command's prefix, and the command text is also passed on for kinds
// outside the known four.
int select_status(tctl* rec, std::string_view command, unsigned char* out) {
  const int len = Generate_IA_Status(ia_status_kind(command), command, out);
  if (len <= 0) {
    ia_log(-1, "WARNING: Unknown IA status input message found  - skipping mesage\n");
    return mark_refused(rec, kStatusStatusNotBuilt);
  }
  rec->obuf_length = len;
  return 0;
}

// The issue's builders are gathered in a table so that ia_choose_message does the checks and the
// dispatch without depending on the issue.
constexpr IaKindBuilders kIssue2Builders = {
    .module = "ia_message",
    .edi = select_edi,
    .receipt = select_receipt,
    .status = select_status,
};

}  // namespace

// Preconditions: the text ends in a NUL at imsg_length, the output buffer holds at least
// kIaOutBufferSize bytes (the hub's fresh_output gives kClientBufferSize, which equals it), and
// tp_index lies within the partner table.
int ia_choose_message(tctl* record, EVP_PKEY* key, const IaKindBuilders& builders) {
  if (record == nullptr) {
    ia_assert_failed(builders.module, __LINE__);
    return -1;
  }
  char* text = record_text(record);
  // Only signing needs the key; the signed builders refuse without one.
  if (text == nullptr || key == nullptr) ia_assert_failed(builders.module, __LINE__);
  if (text == nullptr || record->obufferp == nullptr || record->obuf_length < kIaOutBufferSize ||
      record->tp_index < 0 || record->tp_index >= kTpTableSize) {
    // The assertion is raised here only when the earlier one was not, so each refused record is
    // asserted once.
    if (text != nullptr && key != nullptr) ia_assert_failed(builders.module, __LINE__);
    return mark_refused(record, kStatusGeneric);
  }
  auto* out = reinterpret_cast<unsigned char*>(record->obufferp.get());
  // Raw mode copies the text unencoded and still returns -1, with status kStatusReceiptKind and
  // obuf_length set back after mark_refused zeroed it. The hub's build_message reports that case
  // as not fatal because rawMessage_flag is set.
  if (rawMessage_flag != 0) {
    ia_log(0, "WARNING: sending RAW data message to server\n");
    const size_t len =
        std::min<size_t>(static_cast<size_t>(record->imsg_length), kIaOutBufferSize - 1);
    std::memcpy(out, text, len);
    mark_refused(record, kStatusReceiptKind);
    record->obuf_length = static_cast<int>(len);
    return -1;
  }
  const endpointRec& tp = partner[record->tp_index];
  const std::string_view bytes(text, static_cast<size_t>(record->imsg_length));
  int rc = 0;
  // findPartner sets only these three types. Each builder then replaces msg_type with the kind the
  // endpoint takes.
  switch (record->msg_type) {
    case kMsgBasicEdi:
      rc = builders.edi(record, tp, bytes, out, key);
      break;
    case kMsgBasicReceipt:
      // EDI text and status commands go by length and may contain NULs of their own; a receipt
      // request goes as NUL-terminated text.
      rc = builders.receipt(record, tp, text, out);
      break;
    case kMsgIaStatus:
      rc = builders.status(record, bytes, out);
      break;
    default:
      ia_log(-1, "WARNING: Unknown message (type not known) found for Trading Partner [%s]\n",
             tp.isaid);
      return mark_refused(record, kStatusGeneric);
  }
  if (rc != 0) return -1;
  // The dump shows exactly the obuf_length bytes that the builder reported.
  if ((debug_level & kDumpHexOutputBit) != 0) {
    ia_log(1, "ASN1 Output Data (in HEX) +++++++++++++++++\n");
    dump_hex_char(out, record->obuf_length);
    ia_log(1, "++++++ End of ASN1 Output Data (in HEX) +++\n");
  }
  return 0;
}

// The hub's build_message calls this for endpoints whose iap_version is 2.
int process_rawInputData(tctl* record, EVP_PKEY* key) {
  return ia_choose_message(record, key, kIssue2Builders);
}
