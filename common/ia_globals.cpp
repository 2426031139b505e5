// Storage of the process-wide settings declared in ia_globals.h. Values here
// are the zero state; the option table's defaults are loaded by start-up.
#include "common/ia_globals.h"

using namespace velmor;

// Static storage starts zeroed: each int here is 0 and each char array an empty string until
// start-up or the configuration loader writes it.
int ia_sloppy_allow_flag;
int ia_sloppy_inactive_flag;
int ia_cache_size;
int ia_handshake_timeout;
int ia_message_timeout;
int ia_hello_timeout;
int ia_max_handshakes;
int ia_close_timeout;
int ia_write_timeout;
char ia_dirpath[kPathSize];
char ia_filename[kPathSize];
int ia_ignoreDupeReceipts_flag;
char ia_logger_socaddr[kSocAddrSize];
int ia_interface_delay;
char ia_server_socaddr[kSocAddrSize];
int oneshot_flag;
char ia_seqpath[kPathSize];
char ia_hpserver_socaddr[kSocAddrSize];
char ia_rec_mode[kRecModeSize];
char ia_socaddr[kSocAddrSize];
char ia_client_socaddr[kSocAddrSize];
int print_version_flag;
char ia_failover_dir_path[kPathSize];
int ia_save_receipt_flag;
int ia_packet_mode_flag;
char ia_dirpath2[kPathSize];
char configFileName[kPathSize];
int debug_level;
char ia_entropySource[kPathSize];
char ia_socaddr2[kSocAddrSize];
char hipri_socaddr[kSocAddrSize];
int ia_cluster_num;
char ia_metrics_file[kPathSize];
int dir_poll_delay;
char std_socaddr[kSocAddrSize];
int verify_hack_flag;
int rawMessage_flag;
int ssl_version;
char tpartnerFileName[kPathSize];
int usage_flag;
int verbose_flag;
char CAfileName[kPathSize];

char program[kProgramSize];
int ia_process_id = -1;
int ia_pid;
char ia_log_path[kPathSize];
char ia_log_file_name[kPathSize];
char ia_err_file_name[kPathSize];
char ia_alert_file_name[kPathSize];
char ia_pending_dir[kPathSize];
char ia_to_remote_failed_dir[kPathSize];
char ia_from_remote_failed_dir[kPathSize];
char ia_invalid_dir[kPathSize];
const char* const ia_trans_log_names[5] = {"client_trans.log", "receipt_trans.log",
                                           "server_trans.log", "hipri_trans.log",
                                           "rec_inc_trans.log"};
int ia_verify_mode = 2;
int remote_lifetime_dur = 14400;
int remote_inactivity_dur = 3600;
int ia_ssl_connect_retry_delay = 30;
int ia_ssl_connect_queue_max = 16;

// The running interface process fills this through set_socket_addr, from its section's
// transport_listen_port or its slot's default; the running IAP fills it through get_lcert_entry.
char ia_listen_socaddr[kSocAddrSize];
// Overwritten for every IAP section walked, not only the own one, so the last IAP section's files
// remain.
char ia_own_cert_file[kPathSize];
char ia_own_key_file[kPathSize];
// Filled from the running IAP's certificate table entry by process_iap_section; other processes
// leave these zero and null.
int ia_iap_version;
X509* ia_own_x509;
EVP_PKEY* ia_own_pkey;
int ia_own_pacing_delay;

// Atomic, so threads can set and test these flags without a lock.
std::atomic<int> ia_shutdown{0};
std::atomic<int> ia_flushlogs{0};
