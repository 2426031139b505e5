// The IA object-identifier table and its registration with OpenSSL's object
// table, done once at process start before any thread builds or classifies a
// message; afterwards the object table is only read.
#include "formats/ia_oids.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"

// The first ten rows use runs of blanks between columns, the last two single
// tabs; every row ends with a blank before its newline.
const char oid_buf[] =
    "1.2.840.113549.1.1.5    RSA_SHA1        receiptSignitureAlgorthm \n"
    "1.3.6.1.4.1.3576.7      IA_X12          eciaAscX12Edi \n"
    "1.3.6.1.4.1.3576.8      IA_EDIFACT      eciaEdifact \n"
    "1.3.6.1.4.1.3576.9      IA_NON_EDI      eciaNonEdi \n"
    "1.3.6.1.4.1.3576.7.1    IA_EDI_1        plainEDImessage \n"
    "1.3.6.1.4.1.3576.7.2    IA_EDI_2        signedEDImessage \n"
    "1.3.6.1.4.1.3576.7.5    IA_EDI_3        integrityEDImessage \n"
    "1.3.6.1.4.1.3576.7.65   IA_R_1          iaReceiptMessage \n"
    "1.3.6.1.4.1.3576.7.97   IA_S_1          iaStatusMessage \n"
    "1.3.14.3.2.26           SHA1            SHA1digestAlgorthm \n"
    "1.2.840.10067.32\tIA_V3_BASIC\tbasicIAmessage \n"
    "1.2.840.10068.32\tIA_V3_ENHAN\tiaEnhancedMessage \n"
    "\n";

namespace {

constexpr size_t kRowSize = 512;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One row split in place: pointers into the caller's work buffer, null for an
// absent part.
struct OidRow {
  const char* oid = nullptr;
  const char* short_name = nullptr;
  const char* long_name = nullptr;
};

// Splits a NUL-terminated row: the OID is the leading run of digits and dots,
// the short name the next run of non-blanks, the long name all that remains
// (its trailing blank included). The character after each of the first two
// columns is cut off, whatever it is.
OidRow split_row(char* row) {
  OidRow out;
  char* p = row;
  while (*p != '\0' && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.')) ++p;
  out.oid = row;
  if (*p == '\0') return out;
  *p++ = '\0';
  while (is_blank(*p)) ++p;
  char* short_name = p;
  while (*p != '\0' && !is_blank(*p)) ++p;
  if (p != short_name) out.short_name = short_name;
  if (*p == '\0') return out;
  *p++ = '\0';
  while (is_blank(*p)) ++p;
  if (*p != '\0') out.long_name = p;
  return out;
}

const char* or_null(const char* s) { return s != nullptr ? s : "null"; }

}  // namespace

int OBJ_create_objects2(const char* table) {
  if (table == nullptr) return 0;
  int added = 0;
  const char* next = table;
  while (*next != '\0') {
    const char* nl = std::strchr(next, '\n');
    const size_t row_len = nl != nullptr ? static_cast<size_t>(nl - next) : std::strlen(next);
    char row[kRowSize];
    const size_t copy = row_len < kRowSize - 1 ? row_len : kRowSize - 1;
    std::memcpy(row, next, copy);
    row[copy] = '\0';
    next += row_len + (nl != nullptr ? 1 : 0);

    if (!std::isalnum(static_cast<unsigned char>(row[0]))) break;
    const OidRow parts = split_row(row);
    if (parts.oid[0] == '\0') break;

    ia_log(16, "oid = %s\n", parts.oid);
    ia_log(16, "  short name = %s\n", or_null(parts.short_name));
    ia_log(16, "  long name = %s\n", or_null(parts.long_name));

    // OpenSSL 3 refuses identifiers and names it already knows (the SHA1 and
    // RSA_SHA1 rows); its built-in objects stay in charge, so skip the row and
    // keep its complaint off the thread's error queue.
    ERR_set_mark();
    const int nid = OBJ_create(parts.oid, parts.short_name, parts.long_name);
    ERR_pop_to_mark();
    if (nid == NID_undef) {
      ia_log(16, "  not added, already known to OpenSSL\n");
      continue;
    }
    ++added;
  }
  ia_log(16, "Number of new ASN.1 Objects added = %d\n", added);
  return added;
}

void load_iaObjectIdentifiers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ia_log(16, "++ IA specific ASN.1 Object Identifiers +++\n");
    if ((debug_level & 16) != 0) dump_raw_input(oid_buf, static_cast<int>(std::strlen(oid_buf)));
    ia_log(16, "++++++ End of IA ASN.1 OIDs +++++++++++++++\n");
    ia_log(16, "Adding ASN.1 Object Identifiers\n");
    OBJ_create_objects2(oid_buf);
  });
}
