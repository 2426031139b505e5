// Conversions between a transport record and its wire form on the partner
// side: the endpoint name for tp_index, DER for certificates, and the
// partner name shown in alert lines and dumps.
#include "tpdir/ia_common_ng.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "common/ia_log.h"
#include "common/transport.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

// The shortest DER a certificate could have is well above this.
constexpr int kMinCertDer = 3;

bool endpoint_in_use(int tp_index) {
  return tp_index >= 0 && tp_index < num_endpoints && tp_index < kTpTableSize &&
         partner[tp_index].isaid[0] != '\0';
}

}  // namespace

int flaten_partner_id(const tctl* rec, char* out) {
  std::memset(out, 0, kTpartnerIdSize);
  if (rec != nullptr && endpoint_in_use(rec->tp_index)) {
    // isaid holds at most 64 characters, so the field keeps a NUL.
    std::memcpy(out, partner[rec->tp_index].isaid, std::strlen(partner[rec->tp_index].isaid));
  }
  return 0;
}

int create_partner_index(const char* name, int* tp_index) {
  *tp_index = -1;
  if (name == nullptr || name[0] == '\0') return 0;
  const int found = tpLookup(name, nullptr, 0, kLookupName);
  if (found < 0) {
    ia_log(-1, "ERROR: Cannot determine trading partner for tpartner_id of %s\n", name);
    return -1;
  }
  *tp_index = found;
  return 0;
}

int flatten_cert_struct(X509* cert, uint8_t** buffer, int* length) {
  *buffer = nullptr;
  *length = 0;
  const int len = cert != nullptr ? i2d_X509(cert, nullptr) : 0;
  if (len <= kMinCertDer) {
    ia_log(-1, "ERROR: Unexpected cert length %d, Lcert = 0x%016lx\n", len,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cert)));
    return -1;
  }
  velmor::OsslBytesPtr der(static_cast<uint8_t*>(OPENSSL_malloc(static_cast<size_t>(len))));
  if (der == nullptr) return -1;
  uint8_t* p = der.get();
  if (i2d_X509(cert, &p) != len) return -1;
  *buffer = der.release();
  *length = len;
  return 0;
}

int create_cert_struct(X509** cert, const uint8_t* buffer, int length) {
  *cert = nullptr;
  const unsigned char* p = buffer;
  if (buffer != nullptr && length > 0) *cert = d2i_X509(nullptr, &p, length);
  if (*cert == nullptr) {
    ia_log(-1, "ERROR: Cannot create a valid X509 cert  from DER buffer\n");
    return -1;
  }
  return 0;
}

const char* partner_isaid(int tp_index) {
  return endpoint_in_use(tp_index) ? partner[tp_index].isaid : nullptr;
}
