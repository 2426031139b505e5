// Closing a transaction: the alert line of a failed transaction and
// transaction_logging, which turns a record into a Transaction Report, sends
// it to the process named in report_socaddr and ends the process on a fatal
// code.
#include "common/transaction.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/error_catalogue.h"
#include "common/ia_globals.h"
#include "common/ia_hooks.h"
#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/installation.h"
#include "common/transport.h"

namespace {

constexpr size_t kMessageSize = 256;
constexpr size_t kAlertLineSize = 1024;

// The alert line of `code`; `fatal` says whether the process ends with it.
void write_alert(const tctl* rec, int code, bool fatal) {
  char message[kMessageSize] = {};
  if (rec == nullptr || code == 0 || iFindMessageByCode(code, message) != 0) return;
  message[kMessageSize - 1] = '\0';

  char stamp[32];
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "%Y%m%d %H%M%S", &local);

  const char* name = "";
  char address[kDestIpSize + 16] = "";
  if (rec->tp_index >= 0 && rec->dest_ip_port.ip[0] != '\0') {
    const char* isaid = partner_isaid(rec->tp_index);
    if (isaid != nullptr) name = isaid;
    std::snprintf(address, sizeof(address), "%.*s:%d",
                  static_cast<int>(strnlen(rec->dest_ip_port.ip, kDestIpSize)),
                  rec->dest_ip_port.ip, rec->dest_ip_port.port);
  }
  char seq[48];
  std::snprintf(seq, sizeof(seq), "%d-%d-%d", rec->seq_id[0], rec->seq_id[1], rec->seq_id[2]);

  char line[kAlertLineSize];
  const int n =
      std::snprintf(line, sizeof(line),
                    fatal ? "%s|%d|%s|%s|%s|%d|%s - Cannot continue\n" : "%s|%d|%s|%s|%s|%d|%s\n",
                    stamp, rec->msg_type, name, address, seq, code, message);
  if (n <= 0) return;
  // A line cut by the buffer still ends in a newline.
  size_t len = std::min(static_cast<size_t>(n), sizeof(line) - 1);
  if (line[len - 1] != '\n') line[len - 1] = '\n';
  ia_write_alert(line, len);
}

// Closes the transaction; `may_exit` false keeps the process alive whatever
// the catalogue says about the code.
int close_transaction(tctl* rec, int code, bool may_exit) {
  if (rec == nullptr) return 0;
  const bool fatal = may_exit && code != 0 && iFindFatalByCode(code, nullptr) == 0;
  const bool blank = rec->tctl_type == kTctlBlank;
  if (blank || (code != 0 && iFindAlertByCode(code, nullptr) == 0)) write_alert(rec, code, fatal);
  if (blank) return 0;

  rec->status = code;
  rec->report_tctl_type = rec->tctl_type;
  rec->tctl_type = kTctlTransactionReport;
  rec->tp_index = -1;
  rec->local_x509.reset();
  rec->remote_x509.reset();
  rec->digest[0] = '\0';
  rec->digest_length = 0;
  if (rec->obufferp == nullptr) {
    rec->omsg_length = 0;
    rec->obuf_alloc_length = 0;
  }
  if (rec->ibufferp == nullptr) {
    rec->imsg_length = 0;
    rec->ibuf_alloc_length = 0;
  }
  // The address is copied out: the record is what is being sent.
  char report_to[kReportSocAddrSize];
  const size_t len = strnlen(rec->report_socaddr, sizeof(report_to) - 1);
  std::memcpy(report_to, rec->report_socaddr, len);
  report_to[len] = '\0';
  // The address comes with the record, from whoever sent it: a report goes
  // only to a process of this installation (elsewhere it could pin this
  // thread on a connect retry without end), otherwise to the logger.
  if (!ia_is_installation_address(report_to)) {
    ia_log(-1,
           "WARNING: Report address [%s] is not a process of this installation - report sent "
           "to the logger instead\n",
           report_to);
    std::snprintf(report_to, sizeof report_to, "%s", ia_logger_socaddr);
  }
  send_transport_msg(rec, report_to);

  if (fatal) vIaExit(code);
  return 0;
}

}  // namespace

void alert_logging(const tctl* rec, int code) {
  write_alert(rec, code, code != 0 && iFindFatalByCode(code, nullptr) == 0);
}

int transaction_logging(tctl* rec, int code) { return close_transaction(rec, code, true); }

int transaction_logging_nonfatal(tctl* rec, int code) {
  return close_transaction(rec, code, false);
}
