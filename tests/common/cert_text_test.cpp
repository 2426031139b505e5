// A certificate names one partner by the one common name of its subject, read
// from the name entries: a '/' inside another value, a second CN or none at all
// never lets it pass as someone else.
#include "common/cert_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_cert.h"

namespace {

using velmor::testing::CertName;

// Each case builds a self-signed certificate whose subject has the listed entries in order, then
// checks certificate_common_name; two CN entries fail even when both carry the same value, so no
// one of them is picked.
TEST(CertificateCommonName, NamesAPartnerOnlyByItsOneCommonName) {
  const struct {
    const char* what;
    CertName subject;
    bool named;
    // For cases that name a partner this holds the expected value; for the rest it holds the
    // expected text of why.
    const char* value;  // when named, else the reason
  } cases[] = {
      {"CN last", {{"C", "US"}, {"O", "Acme"}, {"CN", "partner1"}}, true, "partner1"},
      {"CN followed by an e-mail pair",
       {{"CN", "partner1"}, {"emailAddress", "x@y"}},
       true,
       "partner1"},
      {"'CN=' inside another value", {{"O", "XCN=fake"}, {"CN", "real"}}, true, "real"},
      {"escaped slash and CN inside O",
       {{"C", "US"}, {"O", "x/CN=velmor-site-a"}, {"CN", "mallory"}},
       true,
       "mallory"},
      {"two CN entries",
       {{"CN", "velmor-site-a"}, {"CN", "mallory"}},
       false,
       "more than one common name"},
      {"two CN entries around others",
       {{"CN", "a"}, {"O", "x"}, {"CN", "a"}},
       false,
       "more than one common name"},
      {"no CN", {{"C", "US"}, {"O", "Acme"}}, false, "no common name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const velmor::X509Ptr cert =
        velmor::testing::self_signed_cert(velmor::testing::test_key(), c.subject, 1);
    ASSERT_NE(cert, nullptr);
    const velmor::SubjectCommonName name = velmor::certificate_common_name(cert.get());
    EXPECT_EQ(name.named, c.named);
    // why is turned into a std::string so the reason text is compared rather than the pointer.
    EXPECT_EQ(c.named ? name.value : std::string(name.why), c.value);
  }
}

// The subject starts with only an O entry, so the CN added below is its sole common name and a
// failure can come only from the NUL inside it.
TEST(CertificateCommonName, ACommonNameWithANulInsideNamesNobody) {
  velmor::X509Ptr cert =
      velmor::testing::self_signed_cert(velmor::testing::test_key(), {{"O", "Acme"}}, 1);
  ASSERT_NE(cert, nullptr);
  // Six bytes with a NUL at index 4; sizeof value passes all six, so a reader that stops at the
  // NUL would see only "acme".
  const unsigned char value[] = {'a', 'c', 'm', 'e', 0, 'x'};
  // Location -1 appends the entry at the end of the subject and set 0 starts a new RDN; OpenSSL
  // returns 1 on success.
  ASSERT_EQ(X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName,
                                       V_ASN1_UTF8STRING, value, sizeof value, -1, 0),
            1);
  const velmor::SubjectCommonName name = velmor::certificate_common_name(cert.get());
  EXPECT_FALSE(name.named);
  EXPECT_STREQ(name.why, "NUL inside the common name");
}

// A null certificate gives named false, without any certificate to read from.
TEST(CertificateCommonName, NoCertificateNamesNobody) {
  EXPECT_FALSE(velmor::certificate_common_name(nullptr).named);
}

}  // namespace
