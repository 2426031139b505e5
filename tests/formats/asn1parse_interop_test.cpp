// Interoperability of the message encoders with an independent DER parser:
// `openssl asn1parse` must read every message the suite builds, down to the
// last byte, and the signature a signed message carries must verify with
// `openssl pkeyutl` against the DigestInfo over the EDI text's digest text.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "formats/ia_asn1.h"
#include "formats/ia_digest.h"
#include "formats/tcif98_006v2.h"
#include "formats/tcif98_006v3a.h"
#include "formats/tcif98_006v3b.h"
#include "tests/common/common_test_support.h"
#include "tests/formats/formats_test_util.h"
#include "tests/support/test_cert.h"

namespace {

using velmor::der::BitString;
using velmor::der::Integer;
using velmor_test::AsString;
using velmor_test::Bytes;
using velmor_test::Cat;
using velmor_test::CommandResult;
using velmor_test::Encode;
using velmor_test::Hex;
using velmor_test::kCountryName;
using velmor_test::kEdi1;
using velmor_test::kEdi2;
using velmor_test::kEdi3;
using velmor_test::kOrganizationName;
using velmor_test::kReceipt;
using velmor_test::kRsa;
using velmor_test::kSha1;
using velmor_test::kStatus;
using velmor_test::run_command;
using velmor_test::Text;

namespace fs = std::filesystem;
using velmor::BignumPtr;

// A small X12 purchase order; the ISA segment is fixed-width, 105 characters
// up to its component separator.
const std::string kEdiText =
    "ISA*00*          *00*          *ZZ*ACMEBUYER      *ZZ*GLOBEXSUPPLY   "
    "*261213*0155*U*00401*000000905*0*P*>~"
    "GS*PO*ACMEBUYER*GLOBEXSUPPLY*20261213*0155*905*X*004010~ST*850*0001~"
    "BEG*00*SA*PO-4471**20261213~N1*ST*ACME PLANT 2~PO1*1*120*EA*4.25**VP*WIDGET-7~"
    "CTT*1~SE*6*0001~GE*1*905~IEA*1*000000905~";
const std::string kIsaHeader = kEdiText.substr(0, 105);
const std::string kReceiptTime = "20261213015812Z";
const std::string kStatusBits = "00010000000000000000000000000000";

// The sending party: an RSA key and a certificate naming its issuer, whose
// country, organisation and serial number the signer info carries.
struct Party {
  EVP_PKEY* key = nullptr;  // the process's test key
  velmor::X509Ptr cert;
  std::string country;
  std::string organization;
  Integer serial;
  std::string digest;     // digest text of kEdiText
  std::string signature;  // hex_RSAsign of kEdiText
};

std::string NameEntry(const X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Builds the party once, on the first call, and keeps it for the life of the process, so every
// test shares one key, certificate, digest and signature. If a step fails, the fields after it
// stay empty; SetUp's assertions then stop the test.
const Party& TheParty() {
  static const Party* party = [] {
    auto* p = new Party;
    p->key = velmor::testing::test_key();
    // With no key there is nothing to sign with, so the certificate is left empty and SetUp fails
    // on it.
    if (p->key == nullptr) return p;
    // A serial with its top bit set, so the INTEGER needs a leading zero octet.
    p->cert = velmor::testing::self_signed_cert(
        p->key, {{"C", "US"}, {"O", "Acme Industrial Supply"}}, 0x9C41E2057B3D, 86400L * 365);
    if (!p->cert) return p;
    // The issuer's country and organisation are read back from the certificate rather than copied
    // from the literals above, so the signer info names exactly what the certificate holds.
    const X509_NAME* issuer = X509_get_issuer_name(p->cert.get());
    p->country = NameEntry(issuer, NID_countryName);
    p->organization = NameEntry(issuer, NID_organizationName);
    // The serial goes through a BIGNUM to its big-endian magnitude (six bytes for the serial
    // above) and is passed as an unsigned value, which is the case the top-bit serial exercises.
    const BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(p->cert.get()), nullptr));
    std::vector<uint8_t> magnitude(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), magnitude.data());
    p->serial = Integer::from_unsigned(magnitude);

    const auto* data = reinterpret_cast<const unsigned char*>(kEdiText.data());
    const int len = static_cast<int>(kEdiText.size());
    // If hex_digest returns null, digest stays empty and SetUp's 40-character check fails.
    char text[kDigestTextSize];
    if (hex_digest(data, len, text) != nullptr) p->digest = text;
    // The buffer is sized by EVP_PKEY_get_size, the largest output the key can produce; sig_len
    // then gives the real length of the signature.
    std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(p->key)));
    unsigned int sig_len = 0;
    if (hex_RSAsign(p->key, data, len, &sig_len, sig.data()) != nullptr) {
      // The signature is kept as raw bytes in a string, not as hex, because encrypted_digest and
      // the later comparison both use those exact bytes.
      p->signature.assign(reinterpret_cast<const char*>(sig.data()), sig_len);
    }
    return p;
  }();
  return *party;
}

// --- Messages as the suite builds them ----------------------------------------

IA_EDI_MSG_01 Asn1Plain() {
  IA_EDI_MSG_01 r;
  r.content_type = kEdi1;
  r.content = kEdiText;
  return r;
}

// The integrity message wraps the plain message and carries the digest text as its digest.
IA_EDI_MSG_03 Asn1Integrity(const Party& party) {
  IA_EDI_MSG_03 r;
  r.content_type = kEdi3;
  r.content->version = Integer::from_long(0);
  r.content->digest_algorithm = kSha1;
  r.content->content_info = Asn1Plain();
  r.content->digest = party.digest;
  return r;
}

// Builds one digest algorithm and one signer info. The encrypted digest is the message's last
// OCTET STRING, which the pkeyutl test relies on when it locates the signature.
IA_EDI_MSG_09 Asn1Signed(const Party& party) {
  IA_EDI_MSG_09 r;
  r.content_type = kEdi2;
  IA_EDI_MSG_08& c = *r.content;
  c.version = Integer::from_long(0);
  c.digest_algorithms = {IA_EDI_MSG_07A{kSha1}};
  c.content_info = Asn1Plain();
  IA_EDI_MSG_07 si;
  si.version = Integer::from_long(0);
  si.issuer_and_serial.issuer_country.attributes = {IA_EDI_MSG_04{kCountryName, party.country}};
  si.issuer_and_serial.issuer_organization.attributes = {
      IA_EDI_MSG_05{kOrganizationName, party.organization}};
  si.issuer_and_serial.serial_number = party.serial;
  si.digest_algorithm = kSha1;
  si.digest_encryption_algorithm = kRsa;
  si.encrypted_digest = party.signature;
  c.signer_infos = {si};
  return r;
}

IA_STATUS_MSG Asn1Status() {
  IA_STATUS_MSG r;
  r.content_type = kStatus;
  r.status_bits = BitString{kStatusBits, std::nullopt};
  return r;
}

// enhancement: 0 none, kWithDigest or kWithDigSig.
IA_RECEIPT_MSG_04 Asn1Receipt(const Party& party, int enhancement) {
  // Any enhancement value other than the two constants leaves enhancements empty, so 0 gives a
  // basic receipt.
  IA_RECEIPT_MSG_04 r;
  r.content_type = kReceipt;
  r.content->isa_header = kIsaHeader;
  r.content->receipt_time = kReceiptTime;
  // Enhancements are cleared before the branches, so the basic case encodes no enhancement element
  // at all.
  r.content->enhancements.reset();
  if (enhancement == IA_RECEIPT_ENHANCEMENTS::kWithDigest) {
    IA_RECEIPT_ENHANCEMENTS e;
    e.type = enhancement;
    e.with_digest = IA_RECEIPT_MSG_01{kSha1, party.digest};
    r.content->enhancements = e;
  } else if (enhancement == IA_RECEIPT_ENHANCEMENTS::kWithDigSig) {
    IA_RECEIPT_ENHANCEMENTS e;
    e.type = enhancement;
    e.with_dig_sig = IA_RECEIPT_MSG_02{kRsa, party.signature};
    r.content->enhancements = e;
  }
  return r;
}

// Only the OID is set; the identifier's other members keep their defaults.
AlgorithmIdentifier Algorithm(const velmor::der::Oid& oid) {
  AlgorithmIdentifier a;
  a.algorithm = oid;
  return a;
}

// Inner content that the module-style integrity and signed messages wrap, mirroring what Asn1Plain
// gives the other builders.
InnerContent ModuleInner() {
  InnerContent c;
  c.content_type = kEdi1;
  c.content = kEdiText;
  return c;
}

PlainEDImessage ModulePlain() {
  PlainEDImessage r;
  r.content_type = kEdi1;
  r.content = kEdiText;
  return r;
}

IntegrityEDImessage ModuleIntegrity(const Party& party) {
  IntegrityEDImessage r;
  r.content_type = kEdi3;
  r.content->version = Integer::from_long(0);
  r.content->digest_algorithm = Algorithm(kSha1);
  r.content->content_info = ModuleInner();
  r.content->digest = party.digest;
  return r;
}

// Shared by ModuleSigned and V3Signed, so the module and v3 encodings carry the same signer info
// built from the party.
SignerInfos ModuleSignerInfo(const Party& party) {
  IssuerCountry country;
  country.type = kCountryName;
  country.value = party.country;
  IssuerOrg org;
  org.type = kOrganizationName;
  org.value = party.organization;
  SignerInfos si;
  si.version = Integer::from_long(0);
  si.issuer_and_serial->issuer_country = {IssuerCountryX{{country}}};
  si.issuer_and_serial->issuer_org = {IssuerOrgX{{org}}};
  si.issuer_and_serial->serial_number = party.serial;
  si.digest_algorithm = Algorithm(kSha1);
  si.digest_encryption_algorithm = Algorithm(kRsa);
  si.encrypted_digest = party.signature;
  return si;
}

SignedEDImessage ModuleSigned(const Party& party) {
  SignedEDImessage r;
  r.content_type = kEdi2;
  r.content->version = Integer::from_long(0);
  r.content->digest_algorithms = {Algorithm(kSha1)};
  r.content->content_info = ModuleInner();
  r.content->signer_infos = {ModuleSignerInfo(party)};
  return r;
}

IaStatusMessage ModuleStatus() {
  IaStatusMessage r;
  r.content_type = kStatus;
  r.status_bits = BitString{kStatusBits, std::nullopt};
  return r;
}

// Follows the same branch rule as Asn1Receipt, using the module types.
IaReceiptMessage ModuleReceipt(const Party& party, int enhancement) {
  IaReceiptMessage r;
  r.content_type = kReceipt;
  r.content->isa_header = kIsaHeader;
  r.content->receipt_time = kReceiptTime;
  r.content->enhancements.reset();
  if (enhancement == Enhancements::kWithDigest) {
    Enhancements e;
    e.type = enhancement;
    e.with_digest = WithDigest{kSha1, party.digest};
    r.content->enhancements = e;
  } else if (enhancement == Enhancements::kWithDigSig) {
    Enhancements e;
    e.type = enhancement;
    e.with_dig_sig = WithDigSig{kRsa, party.signature};
    r.content->enhancements = e;
  }
  return r;
}

// A v3 message is a choice: type picks the alternative, and only the matching field is filled.
v3_IaMessage V3Edi() {
  v3_IaMessage m;
  m.type = v3_IaMessage::kEdiMessage;
  m.edi_message = kEdiText;
  return m;
}

v3_IaMessage V3Status() {
  v3_IaMessage m;
  m.type = v3_IaMessage::kStatusMessage;
  m.status_message = BitString{kStatusBits, std::nullopt};
  return m;
}

// receipt_message is emplaced before its fields are written. The unique identifier uses its plain
// form, which carries the ISA header.
v3_SecureMessage V3Receipt() {
  v3_SecureMessage s;
  s.type = v3_SecureMessage::kReceiptMessage;
  s.receipt_message.emplace();
  s.receipt_message->unique_identifier.type = v3_UniqueIdentifier::kPlain;
  s.receipt_message->unique_identifier.plain = kIsaHeader;
  s.receipt_message->receipt_time = kReceiptTime;
  return s;
}

// Unlike the other signed builders, the content is a basic message holding the EDI text directly,
// not a wrapped content info.
v3_SecureMessage V3Signed(const Party& party) {
  v3_SecureMessage s;
  s.type = v3_SecureMessage::kSignedMessage;
  v3_SignedMessage& m = s.signed_message.emplace();
  m.version = Integer::from_long(0);
  m.digest_algorithms = {Algorithm(kSha1)};
  m.content.type = v3_BasicMessage::kEdiMessage;
  m.content.edi_message = kEdiText;
  m.signer_infos = {ModuleSignerInfo(party)};
  return s;
}

// Wraps SecureMessage DER that is already encoded as the secure_message string, so the outer
// message nests those bytes unchanged.
v3_IaMessage V3Secure(const Bytes& secure_der) {
  v3_IaMessage m;
  m.type = v3_IaMessage::kSecureMessage;
  m.secure_message = AsString(secure_der);
  return m;
}

// --- The openssl command line ---------------------------------------------------

// One line of asn1parse output: "  245:d=4  hl=3 l= 256 prim: OCTET STRING ...".
struct Element {
  // Fields in listing order: byte offset from the start of the input, nesting depth, header length
  // and content length.
  size_t offset = 0;
  int depth = 0;
  size_t header = 0;
  size_t length = 0;
  std::string type;  // the rest of the line: type name, then any value
};

// Lines that do not match the element pattern are skipped, such as error text or blank lines. Each
// element's offset, depth and lengths are taken from the digits the regex captured.
std::vector<Element> ParseListing(const std::string& listing) {
  static const std::regex line(
      R"(^ *(\d+):d= *(\d+) +hl= *(\d+) +l= *(\d+) +(?:prim|cons): +(.*)$)");
  std::vector<Element> out;
  std::istringstream in(listing);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    out.push_back(
        Element{std::stoul(m[1]), std::stoi(m[2]), std::stoul(m[3]), std::stoul(m[4]), m[5].str()});
  }
  return out;
}

// True when the openssl command exits with status 0; otherwise the fixture skips its tests.
bool HaveOpenssl() { return run_command("openssl version").status == 0; }

class OpensslInterop : public ::testing::Test {
 protected:
  // When the test is skipped here, TearDown still runs. dir_ is empty then, so nothing is removed.
  void SetUp() override {
    if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command line";
    std::string tmpl = (fs::temp_directory_path() / "velmor-asn1parse-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl in place, which is why tmpl becomes the directory path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(TheParty().cert) << "cannot make the test key and certificate";
    // ExpectedDigestInfo's fixed prefix announces exactly 40 content bytes, so the digest text
    // must have that length.
    ASSERT_EQ(TheParty().digest.size(), 40u);
    ASSERT_FALSE(TheParty().signature.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Returns the full path so it can be spliced into an openssl command line.
  std::string Write(const std::string& name, const Bytes& bytes) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // Reads the whole file; a missing file yields no bytes, and the comparison with the expected
  // bytes fails.
  Bytes Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // asn1parse of the message: the listing, after checking that the parser
  // accepted it and that its outermost element spans the whole message.
  std::vector<Element> Asn1parse(const std::string& name, const Bytes& der) const {
    const CommandResult r =
        run_command("openssl asn1parse -inform DER -in " + Write(name + ".der", der));
    // EXPECT rather than ASSERT, so one run reports every problem with a message.
    EXPECT_EQ(r.status, 0) << r.output;
    // "BAD " prefixes the values asn1parse cannot read (BAD OBJECT, ...).
    for (const char* word : {"Error", "error", "BAD "}) {
      EXPECT_EQ(r.output.find(word), std::string::npos) << word << " in:\n" << r.output;
    }
    const std::vector<Element> listing = ParseListing(r.output);
    EXPECT_FALSE(listing.empty()) << r.output;
    if (!listing.empty()) {
      EXPECT_EQ(listing[0].offset, 0u);
      // Header plus length equal to the input size proves the outer element covers every byte with
      // nothing trailing; for example, hl=4 and l=296 must describe a 300-byte file.
      EXPECT_EQ(listing[0].header + listing[0].length, der.size()) << r.output;
    }
    return listing;
  }

  fs::path dir_;
};

struct MessageCase {
  const char* name;
  Bytes der;
};

// Each case name is used both as the file name and as the trace label. The two v3 secure messages
// are encoded once and checked both nested inside an IaMessage and on their own.
TEST_F(OpensslInterop, Asn1parseReadsEveryMessageWeEncode) {
  const Party& party = TheParty();
  const Bytes v3_receipt = Encode(i2d_v3_SecureMessage, V3Receipt());
  const Bytes v3_signed = Encode(i2d_v3_SecureMessage, V3Signed(party));
  const std::vector<MessageCase> cases = {
      {"i2_asn1_plain", Encode(i2d_IA_EDI_MSG_basic, Asn1Plain())},
      {"i2_asn1_integrity", Encode(i2d_IA_EDI_MSG_integrity, Asn1Integrity(party))},
      {"i2_asn1_signed", Encode(i2d_IA_EDI_MSG_signed, Asn1Signed(party))},
      {"i2_asn1_status", Encode(i2d_IA_STATUS_MSG, Asn1Status())},
      {"i2_asn1_receipt_basic", Encode(i2d_IA_RECEIPT_MSG_basic, Asn1Receipt(party, 0))},
      {"i2_asn1_receipt_digest",
       Encode(i2d_IA_RECEIPT_MSG_basic, Asn1Receipt(party, IA_RECEIPT_ENHANCEMENTS::kWithDigest))},
      {"i2_asn1_receipt_digsig",
       Encode(i2d_IA_RECEIPT_MSG_basic, Asn1Receipt(party, IA_RECEIPT_ENHANCEMENTS::kWithDigSig))},
      {"i2_module_plain", Encode(i2d_PlainEDImessage, ModulePlain())},
      {"i2_module_integrity", Encode(i2d_IntegrityEDImessage, ModuleIntegrity(party))},
      {"i2_module_signed", Encode(i2d_SignedEDImessage, ModuleSigned(party))},
      {"i2_module_status", Encode(i2d_IaStatusMessage, ModuleStatus())},
      {"i2_module_receipt_basic", Encode(i2d_IaReceiptMessage, ModuleReceipt(party, 0))},
      {"i2_module_receipt_digest",
       Encode(i2d_IaReceiptMessage, ModuleReceipt(party, Enhancements::kWithDigest))},
      {"i2_module_receipt_digsig",
       Encode(i2d_IaReceiptMessage, ModuleReceipt(party, Enhancements::kWithDigSig))},
      {"i3_edi", Encode(i2d_v3_IaMessage, V3Edi())},
      {"i3_status", Encode(i2d_v3_IaMessage, V3Status())},
      {"i3_receipt", Encode(i2d_v3_IaMessage, V3Secure(v3_receipt))},
      {"i3_receipt_inner", v3_receipt},
      {"i3_signed", Encode(i2d_v3_IaMessage, V3Secure(v3_signed))},
      {"i3_signed_inner", v3_signed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty encoding stops the test before asn1parse could pass on an empty file.
    ASSERT_FALSE(c.der.empty());
    Asn1parse(c.name, c.der);
  }
}

// The DigestInfo hex_RSAsign signs: SHA-1 AlgorithmIdentifier and an OCTET
// STRING of the 40 characters of the digest text.
Bytes ExpectedDigestInfo(const std::string& digest_text) {
  // Concatenates the fixed 15-byte prefix with the digest text's characters.
  return Cat({Hex("30 35 30 09 06 05 2b 0e 03 02 1a 05 00 04 28"), Text(digest_text)});
}

TEST_F(OpensslInterop, SignatureInSignedMessagesVerifiesWithPkeyutl) {
  const Party& party = TheParty();
  // Writes the public key for pkeyutl. The reset releases the BIO so the file is complete before
  // the command reads it.
  velmor::BioPtr pem(BIO_new_file((dir_ / "pub.pem").c_str(), "w"));
  ASSERT_TRUE(pem && PEM_write_bio_PUBKEY(pem.get(), party.key) == 1);
  pem.reset();

  // The digest is computed again here rather than taken from the party, so the expected DigestInfo
  // does not depend on the party's stored digest.
  char digest_text[kDigestTextSize];
  ASSERT_NE(hex_digest(reinterpret_cast<const unsigned char*>(kEdiText.data()),
                       static_cast<int>(kEdiText.size()), digest_text),
            nullptr);
  const Bytes expected = ExpectedDigestInfo(digest_text);
  // The 15-byte prefix plus 40 characters of digest text gives 55.
  ASSERT_EQ(expected.size(), 55u);

  const std::vector<MessageCase> cases = {
      {"i2_asn1_signed", Encode(i2d_IA_EDI_MSG_signed, Asn1Signed(party))},
      {"i2_module_signed", Encode(i2d_SignedEDImessage, ModuleSigned(party))},
      {"i3_signed_inner", Encode(i2d_v3_SecureMessage, V3Signed(party))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signer info's encrypted digest is the message's last OCTET STRING,
    // located by asn1parse rather than by our own decoder.
    const std::vector<Element> listing = Asn1parse(c.name, c.der);
    // The loop keeps overwriting sig, so it ends on the last OCTET STRING in the listing.
    const Element* sig = nullptr;
    for (const auto& e : listing) {
      if (e.type.starts_with("OCTET STRING")) sig = &e;
    }
    ASSERT_NE(sig, nullptr);
    // Bounds check so the slice below cannot run past the encoding.
    ASSERT_LE(sig->offset + sig->header + sig->length, c.der.size());
    const auto begin = c.der.begin() + static_cast<long>(sig->offset + sig->header);
    const Bytes signature(begin, begin + static_cast<long>(sig->length));
    // The bytes in the message must be exactly the raw signature bytes the party produced.
    EXPECT_EQ(signature, Text(party.signature));

    const std::string sig_file = Write(std::string(c.name) + ".sig", signature);
    const std::string out_file = (dir_ / (std::string(c.name) + ".rec")).string();
    // verifyrecover with PKCS#1 padding yields the block the key signed. Matching it to the
    // expected DigestInfo shows the signature covers the digest text, not the raw hash.
    const CommandResult r =
        run_command("openssl pkeyutl -verifyrecover -pubin -inkey " + (dir_ / "pub.pem").string() +
                    " -pkeyopt rsa_padding_mode:pkcs1 -in " + sig_file + " -out " + out_file);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Read(std::string(c.name) + ".rec"), expected);
  }
}

}  // namespace
