// Digest text, hex conversions, signatures over the digest text checked
// against the openssl command line in both directions, and the loading of the
// certificates and keys they use.
#include "formats/ia_digest.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_globals.h"
#include "common/ossl_ptr.h"
#include "formats/ia_keys.h"
#include "tests/common/common_test_support.h"
#include "tests/formats/formats_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using velmor_test::AsString;
using velmor_test::CapturedFd;
using velmor_test::Hex;
using velmor_test::read_file;
using velmor_test::ScratchDir;
using velmor_test::write_file;

// Hashes `data` into a stack buffer and checks that hex_digest returns that same buffer. The
// std::string is then built from the buffer up to its terminating NUL, so every case yields the
// full digest text.
std::string digest_text(const std::string& data) {
  char text[kDigestTextSize];
  EXPECT_EQ(hex_digest(reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size()), text),
            text);
  return text;
}

// The empty input and the three-byte input with an embedded NUL show that the explicit length, not
// strlen, decides what is hashed. Each case goes through both hex_digest and hex_digest3.
TEST(HexDigest, WritesLowercaseSha1Text) {
  const struct {
    std::string data;
    const char* text;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(digest_text(c.data), c.text);
    char text[kDigestTextSize];
    // hex_digest3 writes the same 40 characters but returns 20, the SHA-1 byte count, not the text
    // length.
    EXPECT_EQ(hex_digest3(reinterpret_cast<const unsigned char*>(c.data.data()),
                          static_cast<int>(c.data.size()), text),
              20);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(Hex, HexifyWritesLowercasePairs) {
  const struct {
    Bytes data;
    const char* text;
  } cases[] = {{{0x00, 0xab}, "00ab"}, {{}, ""}, {{0xff, 0x10, 0x7f, 0x0a}, "ff107f0a"}};
  for (const auto& c : cases) {
    char text[16];
    // Prefilling with 'x' makes EXPECT_STREQ fail if no terminator is written, since the text
    // would run on into the x's.
    std::memset(text, 'x', sizeof text);
    // The return value is two characters per byte, for example 8 for the four bytes ff 10 7f 0a.
    EXPECT_EQ(hexify_string(c.data.data(), static_cast<int>(c.data.size()), text),
              static_cast<int>(2 * c.data.size()));
    EXPECT_STREQ(text, c.text);
  }
}

TEST(Hex, DehexifyDecodesPairsAsStrtolWould) {
  const struct {
    const char* text;
    int len;
    Bytes stored;  // every byte written, the NUL after an even text included
    int result;
  } cases[] = {
      {"00AB", 4, {0x00, 0xab, 0x00}, 2},
      {"00ab", 4, {0x00, 0xab, 0x00}, 2},
      {"abc", 3, {0xab, 0x0c}, 1},
      // The character after an odd length is never read.
      {"abcd", 3, {0xab, 0x0c}, 1},
      {"", 0, {0x00}, 0},
      {"0g", 2, {0x00, 0x00}, 1},
      {"g0", 2, {0x00, 0x00}, 1},
      {"a-", 2, {0x0a, 0x00}, 1},
      {" a", 2, {0x00, 0x00}, 1},
      {"-1", 2, {0x00, 0x00}, 1},
      {"+f", 2, {0x00, 0x00}, 1},
      {"fGff", 4, {0x0f, 0xff, 0x00}, 2},
  };
  // The result is always len / 2 in this table, even for pairs with invalid characters: 4 gives 2,
  // 3 gives 1, 2 gives 1 and 0 gives 0. An even length also stores a NUL after the decoded bytes,
  // while an odd length ends with the lone last character decoded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The documented buffer, len / 2 + 1, and a guard byte behind it.
    Bytes out(static_cast<size_t>(c.len / 2 + 2), 0xee);
    EXPECT_EQ(dehexify_string(c.text, c.len, out.data()), c.result);
    // Only the bytes listed in `stored` are compared, so bytes the decoder leaves untouched may
    // stay 0xee.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.stored.size())), c.stored);
    // The guard byte must still be 0xee, proving nothing is written past len / 2 + 1 bytes.
    EXPECT_EQ(out.back(), 0xee);
  }
}

// Keys and certificates made by the openssl command line, once per suite.
class Signatures : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test shares these files. key.pem is the main RSA key,
  // and rsa.pem is the same key in traditional form. pub.pem is its public half, encrypted.pem is
  // a passphrase-protected copy, cert.pem is self-signed over key.pem, and trusted.pem is that
  // certificate with trust settings. other.pem is a second RSA key, small.pem is too small to
  // carry the signature, and ec.pem is not RSA.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    // debug_level is global; zero keeps the library's dumps out of these tests.
    debug_level = 0;
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"));
    ASSERT_TRUE(openssl("pkey -in key.pem -traditional -out rsa.pem"));
    ASSERT_TRUE(openssl("pkey -in key.pem -pubout -out pub.pem"));
    ASSERT_TRUE(openssl("pkey -in key.pem -aes256 -passout pass:secret -out encrypted.pem"));
    ASSERT_TRUE(openssl("req -new -x509 -key key.pem -subj /CN=velmor-test -days 2 -out cert.pem"));
    ASSERT_TRUE(openssl("x509 -in cert.pem -addtrust clientAuth -out trusted.pem"));
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem"));
    ASSERT_TRUE(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out small.pem"));
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"));
  }
  // Deletes the ScratchDir created in SetUpTestSuite once every test of the suite has run.
  static void TearDownTestSuite() { delete dir_; }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // Runs "openssl <args>" in the scratch directory; true on exit status 0.
  static bool openssl(const std::string& args) {
    // Changing into the scratch directory lets the arguments use bare file names. All output is
    // discarded, so only the exit status reports success.
    const std::string cmd = "cd '" + dir_->path() + "' && openssl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  // Stderr is captured so a refused key's messages stay out of the test output. A nonzero status
  // gives a null pointer; otherwise the returned smart pointer owns the key.
  static velmor::EvpPkeyPtr private_key(const std::string& name) {
    EVP_PKEY* key = nullptr;
    CapturedFd quiet(2);
    if (load_private_key_from_file(file(name).c_str(), &key) != 0) return nullptr;
    return velmor::EvpPkeyPtr(key);
  }

  // The load status is ignored, and a null certificate gives a null key. X509_get_pubkey returns
  // its own reference, so the key outlives `owned`, which frees the certificate on return.
  static velmor::EvpPkeyPtr certificate_key() {
    X509* cert = nullptr;
    load_cert_struct_from_file(&cert, file("cert.pem").c_str());
    velmor::X509Ptr owned(cert);
    return velmor::EvpPkeyPtr(cert != nullptr ? X509_get_pubkey(cert) : nullptr);
  }

  // The DigestInfo partners sign: SHA-1 identifier, then the 40 characters.
  static std::string digest_info(const std::string& data) {
    // The prefix contains a zero byte, so the string is built from pointer and length. sizeof
    // minus one drops only the literal's terminator, giving 15 bytes plus 40 characters, 55 in
    // all.
    const char prefix[] = "\x30\x35\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x28";
    return std::string(prefix, sizeof prefix - 1) + digest_text(data);
  }

  static Bytes sign(EVP_PKEY* key, const std::string& data) {
    // The buffer is sized to the key's largest signature, 256 bytes for a 2048-bit key, then
    // trimmed to the length hex_RSAsign reports.
    Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
    unsigned int len = 0;
    const unsigned char* r = hex_RSAsign(key, reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<int>(data.size()), &len, sig.data());
    // A failed signing returns an empty vector; later tests use empty() as the failure signal.
    if (r == nullptr) return {};
    EXPECT_EQ(r, sig.data());
    sig.resize(len);
    return sig;
  }

  // Returns hex_RSAverify's result unchanged; the tests expect 1 for accepted and 0 for refused.
  static int verify(EVP_PKEY* key, const std::string& data, const Bytes& sig) {
    return hex_RSAverify(key, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size()), sig.data(), static_cast<int>(sig.size()));
  }

  // PKCS #1 v1.5 signature of exactly `info`, as a signer that builds its
  // own DigestInfo makes it.
  static Bytes sign_raw(EVP_PKEY* key, const std::string& info) {
    // EVP_PKEY_sign pads and signs `info` as given, without hashing it, so any DigestInfo variant
    // can be produced for verify to judge. `len` goes in as the capacity and comes back as the
    // signature length.
    velmor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes sig(len);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(info.data()),
                      info.size()) <= 0) {
      ADD_FAILURE() << "raw signing failed";
      return {};
    }
    sig.resize(len);
    return sig;
  }

  static Bytes file_bytes(const std::string& name) {
    const std::string text = read_file(file(name));
    return Bytes(text.begin(), text.end());
  }

  // Created in SetUpTestSuite and shared by every test until TearDownTestSuite.
  static ScratchDir* dir_;
};
ScratchDir* Signatures::dir_ = nullptr;

// The sample text signed and verified throughout the suite.
const char kEdi[] = "ISA*00*          *00*          *ZZ*SENDER         *ZZ*RECEIVER       ~";

// PKCS #1 v1.5 padding is deterministic, so the same key and the same 55 bytes must give identical
// signatures on both sides.
TEST_F(Signatures, SameBytesAsOpensslOverTheTextDigestInfo) {
  const velmor::EvpPkeyPtr key = private_key("key.pem");
  ASSERT_TRUE(key);
  write_file(file("info.bin"), digest_info(kEdi));
  // 55 is the 15-byte prefix plus the 40-character digest text.
  ASSERT_EQ(read_file(file("info.bin")).size(), 55u);
  ASSERT_TRUE(
      openssl("pkeyutl -sign -inkey key.pem -pkeyopt rsa_padding_mode:pkcs1 -in info.bin -out "
              "theirs.sig"));
  const Bytes ours = sign(key.get(), kEdi);
  EXPECT_EQ(ours.size(), 256u);
  EXPECT_EQ(ours, file_bytes("theirs.sig"));

  // Their signature verifies here under the certificate's key.
  const velmor::EvpPkeyPtr pub = certificate_key();
  ASSERT_TRUE(pub);
  EXPECT_EQ(verify(pub.get(), kEdi, file_bytes("theirs.sig")), 1);

  // Ours recovers there to exactly the 55 bytes.
  write_file(file("ours.sig"), std::string(ours.begin(), ours.end()));
  ASSERT_TRUE(
      openssl("pkeyutl -verifyrecover -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in "
              "ours.sig -out recovered.bin"));
  // verifyrecover strips the padding, so the recovered bytes must be the 55-byte DigestInfo built
  // over the text.
  EXPECT_EQ(read_file(file("recovered.bin")), digest_info(kEdi));
}

// The command-line check expects a DigestInfo over the 20 raw digest bytes, while ours covers the
// 40 text characters, so it must refuse our signature.
TEST_F(Signatures, StandardSha1VerificationDoesNotAcceptIt) {
  const velmor::EvpPkeyPtr key = private_key("key.pem");
  ASSERT_TRUE(key);
  const Bytes ours = sign(key.get(), kEdi);
  write_file(file("edi.txt"), kEdi);
  write_file(file("plain.sig"), std::string(ours.begin(), ours.end()));
  EXPECT_FALSE(openssl("dgst -sha1 -verify pub.pem -signature plain.sig edi.txt"));
  // The sanity check of that command: a standard signature does pass it.
  ASSERT_TRUE(openssl("dgst -sha1 -sign key.pem -out standard.sig edi.txt"));
  EXPECT_TRUE(openssl("dgst -sha1 -verify pub.pem -signature standard.sig edi.txt"));
}

TEST_F(Signatures, VerifyRefusesEverythingElse) {
  const velmor::EvpPkeyPtr key = private_key("key.pem");
  const velmor::EvpPkeyPtr other = private_key("other.pem");
  const velmor::EvpPkeyPtr pub = certificate_key();
  ASSERT_TRUE(key && other && pub);
  const Bytes good = sign(key.get(), kEdi);
  ASSERT_EQ(verify(pub.get(), kEdi, good), 1);

  write_file(file("edi.txt"), kEdi);
  ASSERT_TRUE(openssl("dgst -sha1 -sign key.pem -out standard.sig edi.txt"));
  // What RSA_sign(NID_sha1, text, 40) makes on OpenSSL 3: the 40 characters
  // glued behind the 20-byte DigestInfo prefix.
  const char glued_prefix[] = "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14";
  write_file(file("glued.bin"),
             std::string(glued_prefix, sizeof glued_prefix - 1) + digest_text(kEdi));
  ASSERT_TRUE(
      openssl("pkeyutl -sign -inkey key.pem -pkeyopt rsa_padding_mode:pkcs1 -in glued.bin -out "
              "glued.sig"));

  Bytes flipped = good;
  // Index 100 lies inside the 256-byte signature, so exactly one bit of the signature changes.
  flipped[100] ^= 0x01;
  Bytes shortened = good;
  shortened.pop_back();
  Bytes padded = good;
  // The extra leading zero makes the signature 257 bytes, one more than the key size.
  padded.insert(padded.begin(), 0x00);
  const struct {
    const char* what;
    EVP_PKEY* key;
    std::string data;
    Bytes sig;
  } cases[] = {
      {"other data", pub.get(), std::string(kEdi) + " ", good},
      {"flipped bit", pub.get(), kEdi, flipped},
      {"one byte short", pub.get(), kEdi, shortened},
      {"leading zero added", pub.get(), kEdi, padded},
      {"other key", other.get(), kEdi, good},
      {"standard SHA-1 signature", pub.get(), kEdi, file_bytes("standard.sig")},
      {"glued DigestInfo", pub.get(), kEdi, file_bytes("glued.sig")},
      {"empty signature", pub.get(), kEdi, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty signature is passed as a single zero byte, so verify always gets a non-empty
    // buffer.
    EXPECT_EQ(verify(c.key, c.data, c.sig.empty() ? Bytes{0} : c.sig), 0);
    // A refused signature leaves nothing on the thread's error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// Signers that leave the NULL parameter out of the algorithm make the same
// proof in 53 bytes; that form is taken as well, and nothing else near it.
TEST_F(Signatures, VerifyTakesTheDigestInfoWithoutNullAndNoOtherForm) {
  const velmor::EvpPkeyPtr key = private_key("key.pem");
  const velmor::EvpPkeyPtr pub = certificate_key();
  ASSERT_TRUE(key && pub);
  // The bytes of `head` (hex) followed by the 40 characters of `data`'s
  // digest text, then `tail`.
  auto info = [](const char* head, const std::string& data = kEdi, const char* tail = "") {
    // The default arguments give the usual case: the digest text of kEdi with nothing after it.
    return AsString(Hex(head)) + digest_text(data) + AsString(Hex(tail));
  };
  const struct {
    const char* what;
    std::string info;
    int verified;
  } cases[] = {
      {"with NULL", info("30 35 30 09 06 05 2b 0e 03 02 1a 05 00 04 28"), 1},
      {"without NULL", info("30 33 30 07 06 05 2b 0e 03 02 1a 04 28"), 1},
      {"without NULL, other data's digest",
       info("30 33 30 07 06 05 2b 0e 03 02 1a 04 28", std::string(kEdi) + " "), 0},
      {"without NULL, other OID", info("30 33 30 07 06 05 2b 0e 03 02 1b 04 28"), 0},
      {"without NULL, SHA-256 OID", info("30 37 30 0b 06 09 60 86 48 01 65 03 04 02 01 04 28"), 0},
      {"without NULL, outer length one more", info("30 34 30 07 06 05 2b 0e 03 02 1a 04 28"), 0},
      {"without NULL, algorithm length one more", info("30 33 30 08 06 05 2b 0e 03 02 1a 04 28"),
       0},
      {"without NULL, digest length one more", info("30 33 30 07 06 05 2b 0e 03 02 1a 04 29"), 0},
      {"without NULL, long-form outer length", info("30 81 33 30 07 06 05 2b 0e 03 02 1a 04 28"),
       0},
      {"without NULL, trailing byte", info("30 33 30 07 06 05 2b 0e 03 02 1a 04 28", kEdi, "00"),
       0},
      {"with NULL, trailing byte", info("30 35 30 09 06 05 2b 0e 03 02 1a 05 00 04 28", kEdi, "00"),
       0},
      {"empty OCTET STRING for the NULL", info("30 35 30 09 06 05 2b 0e 03 02 1a 04 00 04 28"), 0},
  };
  // These asserts tie the table to the helpers: case 0 must be the exact bytes digest_info builds,
  // and case 1 the 53-byte form.
  ASSERT_EQ(cases[0].info, digest_info(kEdi));
  ASSERT_EQ(cases[1].info.size(), 53u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each variant is signed raw with the private key and checked under the certificate's key.
    // Only the first two cases may yield 1.
    EXPECT_EQ(verify(pub.get(), kEdi, sign_raw(key.get(), c.info)), c.verified);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // What we sign stays the 55-byte form.
  EXPECT_EQ(sign(key.get(), kEdi), sign_raw(key.get(), digest_info(kEdi)));
}

// Each thread keeps the context it signed with last: a signature must still
// come from the key it was asked for, whichever key came before, in whatever
// thread, also when a key is freed and another loaded in its place.
TEST_F(Signatures, EachSignatureUsesTheKeyItWasGiven) {
  const velmor::EvpPkeyPtr key = private_key("key.pem");
  const velmor::EvpPkeyPtr other = private_key("other.pem");
  ASSERT_TRUE(key && other);
  write_file(file("info.bin"), digest_info(kEdi));
  ASSERT_TRUE(
      openssl("pkeyutl -sign -inkey key.pem -pkeyopt rsa_padding_mode:pkcs1 -in info.bin -out "
              "key.sig"));
  ASSERT_TRUE(
      openssl("pkeyutl -sign -inkey other.pem -pkeyopt rsa_padding_mode:pkcs1 -in info.bin -out "
              "other.sig"));
  const Bytes expected_key = file_bytes("key.sig");
  const Bytes expected_other = file_bytes("other.sig");

  const struct {
    EVP_PKEY* key;
    const Bytes& sig;
  } signers[2] = {{key.get(), expected_key}, {other.get(), expected_other}};
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  // The counter is atomic because all threads increment it concurrently.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Using (i + t) % 2 makes every thread switch keys each round, and neighbouring threads start on
  // different keys. For example, thread 0 signs with key then other, while thread 1 signs with
  // other then key.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto& mine = signers[(i + t) % 2];
        const auto& theirs = signers[(i + t + 1) % 2];
        if (sign(mine.key, kEdi) != mine.sig) ++wrong;
        // Verifying keeps a context of its own; it must not disturb signing.
        if (verify(theirs.key, kEdi, theirs.sig) != 1) ++wrong;
      }
    });
  }
  // Joining first ensures `wrong` holds every thread's count before it is read.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  // Sign with a key, free it, load the other one (perhaps at the same address).
  velmor::EvpPkeyPtr first = private_key("key.pem");
  ASSERT_TRUE(first);
  EXPECT_EQ(sign(first.get(), kEdi), expected_key);
  // Freeing `first` before loading `second` lets the new key reuse the freed memory.
  // expected_other differs from expected_key, so reusing state from `first` would fail the next
  // check.
  first.reset();
  const velmor::EvpPkeyPtr second = private_key("other.pem");
  ASSERT_TRUE(second);
  EXPECT_EQ(sign(second.get(), kEdi), expected_other);
}

TEST_F(Signatures, KeysThatCannotCarryTheSignatureFail) {
  const velmor::EvpPkeyPtr small = private_key("small.pem");
  ASSERT_TRUE(small);
  // 512 bits hold 64 bytes; the padded 55-byte DigestInfo needs 66.
  EXPECT_TRUE(sign(small.get(), kEdi).empty());
  // The refused signing can leave entries on the error queue; clearing it keeps them from reaching
  // later checks.
  ERR_clear_error();

  EVP_PKEY* ec = nullptr;
  {
    // The EC key is read directly with PEM, since load_private_key_from_file refuses non-RSA keys.
    // The BIO is freed at the end of the block, once the key has been read.
    velmor::BioPtr bio(BIO_new_file(file("ec.pem").c_str(), "r"));
    ASSERT_NE(bio, nullptr);
    ec = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  }
  const velmor::EvpPkeyPtr ec_key(ec);
  ASSERT_TRUE(ec_key);
  EXPECT_TRUE(sign(ec_key.get(), kEdi).empty());
  // Verification with an EC key must also return 0, here with a 64-byte signature of ones.
  EXPECT_EQ(verify(ec_key.get(), kEdi, Bytes(64, 1)), 0);
}

TEST_F(Signatures, LoadsUnencryptedRsaKeysOnly) {
  const velmor::EvpPkeyPtr pub = certificate_key();
  ASSERT_TRUE(pub);
  // Both the PKCS #8 file and the traditional RSA file must load and equal the certificate's
  // public key.
  for (const char* name : {"key.pem", "rsa.pem"}) {
    SCOPED_TRACE(name);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(load_private_key_from_file(file(name).c_str(), &key), 0);
    const velmor::EvpPkeyPtr owned(key);
    EXPECT_EQ(EVP_PKEY_eq(key, pub.get()), 1);
  }

  const std::string missing = file("missing.pem");
  const struct {
    const char* what;
    std::string path;  // empty: no file name at all
    std::string stderr_text;
  } failures[] = {
      {"no file name", "", "no keyfile specified\nunable to load Private Key\n"},
      {"missing file", missing,
       missing + ": No such file or directory\nunable to load Private Key\n"},
      // Refused without a prompt: nothing asks for a pass phrase.
      {"encrypted", file("encrypted.pem"), "unable to load Private Key\n"},
      {"not RSA", file("ec.pem"), "unable to load Private Key\n"},
      {"certificate, not key", file("cert.pem"), "unable to load Private Key\n"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    // The pointer starts as non-null garbage, so the check below proves the loader writes null on
    // failure.
    EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(&key);  // garbage that must be replaced
    CapturedFd out(1);
    CapturedFd err(2);
    // An empty path stands for passing a null file name. Every failure must return -1, write its
    // exact message to stderr and write nothing to stdout.
    EXPECT_EQ(load_private_key_from_file(f.path.empty() ? nullptr : f.path.c_str(), &key), -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(err.release(), f.stderr_text);
    EXPECT_EQ(out.release(), "");
  }
}

TEST_F(Signatures, LoadsPlainAndTrustedCertificates) {
  // trusted.pem carries trust settings added by the command line, and the loader must accept it
  // like the plain file.
  for (const char* name : {"cert.pem", "trusted.pem"}) {
    SCOPED_TRACE(name);
    X509* cert = nullptr;
    // The subject's common name is read back to prove the certificate really was parsed.
    EXPECT_EQ(load_cert_struct_from_file(&cert, file(name).c_str()), 0);
    const velmor::X509Ptr owned(cert);
    ASSERT_NE(cert, nullptr);
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "velmor-test");
  }
}

// Unlike the key loader, this one returns 0 even on failure; only the null pointer and the stderr
// text show the error.
TEST_F(Signatures, CertificateLoadFailuresLeaveNullAndReturnZero) {
  write_file(file("garbage.pem"), "not a certificate\n");
  const std::string missing = file("missing.pem");
  const struct {
    const char* what;
    std::string path;
    std::string stderr_text;
  } cases[] = {
      {"missing file", missing,
       missing + ": No such file or directory\nunable to load certificate\n"},
      {"garbage", file("garbage.pem"), "unable to load certificate\n"},
      {"private key", file("key.pem"), "unable to load certificate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The garbage pointer, its own address, must be overwritten with null.
    X509* cert = reinterpret_cast<X509*>(&cert);
    CapturedFd err(2);
    EXPECT_EQ(load_cert_struct_from_file(&cert, c.path.c_str()), 0);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(err.release(), c.stderr_text);
    // The OpenSSL error queue went to the log, none of it is left behind.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
