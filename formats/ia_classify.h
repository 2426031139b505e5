// Classifier of received IA messages: the first byte tells an Issue 3 message
// kind; an Issue 2 message (a SEQUENCE) is named by the first OBJECT
// IDENTIFIER met in a depth-first walk of its encoding.
#pragma once

#include <cstddef>

// Results of asn1_parse2 beyond "identifier found" (0).
constexpr int kAsn1WalkEnded = 1;          // the buffer ended without an identifier
constexpr int kAsn1WalkEndOfContents = 2;  // an end-of-contents element ended the level
constexpr int kAsn1BadEncoding = -1;       // malformed header, bad identifier, too deep
constexpr int kAsn1TooLong = -2;           // constructed length beyond the buffer

// Writes the kind name of `msg` into `name` (size `name_size`, callers pass
// 80) and returns 0 or positive; negative when the message is not an IA
// message or is malformed (logged at level -1).
int mk_ASN1_parse(const unsigned char* msg, int len, char* name, int name_size);

// Walks the DER/BER elements at *cursor (`length` bytes) depth first and
// writes the text of the first OBJECT IDENTIFIER into `name`: its long name
// when OpenSSL knows it, else its short name, else the dotted number (cut to
// the buffer). Returns 0 when one was found, kAsn1WalkEnded or
// kAsn1WalkEndOfContents when none was, negative on a malformed encoding.
// Advances *cursor past what was walked; where it stops after a negative
// result is unspecified.
int asn1_parse2(const unsigned char** cursor, long length, char* name, int name_size);
