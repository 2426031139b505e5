// SHA-1 digest text, RSA signatures over that text and hex conversions. The
// signature's DigestInfo carries the 40 hex characters, not the raw digest,
// so it is built here and signed raw with PKCS #1 v1.5 type 1 padding: that
// keeps the bytes partners have always received.
#include "formats/ia_digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/byte_io.h"
#include "common/ia_log.h"
#include "common/ossl_ptr.h"

namespace {

constexpr int kSha1Length = 20;
constexpr int kDigestTextLength = 40;
constexpr size_t kDigestInfoMax = 127;  // every DER length below stays short form

// SHA-1 fetched once with the default properties; given EVP_sha1(), OpenSSL
// fetches it anew for every digest. Kept for the life of the process. Should
// the fetch fail, EVP_sha1() stays in use and fails as it always did.
const EVP_MD* sha1_md() {
  static const EVP_MD* const md = [] {
    ERR_set_mark();
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ERR_pop_to_mark();
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  return md;
}

// DER of DigestInfo { { algorithm [, NULL] }, OCTET STRING digest text }.
struct DigestInfo {
  uint8_t bytes[kDigestInfoMax];
  size_t len = 0;
};

// The DigestInfo heads in front of the digest text: everything up to the
// OCTET STRING's contents, with the algorithm named by its short name "SHA1"
// as the messages name it. We sign with the NULL parameter; a signer that
// left it out made the same proof (older OpenSSL verified it), so verifying
// takes either of exactly these two. Built once: "SHA1" is one of OpenSSL's
// own objects (the IA table's SHA1 row is refused as already known), so
// registering the IA identifiers cannot change them.
struct DigestInfoHeads {
  bool nid_found = false;
  DigestInfo with_null;  // len 0 when the heads cannot be built
  DigestInfo without_null;
};

void build_head(const ASN1_OBJECT* obj, bool with_null, DigestInfo* out) {
  const size_t oid_len = OBJ_length(obj);
  const size_t alg_len = 2 + oid_len + (with_null ? 2 : 0);     // OID TLV, NULL TLV
  const size_t body_len = 2 + alg_len + 2 + kDigestTextLength;  // algorithm, digest TLVs
  if (oid_len == 0 || 2 + body_len > kDigestInfoMax) return;

  velmor::ByteWriter w(out->bytes, sizeof out->bytes);
  w.u8(0x30);
  w.u8(static_cast<uint8_t>(body_len));
  w.u8(0x30);
  w.u8(static_cast<uint8_t>(alg_len));
  w.u8(0x06);
  w.u8(static_cast<uint8_t>(oid_len));
  w.bytes(OBJ_get0_data(obj), oid_len);
  if (with_null) {
    w.u8(0x05);
    w.u8(0x00);
  }
  w.u8(0x04);
  w.u8(kDigestTextLength);
  if (w.ok()) out->len = w.size();
}

DigestInfoHeads build_heads() {
  DigestInfoHeads heads;
  const int nid = OBJ_sn2nid("SHA1");
  heads.nid_found = nid != NID_undef;
  const ASN1_OBJECT* obj = heads.nid_found ? OBJ_nid2obj(nid) : nullptr;
  if (obj == nullptr) return heads;
  build_head(obj, true, &heads.with_null);
  build_head(obj, false, &heads.without_null);
  return heads;
}

const DigestInfoHeads& digest_info_heads() {
  static const DigestInfoHeads heads = build_heads();
  return heads;
}

// `head` followed by the 40 characters of `text`.
bool with_text(const DigestInfo& head, const char* text, DigestInfo* out) {
  if (head.len == 0) return false;
  velmor::ByteWriter w(out->bytes, sizeof out->bytes);
  w.bytes(head.bytes, head.len);
  w.bytes(text, kDigestTextLength);
  out->len = w.size();
  return w.ok();
}

// The digest text of `data`, with the heads to put it behind; null (logged
// where it matters) when either cannot be made.
const DigestInfoHeads* digest_text_and_heads(const unsigned char* data, int len, char* text) {
  if (hex_digest(data, len, text) == nullptr) return nullptr;
  const DigestInfoHeads& heads = digest_info_heads();
  if (!heads.nid_found) {
    ia_log(-1, "ERROR: SHA1 nid lookup error\n");
    return nullptr;
  }
  return &heads;
}

bool same(const unsigned char* recovered, size_t len, const DigestInfo& info) {
  return len == info.len && CRYPTO_memcmp(recovered, info.bytes, info.len) == 0;
}

bool is_rsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// A public-key context with PKCS #1 v1.5 padding and no digest of its own, so
// the DigestInfo passes through untouched.
velmor::EvpPkeyCtxPtr pkcs1_ctx(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  velmor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return nullptr;
  }
  return ctx;
}

// The last context this thread prepared for one operation, kept for the next
// message: making one fetches the key's methods from the provider each time,
// under the provider's locks, which the hub's signing threads would contend
// for. The context holds a reference to its key, so no other key can take
// that key's address while it is cached; a key the program has let go of
// lives on until the thread uses another key or ends.
struct CachedCtx {
  const EVP_PKEY* key = nullptr;
  velmor::EvpPkeyCtxPtr ctx;
};

EVP_PKEY_CTX* cached_pkcs1_ctx(CachedCtx& cache, EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  if (!cache.ctx || cache.key != key) {
    cache.key = nullptr;
    cache.ctx = pkcs1_ctx(key, init);
    if (cache.ctx) cache.key = key;
  }
  return cache.ctx.get();
}

// Forgets a context whose operation failed, so the next message starts afresh.
void drop(CachedCtx& cache) {
  cache.ctx.reset();
  cache.key = nullptr;
}

thread_local CachedCtx sign_ctx;
thread_local CachedCtx verify_ctx;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

char* hex_digest(const unsigned char* data, int len, char* text) {
  if (text == nullptr || len < 0 || (data == nullptr && len != 0)) {
    ia_assert_failed("ia_digest", __LINE__);
    if (text != nullptr) text[0] = '\0';
    return nullptr;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  static const unsigned char kNothing = 0;
  if (EVP_Digest(data != nullptr ? data : &kNothing, static_cast<size_t>(len), md, &md_len,
                 sha1_md(), nullptr) != 1 ||
      md_len != kSha1Length) {
    text[0] = '\0';
    return nullptr;
  }
  hexify_string(md, kSha1Length, text);
  return text;
}

int hex_digest3(const unsigned char* data, int len, char* text) {
  return hex_digest(data, len, text) != nullptr ? kSha1Length : -1;
}

unsigned char* hex_RSAsign(EVP_PKEY* key, const unsigned char* data, int len, unsigned int* siglen,
                           unsigned char* sig) {
  if (key == nullptr || siglen == nullptr || sig == nullptr) {
    ia_assert_failed("ia_digest", __LINE__);
    return nullptr;
  }
  char text[kDigestTextSize];
  const DigestInfoHeads* heads = digest_text_and_heads(data, len, text);
  DigestInfo info;
  if (heads == nullptr || !with_text(heads->with_null, text, &info) || !is_rsa(key)) {
    return nullptr;
  }
  EVP_PKEY_CTX* ctx = cached_pkcs1_ctx(sign_ctx, key, EVP_PKEY_sign_init);
  size_t out_len = static_cast<size_t>(EVP_PKEY_get_size(key));
  if (ctx == nullptr) return nullptr;
  if (EVP_PKEY_sign(ctx, sig, &out_len, info.bytes, info.len) <= 0) {
    drop(sign_ctx);
    return nullptr;
  }
  *siglen = static_cast<unsigned int>(out_len);
  return sig;
}

int hex_RSAverify(EVP_PKEY* key, const unsigned char* data, int len, const unsigned char* sig,
                  int siglen) {
  if (key == nullptr || sig == nullptr) {
    ia_assert_failed("ia_digest", __LINE__);
    return 0;
  }
  char text[kDigestTextSize];
  const DigestInfoHeads* heads = digest_text_and_heads(data, len, text);
  DigestInfo with_null;
  DigestInfo without_null;
  if (heads == nullptr || !with_text(heads->with_null, text, &with_null) ||
      !with_text(heads->without_null, text, &without_null) || !is_rsa(key)) {
    return 0;
  }
  // As RSA_verify always did: the signature is exactly as long as the modulus.
  const int size = EVP_PKEY_get_size(key);
  if (size <= 0 || siglen != size) return 0;

  std::vector<unsigned char> recovered(static_cast<size_t>(size));
  size_t rec_len = recovered.size();
  // A bad signature is an ordinary outcome here: keep its errors off the queue.
  ERR_set_mark();
  EVP_PKEY_CTX* ctx = cached_pkcs1_ctx(verify_ctx, key, EVP_PKEY_verify_recover_init);
  const bool recovered_ok =
      ctx != nullptr && EVP_PKEY_verify_recover(ctx, recovered.data(), &rec_len, sig,
                                                static_cast<size_t>(siglen)) > 0;
  if (ctx != nullptr && !recovered_ok) drop(verify_ctx);
  ERR_pop_to_mark();
  if (!recovered_ok) return 0;
  return same(recovered.data(), rec_len, with_null) || same(recovered.data(), rec_len, without_null)
             ? 1
             : 0;
}

int hexify_string(const unsigned char* data, int count, char* text) {
  if (text == nullptr || count < 0 || (data == nullptr && count != 0)) {
    ia_assert_failed("ia_digest", __LINE__);
    if (text != nullptr) text[0] = '\0';
    return 0;
  }
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < count; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  text[2 * count] = '\0';
  return 2 * count;
}

int dehexify_string(const char* text, int len, unsigned char* out) {
  if (out == nullptr || len < 0 || (text == nullptr && len != 0)) {
    ia_assert_failed("ia_digest", __LINE__);
    return 0;
  }
  int n = 0;
  for (int i = 0; i < len; i += 2) {
    const int high = hex_value(text[i]);
    // An odd last character stands alone: nothing past `len` is read.
    const int low = i + 1 < len ? hex_value(text[i + 1]) : -1;
    out[n++] = static_cast<unsigned char>(high < 0 ? 0 : low < 0 ? high : high * 16 + low);
  }
  // The NUL fits the len / 2 + 1 buffer only when no odd byte took its place.
  if (len % 2 == 0) out[n] = '\0';
  return len / 2;
}
