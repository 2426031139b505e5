// Tests of the Issue 2 outbound builders: byte-exact messages for fixed
// layouts, the proof left in the record, interoperation with the openssl
// command line, and refusal of oversize and malformed input.
#include "client/ia_message.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/common_test_support.h"
#include "../formats/formats_test_util.h"
#include "common/error_catalogue.h"
#include "common/ia_globals.h"
#include "common/tctl.h"
#include "formats/ia_asn1.h"
#include "formats/ia_digest.h"
#include "formats/ia_keys.h"
#include "formats/tcif98_006v2.h"
#include "tests/support/globals_guard.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

using velmor_test::Bytes;
using velmor_test::Cat;
using velmor_test::CommandResult;
using velmor_test::Hex;
using velmor_test::read_file;
using velmor_test::run_command;
using velmor_test::ScratchDir;
using velmor_test::Text;
using velmor_test::write_file;

// Fill value for every byte of an OutBuf. A byte that still holds it after a build was not written
// by the builder.
constexpr uint8_t kGuard = 0xee;
// Number of bytes kept past the 65,536-byte buffer. A builder that writes even one byte beyond the
// buffer changes one of them.
constexpr size_t kGuardBytes = 64;

// ISA line of 105 characters: sender at offset 35, receiver at 54.
const std::string kIsa =
    "ISA*00*          *00*          *ZZ*SENDERID       *ZZ*RECEIVERID     "
    "*240102*0304*U*00401*000000001*0*P*>";
// Receipt time in the form the receipt builders accept. Its 15 characters are the length the
// receipt headers below are built around.
const std::string kTime = "20240102030405Z";
// SHA-1 of "abc".
const std::string kAbcDigest = "a9993e364706816aba3e25717850c26c9cd0d89d";

// An output buffer with guard bytes behind its 65,536 bytes.
struct OutBuf {
  // Buffer and guard tail start out all kGuard. This lets untouched() and guard_intact() tell
  // written bytes from unwritten ones without a second copy.
  std::vector<unsigned char> bytes =
      std::vector<unsigned char>(kIaOutBufferSize + kGuardBytes, kGuard);
  unsigned char* data() { return bytes.data(); }
  // Copies the first n bytes. The tests assert n against the expected size before calling this, so
  // a negative or oversize n never reaches the iterator arithmetic.
  Bytes first(int n) const { return Bytes(bytes.begin(), bytes.begin() + n); }
  // Scans only the tail past kIaOutBufferSize. A message may fill the buffer itself to its last
  // byte and still pass.
  bool guard_intact() const {
    for (size_t i = kIaOutBufferSize; i < bytes.size(); ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  // A refused build is taken to have left the buffer alone when its first byte and the whole guard
  // tail still hold kGuard.
  bool untouched() const { return bytes[0] == kGuard && guard_intact(); }
};

// Logs into scratch files; keys and certificates are made once per suite.
class IaMessage : public ::testing::Test {
 protected:
  // Runs once for the suite. Every openssl command runs with the scratch directory as its working
  // directory, so the relative file names below land there and are shared by all tests.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    // key.pem is the default key of Key() and signs both certificates below. A signature made with
    // it therefore verifies against either certificate.
    ASSERT_TRUE(Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"));
    ASSERT_TRUE(Openssl("pkey -in key.pem -pubout -out pub.pem"));
    // Serial 4660 is 0x1234, the two serial bytes SignedAbc expects. The subject becomes the
    // issuer because the certificate is self-signed.
    ASSERT_TRUE(
        Openssl("req -new -x509 -key key.pem -subj '/C=US/O=Velmor Test/CN=hub' "
                "-set_serial 4660 -days 2 -out cert.pem"));
    // Same key, but an issuer with only a country. It drives the missing-organisation test.
    ASSERT_TRUE(
        Openssl("req -new -x509 -key key.pem -subj '/C=US/CN=no-org' -set_serial 7 "
                "-days 2 -out noorg.pem"));
    // Too short for the 55-byte DigestInfo; 528 bits is the shortest that signs.
    ASSERT_TRUE(Openssl("genrsa -out short.pem 512"));
    // 528 bits is 66 bytes, exactly the 55-byte DigestInfo plus the 11 bytes of PKCS#1 padding.
    ASSERT_TRUE(Openssl("genrsa -out k528.pem 528"));
  }
  static void TearDownTestSuite() { delete dir_; }

  // The log files are removed before each test, so Logged() sees only this test's lines. The
  // "returned a N" lines the tests search for are expected at debug level 1.
  void SetUp() override {
    log_ = dir_->file("velmor.log");
    err_ = dir_->file("velmor.err");
    std::remove(log_.c_str());
    std::remove(err_.c_str());
    ia_log_init(log_.c_str(), err_.c_str(), nullptr);
    debug_level = 1;
  }
  void TearDown() override { ia_log_close(); }

  // Runs through the shell after a cd into the scratch directory. It is true only on exit status
  // 0, so a failing openssl command fails the ASSERT in the caller.
  static bool Openssl(const std::string& args) {
    return run_command("cd '" + dir_->path() + "' && openssl " + args).status == 0;
  }
  static std::string File(const std::string& name) { return dir_->file(name); }
  // Both files are joined, so one search finds a line whether it went to the log or to the error
  // file.
  std::string Logged() const { return read_file(log_) + read_file(err_); }

  // Standard error is captured while loading so loader noise stays out of the test output. Any
  // nonzero loader status gives a null pointer, which the callers assert on.
  static velmor::EvpPkeyPtr Key(const std::string& name = "key.pem") {
    EVP_PKEY* key = nullptr;
    velmor_test::CapturedFd quiet(2);
    if (load_private_key_from_file(File(name).c_str(), &key) != 0) return nullptr;
    return velmor::EvpPkeyPtr(key);
  }
  // The loader's status is ignored. A failed load leaves cert null, and the callers check the
  // pointer instead.
  static velmor::X509Ptr Cert(const std::string& name) {
    X509* cert = nullptr;
    load_cert_struct_from_file(&cert, File(name).c_str());
    return velmor::X509Ptr(cert);
  }

  // `openssl asn1parse` must read the whole message.
  static void ExpectAsn1Parses(const Bytes& der, const std::string& name) {
    // Writes the DER under the given name in the scratch directory. The name differs per message
    // kind, so a failing listing can be found afterwards.
    write_file(File(name), velmor_test::AsString(der));
    const CommandResult r = run_command("openssl asn1parse -inform DER -in '" + File(name) + "'");
    EXPECT_EQ(r.status, 0) << name << ":\n" << r.output;
    // asn1parse can print an error inside its listing, so the listing is checked as well as the
    // exit status.
    EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
  }

  // Shared by every test of the suite. It is null until SetUpTestSuite creates it and is deleted
  // in TearDownTestSuite.
  static ScratchDir* dir_;
  velmor::testing::GlobalsGuard globals_;
  std::string log_;
  std::string err_;
};
// Out-of-class definition of the static member. It starts null.
ScratchDir* IaMessage::dir_ = nullptr;

// ---- Status messages ---------------------------------------------------------------

TEST_F(IaMessage, StatusMessagesAreByteExact) {
  const std::string zeros(32, '0');
  // Builds a 32-character run of '0' with one '1' at index i: the form the fixed commands produce.
  auto flag_at = [&](size_t i) {
    std::string s = zeros;
    s[i] = '1';
    return s;
  };
  // Text ending in '0' (0x30) leaves 4 unused bits; 'O' (0x4f) and '1' none.
  struct Case {
    int kind;
    const char* command;
    std::string bits;
    const char* head;
  };
  // The four fixed commands share one head because each pattern is 32 characters; only the '1'
  // moves (none, 4, 12, 23). HELLO is carried as its own five characters, so its lengths differ.
  const Case cases[] = {
      {kIaStatusTest, "TEST", zeros, "30 30 06 09 2b 06 01 04 01 9b 78 07 61 a0 23 03 21 04"},
      {kIaStatusStopWan, "STOP_WAN", flag_at(4),
       "30 30 06 09 2b 06 01 04 01 9b 78 07 61 a0 23 03 21 04"},
      {kIaStatusStopOss, "STOP_OSS", flag_at(12),
       "30 30 06 09 2b 06 01 04 01 9b 78 07 61 a0 23 03 21 04"},
      {kIaStatusRestart, "RESTART", flag_at(23),
       "30 30 06 09 2b 06 01 04 01 9b 78 07 61 a0 23 03 21 04"},
      {kIaStatusOther, "HELLO", "HELLO", "30 15 06 09 2b 06 01 04 01 9b 78 07 61 a0 08 03 06 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The text chosen for the bit string is checked apart from the encoder, so a wrong pattern and
    // a wrong encoding fail separately.
    EXPECT_EQ(ia_status_text(c.kind, c.command), c.bits);
    OutBuf out;
    // Returns the encoded length. The buffer needs no prior clearing because only the first n
    // bytes are compared.
    const int n = Generate_IA_Status(c.kind, c.command, out.data());
    const Bytes want = Cat({Hex(c.head), Text(c.bits)});
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(out.first(n), want);
    EXPECT_TRUE(out.guard_intact());

    // Decoding the bytes back shows the bit string holds the pattern characters themselves.
    auto back = velmor_test::Decode(d2i_IA_STATUS_MSG, out.first(n));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status_bits->bytes, c.bits);
    ExpectAsn1Parses(out.first(n), std::string("status-") + c.command + ".der");
  }
  // With an empty command the kind alone picks the pattern: 23 zeros, the '1' at index 23, then 8
  // zeros, 32 in all.
  EXPECT_EQ(ia_status_text(kIaStatusRestart, ""), std::string(23, '0') + "1" + std::string(8, '0'));
  // 50 is the 18 head bytes plus the 32 pattern characters of a fixed command. HELLO gives 18 plus
  // 5, or 23.
  EXPECT_NE(Logged().find("GIAS:i2d_IA_STATUS_MSG() returned a 50\n"), std::string::npos);
}

// ---- EDI messages ----------------------------------------------------------------------

TEST_F(IaMessage, BasicAndIntegrityEdiMessagesAreByteExact) {
  // A zero-initialised record, so digest_length and digest start empty before any builder fills
  // them.
  tctl rec{};
  OutBuf basic;
  // 20 bytes: 17 bytes of headers plus the three text bytes, matching the "returned a 20" log
  // line.
  const int nb = AsciiEDI_2_BasicEDI("abc", basic.data());
  const Bytes want_basic = Hex("30 12 06 09 2b 06 01 04 01 9b 78 07 01 a0 05 04 03 61 62 63");
  ASSERT_EQ(nb, static_cast<int>(want_basic.size()));
  EXPECT_EQ(basic.first(nb), want_basic);
  // The basic builder takes no record, so the record is still empty before the integrity build.
  EXPECT_EQ(rec.digest_length, 0);

  OutBuf integ;
  // Fills rec.digest with the lowercase hex SHA-1 of the text, 40 characters, and embeds that same
  // text in the message.
  const int ni = AsciiEDI_2_EDIwMI(&rec, "abc", integ.data());
  // The whole basic message is nested unchanged inside the integrity message. The digest follows
  // as 40 ASCII hex characters, not 20 raw bytes: 49 header and nested bytes plus 40 gives 89.
  const Bytes want_integ = Cat({Hex("30 57 06 09 2b 06 01 04 01 9b 78 07 05 a0 4a 30 48 02 01 00"
                                    "06 05 2b 0e 03 02 1a"
                                    "30 12 06 09 2b 06 01 04 01 9b 78 07 01 a0 05 04 03 61 62 63"
                                    "04 28"),
                                Text(kAbcDigest)});
  ASSERT_EQ(ni, static_cast<int>(want_integ.size()));
  EXPECT_EQ(integ.first(ni), want_integ);
  EXPECT_STREQ(rec.digest, kAbcDigest.c_str());
  EXPECT_EQ(rec.digest_length, 40);
  EXPECT_TRUE(basic.guard_intact() && integ.guard_intact());

  // Round trips through the decoders show the nested content and the digest field decode to the
  // original strings.
  auto plain = velmor_test::Decode(d2i_PlainEDImessage, basic.first(nb));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->content, "abc");
  auto mi = velmor_test::Decode(d2i_IA_EDI_MSG_integrity, integ.first(ni));
  ASSERT_TRUE(mi);
  EXPECT_EQ(mi->content->digest, kAbcDigest);
  EXPECT_EQ(*mi->content->content_info.content, "abc");
  ExpectAsn1Parses(basic.first(nb), "basic.der");
  ExpectAsn1Parses(integ.first(ni), "integrity.der");

  const std::string log = Logged();
  // The two sizes checked here are the 20-byte basic message and the 89-byte integrity message.
  EXPECT_NE(log.find("AE2BE:i2d_PlainEDImessage() returned a 20\n"), std::string::npos);
  EXPECT_NE(log.find("AE2EMI:i2d_IA_EDI_MSG_integrity() returned a 89\n"), std::string::npos);
}

// A full interchange longer than the ISA line, so a digest limited to the first 105 characters
// would not match.
TEST_F(IaMessage, IntegrityDigestCoversTheWholeInterchange) {
  // The digest is over every byte up to the NUL, not the ISA line alone.
  const std::string text = kIsa + "~GS*PO*SENDER*RECEIVER~ST*850*0001~SE*2*0001~IEA*1*000000001~";
  tctl rec{};
  OutBuf out;
  const int n = AsciiEDI_2_EDIwMI(&rec, text.c_str(), out.data());
  ASSERT_GT(n, 0);
  char want[kDigestTextSize];
  // The reference digest is over text.size() bytes, so the trailing NUL is not included.
  hex_digest(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
             want);
  EXPECT_STREQ(rec.digest, want);
  // All 40 characters must be lowercase hex. An uppercase or shorter digest text fails here.
  EXPECT_EQ(std::strspn(rec.digest, "0123456789abcdef"), 40u);
  auto mi = velmor_test::Decode(d2i_IA_EDI_MSG_integrity, out.first(n));
  ASSERT_TRUE(mi);
  EXPECT_EQ(mi->content->digest, want);
  EXPECT_EQ(*mi->content->content_info.content, text);
}

// The signed message of "abc" by the 2,048-bit key under cert.pem (C=US,
// O=Velmor Test, serial 0x1234), with the signature spliced in.
Bytes SignedAbc(const Bytes& sig) {
  // The length fields are fixed for a 256-byte signature, so this matches only a 2,048-bit key.
  // There are 133 fixed bytes, plus 256 for the signature, which gives the 389 in the log.
  return Cat({Hex("30 82 01 81 06 09 2b 06 01 04 01 9b 78 07 02 a0 82 01 72"
                  "30 82 01 6e 02 01 00 31 07 06 05 2b 0e 03 02 1a"
                  "30 12 06 09 2b 06 01 04 01 9b 78 07 01 a0 05 04 03 61 62 63"
                  "31 82 01 4a 30 82 01 46 02 01 00"
                  "30 2b 30 0d 31 0b 30 09 06 03 55 04 06 13 02"),
              Text("US"), Hex("30 16 31 14 30 12 06 03 55 04 0a 13 0b"), Text("Velmor Test"),
              Hex("02 02 12 34 06 05 2b 0e 03 02 1a 06 09 2a 86 48 86 f7 0d 01 01 01"
                  "04 82 01 00"),
              sig});
}

TEST_F(IaMessage, SignedEdiMessageIsByteExactAndItsSignatureVerifies) {
  const velmor::EvpPkeyPtr key = Key();
  ASSERT_TRUE(key);
  tctl rec{};
  rec.local_x509 = Cert("cert.pem");
  ASSERT_TRUE(rec.local_x509);
  OutBuf out;
  // The key is only borrowed for the call. The record receives the signature as hex in rec.digest.
  const int n = AsciiEDI_2_EDIwNR(&rec, "abc", out.data(), key.get());

  // The record holds the signature as 512 lowercase hex characters.
  ASSERT_EQ(rec.digest_length, 512);
  ASSERT_EQ(std::strlen(rec.digest), 512u);
  EXPECT_EQ(std::strspn(rec.digest, "0123456789abcdef"), 512u);
  // The 512 hex characters convert back to the 256 raw signature bytes spliced into the expected
  // message.
  const Bytes sig = Hex(rec.digest);
  ASSERT_EQ(sig.size(), 256u);
  const Bytes want = SignedAbc(sig);
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(out.first(n), want);
  EXPECT_TRUE(out.guard_intact());

  // The public key comes from the record's certificate, made from key.pem, so this checks the
  // signature against the partner-visible key.
  velmor::EvpPkeyPtr pub(X509_get_pubkey(rec.local_x509.get()));
  EXPECT_EQ(hex_RSAverify(pub.get(), reinterpret_cast<const unsigned char*>("abc"), 3, sig.data(),
                          static_cast<int>(sig.size())),
            1);
  // openssl recovers the signed payload with PKCS#1 v1.5 padding. This shows the signature is
  // standard RSA and not something only this code can read.
  write_file(File("abc.sig"), velmor_test::AsString(sig));
  ASSERT_TRUE(
      Openssl("pkeyutl -verifyrecover -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 "
              "-in abc.sig -out recovered.bin"));
  // 15 header bytes and then the 40 hex characters make the 55-byte DigestInfo. The signed digest
  // is the hex text of the SHA-1, not its raw bytes.
  const std::string info("\x30\x35\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x28", 15);
  EXPECT_EQ(read_file(File("recovered.bin")), info + kAbcDigest);

  auto back = velmor_test::Decode(d2i_IA_EDI_MSG_signed, out.first(n));
  ASSERT_TRUE(back);
  // The signer info carries the raw signature bytes, the same ones whose hex is in rec.digest.
  EXPECT_EQ(back->content->signer_infos.at(0).encrypted_digest, velmor_test::AsString(sig));
  ExpectAsn1Parses(out.first(n), "signed.der");
  EXPECT_NE(Logged().find("AE2ENR:i2d_IA_EDI_MSG_signed() returned a 389\n"), std::string::npos);
}

// The signed message is still built when the issuer lacks an organisation. The field is left empty
// and an error line is logged.
TEST_F(IaMessage, SignedMessageBuildsWithMissingIssuerOrganisation) {
  const velmor::EvpPkeyPtr key = Key();
  ASSERT_TRUE(key);
  tctl rec{};
  rec.local_x509 = Cert("noorg.pem");
  OutBuf out;
  int n = AsciiEDI_2_EDIwNR(&rec, "abc", out.data(), key.get());
  ASSERT_GT(n, 0);
  auto back = velmor_test::Decode(d2i_IA_EDI_MSG_signed, out.first(n));
  ASSERT_TRUE(back);
  const IA_EDI_MSG_06& issuer = back->content->signer_infos.at(0).issuer_and_serial;
  EXPECT_EQ(issuer.issuer_country.attributes.at(0).value, "US");
  // The organisation attribute is present with an empty value rather than left out, so the message
  // shape does not change.
  EXPECT_EQ(issuer.issuer_organization.attributes.at(0).value, "");
  EXPECT_EQ(rec.digest_length, 512);
  EXPECT_NE(Logged().find("ERROR: cannot parse issuerOrganization field - skipping field in ASN1 "
                          "message\n"),
            std::string::npos);
}

// A signed message without its signature would only be refused by the partner.
TEST_F(IaMessage, SignedMessageWithoutASignatureIsNotBuilt) {
  // 512 bits is 64 bytes, too small for the 66 bytes a signature needs, so signing must fail.
  const velmor::EvpPkeyPtr short_key = Key("short.pem");
  ASSERT_TRUE(short_key);
  ASSERT_EQ(EVP_PKEY_get_bits(short_key.get()), 512);
  // A null key and a too-short key must both be refused the same way.
  for (EVP_PKEY* key : {static_cast<EVP_PKEY*>(nullptr), short_key.get()}) {
    SCOPED_TRACE(key == nullptr ? "no key" : "512-bit key");
    // The error file's size before this iteration. Only lines added after it are searched, so the
    // first iteration's line cannot satisfy the second.
    const size_t seen = read_file(err_).size();
    tctl rec{};
    rec.local_x509 = Cert("cert.pem");
    OutBuf out;
    EXPECT_LE(AsciiEDI_2_EDIwNR(&rec, "abc", out.data(), key), 0);
    // A refused message leaves the output buffer as it was and the record without a digest.
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(rec.digest_length, 0);
    EXPECT_STREQ(rec.digest, "");
    const std::string log = read_file(err_).substr(seen);
    EXPECT_NE(log.find("ERROR: AsciiEDI_2_EDIwNR: no signature made with the local private key - "
                       "skipping message\n"),
              std::string::npos)
        << log;
  }

  // The shortest key that can sign: a 66-byte signature that verifies.
  const velmor::EvpPkeyPtr k528 = Key("k528.pem");
  ASSERT_TRUE(k528);
  tctl rec{};
  rec.local_x509 = Cert("cert.pem");
  OutBuf out;
  ASSERT_GT(AsciiEDI_2_EDIwNR(&rec, "abc", out.data(), k528.get()), 0);
  // 66 signature bytes are 132 hex characters.
  ASSERT_EQ(rec.digest_length, 132);
  const Bytes sig = Hex(rec.digest);
  EXPECT_EQ(hex_RSAverify(k528.get(), reinterpret_cast<const unsigned char*>("abc"), 3, sig.data(),
                          static_cast<int>(sig.size())),
            1);
}

// The Issue 2 chooser reports what the builders refuse: a signed message
// without a signature, a signed receipt request without one.
TEST_F(IaMessage, ChooserRefusesSignedKindsWithoutASignature) {
  // Endpoint slot kTp is reset and set to ask for signed messages and signed receipts, so both
  // cases reach the signed builders.
  tpdir_test::PartnerTablesGuard tables;
  constexpr int kTp = 2;
  partner[kTp] = endpointRec{};
  std::snprintf(partner[kTp].isaid, sizeof partner[kTp].isaid, "SIGNER");
  partner[kTp].ia_message_to_tp = kSignedEdi;
  partner[kTp].ia_receipt_to_tp = kSignedReceipt;
  const velmor::EvpPkeyPtr short_key = Key("short.pem");
  const velmor::EvpPkeyPtr good_key = Key();
  ASSERT_TRUE(short_key && good_key);
  struct Case {
    const char* name;
    int msg_type;
    std::string text;
    EVP_PKEY* key;
    int status;
  };
  // The receipt request ends at ":S:" with no hex after it, so there is no signature to carry.
  const Case cases[] = {
      {"signed EDI, 512-bit key", kMsgBasicEdi, kIsa + "~ST*850*1~", short_key.get(),
       kStatusEdiNotBuilt},
      {"signed receipt, no signature hex", kMsgBasicReceipt,
       kIsa + ":" + kTime + ":S:", good_key.get(), kStatusReceiptNotBuilt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tctl rec{};
    rec.msg_type = c.msg_type;
    rec.tp_index = kTp;
    rec.local_x509 = Cert("cert.pem");
    // The input holds the text and its NUL. ibuf_length counts the NUL and imsg_length does not.
    rec.ibufferp = std::make_unique<char[]>(c.text.size() + 1);
    std::memcpy(rec.ibufferp.get(), c.text.c_str(), c.text.size() + 1);
    rec.ibuf_length = static_cast<int>(c.text.size() + 1);
    rec.imsg_length = static_cast<int>(c.text.size());
    rec.obufferp = std::make_unique<char[]>(kIaOutBufferSize);
    rec.obuf_length = kIaOutBufferSize;
    // On refusal the chooser returns -1, sets a status that tells an EDI failure from a receipt
    // failure, empties obuf_length and clears tp_index.
    EXPECT_EQ(process_rawInputData(&rec, c.key), -1);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.obuf_length, 0);
    EXPECT_EQ(rec.tp_index, -1);
    EXPECT_EQ(rec.digest_length, 0);
  }
}

// A text is its bytes and their length: X12 separators 0x1C-0x1F and NULs in
// a binary segment are carried whole, and the digest and the signature cover
// them. A status command is carried the same way.
TEST_F(IaMessage, ChooserCarriesTextsWithNulsWhole) {
  tpdir_test::PartnerTablesGuard tables;
  constexpr int kTp = 2;
  partner[kTp] = endpointRec{};
  std::snprintf(partner[kTp].isaid, sizeof partner[kTp].isaid, "BINARY");
  const velmor::EvpPkeyPtr key = Key();
  ASSERT_TRUE(key);
  // The explicit length keeps the embedded NULs. Splitting the literal stops a hex escape from
  // swallowing the following hex digits, as in \x1c followed by B or \x1d followed by 4.
  const std::string edi = kIsa + std::string(
                                     "\x1c"
                                     "BIN\x1d"
                                     "4\x1d\0\x1c\0\x1f\x1c"
                                     "SE\x1d"
                                     "2\x1c",
                                     17);
  ASSERT_EQ(edi.size(), kIsa.size() + 17);
  // Eleven bytes with a NUL in the middle. A C-string reading would stop at HELLO.
  const std::string command("HELLO\0WORLD", 11);
  struct Case {
    const char* name;
    int message_to_tp;
    int msg_type;
    // A reference to edi or command, both of which outlive the case array.
    const std::string& text;
  };
  const Case cases[] = {
      {"basic", kBasicEdi, kMsgBasicEdi, edi},
      {"integrity", kIntegrityEdi, kMsgBasicEdi, edi},
      {"signed", kSignedEdi, kMsgBasicEdi, edi},
      {"status", kBasicEdi, kMsgIaStatus, command},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    partner[kTp].ia_message_to_tp = c.message_to_tp;
    tctl rec{};
    rec.msg_type = c.msg_type;
    rec.tp_index = kTp;
    rec.local_x509 = Cert("cert.pem");
    rec.ibufferp = std::make_unique<char[]>(c.text.size() + 1);
    // Only the text bytes are copied. The extra last byte is already zero because make_unique
    // value-initialises the array.
    std::memcpy(rec.ibufferp.get(), c.text.data(), c.text.size());
    rec.ibuf_length = static_cast<int>(c.text.size() + 1);
    rec.imsg_length = static_cast<int>(c.text.size());
    rec.obufferp = std::make_unique<char[]>(kIaOutBufferSize);
    rec.obuf_length = kIaOutBufferSize;
    // On success obuf_length becomes the encoded length, which the next line uses to cut out the
    // message.
    ASSERT_EQ(process_rawInputData(&rec, key.get()), 0);
    const Bytes der(rec.obufferp.get(), rec.obufferp.get() + rec.obuf_length);
    char digest[kDigestTextSize];
    // The reference digest covers all text.size() bytes, NULs included.
    hex_digest(reinterpret_cast<const unsigned char*>(c.text.data()),
               static_cast<int>(c.text.size()), digest);
    switch (c.message_to_tp) {
      case kBasicEdi:
        // A status record goes to the status builder even though the endpoint is set for basic
        // EDI. The whole command, NUL included, becomes the bit string.
        if (c.msg_type == kMsgIaStatus) {
          auto st = velmor_test::Decode(d2i_IA_STATUS_MSG, der);
          ASSERT_TRUE(st);
          EXPECT_EQ(st->status_bits->bytes, command);
        } else {
          auto m = velmor_test::Decode(d2i_PlainEDImessage, der);
          ASSERT_TRUE(m);
          EXPECT_EQ(*m->content, edi);
        }
        break;
      case kIntegrityEdi: {
        auto m = velmor_test::Decode(d2i_IA_EDI_MSG_integrity, der);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m->content->content_info.content, edi);
        EXPECT_EQ(m->content->digest, digest);
        EXPECT_STREQ(rec.digest, digest);
        break;
      }
      case kSignedEdi: {
        auto m = velmor_test::Decode(d2i_IA_EDI_MSG_signed, der);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m->content->content_info.content, edi);
        // For a signed message rec.digest holds the signature hex, not a digest.
        const Bytes sig = Hex(rec.digest);
        velmor::EvpPkeyPtr pub(X509_get_pubkey(rec.local_x509.get()));
        EXPECT_EQ(
            hex_RSAverify(pub.get(), reinterpret_cast<const unsigned char*>(edi.data()),
                          static_cast<int>(edi.size()), sig.data(), static_cast<int>(sig.size())),
            1);
        break;
      }
    }
  }
}

// With these extra debug bits the signing builder dumps the key and certificate sections. The
// headers must appear, but no PEM private key block or private RSA field names.
TEST_F(IaMessage, KeyDumpShowsNoPrivateMaterial) {
  const velmor::EvpPkeyPtr key = Key();
  ASSERT_TRUE(key);
  debug_level = 1 | 0x40 | 0x80;
  tctl rec{};
  rec.local_x509 = Cert("cert.pem");
  OutBuf out;
  ASSERT_GT(AsciiEDI_2_EDIwNR(&rec, "abc", out.data(), key.get()), 0);
  const std::string log = Logged();
  EXPECT_NE(log.find("== Own RSA Private Key ====================\n"), std::string::npos);
  EXPECT_NE(log.find("== END of Local X.509 Cert ================\n"), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(log.find("privateExponent"), std::string::npos);
  EXPECT_EQ(log.find("prime1"), std::string::npos);
}

// ---- Receipts ------------------------------------------------------------------------------

TEST_F(IaMessage, ReceiptsAreByteExact) {
  // 256 bytes counting up from 00 to ff, as 512 hex characters. The receipt builder carries them
  // without checking them as a signature.
  const std::string sig_hex = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", i);
      s += b;
    }
    return s;
  }();
  // 2 bytes, the 105-character ISA line, 2 bytes and the 15-character time: 124 bytes shared by
  // all three receipt kinds.
  const Bytes receipt_head = Cat({Hex("04 69"), Text(kIsa), Hex("13 0f"), Text(kTime)});
  // 18 bytes plus the 124-byte head give the 142 the log reports.
  const Bytes basic =
      Cat({Hex("30 81 8b 06 09 2b 06 01 04 01 9b 78 07 41 a0 7e 30 7c"), receipt_head});
  // 20 bytes, the 124-byte head, 13 bytes and the 40 digest characters make 197.
  const Bytes with_digest =
      Cat({Hex("30 81 c2 06 09 2b 06 01 04 01 9b 78 07 41 a0 81 b4 30 81 b1"), receipt_head,
           Hex("a1 33 30 31 06 05 2b 0e 03 02 1a 04 28"), Text(kAbcDigest)});
  // 23 bytes, the head, 23 bytes and 256 signature bytes make 426.
  const Bytes with_sig = Cat(
      {Hex("30 82 01 a6 06 09 2b 06 01 04 01 9b 78 07 41 a0 82 01 97 30 82 01 93"), receipt_head,
       Hex("a2 82 01 13 30 82 01 0f 06 09 2a 86 48 86 f7 0d 01 01 01 04 82 01 00"), Hex(sig_hex)});
  const std::string base = kIsa + ":" + kTime;
  struct Case {
    const char* name;
    std::string request;
    // Plain function pointer. basic_build is a capture-free lambda, so it converts to this type.
    int (*build)(char*, unsigned char*);
    const Bytes& want;
  };
  auto basic_build = [](char* t, unsigned char* o) { return AsciiEDI_2_BasicReceipt(t, o); };
  const Case cases[] = {
      {"basic", base, basic_build, basic},
      // A basic receipt ignores any proof after the time.
      {"basic from integrity request", base + ":I:" + kAbcDigest, basic_build, basic},
      {"integrity", base + ":I:" + kAbcDigest, AsciiEDI_2_Receipt_MI, with_digest},
      {"signed", base + ":S:" + sig_hex, AsciiEDI_2_Receipt_NR, with_sig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A writable copy with a NUL, because the integrity and signed builders cut the text in place.
    std::vector<char> text(c.request.begin(), c.request.end());
    text.push_back('\0');
    OutBuf out;
    const int n = c.build(text.data(), out.data());
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_EQ(out.first(n), c.want);
    EXPECT_TRUE(out.guard_intact());
    ExpectAsn1Parses(out.first(n), "receipt.der");

    auto back = velmor_test::Decode(d2i_IA_RECEIPT_MSG_basic, out.first(n));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->content->isa_header, kIsa);
    EXPECT_EQ(back->content->receipt_time, kTime);
    // The address identifies the basic cases, since two cases share the basic expectation.
    if (&c.want == &basic) {
      EXPECT_FALSE(back->content->enhancements.has_value());
      EXPECT_TRUE(velmor_test::Decode(d2i_IaReceiptMessage, out.first(n)));
      EXPECT_EQ(std::strlen(text.data()), c.request.size()) << "the basic builder keeps the text";
    } else {
      // The forwarded text ends after the ISA line.
      EXPECT_EQ(std::string(text.data()), kIsa);
    }
  }
  // The expected bytes are decoded directly, showing the hand-built signed receipt is itself well
  // formed.
  auto signed_back = velmor_test::Decode(d2i_IA_RECEIPT_MSG_basic, with_sig);
  ASSERT_TRUE(signed_back);
  EXPECT_EQ(signed_back->content->enhancements->with_dig_sig->signature.size(), 256u);
  const std::string log = Logged();
  EXPECT_NE(log.find("AE2BR:i2d_IaReceiptMessage() returned a 142\n"), std::string::npos);
  EXPECT_NE(log.find("AE2RMI:i2d_IA_RECEIPT_MSG_basic() returned a 197\n"), std::string::npos);
  EXPECT_NE(log.find("AE2RNR:i2d_IA_RECEIPT_MSG_basic() returned a 426\n"), std::string::npos);
}

TEST_F(IaMessage, MalformedReceiptRequestsAreRefused) {
  const std::string base = kIsa + ":" + kTime;
  const std::string too_short =
      "ERROR: receipt request too short or without ':' after the ISA line";
  const std::string bad_hex = "ERROR: bad hex text in receipt request";
  struct Case {
    const char* name;
    std::string request;
    char kind;  // 0 basic, 'I' integrity, 'S' signed builder
    std::string log;
  };
  // The short time has 10 digits of 15. The odd hex has 3 characters. The oversize signature has
  // 2050 hex characters, which is 1025 bytes, one over the limit.
  const Case cases[] = {
      {"ISA line only", kIsa, 0, too_short},
      {"time cut short", kIsa + ":2024010203", 'I', too_short},
      {"no colon after ISA", kIsa + "-" + kTime, 0, too_short},
      {"bad time", kIsa + ":2024-01-02T0304", 0, "ERROR: bad receipt time in receipt request"},
      {"integrity without proof", base, 'I',
       "ERROR: receipt request without \":I:\" after the receipt time"},
      {"integrity given a signature", base + ":S:" + kAbcDigest, 'I',
       "ERROR: receipt request without \":I:\" after the receipt time"},
      {"signed given a digest", base + ":I:" + kAbcDigest, 'S',
       "ERROR: receipt request without \":S:\" after the receipt time"},
      {"empty digest", base + ":I:", 'I', bad_hex},
      {"odd signature hex", base + ":S:abc", 'S', bad_hex},
      {"non-hex signature", base + ":S:zz00", 'S', bad_hex},
      {"signature over 1024 bytes", base + ":S:" + std::string(2050, 'a'), 'S', bad_hex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> text(c.request.begin(), c.request.end());
    text.push_back('\0');
    OutBuf out;
    const int n = c.kind == 0     ? AsciiEDI_2_BasicReceipt(text.data(), out.data())
                  : c.kind == 'I' ? AsciiEDI_2_Receipt_MI(text.data(), out.data())
                                  : AsciiEDI_2_Receipt_NR(text.data(), out.data());
    EXPECT_LE(n, 0);
    EXPECT_TRUE(out.untouched());
    // Unlike a built receipt, a refused request is not cut after the ISA line.
    EXPECT_EQ(std::string(text.data()), c.request) << "a refused request keeps its text";
    EXPECT_NE(Logged().find(c.log), std::string::npos) << Logged();
  }
}

// ---- Output buffer bounds -----------------------------------------------------------------

TEST_F(IaMessage, MessagesLargerThanTheBufferAreRefused) {
  // A basic message adds 23 bytes to texts of this size: 65,513 fills the
  // buffer exactly, one more byte would overflow it.
  const std::string fits(65513, 'A');
  // 65514 plus the 23 bytes of a basic message is 65537, one byte over the buffer. huge is three
  // buffers long.
  const std::string over(65514, 'A');
  const std::string huge(3 * kIaOutBufferSize, 'A');
  OutBuf out;
  // A text that fills the buffer to its last byte returns exactly kIaOutBufferSize and leaves the
  // guard intact.
  EXPECT_EQ(AsciiEDI_2_BasicEDI(fits.c_str(), out.data()), kIaOutBufferSize);
  EXPECT_TRUE(out.guard_intact());

  struct Case {
    const char* name;
    int (*build)(const std::string&, tctl*, unsigned char*);
  };
  const Case cases[] = {
      {"basic", [](const std::string& t, tctl*,
                   unsigned char* o) { return AsciiEDI_2_BasicEDI(t.c_str(), o); }},
      {"integrity", [](const std::string& t, tctl* r,
                       unsigned char* o) { return AsciiEDI_2_EDIwMI(r, t.c_str(), o); }},
      {"signed", [](const std::string& t, tctl* r,
                    unsigned char* o) { return AsciiEDI_2_EDIwNR(r, t.c_str(), o, Key().get()); }},
      {"status", [](const std::string& t, tctl*,
                    unsigned char* o) { return Generate_IA_Status(kIaStatusOther, t.c_str(), o); }},
  };
  for (const Case& c : cases) {
    // Each builder is tried one byte over the limit and far over it.
    for (const std::string* text : {&over, &huge}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(text->size()));
      tctl rec{};
      OutBuf refused;
      EXPECT_LE(c.build(*text, &rec, refused.data()), 0);
      EXPECT_TRUE(refused.untouched());
      // A refused integrity or signed message leaves no digest in the record.
      EXPECT_EQ(rec.digest_length, 0);
    }
  }
  // The logged need of 65537 bytes is the 65514-byte text plus 23 bytes of headers.
  EXPECT_NE(Logged().find("ERROR: i2d_PlainEDImessage() needs 65537 bytes, more than the "
                          "65536-byte output buffer - skipping message\n"),
            std::string::npos);
}

}  // namespace
