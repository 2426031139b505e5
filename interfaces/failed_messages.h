// Failed-message files: the buffers of a failed transaction, each in a new
// file of the failed or invalid-message directory named after its seq_id.
#pragma once

// The kind of a saved buffer, also the start of its file's name.
inline constexpr const char* kFailedTextKind = "ascii";    // document text
inline constexpr const char* kFailedMessageKind = "asn1";  // encoded or invalid IA message

// Each saves `length` bytes in a new file of `directory` named after seq_id:
// "ascii-" document text, "asn1-" encoded IA message, "asn1-" invalid
// message. 0 once the file is written, 1 for an empty buffer (no file), or -1
// after logging why the file was skipped. The digest of an invalid message is
// not written: the file holds the message bytes only.
int log_failed_transaction(const char* data, int length, const int seq_id[3],
                           const char* directory);
int log_sslfailed_transaction(const char* data, int length, const int seq_id[3],
                              const char* directory);
int log_sslinvalid_message(const char* data, int length, const char* digest, const int seq_id[3],
                           const char* directory);
