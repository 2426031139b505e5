// A guard for the process-wide settings unit tests change: it saves them on
// construction and puts them back on destruction, so what one test sets
// (debug_level, program, an address, a flag) never reaches the next. The
// partner tables have their own guard in tests/tpdir/tpdir_test_support.h.
#pragma once

#include <cstring>
#include <type_traits>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_startup.h"

namespace velmor::testing {

// Every variable of common/ia_globals.h (values, not what pointers point to)
// and the source column of the option table. Needs the common runtime.
class GlobalsGuard {
 public:
  GlobalsGuard() {
    keep(ia_sloppy_allow_flag);
    keep(ia_sloppy_inactive_flag);
    keep(ia_cache_size);
    keep(ia_handshake_timeout);
    keep(ia_message_timeout);
    keep(ia_hello_timeout);
    keep(ia_max_handshakes);
    keep(ia_close_timeout);
    keep(ia_write_timeout);
    keep(ia_dirpath);
    keep(ia_filename);
    keep(ia_ignoreDupeReceipts_flag);
    keep(ia_logger_socaddr);
    keep(ia_interface_delay);
    keep(ia_server_socaddr);
    keep(oneshot_flag);
    keep(ia_seqpath);
    keep(ia_hpserver_socaddr);
    keep(ia_rec_mode);
    keep(ia_socaddr);
    keep(ia_client_socaddr);
    keep(print_version_flag);
    keep(ia_failover_dir_path);
    keep(ia_save_receipt_flag);
    keep(ia_packet_mode_flag);
    keep(ia_dirpath2);
    keep(configFileName);
    keep(debug_level);
    keep(ia_entropySource);
    keep(ia_socaddr2);
    keep(hipri_socaddr);
    keep(ia_cluster_num);
    keep(ia_metrics_file);
    keep(dir_poll_delay);
    keep(std_socaddr);
    keep(verify_hack_flag);
    keep(rawMessage_flag);
    keep(ssl_version);
    keep(tpartnerFileName);
    keep(usage_flag);
    keep(verbose_flag);
    keep(CAfileName);

    keep(program);
    keep(ia_process_id);
    keep(ia_pid);
    keep(ia_log_path);
    keep(ia_log_file_name);
    keep(ia_err_file_name);
    keep(ia_alert_file_name);
    keep(ia_pending_dir);
    keep(ia_to_remote_failed_dir);
    keep(ia_from_remote_failed_dir);
    keep(ia_invalid_dir);
    keep(ia_verify_mode);
    keep(remote_lifetime_dur);
    keep(remote_inactivity_dur);
    keep(ia_ssl_connect_retry_delay);
    keep(ia_ssl_connect_queue_max);
    keep(ia_listen_socaddr);
    keep(ia_own_cert_file);
    keep(ia_own_key_file);
    keep(ia_iap_version);
    keep(ia_own_x509);
    keep(ia_own_pkey);
    keep(ia_own_pacing_delay);

    shutdown_ = ia_shutdown.load();
    flushlogs_ = ia_flushlogs.load();
    for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) sources_.push_back(sw->source);
  }
  ~GlobalsGuard() {
    for (const Saved& s : saved_) std::memcpy(s.where, s.bytes.data(), s.bytes.size());
    ia_shutdown.store(shutdown_);
    ia_flushlogs.store(flushlogs_);
    size_t row = 0;
    for (ia_switch* sw = ia_switches; sw->letter != 0; ++sw) sw->source = sources_[row++];
  }
  GlobalsGuard(const GlobalsGuard&) = delete;
  GlobalsGuard& operator=(const GlobalsGuard&) = delete;

  // Whether the bytes at `address` are among those saved.
  bool keeps(const void* address) const {
    const char* p = static_cast<const char*>(address);
    for (const Saved& s : saved_) {
      const char* from = static_cast<const char*>(s.where);
      if (p >= from && p < from + s.bytes.size()) return true;
    }
    return false;
  }

 private:
  struct Saved {
    void* where;
    std::vector<char> bytes;
  };
  template <typename T>
  void keep(T& global) {
    static_assert(std::is_trivially_copyable_v<T>);
    const char* from = reinterpret_cast<const char*>(&global);
    saved_.push_back({&global, std::vector<char>(from, from + sizeof global)});
  }

  std::vector<Saved> saved_;
  int shutdown_ = 0;
  int flushlogs_ = 0;
  std::vector<int> sources_;
};

}  // namespace velmor::testing
