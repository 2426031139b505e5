// What the server's process tests share: an installation with a logger, a
// hub and a server running beside stand-ins for the IAPs and interfaces, the
// record a receiving IAP hands a server, the pending receipts a sending IAP
// leaves, and the logs a failure shows.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "formats/ia_oids.h"
#include "formats/isa_layout.h"
#include "server/ia_receipt.h"
#include "tests/process/client/client_test_fixture.h"
#include "tests/support/test_cert.h"

namespace velmor::testing {

// An IAP section of `issue` naming the key and certificate write_iap_files
// leaves in the core directory.
inline ProcessSection iap_section(const std::string& name, int issue) {
  return {name,
          "IAP_PROCESS",
          "",
          {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", std::to_string(issue)}}};
}

// A scratch installation laid out as the logger, the hub and then `sections`,
// with `partners` as its partner table; null when it cannot be made.
inline std::unique_ptr<ScratchInstall> server_install(const std::vector<ProcessSection>& sections,
                                                      const char* partners) {
  InstallLayout layout;
  layout.processes = {
      {"logger", "LOGGER_PROCESS", "logger", {}},
      {"client", "CLIENT_PROCESS", "", {}},
  };
  layout.processes.insert(layout.processes.end(), sections.begin(), sections.end());
  std::unique_ptr<ScratchInstall> install = ScratchInstall::create(layout);
  if (install != nullptr) install->write_file(install->core() / "tpartner.conf", partners);
  return install;
}

// Starts a daemon; its pid, or -1 and a failure that shows why.
inline pid_t start_daemon(ScratchInstall& install, const std::string& binary,
                          const std::string& name, const std::string& subdir,
                          const std::vector<std::string>& args = {}) {
  auto pid = install.start(binary, name, subdir, args);
  if (!pid.has_value()) {
    ADD_FAILURE() << name << " did not start\n"
                  << install.stderr_of(name) << read_file(install.err_file());
    return -1;
  }
  return *pid;
}

// The logger and the hub, then the server under `section`; the server's pid
// or -1. The stand-ins must listen first: the daemons connect at start.
inline pid_t start_daemons(ScratchInstall& install, const std::string& section,
                           const std::vector<std::string>& args = {}) {
  if (start_daemon(install, "logger", "logger", "logger") < 0 ||
      start_daemon(install, "client", "client", "") < 0) {
    return -1;
  }
  return start_daemon(install, "server", section, "", args);
}

// A partner's certificate under `cn`, as the stand-in IAP presents it.
inline X509Ptr partner_cert(const std::string& cn) {
  return self_signed_cert(test_key(), {{"C", "US"}, {"O", "P"}, {"CN", cn}}, 7);
}

// A record as the receiving IAP hands one to a server: `type`, the
// connection's priority and issue, the DER, the partner's certificate and
// address; reports go to `report_to`.
inline tctl iap_record(int type, int priority, int issue, int seq, const std::string& report_to,
                       const std::string& der, X509* cert) {
  tctl rec{};
  rec.tctl_type = type;
  rec.iPriority = priority;
  rec.iap_version = issue;
  rec.tp_index = -1;
  rec.seq_id[0] = rec.seq_id[1] = rec.seq_id[2] = seq;
  std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "127.0.0.1");
  rec.dest_ip_port.port = 7101;
  std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s", report_to.c_str());
  set_input(&rec, der);
  rec.remote_x509.reset(X509_dup(cert));
  return rec;
}

// A pending receipt as the sending IAP leaves one in `dir` for the
// interchange with ISA line `sent`, expecting a receipt of `kind` that echoes
// `proof`; its path, empty when it could not be written.
inline fs::path write_pending(const fs::path& dir, const std::string& sent, int kind,
                              const std::string& proof = "", std::time_t time = 0) {
  pending_rec pending{};
  pending.tctl_type = kTctlSslClient;
  pending.msg_type = kind;
  std::memcpy(pending.isa_line, sent.data(), velmor::kIsaLength);
  std::snprintf(pending.ip, sizeof pending.ip, "127.0.0.1");
  pending.port = 7101;
  pending.time = time;
  std::memcpy(pending.digest, proof.data(), proof.size());
  pending.digest_length = static_cast<int>(proof.size());
  char path[velmor::kPathSize] = {};
  const bool named = iGenerateFilename(path, pending.isa_line, kReceiptExtension, dir.c_str()) == 0;
  EXPECT_TRUE(named) << "no pending file name in " << dir;
  const bool written = named && iPend2file(&pending, path) == 0;
  EXPECT_TRUE(written) << "cannot write the pending file " << path;
  return written ? fs::path(path) : fs::path();
}

// "seq-seq-seq", a record's sequence triple in the logger's lines.
inline std::string triple(int seq) {
  const std::string s = std::to_string(seq);
  return s + "-" + s + "-" + s;
}

// The one line of record `seq` in transaction log `file`, once it is there;
// empty when there is none or more than one.
inline std::string reported_line(const fs::path& file, int seq) {
  const std::string key = "|" + triple(seq) + "|";
  if (!wait_for_text(file, key)) return {};
  const std::vector<std::string> lines = lines_with(file, key);
  return lines.size() == 1 ? lines[0] : "";
}

// An ISA line under its own control number, so each interchange has its own
// pending file (the store keys on receiver and number).
inline std::string isa_numbered(const std::string& sender, const std::string& receiver,
                                int control) {
  std::string number = std::to_string(control);
  number.insert(0, velmor::kIsaControlLength - number.size(), '0');
  return isa(sender, receiver)
      .replace(velmor::kIsaControlOffset, velmor::kIsaControlLength, number);
}

// The first `len` bytes a builder wrote into `out`; empty when it failed.
inline std::string bytes_of(const std::vector<unsigned char>& out, int len) {
  return len > 0 ? std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len))
                 : "";
}
// The message a builder makes of `text`; builders of EDI take the text with its
// length, those of receipts a NUL-terminated text.
template <typename Text>
std::string built(int (*build)(Text, unsigned char*), const std::string& text) {
  std::vector<unsigned char> out(kIaOutBufferSize);
  if constexpr (std::is_same_v<Text, const char*>) {
    return bytes_of(out, build(text.c_str(), out.data()));
  } else {
    return bytes_of(out, build(text, out.data()));
  }
}

// The shared log files: where a refusal's reason and a daemon's trouble go.
inline std::string daemon_logs(const ScratchInstall& install) {
  return read_file(install.err_file()) + read_file(install.log_file()) +
         read_file(install.alert_file());
}
// The daemons' logs with the transaction logs a refused or accepted record
// lands in.
inline std::string logs_with_transactions(const ScratchInstall& install) {
  return read_file(install.err_file()) + read_file(install.log_file()) +
         read_file(install.dir("logger") / "server_trans.log") +
         read_file(install.dir("logger") / "rec_inc_trans.log");
}

// One installation per test: Install() lays it out, the test's stand-ins
// start listening, then StartDaemons() runs the logger, hub and server.
class ServerInstallTest : public ::testing::Test {
 protected:
  void Install(const std::vector<ProcessSection>& sections, const char* partners) {
    load_iaObjectIdentifiers();
    install_ = server_install(sections, partners);
    ASSERT_NE(install_, nullptr);
    write_iap_files(*install_);
  }
  void StartDaemons(const std::string& section = "server",
                    const std::vector<std::string>& args = {}) {
    server_ = start_daemons(*install_, section, args);
    ASSERT_GT(server_, 0);
  }
  void TearDown() override {
    if (install_ != nullptr && server_ > 0) install_->stop(server_);
  }

  // Hands `der` to the server at port `slot` as the IAP of `issue` does, under
  // the partner's certificate `cert`.
  bool HandOver(const std::string& der, int seq, X509* cert, int type, int issue, int slot) {
    return install_->send(iap_record(type, 0, issue, seq, install_->logger_address(), der, cert),
                          install_->address(slot));
  }

  std::unique_ptr<ScratchInstall> install_;
  pid_t server_ = -1;
};

}  // namespace velmor::testing
