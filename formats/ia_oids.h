// The IA object identifiers: the table text and its registration with the
// OpenSSL object table, so builders name identifiers by short name (IA_EDI_1,
// ...) and the classifier turns received identifiers into long names.
#pragma once

// Twelve rows "OID  short-name  long-name \n" followed by an empty line. Each
// long name keeps its trailing blank; consumers compare only its leading
// characters.
extern const char oid_buf[];

// Registers every row of `table` with OBJ_create and returns how many objects
// were added. A row OpenSSL refuses (an identifier or name it already knows)
// is skipped, not fatal. Logs the rows and the count at debug level 16.
int OBJ_create_objects2(const char* table);

// Registers oid_buf; the first call of the process does the work, later calls
// return at once (the table must not be registered twice).
void load_iaObjectIdentifiers();
