// Empty trading-partner routines for the interface programs and the logger:
// they keep no partner tables, send no certificates and drop the ones that
// arrive, so every routine here succeeds without doing anything.
#include <cstring>

#include "common/ia_hooks.h"
#include "common/transport.h"

int read_TPfile(const char*) { return 0; }
int init_lcert_table() { return 0; }
int init_inter_table() { return 0; }
int load_lcert_table(CONF*, const char*, const char*, int) { return 0; }
int load_inter_table(CONF*, const char*, const char*, int) { return 0; }
int get_lcert_entry(int, int*, X509**, EVP_PKEY**, char*, int*) { return 0; }

int flaten_partner_id(const tctl*, char* out) {
  std::memset(out, 0, kTpartnerIdSize);
  return 0;
}

int create_partner_index(const char*, int* tp_index) {
  *tp_index = -1;
  return 0;
}

int flatten_cert_struct(X509*, uint8_t** buffer, int* length) {
  *buffer = nullptr;
  *length = 0;
  return 0;
}

int create_cert_struct(X509** cert, const uint8_t*, int) {
  *cert = nullptr;
  return 0;
}

const char* partner_isaid(int) { return nullptr; }

int iInitTPActiveDB() { return 0; }
int iCacheTPActiveDB_to_file(const char*) { return 0; }
int iCleanupTPActiveDB() { return 0; }
