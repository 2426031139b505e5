// The IAP's TLS sides: the client that writes outbound items to partners, the
// server that accepts partners and reads their messages, and what both share
// (certificate verification, protocol choice, message framing, diagnostics).
//
// Ownership: an SSL object lives in the connection table entry while its
// connection is open and is freed only by the close of its side
// (SSLv3_client_close, SSLv3_server_close, through the frame's close_ssl), or
// by the function that created it when it fails before handing it on. An
// Issue 2 outbound SSL object stays in its session-cache slot for the life of
// the process so that its session is offered again.
#pragma once

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/tctl.h"

namespace velmor::iap {

// Limits of the framing of inbound messages.
inline constexpr int kLeadingBytes = 10;                      // read one byte at a time
inline constexpr int kInitialBufferSize = 81920;              // allocated per message
inline constexpr int kRecordedBufferSize = 65536;             // what ibuf_length says
inline constexpr long kMaxMessageLength = 16L * 1024 * 1024;  // announced length refused above
inline constexpr int kMaxChainDepth = 4;  // depth 0 is the peer's own certificate
inline constexpr int kUtcTimeTextSize = 64;
inline constexpr char kSessionIdContext[] = "Velmor-sid_ctx";

}  // namespace velmor::iap

// ---- Shared -------------------------------------------------------------------
// Verification callback of both contexts. Keeps the library's verdict (a chain
// the library refuses is refused) and adds the depth, validity and issuer
// checks with their log lines.
int PKI_verify_cert(int ok, X509_STORE_CTX* ctx);
// Decodes the DER length field at `bytes` (`available` bytes there): the
// number of bytes of the whole message that follow the first `available` + 1.
// 0, or -1 for a length this system does not frame (indefinite, a field longer
// than the bytes available, above kMaxMessageLength, or a message that ends
// within the bytes already read) with *remaining unset.
int uiGetDERlength(const unsigned char* bytes, int available, unsigned int* remaining);
// "Mon dd hh:mm:ss yyyy GMT" or "Bad time value" into `buf`
// (kUtcTimeTextSize bytes); returns `buf`.
char* ASN1_UTCTIME_str(const ASN1_UTCTIME* tm, char* buf);
void ia_ssl_state_info_callback(const SSL* ssl, int where, int ret);
void print_session_stats(SSL_CTX* ctx);
void dump_ssl(int level, const SSL* ssl);
void print_peer_certs(int level, SSL* ssl, bool with_chain, bool with_pem);

// ---- Server side --------------------------------------------------------------
int SSLv3_server_init(tctl* rec);
// Accepts a partner on `fd` (blocking socket): handshake within the handshake
// limit, client certificate, partner by CN and priority (sets rec->tp_index),
// inbound count. 0 with *ssl set; -1 or -9 (limit reached) after reporting,
// with nothing left open but the socket, which the caller closes.
int SSLv3_server_conn(tctl* rec, SSL** ssl, int fd);
// Reads one IA message into the record's input buffer and attaches the
// partner's certificate. 0 or more on success, negative after reporting.
int SSLv3_read(tctl* rec, SSL* ssl);
// Ends one received message: Issue 2 shuts the connection down, uncounts it
// and answers -1 (the caller closes); Issue 3 answers 0 (stays open).
int SSLv3_read_done(tctl* rec, SSL* ssl);
// Closes an inbound connection's TLS side, uncounts it once, frees `ssl`.
int SSLv3_server_close(tctl* rec, SSL* ssl, int fd, int direction);

// ---- Client side --------------------------------------------------------------
int SSLv3_client_init(tctl* rec);
// Opens a connection to the record's destination (Issue 2 through the
// endpoint's session-cache slot). 0 with *ssl and *fd set, or -1 after
// reporting.
int SSLv3_client_conn(tctl* rec, SSL** ssl, int* fd);
// Connect and handshake; creates *ssl when null. 0, -6, -7, -8 or -9.
int SSLv3_client(tctl* rec, SSL** ssl, int* fd);
// Stores the pending receipt (EDI messages) and writes the payload. 0, -13, or
// the store's failure value.
int SSLv3_write(tctl* rec, SSL* ssl);
// Reports success; Issue 2 shuts down, releases the slot and answers -1;
// Issue 3 answers 0.
int SSLv3_write_done(tctl* rec, SSL* ssl, int fd);
// Closes an outbound connection: Issue 3 shuts down, closes the socket and
// frees `ssl`; Issue 2 closes the socket (the slot keeps `ssl`).
int SSLv3_client_close(tctl* rec, SSL* ssl, int fd);
