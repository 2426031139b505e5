// The test certificate authority (see test_pki.h). RSA keys are slow to make,
// so the process keeps them: CA keys in a pool leased to one live CA at a time
// (two CAs alive together never share a key, so one cannot vouch for the
// other's certificates), leaf keys in a small ring reused across certificates.
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::testing {

namespace {

// CA certificates start a day in the past (-86400 s) and end ten years on, so they are already
// valid when written and stay valid through any test run.
constexpr long kCaNotBefore = -24L * 3600;
constexpr long kCaNotAfter = 10L * 365 * 24 * 3600;
// Size of the leaf key ring: the fifth leaf certificate issued in a process gets the same key as
// the first.
constexpr int kLeafKeys = 4;

// On failure this gives null and only records a non-fatal test failure. sign_cert then returns
// null for the null key.
EvpPkeyPtr make_key() {
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (key == nullptr) ADD_FAILURE() << "cannot make an RSA key";
  return key;
}

// Adds a reference, so the pool and the caller each own and free their own reference. Null stays
// null without a call.
EvpPkeyPtr share(EVP_PKEY* key) {
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return EvpPkeyPtr(key);
}

// ca_keys and ca_leased are parallel vectors: index i of ca_leased tells whether key i is held by
// a live CaKey.
struct KeyPool {
  std::mutex mu;  // guards every member
  std::vector<EvpPkeyPtr> ca_keys;
  std::vector<bool> ca_leased;
  EvpPkeyPtr leaf_keys[kLeafKeys];
  int next_leaf = 0;
};

KeyPool& pool() {
  static KeyPool* pool = new KeyPool();  // outlives every TestPki, never torn down
  return *pool;
}

// Serials unique in the process and unlikely to meet another process's.
uint64_t next_serial() {
  // Seeded once from random bytes. (base >> 2) | 1 keeps the start nonzero and below 2^62, so the
  // counter has room for about 2^62 more serials before it could wrap.
  static std::atomic<uint64_t> next = [] {
    uint64_t base = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&base), sizeof base);
    return (base >> 2) | 1;
  }();
  // The atomic increment gives each caller a distinct serial, even across threads.
  return next++;
}

// Builds one extension from config text in an issuer/subject context. The issuer key is set so
// that "keyid:always" can be derived from it. X509_add_ext stores a copy, so the local extension
// is freed either way.
bool add_ext(X509* cert, X509* issuer, EVP_PKEY* issuer_key, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509V3_set_issuer_pkey(&ctx, issuer_key);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// not_before and not_after are offsets in seconds from the signing time, as X509_gmtime_adj takes
// them.
struct CertSpec {
  CertName subject;
  long not_before = 0;
  long not_after = 0;
  bool ca = false;
};

// Signs `key`'s certificate with `issuer_key`; a null issuer means self-signed.
X509Ptr sign_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  // cert is checked after X509_new, so an early return still frees it through X509Ptr.
  if (cert == nullptr || key == nullptr || issuer_key == nullptr) return nullptr;
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), next_serial());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : spec.subject) {
    if (X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1) {
      ADD_FAILURE() << "bad subject entry " << field << "=" << value;
      return nullptr;
    }
  }
  // Self-signed: the issuer name is the certificate's own subject.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // CA certificates may sign certificates and CRLs. Leaves get CA:FALSE plus both serverAuth and
  // clientAuth, so one leaf can serve either end of a connection.
  bool ok =
      spec.ca
          ? add_ext(cert.get(), signer, issuer_key, NID_basic_constraints, "critical,CA:TRUE") &&
                add_ext(cert.get(), signer, issuer_key, NID_key_usage,
                        "critical,keyCertSign,cRLSign")
          : add_ext(cert.get(), signer, issuer_key, NID_basic_constraints, "CA:FALSE") &&
                add_ext(cert.get(), signer, issuer_key, NID_key_usage,
                        "critical,digitalSignature,keyEncipherment") &&
                add_ext(cert.get(), signer, issuer_key, NID_ext_key_usage, "serverAuth,clientAuth");
  // The subject key identifier is added before the authority key identifier.
  ok = ok && add_ext(cert.get(), signer, issuer_key, NID_subject_key_identifier, "hash") &&
       add_ext(cert.get(), signer, issuer_key, NID_authority_key_identifier, "keyid:always");
  // Signing comes last, because the signature covers every extension added above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) {
    ADD_FAILURE() << "cannot sign a test certificate";
    return nullptr;
  }
  return cert;
}

// Writes the certificates in the given order and stops at the first failure. The file may then be
// left partly written.
bool write_pem_file(const std::filesystem::path& path, const std::vector<X509*>& certs) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  if (bio == nullptr) return false;
  for (X509* cert : certs) {
    if (PEM_write_bio_X509(bio.get(), cert) != 1) return false;
  }
  return true;
}

}  // namespace

// Leases the lowest-index key not held by another live CaKey, so two live CAs never hold the same
// key.
TestPki::CaKey::CaKey() {
  KeyPool& keys = pool();
  std::lock_guard lock(keys.mu);
  for (size_t i = 0; i < keys.ca_keys.size(); ++i) {
    if (!keys.ca_leased[i]) {
      slot = static_cast<int>(i);
      break;
    }
  }
  if (slot < 0) {
    // Made under the lock: rare (only when more CAs are alive than ever
    // before), and it keeps two CAs from racing for the same new slot.
    keys.ca_keys.push_back(make_key());
    keys.ca_leased.push_back(false);
    slot = static_cast<int>(keys.ca_keys.size() - 1);
  }
  // The slot is marked leased while the lock is still held, so no other CaKey can pick the same
  // slot.
  keys.ca_leased[slot] = true;
  key = share(keys.ca_keys[slot].get());
}

// Only the lease is returned. The key stays in the pool for the next CA to reuse.
TestPki::CaKey::~CaKey() {
  if (slot < 0) return;
  KeyPool& keys = pool();
  std::lock_guard lock(keys.mu);
  keys.ca_leased[slot] = false;
}

// The ring index moves on before the key is made. Keys are made lazily on first use, and call 5
// returns the key of call 1.
EvpPkeyPtr TestPki::leaf_key() {
  KeyPool& keys = pool();
  std::lock_guard lock(keys.mu);
  EvpPkeyPtr& key = keys.leaf_keys[keys.next_leaf];
  keys.next_leaf = (keys.next_leaf + 1) % kLeafKeys;
  if (key == nullptr) key = make_key();
  return share(key.get());
}

TestPki::TestPki(std::filesystem::path dir, const std::string& stem, const std::string& ca_cn)
    : dir_(std::move(dir)), ca_file_(dir_ / (stem + ".pem")), ca_cn_(ca_cn) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // The CA signs with the key leased by root_key_.
  ca_key_ = share(root_key_.key.get());
  // Self-signed: the issuer is null and the CA key signs its own certificate. The certificate goes
  // to <stem>.pem and the key to <stem>.key.
  ca_cert_ = sign_cert({{{"CN", ca_cn}}, kCaNotBefore, kCaNotAfter, true}, ca_key_.get(), nullptr,
                       ca_key_.get());
  if (ca_cert_ == nullptr || !write_pem_file(ca_file_, {ca_cert_.get()}) ||
      !write_key_pem((dir_ / (stem + ".key")).string(), ca_key_.get())) {
    ADD_FAILURE() << "cannot write the test CA into " << dir_;
  }
}

TestPki::~TestPki() = default;

// Extends the intermediate chain lazily up to `depth` and keeps it for later calls. Each new
// intermediate leases its own pool key and is signed by the previous one, or by the root for the
// first. Example: depth 2 on a fresh TestPki makes "<cn> Intermediate 1" under the root, then
// "Intermediate 2" under it, and returns the second. On a signing failure the result is null;
// intermediates already made are kept. Depth 0 gives null.
const TestPki::Intermediate* TestPki::intermediate(int depth) const {
  std::lock_guard lock(intermediates_mu_);
  while (static_cast<int>(intermediates_.size()) < depth) {
    X509* issuer = intermediates_.empty() ? ca_cert_.get() : intermediates_.back()->cert.get();
    EVP_PKEY* issuer_key =
        intermediates_.empty() ? ca_key_.get() : intermediates_.back()->key.key.get();
    auto next = std::make_unique<Intermediate>();
    const std::string cn = ca_cn_ + " Intermediate " + std::to_string(intermediates_.size() + 1);
    next->cert = sign_cert({{{"CN", cn}}, kCaNotBefore, kCaNotAfter, true}, next->key.key.get(),
                           issuer, issuer_key);
    if (next->cert == nullptr) return nullptr;
    intermediates_.push_back(std::move(next));
  }
  return depth == 0 ? nullptr : intermediates_[depth - 1].get();
}

IssuedCert TestPki::issue(const std::string& stem, const std::string& cn,
                          const IssueOptions& options) const {
  IssuedCert issued;
  issued.cert = dir_ / (stem + ".pem");
  issued.key = dir_ / (stem + ".key");
  issued.chain = dir_ / (stem + ".chain.pem");
  // Taken from the shared ring, so leaves issued in turn may carry the same key.
  issued.pkey = leaf_key();

  // The caller's subject entries come first; the CN is appended last, and only when non-empty.
  CertSpec spec{options.subject_prefix, options.not_before, options.not_after, false};
  if (!cn.empty()) spec.subject.emplace_back("CN", cn);
  // self_signed overrides intermediates, and a negative count is treated as 0.
  const int depth = options.self_signed ? 0 : std::max(options.intermediates, 0);
  const Intermediate* parent = intermediate(depth);
  if (depth > 0 && parent == nullptr) {
    ADD_FAILURE() << "cannot make " << depth << " intermediate CAs";
    // Returns with the paths filled in but x509 null, and nothing written.
    return issued;
  }
  if (options.self_signed) {
    issued.x509 = sign_cert(spec, issued.pkey.get(), nullptr, issued.pkey.get());
  } else if (parent != nullptr) {
    issued.x509 = sign_cert(spec, issued.pkey.get(), parent->cert.get(), parent->key.key.get());
  } else {
    issued.x509 = sign_cert(spec, issued.pkey.get(), ca_cert_.get(), ca_key_.get());
  }
  if (issued.x509 == nullptr) return issued;

  // The chain file holds the leaf, then the intermediates from nearest to root, without the root.
  // Example with depth 2: leaf, Intermediate 2, Intermediate 1.
  std::vector<X509*> chain{issued.x509.get()};
  {
    std::lock_guard lock(intermediates_mu_);
    for (int i = depth; i >= 1; --i) chain.push_back(intermediates_[i - 1]->cert.get());
  }
  if (!write_pem_file(issued.cert, {issued.x509.get()}) || !write_pem_file(issued.chain, chain) ||
      !write_key_pem(issued.key.string(), issued.pkey.get())) {
    ADD_FAILURE() << "cannot write " << stem << " into " << dir_;
  }
  return issued;
}

// Same order as a chain file: nearest intermediate first. Empty when n <= 0 or when the
// intermediates cannot be made.
std::vector<X509*> TestPki::intermediate_certs(int n) const {
  std::vector<X509*> certs;
  if (n <= 0 || intermediate(n) == nullptr) return certs;
  std::lock_guard lock(intermediates_mu_);
  for (int i = n; i >= 1; --i) certs.push_back(intermediates_[i - 1]->cert.get());
  return certs;
}

}  // namespace velmor::testing
