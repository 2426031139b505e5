// The error catalogue iaErrors: one row per transaction status code with its
// alert and fatal flags and its message, and the lookups by code.
#include "common/error_catalogue.h"

#include <cstring>

// clang-format off
const ia_error_row iaErrors[] = {
    {kStatusNoLocalCert, 1, 0, "Cannot find a required local certificate for this message. Skipping message."},
    {kStatusTooManyThreads, 1, 0, "Refused inbound connection due to too many incoming messages, No data has been lost"},
    {kStatusFailoverReadFull, 1, 0, "Cannot read data due to FAILOVER being full, Some data may be lost!"},
    {kStatusFailoverFull, 1, 0, "Refused inbound connection due to FAILOVER being full, No data has been lost"},
    {kStatusConnNotFound, 1, 0, "Cannot find a connection in the internal connection table"},
    {kStatusConnNotFound1, 1, 0, "Cannot find a connection in the internal connection table1"},
    {kStatusConnNotFound2, 1, 0, "Cannot find a connection in the internal connection table2"},
    {kStatusConnNotFound3, 1, 0, "Cannot find a connection in the internal connection table3"},
    {kStatusConnNotFound4, 1, 0, "Cannot find a connection in the internal connection table4"},
    {kStatusConnNotFound5, 1, 0, "Cannot find a connection in the internal connection table5"},
    {kStatusConnNotFound6, 1, 0, "Cannot find a connection in the internal connection table6"},
    {kStatusConnNotCreated, 1, 0, "Cannot create a new connection in the internal connection table"},
    {kStatusPendingNotStored, 1, 0, "Cannot store pending receipt due to internal error"},
    {kStatusTooManyConnections, 1, 0, "This Trading Partner has too many connections open, Cannot accept additional "
               "connections until active connections are closed."},
    {kStatusCannotStart, 1, 0, "Cannot start process due to an internal error"},
    {kStatusListenFailed, 1, 0, "Internal listen process has failed"},
    {kStatusCannotSend, 1, 0, "This process cannot send the internal message to another process"},
    {kStatusCannotReceive, 1, 0, "This process cannot receive an internal message from another process"},
    {kStatusInactivePartner, 1, 0, "Received an IA message from an inactive Trading Partner"},
    {kStatusKindNotAllowed, 1, 0, "IA Message not supported for this trading partner was received"},
    {kStatusStatusNotPiped, 1, 0, "Cannot send IAstatus message to receipt client process via pipe"},
    {kStatusStatusNotSaved, 1, 0, "Cannot save an IAstatus message as a file"},
    {kStatusPendingNotRemoved, 1, 0, "Cannot remove the pending receipt record"},
    {kStatusReceiptNotBuilt, 0, 0, "Cannot build receipt for return"},
    {kStatusReceiptNotSent, 1, 0, "Cannot send receipt for received message to remote IA"},
    {kStatusTibcoWrite, 1, 0, "Cannot write tibco EDI message"},
    {kStatusSocketWrite, 1, 0, "Cannot write EDI message to socket"},
    {kStatusPipeWrite, 1, 0, "Cannot write EDI message to pipe"},
    {kStatusNoPendingMatch, 1, 0, "No matching receipt record found for received receipt"},
    {kStatusNoPartnerName, 1, 0, "Trading Partner ID missing from IAstatus message received"},
    {kStatusNoIsa, 1, 0, "ISA segment missing from receipt message received"},
    {kStatusStatusNotBuilt, 1, 0, "Cannot generate an IA Status message"},
    {kStatusNoCaCert, 1, 0, "CA Certificate which signed local certificate is missing"},
    {kStatusNoOwnCert, 1, 0, "Own local certificate is missing"},
    {kStatusReceiptNotSaved, 1, 0, "Cannot save receipt message as a file"},
    {kStatusEdiNotSaved, 1, 0, "Cannot save EDI message as a file"},
    {kStatusCannotOpenOutput, 1, 0, "Cannot open output file"},
    {kStatusCannotWriteOutput, 1, 0, "Cannot write to output file"},
    {kStatusUnsupportedType, 1, 0, "Encountered unsupported message type"},
    {kStatusEdiNotBuilt, 1, 0, "Cannot generate EDI message file"},
    {kStatusEdiKind, 1, 1, "Unknown (and unsupported) EDI message type set in Trading Partner configuration file"},
    {kStatusReceiptKind, 1, 1, "Unknown (and unsupported) Receipt message type set in Trading Partner configuration "
               "file"},
    {kStatusGeneric, 1, 0, "Generic Error"},
    {kStatusNoMemory1, 1, 0, "Internal memory allocation problem encountered #1"},
    {kStatusNoMemory2, 1, 0, "Internal memory allocation problem encountered #2"},
    {kStatusNoClientSocket, 1, 0, "Cannot create client socket for reading data"},
    {kStatusCannotReadCert, 1, 0, "Cannot read own certificate"},
    {kStatusCannotReadKey, 1, 0, "Cannot read own private key"},
    {kStatusOk, 0, 0, "No Error"},
    {kStatusUnsupported, 1, 0, "Unsupported Input message found"},
    {kStatusUnknownPartner, 1, 0, "EDI ISA ID in EDI message does not match any Trading Partner ID set in configuration "
              "file"},
    {kStatusUnknownCn, 1, 0, "Common Name (CN) found in certificate does not match any Trading Partner Common Name "
              "set in configuration file"},
    {kStatusBadSender, 1, 0, "EDI ISA ID in EDI message does not match any Trading Partner ID set in configuration "
              "file"},
    {kStatusCannotConnect, 1, 0, "Cannot connect to remote IA server"},
    {kStatusHandshakeStart, 1, 0, "Cannot start SSL client handshake"},
    {kStatusSslWrite, 1, 0, "SSL client cannnot write message data to SSL server"},
    {kStatusSslRead, 1, 0, "SSL server cannnot read message data from SSL client"},
    {kStatusNoSubject, 1, 0, "Cannot find required SubjectName in certificate"},
    {kStatusNoIssuer, 1, 0, "Cannot find required IssuerName in certificate"},
    {kStatusSslAccept, 1, 0, "SSL server cannot accept SSL client handshake request"},
    {kStatusCertNotVerified, 1, 0, "Cannot verify IA client certificate"},
    {kStatusNoClientCert, 1, 0, "No client certificate sent from IA client"},
    {kStatusUnknownIp, 1, 0, "Unknown IP address sent from IA client"},
    {kStatusBadAsn1, 1, 0, "Cannot parse internal ASN.1 format of data message"},
    {kStatusEdiDigestMismatch, 1, 0, "IA EDI Message Integrity broken, digests do not match"},
    {kStatusEdiSignatureInvalid, 1, 0, "IA EDI Message Signiture invalid, signitures do not match"},
    {kStatusReceiptDigestMismatch, 1, 0, "IA Receipt Integrity broken, digests do not match"},
    {kStatusReceiptSignatureInvalid, 1, 0, "IA Receipt Signiture invalid, signitures do not match"},
    {kStatusCnNotPartner, 1, 0, "CommonName in certificate does not match any known Trading Partner CommonName"},
    {kStatusCertDates, 1, 0, "Cannot verify certificate (invalid date(s))"},
    {kStatusCannotReadInput, 1, 0, "Cannot read input file (could be permissions)"},
    {kStatusNoEof, 1, 0, "Cannot find EOF for input file"},
    {kStatusCannotOpenDir, 1, 0, "Cannot open directory (for reading)"},
    {kStatusSockNoRecord, 1, 0, "Failed to allocate tctl for socket write"},
    {kStatusSockNoThread, 1, 0, "Failed to create thread for socket write"},
    {kStatusSockTooManyThreads, 1, 0, "To many socket write threads open"},
    {kStatusSockAddress, 1, 0, "Address conversion for socket write failed"},
    {kStatusSockConnect, 1, 0, "Connect for socket write failed"},
    {kStatusSockWrite, 1, 0, "Socket write failed"},
    {kStatusNoReportInTime, 1, 0, "Didn't get a report about this transaction in time"},
    {kStatusSockRead, 1, 0, "Socket read failed"},
    {kStatusSslEof, 1, 0, "SSL_read found unexpected EOF"},
    {kStatusUnsupportedInput, 1, 0, "Found an unsupported input message type"},
    {kStatusKeyMismatch, 1, 0, "Private key does not match local certificate"},
    {kStatusMutex, 1, 0, "Mutex access failure"},
    {kStatusForcedClose, 1, 0, "Forced closing in progress, ia_log() done"},
    {kStatusTimeoutClose, 1, 0, "Closing connection due to timeout"},
    {kStatusEnd, 0, 0, ""},
};
// clang-format on

namespace {

// The row with `code`, scanning in catalogue order up to the end row; null
// when the code has no row.
const ia_error_row* find_row(int code) {
  // The scan stops at the kStatusEnd row, so that row must stay last in iaErrors. Asking for
  // kStatusEnd itself finds nothing. When two rows carry the same code, the earlier one wins.
  for (const ia_error_row* row = iaErrors; row->code != kStatusEnd; ++row) {
    // Codes are compared one by one in catalogue order, so a lookup costs at most one pass over
    // the table.
    if (row->code == code) return row;
  }
  // A code with no row, including kStatusEnd, gives null here, and each public lookup then returns
  // -1.
  return nullptr;
}

// Shared tail of the three lookups. It turns a found row into 0 and a missing or filtered-out row
// into -1. On -1 it leaves the caller's buffer untouched.
int answer(const ia_error_row* row, char* message) {
  if (row == nullptr) return -1;
  // It copies sizeof row->message bytes whatever the length of the text, so a non-null `message`
  // must have room for at least that many bytes. A null `message` asks only whether the code
  // qualifies.
  if (message != nullptr) std::memcpy(message, row->message, sizeof row->message);
  return 0;
}

}  // namespace

// The only lookup that accepts every row whatever its flags. For example, kStatusOk answers 0 with
// "No Error".
int iFindMessageByCode(int code, char* message) { return answer(find_row(code), message); }

// A row counts only when its alert flag is exactly 1. kStatusOk and kStatusReceiptNotBuilt have
// alert 0, so both return -1 here even though iFindMessageByCode finds them.
int iFindAlertByCode(int code, char* message) {
  const ia_error_row* row = find_row(code);
  // A row with alert 0 is passed to answer as null, so "not an alert" and "unknown code" give the
  // same -1.
  return answer(row != nullptr && row->alert == 1 ? row : nullptr, message);
}

// A row counts only when its fatal flag is exactly 1. In this catalogue just two rows qualify:
// kStatusEdiKind and kStatusReceiptKind, the unsupported EDI and receipt kinds set in the
// trading-partner file.
int iFindFatalByCode(int code, char* message) {
  const ia_error_row* row = find_row(code);
  // Every other code, known or not, returns -1 here and leaves `message` as it was.
  return answer(row != nullptr && row->fatal == 1 ? row : nullptr, message);
}
