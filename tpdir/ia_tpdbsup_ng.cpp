// The trading-partner directory: loading of the local-certificate and
// interface tables from the process sections, of the endpoint and
// remote-certificate tables from tpartner.conf, and the lookups.
#include "tpdir/ia_tpdbsup_ng.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/conf_text.h"
#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "formats/ia_dump.h"
#include "formats/ia_keys.h"
#include "tpdir/tp_dump.h"

// Endpoint table, filled from index 0 upward by build_endpoints; tpLookup stops scanning at the
// first entry with an empty isaid, so filled entries must stay contiguous, and every failing build
// clears its entry.
endpointRec partner[kTpTableSize];
// Count of endpoints built so far. It is raised after each successful build, so a failure partway
// leaves the count of those that succeeded, and int_from_endpoint rejects indexes at or above it.
int num_endpoints = 0;
// Remote-certificate records, indexed by an endpoint's rcert_index; num_remote_certs counts the
// ones built.
remoteCertRec remote_certs[kTpTableSize];
int num_remote_certs = 0;
// Indexed by the caller's choice in load_lcert_table, so entries need not be contiguous; lookups
// scan the whole table and skip entries with an empty iap_reference.
localCertRec lcert_tab[kTpTableSize];
interRec inter_tab[kTpTableSize];
// Counts the interface sections of tpartner.conf that add_interfaces processed, not the inter_tab
// entries that load_inter_table filled.
int num_inter = 0;

using velmor::conf_text;
using velmor::split_list;

namespace {

// Log level at which each record is dumped right after it is stored.
constexpr int kDumpLevel = 0x1000;
// The defaults below replace a value of 0, which conf_number also gives for a missing or
// non-numeric key: ip_port "abc" becomes 6999.
constexpr int kDefaultPort = 6999;
constexpr int64_t kDefaultInactivity = 3600;
constexpr int64_t kDefaultLifetime = 14400;
constexpr int kDefaultMaxInbound = 8;
constexpr const char* kLocalhost = "127.0.0.1";
// PKCS #1 v1.5 needs the 55-byte SHA-1 DigestInfo of the hex digest plus 11
// bytes of padding: a smaller modulus can sign nothing.
constexpr int kMinSigningKeyBits = 528;

// The value's leading decimal digits, 0 without any, saturated at INT_MAX.
int conf_number(CONF* conf, const char* section, const char* key) {
  // Example: "42s" gives 42 and "-5" gives 0, because '-' is not a digit. Since n is at most
  // INT_MAX before each step, n * 10 + 9 fits easily in a long long.
  const char* v = conf_text(conf, section, key);
  long long n = 0;
  for (; v != nullptr && std::isdigit(static_cast<unsigned char>(*v)); ++v) {
    n = n * 10 + (*v - '0');
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

// Copies `text` into a field of `size` bytes; false when it does not fit.
bool fits_copy(char* field, size_t size, const char* text) {
  // The field needs room for the NUL: with size 8 at most 7 characters fit. On failure the field
  // is left untouched.
  const size_t n = std::strlen(text);
  if (n >= size) return false;
  std::memcpy(field, text, n + 1);
  return true;
}

void report_too_long(const char* key, const char* owner, size_t max) {
  ia_log(-1, "ERROR: Value of %s for %s is longer than %zu characters\n", key, owner, max);
}

// ---- Process sections of the system configuration -------------------------

// The transport address of a process section into `out`; false when too long.
bool load_socaddr(CONF* conf, const char* section, const char* default_addr, char* out,
                  const char* kind) {
  // A missing key takes default_addr, or an empty string when that is null; an empty address is
  // still stored and counts as success.
  const char* addr = conf_text(conf, section, "transport_listen_port");
  if (addr == nullptr) {
    addr = default_addr != nullptr ? default_addr : "";
    ia_log(1, "Using default transport socket [%s] for %s process [%s]\n", addr, kind, section);
  }
  if (!fits_copy(out, kSocaddrSize, addr)) {
    report_too_long("transport_listen_port", section, kSocaddrSize - 1);
    return false;
  }
  return true;
}

// Shared bounds check for every table index taken from a caller.
bool valid_table_index(int index) { return index >= 0 && index < kTpTableSize; }

}  // namespace

int init_lcert_table() {
  // Each entry, key and certificate handles included, is replaced by an empty record, so
  // get_lcert_index finds none of the old names.
  for (localCertRec& e : lcert_tab) e = localCertRec{};
  return 0;
}

int init_inter_table() {
  for (interRec& e : inter_tab) e = interRec{};
  // num_inter is reset here as well, although it is only raised while tpartner.conf is read.
  num_inter = 0;
  return 0;
}

// Both loaders build the entry aside and store it only when complete, so a
// failure leaves the entry empty (and its name unfindable).
int load_lcert_table(CONF* conf, const char* section, const char* default_addr, int index) {
  // The arguments are preconditions: a null configuration or section, or an index outside the
  // table, counts as an assertion failure.
  if (conf == nullptr || section == nullptr || !valid_table_index(index)) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return -1;
  }
  // Cleared before anything is checked, so a failed reload removes the old entry instead of
  // keeping it.
  lcert_tab[index] = localCertRec{};
  localCertRec e{};
  if (!fits_copy(e.iap_reference, sizeof e.iap_reference, section)) {
    report_too_long("the section name", section, sizeof e.iap_reference - 1);
    return -1;
  }
  // Any value other than 2 or 3, a missing key (0) included, falls back to version 2 with a
  // warning.
  e.iap_version = conf_number(conf, section, "iaversion");
  if (e.iap_version != 2 && e.iap_version != 3) {
    ia_log(-1, "WARNING: Using %d as the default IA version for iap process [%s]\n", 2, section);
    e.iap_version = 2;
  }
  const char* key_file = conf_text(conf, section, "key");
  if (key_file == nullptr) {
    ia_log(-1, "ERROR: Cannot find REQUIRED field (%s) for iap process [%s]\n", "key", section);
    return -1;
  }
  EVP_PKEY* key = nullptr;
  // Both the return code and the returned handle are checked, so either one failing rejects the
  // section.
  const int key_rc = load_private_key_from_file(key_file, &key);
  e.key.reset(key);
  if (key_rc != 0 || !e.key) {
    ia_log(-1,
           "ERROR: Cannot load local private key [%s]. Format may not be supported or the file "
           "may be invalid\n",
           key_file);
    return -1;
  }
  // Refused here, or every signed message would leave with an empty signature.
  if (const int bits = EVP_PKEY_get_bits(e.key.get()); bits < kMinSigningKeyBits) {
    ia_log(-1, "ERROR: Private key in %s is %d bits, too short to sign (at least %d needed)\n",
           key_file, bits, kMinSigningKeyBits);
    return -1;
  }
  const char* cert_file = conf_text(conf, section, "cert");
  if (cert_file == nullptr) {
    ia_log(-1, "ERROR: Cannot find REQUIRED field (%s) for iap process [%s]\n", "cert", section);
    return -1;
  }
  X509* cert = nullptr;
  // The loader's return value is not used; success is judged only by whether it set the
  // certificate.
  load_cert_struct_from_file(&cert, cert_file);
  e.cert.reset(cert);
  if (!e.cert) {
    ia_log(-1,
           "ERROR: Cannot load local cert [%s] The format may not be supported or the file may "
           "be invalid\n",
           cert_file);
    return -1;
  }
  // The address is read last; pacing_delay is 0 when missing or non-numeric.
  if (!load_socaddr(conf, section, default_addr, e.transport_socaddr, "iap")) return -1;
  e.pacing_delay = conf_number(conf, section, "pacing_delay");
  // Stored only after every check passed; get_lcert_entry hands out the key and certificate held
  // here, so they last until this entry is replaced.
  lcert_tab[index] = std::move(e);
  // The dump reads lcert_tab[index], so it must follow the store.
  if (ia_log_enabled(kDumpLevel)) dump_localCertRec(kDumpLevel, index);
  return 0;
}

int load_inter_table(CONF* conf, const char* section, const char* default_addr, int index) {
  if (conf == nullptr || section == nullptr || !valid_table_index(index)) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return -1;
  }
  // Same pattern as the local-certificate loader: cleared first, stored only when the name and
  // address both fit.
  inter_tab[index] = interRec{};
  interRec e{};
  if (!fits_copy(e.inter_reference, sizeof e.inter_reference, section)) {
    report_too_long("the section name", section, sizeof e.inter_reference - 1);
    return -1;
  }
  if (!load_socaddr(conf, section, default_addr, e.transport_socaddr, "interface")) return -1;
  inter_tab[index] = e;
  if (ia_log_enabled(kDumpLevel)) dump_interRec(kDumpLevel, index);
  return 0;
}

// Any output pointer may be null to skip that value. The certificate and key are the table's own
// handles, not copies, and address must hold kSocaddrSize bytes.
int get_lcert_entry(int index, int* iap_version, X509** cert, EVP_PKEY** key, char* address,
                    int* pacing_delay) {
  if (!valid_table_index(index) || lcert_tab[index].iap_reference[0] == '\0') return -1;
  const localCertRec& e = lcert_tab[index];
  if (iap_version != nullptr) *iap_version = e.iap_version;
  if (cert != nullptr) *cert = e.cert.get();
  if (key != nullptr) *key = e.key.get();
  if (address != nullptr) std::memcpy(address, e.transport_socaddr, kSocaddrSize);
  if (pacing_delay != nullptr) *pacing_delay = e.pacing_delay;
  return 0;
}

// Linear scan of the whole table returning the first match; a null name, or one no loaded section
// has, gives -1.
int get_lcert_index(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kTpTableSize; ++i) {
    if (lcert_tab[i].iap_reference[0] != '\0' && std::strcmp(lcert_tab[i].iap_reference, name) == 0)
      return i;
  }
  return -1;
}

int get_inter_index(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kTpTableSize; ++i) {
    if (inter_tab[i].inter_reference[0] != '\0' &&
        std::strcmp(inter_tab[i].inter_reference, name) == 0)
      return i;
  }
  return -1;
}

// Fails for an empty entry, so an interface whose load failed has no address.
int get_inter_socaddr(int index, char* address) {
  if (!valid_table_index(index) || inter_tab[index].inter_reference[0] == '\0') return -1;
  if (address != nullptr) std::memcpy(address, inter_tab[index].transport_socaddr, kSocaddrSize);
  return 0;
}

// ---- Addresses ------------------------------------------------------------------

void full_ip_string(const char* text, char* out, const char* endpoint_name) {
  // Localhost is written first so every return leaves out holding an address. Text starting with a
  // digit must be a dotted IPv4 address; anything else is resolved by name, IPv4 only, taking the
  // first result.
  std::snprintf(out, kIpAddressSize, "%s", kLocalhost);
  if (text == nullptr || text[0] == '\0') {
    ia_log(-1, "WARNING: Using localhost (127.0.0.1) as default IP address for endpoint [%s]\n",
           endpoint_name != nullptr ? endpoint_name : "");
    return;
  }
  in_addr addr{};
  bool ok = false;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    ok = inet_pton(AF_INET, text, &addr) == 1;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) == 0 && found != nullptr) {
      addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
      ok = true;
    }
    // Freed on every path where a result list was returned, even when the lookup reported failure.
    if (found != nullptr) freeaddrinfo(found);
  }
  // The address is written back in dotted form; a failed parse or lookup falls back to localhost
  // with an error, so a bad name never fails the endpoint.
  if (!ok || inet_ntop(AF_INET, &addr, out, kIpAddressSize) == nullptr) {
    std::snprintf(out, kIpAddressSize, "%s", kLocalhost);
    ia_log(-1, "ERROR: Invalid IP address found (%s), using (127.0.0.1) as default\n", text);
  }
}

// ---- Lookups ----------------------------------------------------------------

namespace {

// `id` without its trailing blanks equals `configured` (never when empty).
bool isa_id_equals(const char* id, const char* configured) {
  // ISA identifiers are blank-padded to a fixed width: "AB12   " matches "AB12", and an all-blank
  // id matches nothing.
  size_t n = std::strlen(id);
  while (n > 0 && id[n - 1] == ' ') --n;
  return n > 0 && std::strlen(configured) == n && std::memcmp(id, configured, n) == 0;
}

// Every kind except the name lookup also requires an equal priority; the name lookup ignores
// priority and second.
bool matches(const endpointRec& e, const char* name, const char* second, int priority, int flag) {
  switch (flag) {
    case kLookupIsaIds:
      return e.priority == priority && isa_id_equals(name, e.local_partner_id) &&
             isa_id_equals(second, e.remote_partner_id);
    case kLookupAddress:
      return e.priority == priority && std::strcmp(name, e.ip_address) == 0;
    case kLookupSubject: {
      // An empty subject never matches, and an endpoint whose rcert_index is outside the table is
      // skipped rather than read.
      if (e.priority != priority || name[0] == '\0' || !valid_table_index(e.rcert_index)) {
        return false;
      }
      return std::strcmp(name, remote_certs[e.rcert_index].certificate_common_name) == 0;
    }
    default:
      return std::strcmp(name, e.isaid) == 0;
  }
}

}  // namespace

// Returns the index of the first matching endpoint, or -1.
int tpLookup(const char* name, const char* second, int priority, int lookup_flag) {
  if (name == nullptr) return -1;
  // Negative flags are assertion failures and flags above kLookupName are logged as unknown, so
  // kLookupName must stay the highest flag.
  if (lookup_flag < 0) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return -1;
  }
  if (lookup_flag > kLookupName) {
    ia_log(-1, "ERROR: internal error encountered in tpLookup(): unknown lookup_flag = %d found\n",
           lookup_flag);
    return -1;
  }
  // Only the ISA-id lookup uses second, and it cannot match without it.
  if (lookup_flag == kLookupIsaIds && second == nullptr) return -1;
  // The scan ends at the first empty entry, relying on the table being filled without gaps.
  for (int i = 0; i < kTpTableSize && partner[i].isaid[0] != '\0'; ++i) {
    if (matches(partner[i], name, second, priority, lookup_flag)) return i;
  }
  return -1;
}

// Selector 1 gives rcert_index, 2 lcert_index and 3 inter_index; any other selector gives -1.
int int_from_endpoint(int index, int selector) {
  if (index < 0 || index >= num_endpoints) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return -1;
  }
  switch (selector) {
    case 1:
      return partner[index].rcert_index;
    case 2:
      return partner[index].lcert_index;
    case 3:
      return partner[index].inter_index;
    default:
      return -1;
  }
}

// Selector 1 inactivity, 2 lifetime, 3 bidirectional flag, 4 maximum inbound connections. The
// stored values are never negative, so -1 means only a bad index or selector.
int64_t int_from_remote_cert(int index, int selector) {
  if (index < 0 || index >= num_remote_certs) {
    ia_assert_failed("ia_tpdbsup_ng", __LINE__);
    return -1;
  }
  const remoteCertRec& r = remote_certs[index];
  switch (selector) {
    case 1:
      return r.inactivity_dur;
    case 2:
      return r.lifetime_dur;
    case 3:
      return r.bidirectional_flag;
    case 4:
      return r.max_inbound_connections;
    default:
      return -1;
  }
}

// The number of remote certificates, so valid indexes lie below it.
int maxCertIndex() { return num_remote_certs; }

// ---- Reading the trading-partner file --------------------------------------

namespace {

// One read of the file: the parsed text and its path for the messages.
struct TpFile {
  // Parsed file shared by every builder below; path is used only in messages.
  CONF* conf;
  const char* path;
};

void report_required(const TpFile& f, const char* key) {
  ia_log(-1,
         "ERROR: Cannot find REQUIRED field (%s) in the Trading Partner configuration file (%s).\n",
         key, f.path);
}

void report_no_endpoints(const TpFile& f) {
  ia_log(-1,
         "ERROR: Cannot find any endpoints in the %s field in the Trading Partner configuration "
         "file (%s).\n",
         "endpoints", f.path);
}

// The `endpoints` list of `section`; empty (after the message) when missing.
bool endpoint_list(const TpFile& f, const char* section, std::vector<std::string>* names) {
  // A missing key and an empty list fail with different messages; both leave names unusable.
  const char* text = conf_text(f.conf, section, "endpoints");
  if (text == nullptr) {
    report_required(f, "endpoints");
    return false;
  }
  *names = split_list(text, velmor::kCommaOrSpace);
  if (names->empty()) {
    report_no_endpoints(f);
    return false;
  }
  return true;
}

// A required text key of an endpoint copied into its field.
bool endpoint_id(const TpFile& f, const char* e, const char* key, char* field, size_t size) {
  // Fails on a missing key or a value too long for the field with its NUL.
  const char* v = conf_text(f.conf, e, key);
  if (v == nullptr) {
    ia_log(-1, "ERROR: Required %s entry for endpoint %s is missing\n", key, e);
    return false;
  }
  if (!fits_copy(field, size, v)) {
    report_too_long(key, e, size - 1);
    return false;
  }
  return true;
}

// Index of `word` in `names` plus one, or 0 when it is none of them.
int code_of(const char* word, const char* const* names, int count) {
  // A null word gives 0. Comparison is exact and case-sensitive: "SIGNED_EDI" gives 3,
  // "signed_edi" gives 0.
  for (int i = 0; word != nullptr && i < count; ++i) {
    if (std::strcmp(word, names[i]) == 0) return i + 1;
  }
  return 0;
}

// A word's code is its position plus one, so reordering these arrays changes the codes stored in
// endpointRec.
constexpr const char* kMessageNames[] = {"BASIC_EDI", "INTEGRITY_EDI", "SIGNED_EDI"};
constexpr const char* kReceiptNames[] = {"NO_RECEIPT", "BASIC_RECEIPT", "INTEGRITY_RECEIPT",
                                         "SIGNED_RECEIPT"};

// The four format keys of an endpoint, their words and the default a missing
// key takes (with its warning).
struct FormatKey {
  const char* key;
  // Member pointer, so one loop can fill four different fields.
  int32_t endpointRec::*field;
  const char* const* names;
  int count;
  int fallback;
  const char* missing;  // the warning, with the endpoint's name
};

constexpr FormatKey kFormatKeys[] = {
    {"ia_message_to_tp", &endpointRec::ia_message_to_tp, kMessageNames, 3, kBasicEdi,
     "WARNING: Using BASIC_EDI as default IA EDI message format for endpoint [%s]\n"},
    {"ia_message_from_tp", &endpointRec::ia_message_from_tp, kMessageNames, 3, kBasicEdi,
     "WARNING: Using BASIC_EDI as default IA EDI message format for endpoint partner [%s]\n"},
    {"ia_receipt_from_tp", &endpointRec::ia_receipt_from_tp, kReceiptNames, 4, kNoReceipt,
     "WARNING: Using NO_RECEIPT as default IA receipt format required for endpoint [%s]\n"},
    {"ia_receipt_to_tp", &endpointRec::ia_receipt_to_tp, kReceiptNames, 4, kNoReceipt,
     "WARNING: Using NO_RECEIPT as default IA receipt format required for endpoint [%s]\n"},
};

// A misspelt word must not quietly become the weakest kind (a typo in
// ia_message_from_tp = SIGNED_EDI would accept unsigned messages): a word
// that is present but unknown fails the file; only a missing key (or an empty
// one) takes the default.
bool read_formats(const TpFile& f, const char* e, endpointRec& p) {
  // Returns at the first unknown word; fields already set in p are discarded when
  // build_one_endpoint clears the record.
  for (const FormatKey& k : kFormatKeys) {
    const char* word = conf_text(f.conf, e, k.key);
    if (word == nullptr) {
      ia_log(-1, k.missing, e);
      p.*k.field = k.fallback;
      continue;
    }
    p.*k.field = code_of(word, k.names, k.count);
    if (p.*k.field == 0) {
      ia_log(-1,
             "ERROR: Unknown value %s of %s for endpoint %s in Trading Partner configuration file "
             "(%s).\n",
             word, k.key, e, f.path);
      return false;
    }
  }
  return true;
}

// The format words of [default] are checked on their own: NCONF hands them to
// every endpoint that lacks the key, and an error naming only that endpoint
// would send the reader to the wrong section.
bool default_formats_known(const TpFile& f) {
  // Only keys present in [default] are checked; a missing one is left to each endpoint's fallback.
  for (const FormatKey& k : kFormatKeys) {
    const char* word = conf_text(f.conf, "default", k.key);
    if (word != nullptr && code_of(word, k.names, k.count) == 0) {
      ia_log(-1,
             "ERROR: Unknown value %s of %s in section [default] of the Trading Partner "
             "configuration file (%s).\n",
             word, k.key, f.path);
      return false;
    }
  }
  return true;
}

// Fills partner[i] from endpoint section `e` reached through IAP `iap`.
int build_one_endpoint(const TpFile& f, const char* e, const char* iap, int i) {
  // Every failure resets the record so no half-filled entry survives; the entry's isaid is the
  // endpoint's section name.
  endpointRec& p = partner[i];
  p = endpointRec{};
  if (!fits_copy(p.isaid, sizeof p.isaid, e)) {
    ia_log(-1, "ERROR: endpoint name too long %s\n", e);
    p = endpointRec{};
    return -1;
  }
  // Gives -1 when no local-certificate section was loaded under this IAP name; that is not treated
  // as an error here.
  p.lcert_index = get_lcert_index(iap);
  if (!endpoint_id(f, e, "local_partner_id", p.local_partner_id, sizeof p.local_partner_id) ||
      !endpoint_id(f, e, "remote_partner_id", p.remote_partner_id, sizeof p.remote_partner_id)) {
    p = endpointRec{};
    return -1;
  }
  // The address is resolved once, at load; a missing one becomes localhost with a warning.
  full_ip_string(conf_text(f.conf, e, "ip_address"), p.ip_address, e);
  p.ip_port = conf_number(f.conf, e, "ip_port");
  if (p.ip_port == 0) {
    ia_log(-1, "WARNING: Using %d as default standard server IP port for endpoint [%s]\n",
           kDefaultPort, e);
    p.ip_port = kDefaultPort;
  }
  // These three are 0 when missing; unlike ip_port they take no default.
  p.priority = conf_number(f.conf, e, "priority");
  p.session_timeout = conf_number(f.conf, e, "session_timeout");
  p.server_status = conf_number(f.conf, e, "server_status");
  if (!read_formats(f, e, p)) {
    p = endpointRec{};
    return -1;
  }
  // rcert_index and inter_index start at 0 and are overwritten only for endpoints that a
  // remote-certificate or interface section lists.
  p.flavor = 1;
  p.rcert_index = 0;
  p.inter_index = 0;
  if (ia_log_enabled(kDumpLevel)) dump_endpointRec(kDumpLevel, i);
  return 0;
}

// Indexes run on across sections: L1 listing e1, e2 and L2 listing e3 fill partner[0] to
// partner[2]. A name listed twice gets two entries, and the name lookup finds the first.
int build_endpoints(const TpFile& f, const char* list) {
  const std::vector<std::string> locals = split_list(list, velmor::kCommaOrSpace);
  if (locals.empty()) {
    ia_log(-1,
           "ERROR: Cannot find any local certs in the %s field in the Trading Partner "
           "configuration file (%s).\n",
           "local_certificates", f.path);
    return -1;
  }
  int i = 0;
  for (const std::string& l : locals) {
    const char* iap = conf_text(f.conf, l.c_str(), "iap_name");
    if (iap == nullptr) {
      ia_log(-1, "ERROR: Required %s entry for local Cert %s is missing\n", "iap_name", l.c_str());
      return -1;
    }
    std::vector<std::string> names;
    if (!endpoint_list(f, l.c_str(), &names)) return -1;
    for (const std::string& e : names) {
      if (i >= kTpTableSize) {
        ia_log(-1, "ERROR: Too many endpoints in Trading Partner configuration file: %s\n", f.path);
        return -1;
      }
      if (build_one_endpoint(f, e.c_str(), iap, i) != 0) return -1;
      // Raised after each success so that the count matches the entries built if a later one
      // fails.
      num_endpoints = ++i;
    }
  }
  return 0;
}

// Endpoint index of every name in the `endpoints` list of `section`; false
// (after the message) when the list is missing, empty or names an endpoint
// that no local-certificate section created.
bool listed_endpoints(const TpFile& f, const char* section, std::vector<int>* indexes) {
  // Uses the name lookup, so the endpoints must already be built; read_parsed orders the steps for
  // that.
  std::vector<std::string> names;
  if (!endpoint_list(f, section, &names)) return false;
  for (const std::string& e : names) {
    const int x = tpLookup(e.c_str(), nullptr, 0, kLookupName);
    if (x < 0) {
      ia_log(-1,
             "ERROR: Unknown endpoint %s listed in section %s of the Trading Partner "
             "configuration file (%s).\n",
             e.c_str(), section, f.path);
      return false;
    }
    indexes->push_back(x);
  }
  return true;
}

int build_one_remote_cert(const TpFile& f, const char* r, int j) {
  remoteCertRec& c = remote_certs[j];
  c = remoteCertRec{};
  const char* cn = conf_text(f.conf, r, "certificate_common_name");
  if (cn == nullptr) {
    ia_log(-1, "ERROR: Required %s entry for  Cerificate %s is missing\n",
           "certificate_common_name", r);
    return -1;
  }
  if (!fits_copy(c.certificate_common_name, sizeof c.certificate_common_name, cn)) {
    report_too_long("certificate_common_name", r, sizeof c.certificate_common_name - 1);
    return -1;
  }
  c.msg_retry_limit = conf_number(f.conf, r, "msg_retry_limit");
  c.receipt_timeout = conf_number(f.conf, r, "receipt_timeout");
  c.inactivity_dur = conf_number(f.conf, r, "inactivity_dur");
  // Zero, missing or non-numeric, becomes 3600; lifetime and inbound connections below take 14400
  // and 8 the same way.
  if (c.inactivity_dur == 0) c.inactivity_dur = kDefaultInactivity;
  c.lifetime_dur = conf_number(f.conf, r, "lifetime_dur");
  if (c.lifetime_dur == 0) c.lifetime_dur = kDefaultLifetime;
  c.max_inbound_connections = conf_number(f.conf, r, "max_inbound_connections");
  if (c.max_inbound_connections == 0) c.max_inbound_connections = kDefaultMaxInbound;
  // Any value switches it on, "no" included: installed files rely on it.
  c.bidirectional_flag = conf_text(f.conf, r, "bidirectional_flag") != nullptr ? 1 : 0;
  // Dumped before its endpoint list is checked, so a dump can show a record whose section then
  // fails.
  if (ia_log_enabled(kDumpLevel)) dump_remoteCertRec(kDumpLevel, j);
  std::vector<int> indexes;
  if (!listed_endpoints(f, r, &indexes)) return -1;
  // An endpoint listed under two remote-certificate sections keeps the later one's index.
  for (int x : indexes) partner[x].rcert_index = j;
  return 0;
}

int build_remote_certs(const TpFile& f, const char* list) {
  const std::vector<std::string> names = split_list(list, velmor::kCommaOrSpace);
  if (names.empty()) {
    ia_log(-1,
           "ERROR: Cannot find any remote certs in the %s field in the Trading Partner "
           "configuration file (%s).\n",
           "trading_partners", f.path);
    return -1;
  }
  int j = 0;
  for (const std::string& r : names) {
    // The count is checked before each build, so at most kTpTableSize records are written.
    if (j >= kTpTableSize) {
      ia_log(-1, "ERROR: Too many remote certs in Trading Partner configuration file: %s\n",
             f.path);
      return -1;
    }
    if (build_one_remote_cert(f, r.c_str(), j) != 0) return -1;
    num_remote_certs = ++j;
  }
  return 0;
}

int add_interfaces(const TpFile& f, const char* list) {
  const std::vector<std::string> names = split_list(list, velmor::kCommaOrSpace);
  if (names.empty()) {
    ia_log(-1,
           "ERROR: Cannot find any interfaces in the %s field in the Trading Partner "
           "configuration file (%s).\n",
           "local_interfaces", f.path);
    return -1;
  }
  int k = 0;
  for (const std::string& n : names) {
    const char* int_name = conf_text(f.conf, n.c_str(), "int_name");
    if (int_name == nullptr) {
      ia_log(-1, "ERROR: Required %s entry for interface %s is missing\n", "int_name", n.c_str());
      return -1;
    }
    // Gives -1 when int_name names no loaded interface section, and -1 is stored into the listed
    // endpoints as it is.
    const int x = get_inter_index(int_name);
    std::vector<int> indexes;
    if (!listed_endpoints(f, n.c_str(), &indexes)) return -1;
    // As with remote certificates, the last interface section listing an endpoint wins.
    for (int e : indexes) partner[e].inter_index = x;
    num_inter = ++k;
  }
  return 0;
}

// Leaves lcert_tab and inter_tab alone; those come from the process sections, loaded by their own
// calls.
void clear_partner_tables() {
  for (endpointRec& p : partner) p = endpointRec{};
  for (remoteCertRec& r : remote_certs) r = remoteCertRec{};
  num_endpoints = 0;
  num_remote_certs = 0;
  num_inter = 0;
}

// All three lists must exist before anything is built. Endpoints come first because remote
// certificates and interfaces attach to them by name lookup.
int read_parsed(const TpFile& f) {
  const char* keys[] = {"trading_partners", "local_certificates", "local_interfaces"};
  const char* lists[3];
  for (int n = 0; n < 3; ++n) {
    lists[n] = conf_text(f.conf, "default", keys[n]);
    if (lists[n] == nullptr) {
      report_required(f, keys[n]);
      return -1;
    }
  }
  if (!default_formats_known(f)) return -1;
  if (int rc = build_endpoints(f, lists[1]); rc != 0) return rc;
  if (build_remote_certs(f, lists[0]) != 0) return -1;
  return add_interfaces(f, lists[2]);
}

}  // namespace

// Tables are cleared first so nothing from an earlier read survives; a failure partway leaves the
// entries built before it.
int read_TPfile(const char* path) {
  clear_partner_tables();
  const char* shown = path != nullptr ? path : "";
  velmor::ConfPtr conf(NCONF_new(nullptr));
  long eline = 0;
  // eline stays 0 when the object could not be made or the path is null. The OpenSSL error queue
  // is emptied so the parse error is not reported again by later calls.
  if (!conf || path == nullptr || NCONF_load(conf.get(), path, &eline) <= 0) {
    ERR_clear_error();
    ia_log(-1, "ERROR: Error on line %ld of the Trading Partner configuration file (%s)\n", eline,
           shown);
    return -1;
  }
  const int rc = read_parsed(TpFile{conf.get(), shown});
  if (rc != 0) return rc;
  // Verbose runs dump each endpoint at level -2 after a successful read.
  if (verbose_flag != 0) {
    for (int i = 0; i < num_endpoints; ++i) dump_tradingPartnerRec(-2, i);
  }
  return 0;
}
