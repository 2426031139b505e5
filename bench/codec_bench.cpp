// Encode and decode throughput of the EDI message codecs (Issue 2 plain,
// integrity and signed in both codec families, Issue 3 basic) for 1 KB and
// 64 KB texts. The signed message carries a signature made once up front, so
// the figures are the codec's, not RSA's. Usage:
//   codec_bench [seconds per figure, default 1]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "formats/der.h"
#include "formats/ia_asn1.h"
#include "formats/ia_digest.h"
#include "formats/tcif98_006v2.h"
#include "formats/tcif98_006v3a.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using velmor::der::Integer;
using velmor::der::Oid;

// Each identifier is parsed once at static initialisation, before main, and every record builder
// below copies these rather than parsing per message.
const Oid kEdi1 = *Oid::from_dotted("1.3.6.1.4.1.3576.7.1");
const Oid kEdi2 = *Oid::from_dotted("1.3.6.1.4.1.3576.7.2");
const Oid kEdi3 = *Oid::from_dotted("1.3.6.1.4.1.3576.7.5");
const Oid kSha1 = *Oid::from_dotted("1.3.14.3.2.26");
const Oid kRsa = *Oid::from_dotted("1.2.840.113549.1.1.1");
const Oid kCountryName = *Oid::from_dotted("2.5.4.6");
const Oid kOrganizationName = *Oid::from_dotted("2.5.4.10");

// Operations per second of wall time, or a negative rate when one failed. The
// clock is read once per batch so that reading it does not weigh on the
// smallest messages.
template <typename Op>
double measure(double seconds, Op op) {
  // The clock is read after every 16 operations, so the count grows in steps of 16 and the last
  // batch may run past `seconds`. The elapsed time is taken after that batch, so the rate still
  // matches the work done: 1,600,000 operations over 1.0 s give 1.6e6 per second.
  constexpr int kBatch = 16;
  const auto start = Clock::now();
  long count = 0;
  std::chrono::duration<double> elapsed{};
  do {
    for (int i = 0; i < kBatch; ++i) {
      // One failed operation ends the whole measurement with -1 and throws away the partial count;
      // main reports it as a failed encode or decode.
      if (!op()) return -1;
    }
    count += kBatch;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < seconds);
  return static_cast<double>(count) / elapsed.count();
}

// Filler segments are appended until the size is reached, then resize cuts the last one. The text
// is therefore exactly `size` bytes and may end in the middle of a segment.
std::string edi_text(size_t size) {
  std::string text = "ISA*00*          *00*          *ZZ*SENDER         *ZZ*RECEIVER       *";
  while (text.size() < size) text += "SEG*0123456789*ABCDEFGHIJ~";
  text.resize(size);
  return text;
}

// What the signed messages carry besides the text.
struct Signing {
  std::string digest;     // digest text of the EDI text
  std::string signature;  // hex_RSAsign of the EDI text
};

// One message type, its record built once: encode measures then writes into
// a reused buffer (as a sender does); decode reads the whole buffer into a
// fresh record and frees it, comparing it with the original only when asked
// (outside the timed loop).
struct Codec {
  std::string name;
  std::function<bool(Bytes&)> encode;
  std::function<bool(const Bytes&, bool compare)> decode;
};

// Free is a template argument so that decode's unique_ptr can hold it as a plain function pointer.
// T must support == for the comparison that main asks for once.
template <typename T, void (*Free)(T*)>
Codec codec(std::string name, T rec, int (*i2d)(const T*, unsigned char**),
            T* (*d2i)(T**, const unsigned char**, long)) {
  // The record sits behind one shared_ptr, so both lambdas, and every copy of the Codec, use the
  // same record without copying it per call.
  auto shared = std::make_shared<const T>(std::move(rec));
  Codec c;
  c.name = std::move(name);
  c.encode = [shared, i2d](Bytes& out) {
    // The first call, with a null output pointer, only asks for the encoded length. The second
    // writes into `out` once it is sized to exactly n, and success requires both calls to agree on
    // n.
    const int n = i2d(shared.get(), nullptr);
    if (n <= 0) return false;
    // After the first call `out` already has size n, so in the timed loop this resize does not
    // reallocate.
    out.resize(static_cast<size_t>(n));
    unsigned char* p = out.data();
    return i2d(shared.get(), &p) == n;
  };
  c.decode = [shared, d2i](const Bytes& in, bool compare) {
    const unsigned char* p = in.data();
    // The record that d2i returns is owned here and freed with Free when the lambda returns,
    // whether the checks below pass or not.
    std::unique_ptr<T, void (*)(T*)> r(d2i(nullptr, &p, static_cast<long>(in.size())), Free);
    // Success needs every input byte consumed: trailing bytes after a valid message leave p short
    // of the end and count as a failure.
    return r != nullptr && p == in.data() + in.size() && (!compare || *r == *shared);
  };
  return c;
}

IA_EDI_MSG_01 asn1_plain(const std::string& text) {
  IA_EDI_MSG_01 r;
  r.content_type = kEdi1;
  r.content = text;
  return r;
}

// The integrity message wraps the plain message from asn1_plain and carries the digest text
// precomputed in Signing.
IA_EDI_MSG_03 asn1_integrity(const std::string& text, const Signing& s) {
  IA_EDI_MSG_03 r;
  r.content_type = kEdi3;
  r.content->version = Integer::from_long(0);
  r.content->digest_algorithm = kSha1;
  r.content->content_info = asn1_plain(text);
  r.content->digest = s.digest;
  return r;
}

// The signature is copied from Signing, not computed here, so only encoding and decoding are
// timed. The module family's builder fills the same signer fields with the same values, so the two
// families' rows compare like for like.
IA_EDI_MSG_09 asn1_signed(const std::string& text, const Signing& s) {
  IA_EDI_MSG_09 r;
  r.content_type = kEdi2;
  IA_EDI_MSG_08& c = *r.content;
  c.version = Integer::from_long(0);
  c.digest_algorithms = {IA_EDI_MSG_07A{kSha1}};
  c.content_info = asn1_plain(text);
  IA_EDI_MSG_07 si;
  si.version = Integer::from_long(0);
  si.issuer_and_serial.issuer_country.attributes = {IA_EDI_MSG_04{kCountryName, "US"}};
  si.issuer_and_serial.issuer_organization.attributes = {
      IA_EDI_MSG_05{kOrganizationName, "Acme Industrial Supply"}};
  si.issuer_and_serial.serial_number = Integer::from_long(0x41e2057b3dL);
  si.digest_algorithm = kSha1;
  si.digest_encryption_algorithm = kRsa;
  si.encrypted_digest = s.signature;
  c.signer_infos = {si};
  return r;
}

// The module family wraps each identifier in an AlgorithmIdentifier, where the ia_asn1 family
// stores the Oid directly.
AlgorithmIdentifier algorithm(const Oid& oid) {
  AlgorithmIdentifier a;
  a.algorithm = oid;
  return a;
}

InnerContent inner(const std::string& text) {
  InnerContent c;
  c.content_type = kEdi1;
  c.content = text;
  return c;
}

PlainEDImessage module_plain(const std::string& text) {
  PlainEDImessage r;
  r.content_type = kEdi1;
  r.content = text;
  return r;
}

IntegrityEDImessage module_integrity(const std::string& text, const Signing& s) {
  IntegrityEDImessage r;
  r.content_type = kEdi3;
  r.content->version = Integer::from_long(0);
  r.content->digest_algorithm = algorithm(kSha1);
  r.content->content_info = inner(text);
  r.content->digest = s.digest;
  return r;
}

SignedEDImessage module_signed(const std::string& text, const Signing& s) {
  IssuerCountry country;
  country.type = kCountryName;
  country.value = "US";
  IssuerOrg org;
  org.type = kOrganizationName;
  org.value = "Acme Industrial Supply";
  SignerInfos si;
  si.version = Integer::from_long(0);
  // In this family the issuer country and organisation each sit one level deeper, in an X wrapper
  // holding a list.
  si.issuer_and_serial->issuer_country = {IssuerCountryX{{country}}};
  si.issuer_and_serial->issuer_org = {IssuerOrgX{{org}}};
  si.issuer_and_serial->serial_number = Integer::from_long(0x41e2057b3dL);
  si.digest_algorithm = algorithm(kSha1);
  si.digest_encryption_algorithm = algorithm(kRsa);
  si.encrypted_digest = s.signature;
  SignedEDImessage r;
  r.content_type = kEdi2;
  r.content->version = Integer::from_long(0);
  r.content->digest_algorithms = {algorithm(kSha1)};
  r.content->content_info = inner(text);
  r.content->signer_infos = {si};
  return r;
}

v3_IaMessage v3_basic(const std::string& text) {
  v3_IaMessage m;
  m.type = v3_IaMessage::kEdiMessage;
  m.edi_message = text;
  return m;
}

// The records are rebuilt for each text size, and this order fixes the order of the printed rows.
std::vector<Codec> codecs(const std::string& text, const Signing& s) {
  return {
      codec<IA_EDI_MSG_01, IA_EDI_MSG_01_free>("I2 plain      (ia_asn1)", asn1_plain(text),
                                               i2d_IA_EDI_MSG_basic, d2i_IA_EDI_MSG_basic),
      codec<IA_EDI_MSG_03, IA_EDI_MSG_03_free>("I2 integrity  (ia_asn1)", asn1_integrity(text, s),
                                               i2d_IA_EDI_MSG_integrity, d2i_IA_EDI_MSG_integrity),
      codec<IA_EDI_MSG_09, IA_EDI_MSG_09_free>("I2 signed     (ia_asn1)", asn1_signed(text, s),
                                               i2d_IA_EDI_MSG_signed, d2i_IA_EDI_MSG_signed),
      codec<PlainEDImessage, PlainEDImessage_free>("I2 plain      (module)", module_plain(text),
                                                   i2d_PlainEDImessage, d2i_PlainEDImessage),
      codec<IntegrityEDImessage, IntegrityEDImessage_free>(
          "I2 integrity  (module)", module_integrity(text, s), i2d_IntegrityEDImessage,
          d2i_IntegrityEDImessage),
      codec<SignedEDImessage, SignedEDImessage_free>("I2 signed     (module)",
                                                     module_signed(text, s), i2d_SignedEDImessage,
                                                     d2i_SignedEDImessage),
      codec<v3_IaMessage, v3_IaMessage_free>("I3 basic", v3_basic(text), i2d_v3_IaMessage,
                                             d2i_v3_IaMessage),
  };
}

// The digest text and signature of `text` under a key made here.
bool sign(const std::string& text, EVP_PKEY* key, Signing* out) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const int len = static_cast<int>(text.size());
  // Assigning `digest` to a std::string copies up to its first NUL, so hex_digest's text must end
  // in a NUL within kDigestTextSize.
  char digest[kDigestTextSize];
  // The buffer is sized to the key's largest signature, and sig_len reports how much of it was
  // written.
  std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
  unsigned int sig_len = 0;
  if (hex_digest(data, len, digest) == nullptr ||
      hex_RSAsign(key, data, len, &sig_len, sig.data()) == nullptr) {
    return false;
  }
  out->digest = digest;
  // The signature is binary and may contain zero bytes, so it is copied with an explicit length
  // rather than as a C string.
  out->signature.assign(reinterpret_cast<const char*>(sig.data()), sig_len);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // A fresh key is made on each start. Signing happens once per text size, outside the timed
  // loops, so RSA never weighs on the figures.
  velmor::EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) {
    std::fprintf(stderr, "cannot make an RSA key\n");
    return 1;
  }
  std::printf("%.1f s per figure; MB = 10^6 bytes of DER message\n", seconds);
  std::printf("%-24s %6s %9s %14s %9s %14s %9s\n", "message", "text", "DER", "encode msg/s", "MB/s",
              "decode msg/s", "MB/s");
  for (const size_t size : {size_t{1024}, size_t{65536}}) {
    const std::string text = edi_text(size);
    Signing s;
    if (!sign(text, key.get(), &s)) {
      std::fprintf(stderr, "cannot sign the text\n");
      return 1;
    }
    for (const Codec& c : codecs(text, s)) {
      Bytes der;
      // One untimed round trip, with the comparison on, checks that the record reads back equal
      // before any timing. A codec that fails it stops the bench with status 1.
      if (!c.encode(der) || !c.decode(der, true)) {
        std::fprintf(stderr, "%s: the message does not read back\n", c.name.c_str());
        return 1;
      }
      Bytes out;
      // Reserving the DER size up front keeps allocation out of the timed encodes.
      out.reserve(der.size());
      const double encodes = measure(seconds, [&] { return c.encode(out); });
      // Decode always reads `der` from the checked round trip; `out` is only a scratch buffer for
      // encoding.
      const double decodes = measure(seconds, [&] { return c.decode(der, false); });
      if (encodes < 0 || decodes < 0) {
        std::fprintf(stderr, "%s: encoding or decoding failed\n", c.name.c_str());
        return 1;
      }
      // MB/s is messages per second times the DER size in units of 10^6 bytes: 50,000 messages of
      // 1,100 bytes a second give 55.0 MB/s.
      const double mb = static_cast<double>(der.size()) / 1e6;
      std::printf("%-24s %6zu %9zu %14.0f %9.1f %14.0f %9.1f\n", c.name.c_str(), size, der.size(),
                  encodes, encodes * mb, decodes, decodes * mb);
    }
  }
  return 0;
}
