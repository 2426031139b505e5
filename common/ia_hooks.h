// Routines the common runtime calls but does not own: the trading-partner
// directory, the activity database and the IA object identifiers. The client
// hub, servers and IAP link the real ones; the interface programs and the
// logger link the empty variant, whose routines succeed and do nothing.
#pragma once

#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

struct tctl;

// Trading-partner file and the tables filled by the configuration walk.
int read_TPfile(const char* path);
int init_lcert_table();
int init_inter_table();
int load_lcert_table(CONF* conf, const char* section, const char* default_addr, int index);
int load_inter_table(CONF* conf, const char* section, const char* default_addr, int index);
int get_lcert_entry(int index, int* iap_version, X509** cert, EVP_PKEY** key, char* address,
                    int* pacing_delay);

// Partner and certificate conversions of the transport record.
int flaten_partner_id(const tctl* rec, char* out /* 66 bytes */);
int create_partner_index(const char* name, int* tp_index);
// DER-encodes a certificate into a new buffer the caller frees with
// OPENSSL_free; length 0 and result 0 when the program sends no certificates.
int flatten_cert_struct(X509* cert, uint8_t** buffer, int* length);
// Decodes DER into a new certificate owned by the caller (null when the
// program drops certificates).
int create_cert_struct(X509** cert, const uint8_t* buffer, int length);
// The partner's name and address for alert lines and dumps (null when none).
const char* partner_isaid(int tp_index);
// Logs a certificate at `level` (debug bit 0x80 dumps).
void dump_x509_cert(int level, X509* cert);

// Activity database.
int iInitTPActiveDB();
int iCacheTPActiveDB_to_file(const char* path);
int iCleanupTPActiveDB();

// IA object identifiers.
void load_iaObjectIdentifiers();
