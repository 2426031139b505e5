// Tests of what the IAP's TLS sides share: the length framer of inbound
// messages (hand-written length fields), the UTCTime text of certificate
// lines, and the verification callback run by the library's own chain
// verification over chains from the test CA.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ossl_ptr.h"
#include "iap/ia_ssl.h"
#include "iap/ia_ssl_internal.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"
#include "tests/support/test_pki.h"

namespace {

using velmor::iap::decode_der_length;
using velmor::iap::DerLengthKind;
using Bytes = std::vector<unsigned char>;

// Checks three pieces that the IAP's TLS sides share, all fed directly rather than through a
// connection. decode_der_length and uiGetDERlength both receive the kAvailable bytes that follow
// the tag byte, which is one less than kLeadingBytes. They must agree on which length fields they
// accept and on how many bytes are still to read. ASN1_UTCTIME_str turns UTCTime strings into
// fixed log text. PKI_verify_cert is installed as the store's verify callback, so that
// X509_verify_cert runs it over chains issued by a TestPki shared by the whole suite; its lines
// are read back from a per-test log file.
constexpr int kAvailable = velmor::iap::kLeadingBytes - 1;

using Asn1StringPtr =
    std::unique_ptr<ASN1_STRING, velmor::OsslDeleter<ASN1_STRING, ASN1_STRING_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, velmor::OsslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, velmor::OsslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// The nine bytes after the tag, as the reader has them: `field` then filler.
Bytes after_tag(Bytes field) {
  // Pads with 0xAB up to kAvailable bytes, so every case hands the decoder a full nine bytes and
  // any filler after the field must be ignored; the longest field used, 0x88 and eight bytes,
  // fills it exactly.
  field.resize(kAvailable, 0xAB);
  return field;
}

// Expected remaining is content plus the field's own length minus kAvailable, the bytes still to
// read after the ten leading bytes: for 30 45, 69 + 1 − 9 = 61; for 30 81 C8, 200 + 2 − 9 = 193.
// The 16 MiB limit is inclusive, so 0x01000000 passes and 0x01000001 is kTooLarge. 0x89 needs nine
// length bytes after itself, more than the eight left, and 30 03 ends at five bytes, inside the
// ten.
TEST(DerLength, RemainingBytesOrRefusal) {
  struct Case {
    const char* name;
    Bytes field;
    DerLengthKind kind;
    unsigned int remaining;  // when definite
  };
  const Case cases[] = {
      {"short form: 30 45 is 71 bytes, 61 after the first 10",
       {0x45},
       DerLengthKind::kDefinite,
       61},
      {"two length bytes: 30 82 01 F4 is 504 bytes, 494 after",
       {0x82, 0x01, 0xF4},
       DerLengthKind::kDefinite,
       494},
      {"one length byte", {0x81, 0xC8}, DerLengthKind::kDefinite, 200 + 2 - kAvailable},
      {"four length bytes",
       {0x84, 0x00, 0x01, 0x00, 0x01},
       DerLengthKind::kDefinite,
       65537 + 5 - kAvailable},
      {"eight length bytes with leading zeros",
       {0x88, 0, 0, 0, 0, 0, 0, 0x01, 0xF4},
       DerLengthKind::kDefinite,
       500},
      {"message of exactly the leading bytes", {0x08}, DerLengthKind::kDefinite, 0},
      {"exactly 16 MiB of content",
       {0x84, 0x01, 0x00, 0x00, 0x00},
       DerLengthKind::kDefinite,
       16u * 1024 * 1024 + 5 - kAvailable},
      {"one byte above 16 MiB", {0x84, 0x01, 0x00, 0x00, 0x01}, DerLengthKind::kTooLarge, 0},
      {"eight length bytes, huge",
       {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       DerLengthKind::kTooLarge,
       0},
      {"indefinite length", {0x80}, DerLengthKind::kIndefinite, 0},
      {"nine length bytes do not fit", {0x89}, DerLengthKind::kFieldTooLong, 0},
      {"reserved first octet", {0xFF}, DerLengthKind::kFieldTooLong, 0},
      {"message ends within the leading bytes", {0x03}, DerLengthKind::kTooShort, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = after_tag(c.field);
    // decode_der_length gives the classification; uiGetDERlength must return 0 with remaining set
    // only for kDefinite, and -1 for every other kind.
    EXPECT_EQ(decode_der_length(bytes.data(), kAvailable).kind, c.kind);
    // 12345 is a sentinel, so any write on a refusal shows as a change.
    unsigned int remaining = 12345;
    const int rc = uiGetDERlength(bytes.data(), kAvailable, &remaining);
    if (c.kind == DerLengthKind::kDefinite) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(remaining, c.remaining);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(remaining, 12345u) << "left unset on a refusal";
    }
  }
}

TEST(DerLength, ReportsTheAnnouncedContentLength) {
  // 0x01100000 is 17 × 1024 × 1024; content_length still carries the announced value even though
  // the length is above the limit.
  const Bytes big = after_tag({0x84, 0x01, 0x10, 0x00, 0x00});  // 17 MiB
  EXPECT_EQ(decode_der_length(big.data(), kAvailable).content_length, 17u * 1024 * 1024);
}

TEST(DerLength, FieldLongerThanTheBytesGiven) {
  // 0x84 announces four length bytes but only two follow; both that and an input of zero bytes are
  // refused without touching remaining.
  const Bytes field = {0x84, 0x00, 0x00};
  unsigned int remaining = 7;
  EXPECT_EQ(uiGetDERlength(field.data(), static_cast<int>(field.size()), &remaining), -1);
  EXPECT_EQ(uiGetDERlength(field.data(), 0, &remaining), -1);
  EXPECT_EQ(remaining, 7u);
}

// ---- UTCTime texts ------------------------------------------------------------

TEST(UtcTimeText, FormatsOrSaysBadTimeValue) {
  struct Case {
    const char* value;
    const char* text;
  };
  // Two-digit years 50–99 map to 19xx and 00–49 to 20xx, as the 1950 and 2049 rows show. A day
  // under ten is padded with a space, missing seconds print as 00, and GMT is added only when the
  // string ends in Z. A month outside 1–12, fewer than ten characters or a non-digit among the
  // first ten all give the fixed refusal text.
  const Case cases[] = {
      {"240102030405Z", "Jan  2 03:04:05 2024 GMT"},
      {"991231235959Z", "Dec 31 23:59:59 1999 GMT"},
      {"500101000000Z", "Jan  1 00:00:00 1950 GMT"},
      {"491231235959Z", "Dec 31 23:59:59 2049 GMT"},
      {"000229120000Z", "Feb 29 12:00:00 2000 GMT"},
      {"2411150830Z", "Nov 15 08:30:00 2024 GMT"},  // seconds missing
      {"240102030405", "Jan  2 03:04:05 2024"},     // no Z: no GMT
      {"2401020304+0100", "Jan  2 03:04:00 2024"},  // offset instead of seconds
      {"241302030405Z", "Bad time value"},          // month 13
      {"240002030405Z", "Bad time value"},          // month 0
      {"240102030", "Bad time value"},              // nine characters
      {"24a102030405Z", "Bad time value"},          // a letter among the first ten
      {"", "Bad time value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Asn1StringPtr tm(ASN1_UTCTIME_new());
    // A length of -1 makes ASN1_STRING_set take the strlen of the value, so the empty case stores
    // zero bytes.
    ASSERT_EQ(ASN1_STRING_set(tm.get(), c.value, -1), 1);
    char buf[velmor::iap::kUtcTimeTextSize];
    // The text goes into the caller's buffer of kUtcTimeTextSize, and the same pointer is
    // returned.
    EXPECT_EQ(ASN1_UTCTIME_str(tm.get(), buf), buf);
    EXPECT_STREQ(buf, c.text);
  }
}

// ---- Verification callback ----------------------------------------------------------

using velmor::testing::IssueOptions;
using velmor::testing::TestPki;

// Each test builds its own store around the suite's CA with PKI_verify_cert as callback, and reads
// what was logged from its own scratch file.
class VerifyCallback : public ::testing::Test {
 protected:
  // The directory and the TestPki are made once for the whole suite; TearDownTestSuite deletes
  // them in reverse order, the PKI before the directory whose path it was given.
  static void SetUpTestSuite() {
    dir_ = new velmor_test::ScratchDir;
    pki_ = new TestPki(dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    // debug_level is reset before the log opens, so every test starts at the same verbosity;
    // TearDown reinitialises the log with no files.
    debug_level = 0;
    ia_log_init(nullptr, log_.file("velmor.err").c_str(), nullptr);
  }
  void TearDown() override { ia_log_init(nullptr, nullptr, nullptr); }

  struct Outcome {
    bool accepted = false;
    int error = 0;  // the context's error after the run
    // Holds the whole error file after the run, so a test sees every line the callback wrote.
    std::string log;
  };

  // Verifies `leaf` against the CA file with `untrusted` intermediates, the
  // callback installed.
  Outcome Verify(X509* leaf, const std::vector<X509*>& untrusted) {
    X509StorePtr store(X509_STORE_new());
    // Only the CA is trusted; intermediates come in through the untrusted stack, so leaving them
    // out yields the library's missing-issuer error.
    X509_STORE_add_cert(store.get(), pki_->ca_cert());
    X509_STORE_set_verify_cb(store.get(), PKI_verify_cert);
    // The stack holds pointers owned by the PKI; sk_X509_free releases only the stack, not the
    // certificates.
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (X509* c : untrusted) sk_X509_push(chain, c);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    Outcome o;
    // If the context cannot be initialised, the outcome stays refused with error 0.
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain) == 1) {
      o.accepted = X509_verify_cert(ctx.get()) == 1;
      o.error = X509_STORE_CTX_get_error(ctx.get());
    }
    sk_X509_free(chain);
    // Read after verification, so it includes everything written during this run.
    o.log = velmor_test::read_file(log_.file("velmor.err"));
    return o;
  }

  static inline velmor_test::ScratchDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  velmor::testing::GlobalsGuard globals_;
  velmor_test::ScratchDir log_;
};

TEST_F(VerifyCallback, AcceptsWhatTheLibraryAcceptsUpToFiveCertificates) {
  // Zero, one and three intermediates give chains of two, three and five certificates counting the
  // CA; each must pass with X509_V_OK and no ERROR line.
  for (int intermediates : {0, 1, 3}) {
    SCOPED_TRACE(intermediates);
    const auto leaf = pki_->issue("ok" + std::to_string(intermediates), "partner1",
                                  IssueOptions{.intermediates = intermediates});
    const Outcome o = Verify(leaf.x509.get(), pki_->intermediate_certs(intermediates));
    EXPECT_TRUE(o.accepted) << o.log;
    EXPECT_EQ(o.error, X509_V_OK);
    EXPECT_EQ(o.log.find("ERROR"), std::string::npos) << o.log;
  }
}

TEST_F(VerifyCallback, RefusesWithItsOwnLineOrTheLibrarysReason) {
  struct Case {
    const char* name;
    IssueOptions options;
    int untrusted;  // intermediates handed to the verifier
    int error;      // on the context afterwards
    const char* line;
  };
  // Four intermediates make six certificates counting the CA, yet the expected line says the chain
  // has 5 against a maximum of 4; five intermediates show 6. Expiry and start-time refusals use
  // the callback's own wording, while self-signed and missing-intermediate cases keep the
  // library's error code and reason, numbered 18 and 20 in the text.
  const Case cases[] = {
      {"six certificates deep",
       {.intermediates = 4},
       4,
       X509_V_ERR_CERT_CHAIN_TOO_LONG,
       "ERROR: Certificate Verification: Certificate Chain too long (chain has 5 certificates, "
       "but maximum allowed are only 4)\n"},
      {"seven certificates deep",
       {.intermediates = 5},
       5,
       X509_V_ERR_CERT_CHAIN_TOO_LONG,
       "Certificate Chain too long (chain has 6 certificates"},
      {"expired",
       {.not_before = -7200, .not_after = -3600},
       0,
       X509_V_ERR_CERT_HAS_EXPIRED,
       "ERROR: Cert has expired, notAfter= "},
      {"not yet valid",
       {.not_before = 3600},
       0,
       X509_V_ERR_CERT_NOT_YET_VALID,
       "ERROR: Cert not yet valid, notBefore= "},
      // The library's refusals stand, with its reason.
      {"self-signed",
       {.self_signed = true},
       0,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       "ERROR: Certificate Verification: Error (18): self-signed certificate\n"},
      {"intermediate not given",
       {.intermediates = 1},
       0,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "Error (20): "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n gives each case a distinct leaf name.
    const auto leaf = pki_->issue("bad" + std::to_string(n++), "partner1", c.options);
    const Outcome o = Verify(leaf.x509.get(), pki_->intermediate_certs(c.untrusted));
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.error, c.error) << X509_verify_cert_error_string(o.error);
    EXPECT_NE(o.log.find(c.line), std::string::npos) << o.log;
    // Closing, deleting and reopening the log confines each case's search to the lines its own
    // verification wrote.
    ia_log_init(nullptr, nullptr, nullptr);
    std::remove(log_.file("velmor.err").c_str());
    ia_log_init(nullptr, log_.file("velmor.err").c_str(), nullptr);
  }
}

TEST_F(VerifyCallback, ExpiryLineCarriesTheCertificatesDate) {
  const auto leaf = pki_->issue("late", "partner1", {.not_before = -7200, .not_after = -3600});
  char when[velmor::iap::kUtcTimeTextSize];
  // The expected date comes from the same formatter applied to the leaf's notAfter; the assertion
  // below keeps a formatting failure from yielding an empty match. The search includes the
  // trailing newline, so the logged date must be exactly that text.
  ASN1_UTCTIME_str(X509_get0_notAfter(leaf.x509.get()), when);
  ASSERT_NE(std::string(when), "Bad time value");
  const Outcome o = Verify(leaf.x509.get(), {});
  EXPECT_NE(o.log.find("ERROR: Cert has expired, notAfter= " + std::string(when) + "\n"),
            std::string::npos)
      << o.log;
}

}  // namespace
