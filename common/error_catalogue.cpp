// The error catalogue iaErrors: one row per transaction status code with its
// alert and fatal flags and its message, and the lookups by code.
#include "common/error_catalogue.h"

#include <cstring>

namespace {

// Code of the row that ends the catalogue; a search stops there.
constexpr int kEndCode = 43;

}  // namespace

// clang-format off
const ia_error_row iaErrors[] = {
    {-40, 1, 0, "Cannot find a required local certificate for this message. Skipping message."},
    {-38, 1, 0, "Refused inbound connection due to too many incoming messages, No data has been lost"},
    {-37, 1, 0, "Cannot read data due to FAILOVER being full, Some data may be lost!"},
    {-36, 1, 0, "Refused inbound connection due to FAILOVER being full, No data has been lost"},
    {-35, 1, 0, "Cannot find a connection in the internal connection table"},
    {-41, 1, 0, "Cannot find a connection in the internal connection table1"},
    {-42, 1, 0, "Cannot find a connection in the internal connection table2"},
    {-43, 1, 0, "Cannot find a connection in the internal connection table3"},
    {-44, 1, 0, "Cannot find a connection in the internal connection table4"},
    {-45, 1, 0, "Cannot find a connection in the internal connection table5"},
    {-46, 1, 0, "Cannot find a connection in the internal connection table6"},
    {-34, 1, 0, "Cannot create a new connection in the internal connection table"},
    {-33, 1, 0, "Cannot store pending receipt due to internal error"},
    {23, 1, 0, "This Trading Partner has too many connections open, Cannot accept additional "
               "connections until active connections are closed."},
    {-32, 1, 0, "Cannot start process due to an internal error"},
    {-31, 1, 0, "Internal listen process has failed"},
    {-30, 1, 0, "This process cannot send the internal message to another process"},
    {-29, 1, 0, "This process cannot receive an internal message from another process"},
    {22, 1, 0, "Received an IA message from an inactive Trading Partner"},
    {21, 1, 0, "IA Message not supported for this trading partner was received"},
    {-28, 1, 0, "Cannot send IAstatus message to receipt client process via pipe"},
    {-27, 1, 0, "Cannot save an IAstatus message as a file"},
    {-26, 1, 0, "Cannot remove the pending receipt record"},
    {-25, 0, 0, "Cannot build receipt for return"},
    {-24, 1, 0, "Cannot send receipt for received message to remote IA"},
    {-23, 1, 0, "Cannot write tibco EDI message"},
    {-22, 1, 0, "Cannot write EDI message to socket"},
    {-21, 1, 0, "Cannot write EDI message to pipe"},
    {-20, 1, 0, "No matching receipt record found for received receipt"},
    {-19, 1, 0, "Trading Partner ID missing from IAstatus message received"},
    {-18, 1, 0, "ISA segment missing from receipt message received"},
    {-17, 1, 0, "Cannot generate an IA Status message"},
    {-16, 1, 0, "CA Certificate which signed local certificate is missing"},
    {-15, 1, 0, "Own local certificate is missing"},
    {-14, 1, 0, "Cannot save receipt message as a file"},
    {-13, 1, 0, "Cannot save EDI message as a file"},
    {-12, 1, 0, "Cannot open output file"},
    {-11, 1, 0, "Cannot write to output file"},
    {-10, 1, 0, "Encountered unsupported message type"},
    {-9, 1, 0, "Cannot generate EDI message file"},
    {-8, 1, 1, "Unknown (and unsupported) EDI message type set in Trading Partner configuration file"},
    {-7, 1, 1, "Unknown (and unsupported) Receipt message type set in Trading Partner configuration "
               "file"},
    {-6, 1, 0, "Generic Error"},
    {-5, 1, 0, "Internal memory allocation problem encountered #1"},
    {-4, 1, 0, "Internal memory allocation problem encountered #2"},
    {-3, 1, 0, "Cannot create client socket for reading data"},
    {-2, 1, 0, "Cannot read own certificate"},
    {-1, 1, 0, "Cannot read own private key"},
    {0, 0, 0, "No Error"},
    {1, 1, 0, "Unsupported Input message found"},
    {2, 1, 0, "EDI ISA ID in EDI message does not match any Trading Partner ID set in configuration "
              "file"},
    {3, 1, 0, "Common Name (CN) found in certificate does not match any Trading Partner Common Name "
              "set in configuration file"},
    {4, 1, 0, "EDI ISA ID in EDI message does not match any Trading Partner ID set in configuration "
              "file"},
    {5, 1, 0, "Cannot connect to remote IA server"},
    {6, 1, 0, "Cannot start SSL client handshake"},
    {7, 1, 0, "SSL client cannnot write message data to SSL server"},
    {8, 1, 0, "SSL server cannnot read message data from SSL client"},
    {9, 1, 0, "Cannot find required SubjectName in certificate"},
    {10, 1, 0, "Cannot find required IssuerName in certificate"},
    {11, 1, 0, "SSL server cannot accept SSL client handshake request"},
    {12, 1, 0, "Cannot verify IA client certificate"},
    {13, 1, 0, "No client certificate sent from IA client"},
    {14, 1, 0, "Unknown IP address sent from IA client"},
    {15, 1, 0, "Cannot parse internal ASN.1 format of data message"},
    {16, 1, 0, "IA EDI Message Integrity broken, digests do not match"},
    {17, 1, 0, "IA EDI Message Signiture invalid, signitures do not match"},
    {18, 1, 0, "IA Receipt Integrity broken, digests do not match"},
    {19, 1, 0, "IA Receipt Signiture invalid, signitures do not match"},
    {20, 1, 0, "CommonName in certificate does not match any known Trading Partner CommonName"},
    {24, 1, 0, "Cannot verify certificate (invalid date(s))"},
    {25, 1, 0, "Cannot read input file (could be permissions)"},
    {26, 1, 0, "Cannot find EOF for input file"},
    {27, 1, 0, "Cannot open directory (for reading)"},
    {28, 1, 0, "Failed to allocate tctl for socket write"},
    {29, 1, 0, "Failed to create thread for socket write"},
    {30, 1, 0, "To many socket write threads open"},
    {31, 1, 0, "Address conversion for socket write failed"},
    {32, 1, 0, "Connect for socket write failed"},
    {33, 1, 0, "Socket write failed"},
    {34, 1, 0, "Didn't get a report about this transaction in time"},
    {35, 1, 0, "Socket read failed"},
    {36, 1, 0, "SSL_read found unexpected EOF"},
    {37, 1, 0, "Found an unsupported input message type"},
    {38, 1, 0, "Private key does not match local certificate"},
    {39, 1, 0, "Mutex access failure"},
    {41, 1, 0, "Forced closing in progress, ia_log() done"},
    {42, 1, 0, "Closing connection due to timeout"},
    {kEndCode, 0, 0, ""},
};
// clang-format on

namespace {

// The row with `code`, scanning in catalogue order up to the end row; null
// when the code has no row.
const ia_error_row* find_row(int code) {
  for (const ia_error_row* row = iaErrors; row->code != kEndCode; ++row) {
    if (row->code == code) return row;
  }
  return nullptr;
}

int answer(const ia_error_row* row, char* message) {
  if (row == nullptr) return -1;
  if (message != nullptr) std::memcpy(message, row->message, sizeof row->message);
  return 0;
}

}  // namespace

int iFindMessageByCode(int code, char* message) { return answer(find_row(code), message); }

int iFindAlertByCode(int code, char* message) {
  const ia_error_row* row = find_row(code);
  return answer(row != nullptr && row->alert == 1 ? row : nullptr, message);
}

int iFindFatalByCode(int code, char* message) {
  const ia_error_row* row = find_row(code);
  return answer(row != nullptr && row->fatal == 1 ? row : nullptr, message);
}
