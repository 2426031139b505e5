// Log dumps: the line-collecting BIO callback, the hex dump's exact lines, the
// ASN.1, certificate and error-queue dumps, and that a key dump shows public
// facts only.
#include "formats/ia_dump.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"
#include "tests/common/common_test_support.h"
#include "tests/support/test_cert.h"

namespace {

using velmor_test::ScratchDir;

// Every test logs into a fresh error log and reads back the messages, each
// line's "date time.ms:program(pid:slot):" prefix removed.
class Dump : public ::testing::Test {
 protected:
  // Dumps go to the error log, which messages() reads back. debug_level 1 is enough to turn the
  // dumps on.
  void SetUp() override {
    err_ = dir_.file("velmor.err");
    ia_log_init(dir_.file("velmor.log").c_str(), err_.c_str(), nullptr);
    debug_level = 1;
  }
  // debug_level is global, so it is reset to keep it from leaking into other tests.
  void TearDown() override {
    ia_log_close();
    debug_level = 0;
  }

  // Rereads the whole error log on every call, so tests take the difference from an earlier call
  // to see only new lines. Everything up to and including the first "):" is dropped.
  std::string messages() const {
    std::string out;
    for (const std::string& line : velmor_test::split_lines(velmor_test::read_file(err_))) {
      if (line.find(" Process ====") != std::string::npos) continue;  // (re)opening banner
      const size_t end = line.find("):");
      out += (end == std::string::npos ? line : line.substr(end + 2)) + "\n";
    }
    return out;
  }

  // A self-signed certificate over the process's test key.
  static velmor::X509Ptr make_cert() {
    // The serial 4711 reappears in the certificate-dump test as "4711 (0x1267)".
    return velmor::testing::self_signed_cert(velmor::testing::test_key(), {{"CN", "velmor-dump"}},
                                             4711, 86400);
  }

  ScratchDir dir_;
  std::string err_;
};

// Each line holds 16 bytes in four groups of four, and a short last line is padded with zeros. The
// second case pins which bytes show as themselves and which become dots, and empty input logs
// nothing.
TEST_F(Dump, HexDumpLinesAreExact) {
  const struct {
    const char* what;
    std::string data;
    std::string lines;
  } cases[] = {
      {"17 bytes", std::string("Hello, IA world!\x01", 17),
       "0x0000 48656c6c 6f2c2049 4120776f 726c6421  Hell o, I A wo rld!\n"
       "0x0010 01000000 00000000 00000000 00000000  .... .... .... ....\n"},
      {"printable range", std::string("\x1f\x20\x7e\x7f\x80\xff", 6),
       "0x0000 1f207e7f 80ff0000 00000000 00000000  . ~\x7f .... .... ....\n"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = messages();
    EXPECT_EQ(dump_hex_char(reinterpret_cast<const unsigned char*>(c.data.data()),
                            static_cast<int>(c.data.size())),
              0);
    // Only the text added by this dump is compared, dropping what earlier cases logged.
    EXPECT_EQ(messages().substr(before.size()), c.lines);
  }
}

// 0x10001 bytes end on a line at offset 0x10000, so the offset field must widen to five digits
// instead of wrapping.
TEST_F(Dump, HexDumpOffsetGrowsPastFourDigits) {
  const std::vector<unsigned char> data(0x10001, 'A');
  dump_hex_char(data.data(), static_cast<int>(data.size()));
  const std::string log = messages();
  const std::string last = log.substr(log.rfind("0x"));
  EXPECT_EQ(last, "0x10000 41000000 00000000 00000000 00000000  A... .... .... ....\n");
}

TEST_F(Dump, CallbackLogsCompleteLinesOnly) {
  PrintLine line(kDumpLineSize);
  // Writes are collected in `line` until a newline arrives. Each complete line is logged with a
  // two-space indent.
  velmor::BioPtr bio = new_print_bio(&line);
  ASSERT_TRUE(bio);
  // The null BIO still accepts every write.
  EXPECT_EQ(BIO_write(bio.get(), "ab", 2), 2);
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(BIO_write(bio.get(), "c\nd\n", 4), 4);
  EXPECT_EQ(messages(), "  abc\n  d\n");
  // A newline alone is a line of one character: not logged.
  BIO_write(bio.get(), "\n", 1);
  EXPECT_EQ(messages(), "  abc\n  d\n");
  // BIO_puts text (X509_print uses it) joins the line too.
  BIO_write(bio.get(), "x", 1);
  BIO_puts(bio.get(), "y\n");
  EXPECT_EQ(messages(), "  abc\n  d\n  xy\n");
}

TEST_F(Dump, CallbackCutsLongLinesAndIgnoresOtherOperations) {
  PrintLine line(8);
  velmor::BioPtr bio = new_print_bio(&line);
  ASSERT_TRUE(bio);
  BIO_write(bio.get(), "0123456789abcdef\nnext\n", 22);
  // Eight bytes of buffer: six characters, the newline and the NUL.
  EXPECT_EQ(messages(), "  012345\n  next\n");

  // Read operations and the after-write return call log nothing and hand back the `ret` argument
  // unchanged: 7 and 3 here.
  EXPECT_EQ(print_callback(bio.get(), BIO_CB_READ, "zz\n", 3, 0, 0, 7, nullptr), 7);
  EXPECT_EQ(print_callback(bio.get(), BIO_CB_WRITE | BIO_CB_RETURN, "zz\n", 3, 0, 0, 3, nullptr),
            3);
  EXPECT_EQ(messages(), "  012345\n  next\n");
}

TEST_F(Dump, Asn1DumpIsFramedAndReportsTheParser) {
  const unsigned char der[] = {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x41};
  EXPECT_EQ(dump_asn1(der, sizeof der), 0);
  const std::string log = messages();
  const size_t begin = log.find("ASN1 Data +++++++++++++++++++++++++++++++++\n");
  const size_t seq = log.find("SEQUENCE");
  const size_t integer = log.find("INTEGER");
  // The closing frame and the parser's result must come after the SEQUENCE and INTEGER lines, in
  // that order.
  const size_t end =
      log.find("++++++ End of ASN1 Data +++++++++++++++++++\nASN1_parse returned a 1\n");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_LT(begin, seq);
  EXPECT_LT(seq, integer);
  EXPECT_LT(integer, end);
  EXPECT_NE(end, std::string::npos);

  // Malformed bytes are reported by the parser's result, nothing left queued.
  const unsigned char bad[] = {0x30, 0x10, 0x02};
  EXPECT_EQ(dump_asn1(bad, sizeof bad), 0);
  EXPECT_NE(messages().find("ASN1_parse returned a 0\n"), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Dump, NothingIsLoggedWhenLevelIsOff) {
  // At level zero, neither dump writes anything to the log.
  debug_level = 0;
  const unsigned char der[] = {0x30, 0x00};
  EXPECT_EQ(dump_asn1(der, sizeof der), 0);
  EXPECT_EQ(dump_hex_char(der, sizeof der), 0);
  EXPECT_EQ(messages(), "");
}

TEST_F(Dump, PemDumpRebuildsTheCertificate) {
  const velmor::X509Ptr cert = make_cert();
  ASSERT_TRUE(cert);
  EXPECT_EQ(dump_PEM_X509(cert.get()), 0);
  std::string pem;
  // Every logged line carries the two-space indent; stripping it rebuilds a PEM text that must
  // parse back to the same certificate.
  for (const std::string& line : velmor_test::split_lines(messages())) {
    ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
    pem += line.substr(2) + "\n";
  }
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  velmor::BioPtr mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const velmor::X509Ptr back(PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(back);
  EXPECT_EQ(X509_cmp(back.get(), cert.get()), 0);
}

TEST_F(Dump, CertificateDumpsPrintTheCertificateAtTheirLevel) {
  const velmor::X509Ptr cert = make_cert();
  ASSERT_TRUE(cert);
  EXPECT_EQ(dump_X509(cert.get()), 0);
  std::string log = messages();
  EXPECT_NE(log.find("  Certificate:\n"), std::string::npos);
  EXPECT_NE(log.find("Subject: CN=velmor-dump\n"), std::string::npos);
  EXPECT_NE(log.find("Serial Number: 4711 (0x1267)\n"), std::string::npos);

  // The hook logs at the level it is given, here the certificate-dump bit.
  ia_log_close();
  ScratchDir other;
  err_ = other.file("velmor.err");
  ia_log_init(nullptr, err_.c_str(), nullptr);
  debug_level = 1;
  // Level 1 lacks the 0x80 bit, so nothing is logged until debug_level includes it.
  dump_x509_cert(0x80, cert.get());
  EXPECT_EQ(messages(), "");
  debug_level = 0x80;
  dump_x509_cert(0x80, cert.get());
  EXPECT_NE(messages().find("Subject: CN=velmor-dump\n"), std::string::npos);
  ia_log_close();
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower from receiving negative values for bytes above
  // 0x7f.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first bytes of a number as "xx:xx:..." (how RSA_print shows it).
std::string colon_hex(const BIGNUM* bn, int bytes) {
  // BN_bn2bin writes big-endian without leading zero bytes. Each byte becomes "xx:", so 8 bytes
  // give 24 characters, trailing colon included.
  std::vector<unsigned char> bin(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bin.data());
  std::string out;
  char part[4];
  for (int i = 0; i < bytes && i < static_cast<int>(bin.size()); ++i) {
    std::snprintf(part, sizeof part, "%02x:", bin[static_cast<size_t>(i)]);
    out += part;
  }
  return out;
}

TEST_F(Dump, KeyDumpShowsPublicFactsAndNoSecret) {
  EVP_PKEY* key = velmor::testing::test_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(dump_RSA(key, 6), 0);
  const std::string log = messages();

  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(key, &der);
  const velmor::OsslBytesPtr der_held(der);
  unsigned char md[32];
  unsigned int md_len = 0;
  // The fingerprint is SHA-256 over the DER public key, colon-separated with no colon after the
  // last byte.
  EVP_Digest(der, static_cast<size_t>(der_len), md, &md_len, EVP_sha256(), nullptr);
  std::string fingerprint;
  for (unsigned int i = 0; i < md_len; ++i) {
    char part[4];
    std::snprintf(part, sizeof part, i + 1 < md_len ? "%02x:" : "%02x", md[i]);
    fingerprint += part;
  }
  // The whole log must be exactly these three lines: size, public exponent and fingerprint.
  EXPECT_EQ(log,
            "        Public-Key: (2048 bit)\n"
            "        publicExponent: 65537 (0x10001)\n"
            "        public key SHA-256: " +
                fingerprint + "\n");

  for (const char* param : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    SCOPED_TRACE(param);
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, param, &bn), 1);
    const velmor::BignumPtr bn_held(bn);
    const std::string text = velmor::OsslTextPtr(BN_bn2hex(bn)).get();
    const std::string head = text.substr(0, 16);
    // The first 16 hex digits of each private component must not appear in upper case, lower case
    // or RSA_print's colon form.
    EXPECT_EQ(log.find(head), std::string::npos);
    EXPECT_EQ(lower(log).find(lower(head)), std::string::npos);
    EXPECT_EQ(log.find(colon_hex(bn, 8)), std::string::npos);
  }
}

TEST_F(Dump, ErrorQueueIsDrainedIntoTheLog) {
  // Parsing "garbage" as a certificate fails and queues a PEM error. The ASSERT inside the lambda
  // only returns from the lambda.
  const auto provoke = [] {
    velmor::BioPtr mem(BIO_new_mem_buf("garbage", -1));
    EXPECT_EQ(PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr), nullptr);
    ASSERT_NE(ERR_peek_error(), 0u);
  };
  provoke();
  EXPECT_EQ(print_ssl_errors(), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_NE(messages().find("PEM routines"), std::string::npos);

  // With the level off the queue is still emptied.
  debug_level = 0;
  const std::string before = messages();
  provoke();
  // At level zero, print_ssl_errors still empties the queue but adds nothing to the log.
  EXPECT_EQ(print_ssl_errors(), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(messages(), before);
}

}  // namespace
