// Process-wide settings and state of every Velmor program: the variables the
// shared option table fills, the values start-up derives from them, and the two
// flags that signals set. All are written on the main thread during start-up
// (except the atomics) and only read afterwards.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>

namespace velmor {

constexpr int kPathSize = 4097;     // paths and file names, NUL included
constexpr int kSocAddrSize = 64;    // "host:port" transport addresses
constexpr int kProgramSize = 64;    // program name, at most 63 characters
constexpr int kRecModeSize = 16;

constexpr const char* kVersion = "3.3.0";
constexpr int kIaVersion = 21;

// Process roles chosen by the first letter of the program name.
enum ProcessRole : int {
  kRoleClient = 0,
  kRoleStdServer = 1,
  kRoleHipriServer = 2,
  kRoleIap = 3,
  kRoleLogger = 4,
  kRoleDirectory = 5,
  kRoleRaw = 7,
  kRoleInterfaceT = 8,
  kRoleInterfaceW = 9,
  kRoleInterfaceE = 10,
};

}  // namespace velmor

// ---- Option variables (one per row of ia_switches) -------------------------
extern int ia_sloppy_allow_flag;
extern int ia_sloppy_inactive_flag;
extern int ia_cache_size;
extern int ia_handshake_timeout;  // seconds a partner's TLS handshake may take (connect included)
extern int ia_message_timeout;    // seconds an inbound message has to arrive whole
extern int ia_hello_timeout;      // seconds a new partner connection may send nothing
extern int ia_max_handshakes;     // partner connections in their handshake at once
extern int ia_close_timeout;      // seconds closing a partner connection waits for the partner
extern int ia_write_timeout;      // seconds writing one outbound item may take
extern char ia_dirpath[velmor::kPathSize];
extern char ia_filename[velmor::kPathSize];
extern int ia_ignoreDupeReceipts_flag;
extern char ia_logger_socaddr[velmor::kSocAddrSize];
extern int ia_interface_delay;
extern char ia_server_socaddr[velmor::kSocAddrSize];
extern int oneshot_flag;
extern char ia_seqpath[velmor::kPathSize];
extern char ia_hpserver_socaddr[velmor::kSocAddrSize];
extern char ia_rec_mode[velmor::kRecModeSize];
extern char ia_socaddr[velmor::kSocAddrSize];
extern char ia_client_socaddr[velmor::kSocAddrSize];
extern int print_version_flag;
extern char ia_failover_dir_path[velmor::kPathSize];
extern int ia_save_receipt_flag;
extern int ia_packet_mode_flag;
extern char ia_dirpath2[velmor::kPathSize];
extern char configFileName[velmor::kPathSize];
extern int debug_level;
extern char ia_entropySource[velmor::kPathSize];
extern char ia_socaddr2[velmor::kSocAddrSize];
extern char hipri_socaddr[velmor::kSocAddrSize];
extern int ia_cluster_num;
// The logger's OpenMetrics file; empty: none.
extern char ia_metrics_file[velmor::kPathSize];
extern int dir_poll_delay;
extern char std_socaddr[velmor::kSocAddrSize];
extern int verify_hack_flag;
extern int rawMessage_flag;
extern int ssl_version;
extern char tpartnerFileName[velmor::kPathSize];
extern int usage_flag;
extern int verbose_flag;
extern char CAfileName[velmor::kPathSize];

// ---- Values derived at start-up ---------------------------------------------
extern char program[velmor::kProgramSize];  // base name of argv[0]
extern int ia_process_id;                    // role, see velmor::ProcessRole
extern int ia_pid;                           // the daemon's own process id
extern char ia_log_path[velmor::kPathSize];  // "./" or "../"
extern char ia_log_file_name[velmor::kPathSize];
extern char ia_err_file_name[velmor::kPathSize];
extern char ia_alert_file_name[velmor::kPathSize];
extern char ia_pending_dir[velmor::kPathSize];
extern char ia_to_remote_failed_dir[velmor::kPathSize];
extern char ia_from_remote_failed_dir[velmor::kPathSize];
extern char ia_invalid_dir[velmor::kPathSize];
extern const char* const ia_trans_log_names[5];  // by tctl class 0..4
extern int ia_verify_mode;                       // 2, or 4 with vhack
extern int remote_lifetime_dur;
extern int remote_inactivity_dur;
extern int ia_ssl_connect_retry_delay;
extern int ia_ssl_connect_queue_max;

// Own transport listen address of an IAP or interface process.
extern char ia_listen_socaddr[velmor::kSocAddrSize];
// Files named by the cert/key keys of the IAP sections (the last one read).
extern char ia_own_cert_file[velmor::kPathSize];
extern char ia_own_key_file[velmor::kPathSize];
// The own local-certificate entry of an IAP process (handles owned by the
// local-certificate table; shared here, never freed through these).
extern int ia_iap_version;
extern X509* ia_own_x509;
extern EVP_PKEY* ia_own_pkey;
extern int ia_own_pacing_delay;

// Set by signal handlers; polled by every long-running loop.
extern std::atomic<int> ia_shutdown;
extern std::atomic<int> ia_flushlogs;
static_assert(std::atomic<int>::is_always_lock_free);
