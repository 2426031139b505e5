// Tests of the cache of received certificates: the same bytes come back as one
// certificate parsed once, different bytes never share one (however many and
// from however many threads), and bytes that give no certificate are never kept.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/transport.h"
#include "tests/support/test_cert.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<int> parses{0};

int parse_counted(X509** cert, const uint8_t* der, int length) {
  parses.fetch_add(1);
  const unsigned char* p = der;
  *cert = d2i_X509(nullptr, &p, length);
  return *cert != nullptr ? 0 : -1;
}

// As the hooks of programs that keep no certificates.
int parse_to_nothing(X509** cert, const uint8_t*, int) {
  parses.fetch_add(1);
  *cert = nullptr;
  return 0;
}

Bytes der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int len = cert != nullptr ? i2d_X509(cert, &der) : 0;
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Certificates that differ only in their serial number and signature, all of
// one length.
const std::vector<Bytes>& certs_of_one_length() {
  static const std::vector<Bytes> certs = [] {
    std::vector<Bytes> out;
    for (int i = 0; i < CertCache::kEntries + 4; ++i) {
      const velmor::X509Ptr cert = velmor::testing::self_signed_cert(
          velmor::testing::test_key(), {{"O", "Velmor"}, {"CN", "partner"}}, 10 + i);
      out.push_back(der_of(cert.get()));
    }
    return out;
  }();
  return certs;
}

int get(CertCache& cache, const Bytes& der, CertCache::Parse parse, velmor::X509Ptr* out) {
  return cache.get(der.data(), static_cast<int>(der.size()), parse, out);
}

TEST(CertCache, SameBytesComeBackAsOneCertificateParsedOnce) {
  const Bytes& der = certs_of_one_length()[0];
  CertCache cache;
  parses = 0;
  velmor::X509Ptr first, second;
  ASSERT_EQ(get(cache, der, parse_counted, &first), 0);
  ASSERT_EQ(get(cache, der, parse_counted, &second), 0);
  EXPECT_EQ(parses.load(), 1);
  EXPECT_EQ(first.get(), second.get());
  // Each holder owns a reference of its own.
  first.reset();
  EXPECT_EQ(der_of(second.get()), der);
  second.reset();
  velmor::X509Ptr third;
  ASSERT_EQ(get(cache, der, parse_counted, &third), 0);
  EXPECT_EQ(der_of(third.get()), der);
  EXPECT_EQ(parses.load(), 1);
}

TEST(CertCache, DifferentBytesNeverShareACertificate) {
  std::vector<Bytes> certs = certs_of_one_length();
  // Same length, same bytes but the last (inside the signature): still parses.
  Bytes last_byte_differs = certs[0];
  last_byte_differs.back() ^= 0x01;
  certs.push_back(last_byte_differs);
  ASSERT_EQ(certs[0].size(), certs[1].size());

  // More certificates than entries, three rounds in turn, then the other way.
  CertCache cache;
  for (int round = 0; round < 4; ++round) {
    for (size_t k = 0; k < certs.size(); ++k) {
      const Bytes& der = certs[round < 3 ? k : certs.size() - 1 - k];
      velmor::X509Ptr cert;
      ASSERT_EQ(get(cache, der, parse_counted, &cert), 0);
      EXPECT_EQ(der_of(cert.get()), der) << "round " << round << ", certificate " << k;
    }
  }
}

TEST(CertCache, BytesThatGiveNoCertificateAreParsedAfresh) {
  const struct {
    const char* name;
    Bytes der;
    CertCache::Parse parse;
    int want_rc;
  } cases[] = {
      {"not a certificate", Bytes(40, 0x30), parse_counted, -1},
      {"a certificate cut short",
       Bytes(certs_of_one_length()[0].begin(), certs_of_one_length()[0].end() - 1), parse_counted,
       -1},
      {"hooks that keep none", certs_of_one_length()[0], parse_to_nothing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertCache cache;
    parses = 0;
    for (int i = 0; i < 2; ++i) {
      velmor::X509Ptr cert;
      EXPECT_EQ(get(cache, c.der, c.parse, &cert), c.want_rc);
      EXPECT_EQ(cert, nullptr);
    }
    EXPECT_EQ(parses.load(), 2);
  }
}

TEST(CertCache, ConcurrentReceiversEachGetTheirOwnBytes) {
  const std::vector<Bytes>& certs = certs_of_one_length();
  CertCache cache;
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the certificates from its own place, so entries
      // are found, added and evicted under one another.
      for (size_t i = 0; i < 40 * certs.size(); ++i) {
        const Bytes& der = certs[(i + static_cast<size_t>(t) * 3) % certs.size()];
        velmor::X509Ptr cert;
        if (get(cache, der, parse_counted, &cert) != 0 || der_of(cert.get()) != der) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
