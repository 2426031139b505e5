// The error catalogue iaErrors: every transaction status code with its alert
// and fatal flags and its message.
#pragma once

struct ia_error_row {
  int code;
  int alert;
  int fatal;
  char message[256];
};

// Ends with the row {43, ..., ""}; searches stop there.
extern const ia_error_row iaErrors[];

// Each returns 0 and copies the row's message into `message` (256 bytes, may be
// null) when the code is found (and, for the flag queries, the flag is 1);
// otherwise -1.
int iFindMessageByCode(int code, char* message);
int iFindAlertByCode(int code, char* message);
int iFindFatalByCode(int code, char* message);
