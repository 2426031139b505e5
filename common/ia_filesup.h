// File-system helpers shared by the programs.
#pragma once

int iFileExists(const char* path);  // 1 exists, 2 missing or empty path
int iFileRemove(const char* path);  // 0 removed, -1 otherwise
// Renames source to "<directory>/<name>"; with `fatal`, a source that exists
// but cannot be renamed ends the process.
int safe_rename(const char* source, const char* name, const char* directory, int fatal);
// Renames without ever replacing an existing file (renameat2 with
// RENAME_NOREPLACE, or a hard link where the file system lacks the flag): 0,
// or -1 with errno set (EEXIST when `target` is in use).
int rename_no_replace(const char* source, const char* target);
const char* basename2(const char* path);
int millisleep(int milliseconds);
int verify_dir(const char* path);
int vVerifyFile(const char* path, const char* label);
