// The error catalogue iaErrors: every transaction status code with its alert
// and fatal flags and its message.
#pragma once

// Transaction status codes: the codes of the catalogue's rows (and -39, which
// is reported but has none), by what they report. Callers name a status by these; the numbers
// travel in reports and stay as they are.
enum IaStatus : int {
  kStatusConnNotFound6 = -46,
  kStatusConnNotFound5 = -45,
  kStatusConnNotFound4 = -44,
  kStatusConnNotFound3 = -43,
  kStatusConnNotFound2 = -42,
  kStatusConnNotFound1 = -41,
  kStatusNoLocalCert = -40,
  kStatusBadVersion = -39,  // reported, but has no catalogue row
  kStatusTooManyThreads = -38,
  kStatusFailoverReadFull = -37,
  kStatusFailoverFull = -36,
  kStatusConnNotFound = -35,
  kStatusConnNotCreated = -34,
  kStatusPendingNotStored = -33,
  kStatusCannotStart = -32,
  kStatusListenFailed = -31,
  kStatusCannotSend = -30,
  kStatusCannotReceive = -29,
  kStatusStatusNotPiped = -28,
  kStatusStatusNotSaved = -27,
  kStatusPendingNotRemoved = -26,
  kStatusReceiptNotBuilt = -25,
  kStatusReceiptNotSent = -24,
  kStatusTibcoWrite = -23,
  kStatusSocketWrite = -22,
  kStatusPipeWrite = -21,
  kStatusNoPendingMatch = -20,
  kStatusNoPartnerName = -19,
  kStatusNoIsa = -18,
  kStatusStatusNotBuilt = -17,
  kStatusNoCaCert = -16,
  kStatusNoOwnCert = -15,
  kStatusReceiptNotSaved = -14,
  kStatusEdiNotSaved = -13,
  kStatusCannotOpenOutput = -12,
  kStatusCannotWriteOutput = -11,
  kStatusUnsupportedType = -10,
  kStatusEdiNotBuilt = -9,
  kStatusEdiKind = -8,      // fatal: broken EDI kind in the partner file
  kStatusReceiptKind = -7,  // fatal: broken receipt kind in the partner file
  kStatusGeneric = -6,
  kStatusNoMemory1 = -5,
  kStatusNoMemory2 = -4,
  kStatusNoClientSocket = -3,
  kStatusCannotReadCert = -2,
  kStatusCannotReadKey = -1,
  kStatusOk = 0,
  kStatusUnsupported = 1,
  kStatusUnknownPartner = 2,
  kStatusUnknownCn = 3,
  kStatusBadSender = 4,
  kStatusCannotConnect = 5,
  kStatusHandshakeStart = 6,
  kStatusSslWrite = 7,
  kStatusSslRead = 8,
  kStatusNoSubject = 9,
  kStatusNoIssuer = 10,
  kStatusSslAccept = 11,
  kStatusCertNotVerified = 12,
  kStatusNoClientCert = 13,
  kStatusUnknownIp = 14,
  kStatusBadAsn1 = 15,
  kStatusEdiDigestMismatch = 16,
  kStatusEdiSignatureInvalid = 17,
  kStatusReceiptDigestMismatch = 18,
  kStatusReceiptSignatureInvalid = 19,
  kStatusCnNotPartner = 20,
  kStatusKindNotAllowed = 21,
  kStatusInactivePartner = 22,
  kStatusTooManyConnections = 23,
  kStatusCertDates = 24,
  kStatusCannotReadInput = 25,
  kStatusNoEof = 26,
  kStatusCannotOpenDir = 27,
  kStatusSockNoRecord = 28,
  kStatusSockNoThread = 29,
  kStatusSockTooManyThreads = 30,
  kStatusSockAddress = 31,
  kStatusSockConnect = 32,
  kStatusSockWrite = 33,
  kStatusNoReportInTime = 34,
  kStatusSockRead = 35,
  kStatusSslEof = 36,
  kStatusUnsupportedInput = 37,
  kStatusKeyMismatch = 38,
  kStatusMutex = 39,
  kStatusForcedClose = 41,
  kStatusTimeoutClose = 42,
  kStatusEnd = 43,  // code of the row that ends the catalogue
};

struct ia_error_row {
  int code;
  int alert;
  int fatal;
  char message[256];
};

// Ends with the row {kStatusEnd, ..., ""}; searches stop there.
extern const ia_error_row iaErrors[];

// Each returns 0 and copies the row's message into `message` (256 bytes, may be
// null) when the code is found (and, for the flag queries, the flag is 1);
// otherwise -1.
int iFindMessageByCode(int code, char* message);
int iFindAlertByCode(int code, char* message);
int iFindFatalByCode(int code, char* message);
