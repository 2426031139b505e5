// Empty IA-format routines for the programs that handle no IA messages: no
// object identifiers to register and no certificates to dump.
#include "common/ia_hooks.h"

void load_iaObjectIdentifiers() {}
void dump_x509_cert(int, X509*) {}
