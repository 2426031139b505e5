// The IAP's process-test fixture: a scratch installation with a logger and real
// IAP processes, a test CA for every certificate, stand-in servers that keep
// what the IAPs hand over, and Python TLS peers (not our code) as the trading
// partners on the other side of each link.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/ia_hooks.h"
#include "common/tctl.h"
#include "common/transport.h"
#include "formats/ia_oids.h"
#include "tests/support/scratch_install.h"
#include "tests/support/stand_in.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peer.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace velmor::testing::iap_test {

namespace fs = std::filesystem;

// Offsets in the installation's block of ports.
inline constexpr int kStdServerSlot = 1;
inline constexpr int kHipriServerSlot = 2;
inline constexpr int kFirstTransportSlot = 4;  // IAP i takes the hub's items at 4 + i
inline constexpr int kFirstPartnerSlot = 10;   // IAP i: std listener 10 + 2i, hipri 11 + 2i
inline constexpr int kUnusedSlot = 30;         // nothing ever listens there
inline constexpr int kPortSpan = 31;

inline constexpr milliseconds kWait{20000};

// A DER SEQUENCE of exactly `total` bytes whose content repeats `mark`, so
// every case sends a message of its own.
inline std::string der_message(size_t total, const std::string& mark) {
  // The fewest length octets that can state the content length that remains.
  size_t field = 1;
  for (; field < 5; ++field) {
    const size_t content = total - 1 - field;
    const size_t need = content < 0x80 ? 1 : content <= 0xFF ? 2 : content <= 0xFFFF ? 3 : 4;
    if (need <= field) break;
  }
  const size_t content = total - 1 - field;
  std::string m = "\x30";
  if (field == 1) {
    m += static_cast<char>(content);
  } else {
    m += static_cast<char>(0x80 | (field - 1));
    for (size_t i = field - 1; i-- > 0;) m += static_cast<char>((content >> (8 * i)) & 0xFF);
  }
  for (size_t i = 0; m.size() < total; ++i) m += mark[i % mark.size()];
  return m;
}

inline std::string input_of(const tctl& rec) {
  if (rec.ibufferp == nullptr || rec.imsg_length <= 0) return {};
  return std::string(rec.ibufferp.get(), static_cast<size_t>(rec.imsg_length));
}

// ---- Stand-in servers -----------------------------------------------------------

// A stand-in for a server process: keeps every record an IAP hands over, for
// a test to take by the message it carries.
class RecordSink {
 public:
  explicit RecordSink(const std::string& address) : stand_in_(address, false) {}

  // Removes and returns the first record carrying `message`, waiting for it.
  std::optional<tctl> take(const std::string& message, milliseconds timeout = kWait) {
    return stand_in_.take_if([&](const tctl& rec) { return input_of(rec) == message; }, timeout);
  }
  // Whether a record carrying `message` has arrived (and not been taken).
  bool holds(const std::string& message) {
    return stand_in_.holds_if([&](const tctl& rec) { return input_of(rec) == message; });
  }

 private:
  StandIn stand_in_;
};

// ---- Transaction-log lines --------------------------------------------------------

// The fields of one transaction-log line:
// when|msg_type|ISA line|partner|seq triple|status|text.
struct Report {
  int msg_type = 0;
  std::string triple;
  int status = 0;
  std::string line;
};

inline std::vector<Report> reports_in(const fs::path& log, const std::string& triple) {
  std::vector<Report> found;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    if (f.size() < 7 || f[4] != triple) continue;
    found.push_back({std::atoi(f[1].c_str()), f[4], std::atoi(f[5].c_str()), line});
  }
  return found;
}

inline std::string triple(int a, int b, int c) {
  return std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c);
}

// ---- The installation ---------------------------------------------------------------

struct IapSpec {
  std::string name;  // section and program name (an I name: the IAP role)
  int issue = 2;
  bool listeners = true;  // partner listeners on ports of the block, else none
  KeyValues keys = {};    // further keys of its section
};

struct RunningIap {
  IapSpec spec;
  int index = 0;  // among the IAP sections
  pid_t pid = -1;
  std::string transport;     // where the hub hands it items
  int ports[2] = {0, 0};     // partner listeners by priority; 0 none
  int slots[2] = {-1, -1};   // registry slot of each listener: the middle of its workers' triples
  int accepted[2] = {0, 0};  // connections made to each listener so far
};

// A client connection's place in its listener's numbering.
struct PartnerClient {
  std::unique_ptr<TlsPeer> peer;
  int seq = 0;  // the listener's number for its (first) connection
};

class IapSite {
 public:
  // Starts a logger and `iaps` under the trading-partner file `partners`,
  // which the test process loads too (records name endpoints by index).
  // Null after a test failure when something does not start.
  static std::unique_ptr<IapSite> start(const std::vector<IapSpec>& iaps,
                                        const std::string& partners) {
    load_iaObjectIdentifiers();
    std::unique_ptr<IapSite> site(new IapSite());
    InstallLayout layout;
    layout.port_span = kPortSpan;
    layout.processes.push_back({"logger", "LOGGER_PROCESS", "logger", {}});
    for (const IapSpec& spec : iaps) layout.processes.push_back({spec.name, "IAP_PROCESS", "", {}});
    site->install_ = ScratchInstall::create(layout);
    if (site->install_ == nullptr) return nullptr;
    ScratchInstall& install = *site->install_;
    site->pki_ = std::make_unique<TestPki>(install.root() / "pki");
    site->iap_cert_ = site->pki_->issue("iap", "iap");

    for (size_t i = 0; i < iaps.size(); ++i) {
      RunningIap iap;
      iap.spec = iaps[i];
      iap.index = static_cast<int>(i);
      iap.transport = install.address(kFirstTransportSlot + iap.index);
      if (iap.spec.listeners) {
        iap.ports[0] = install.port(kFirstPartnerSlot + 2 * iap.index);
        iap.ports[1] = install.port(kFirstPartnerSlot + 2 * iap.index + 1);
      }
      site->iaps_.push_back(std::move(iap));
    }
    install.write_config(site->layout(layout));
    const std::string table = (install.core() / "tpartner.conf").string();
    install.write_file(table, partners);
    if (read_TPfile(table.c_str()) != 0) {
      ADD_FAILURE() << "the test process cannot read its partner table";
      return nullptr;
    }

    site->std_server_ = std::make_unique<RecordSink>(install.address(kStdServerSlot));
    site->hipri_server_ = std::make_unique<RecordSink>(install.address(kHipriServerSlot));
    if (!install.start("logger", "logger", "logger").has_value()) {
      ADD_FAILURE() << install.stderr_of("logger");
      return nullptr;
    }
    for (RunningIap& iap : site->iaps_) {
      std::optional<pid_t> pid = install.start("iap", iap.spec.name, "");
      if (!pid) {
        ADD_FAILURE() << iap.spec.name << " did not start: " << install.stderr_of(iap.spec.name)
                      << site->logs();
        return nullptr;
      }
      iap.pid = *pid;
      for (int port : iap.ports) {
        if (port != 0 && !wait_until([&] { return !port_free(port); }, kWait)) {
          ADD_FAILURE() << iap.spec.name << " does not listen on " << port << site->logs();
          return nullptr;
        }
      }
    }
    return site;
  }

  ~IapSite() {
    // The IAPs end before the stand-ins they hand over to.
    if (install_ != nullptr) {
      for (const RunningIap& iap : iaps_) {
        if (iap.pid > 0 && install_->alive(iap.pid)) install_->stop(iap.pid);
      }
    }
  }

  // Stops the IAPs as an operator does: each ends with 0 and its terminating
  // line, and nothing (a sanitizer, say) complained on its standard error.
  void stop_iaps() {
    for (RunningIap& iap : iaps_) {
      SCOPED_TRACE(iap.spec.name);
      EXPECT_EQ(install_->stop(iap.pid), 0) << install_->stderr_of(iap.spec.name);
      const std::string err = install_->stderr_of(iap.spec.name);
      EXPECT_NE(err.find("IAP process " + iap.spec.name + " terminating"), std::string::npos)
          << err;
      for (const char* complaint : {"Sanitizer", "runtime error"}) {
        EXPECT_EQ(err.find(complaint), std::string::npos) << err;
      }
    }
  }
  IapSite(const IapSite&) = delete;
  IapSite& operator=(const IapSite&) = delete;

  ScratchInstall& install() { return *install_; }
  TestPki& pki() { return *pki_; }
  RunningIap& iap(const std::string& name) {
    for (RunningIap& iap : iaps_) {
      if (iap.spec.name == name) return iap;
    }
    ADD_FAILURE() << "no IAP " << name;
    return iaps_.front();
  }
  RecordSink& server(int priority) { return priority == 0 ? *std_server_ : *hipri_server_; }

  // A certificate of the test CA, issued once per stem.
  const IssuedCert& cert(const std::string& stem, const std::string& cn = "",
                         const IssueOptions& options = {}) {
    auto it = certs_.find(stem);
    if (it == certs_.end()) {
      it = certs_.emplace(stem, pki_->issue(stem, cn.empty() ? stem : cn, options)).first;
    }
    return it->second;
  }
  const IssuedCert& iap_cert() const { return iap_cert_; }

  // Writes `bytes` to a file of its own for a peer's send actions.
  std::string file(const std::string& bytes) {
    const fs::path dir = install_->root() / "messages";
    fs::create_directories(dir);
    const fs::path path = dir / ("m" + std::to_string(++files_) + ".der");
    install_->write_file(path, bytes);
    return path.string();
  }

  // A partner connecting to listener `priority` of `iap` with certificate
  // `stem` (none when empty), running `actions` on each of `connections`.
  PartnerClient client(const std::string& iap_name, int priority, const std::string& stem,
                       const std::vector<std::string>& actions,
                       const std::vector<std::string>& options = {}, int connections = 1) {
    return client_with(iap_name, priority, stem.empty() ? nullptr : &certs_.at(stem), actions,
                       options, connections);
  }
  // The same with a certificate of any CA (none when null).
  PartnerClient client_with(const std::string& iap_name, int priority, const IssuedCert& cert,
                            const std::vector<std::string>& actions) {
    return client_with(iap_name, priority, &cert, actions, {}, 1);
  }
  PartnerClient client_with(const std::string& iap_name, int priority, const IssuedCert* cert,
                            const std::vector<std::string>& actions,
                            const std::vector<std::string>& options, int connections) {
    RunningIap& target = iap(iap_name);
    std::vector<std::string> args = {"client", "--connect",
                                     "127.0.0.1:" + std::to_string(target.ports[priority]), "--ca",
                                     pki_->ca_file().string()};
    if (target.spec.issue == 3) args.insert(args.end(), {"--min-version", "TLSv1"});
    if (target.spec.issue == 3) args.insert(args.end(), {"--max-version", "TLSv1"});
    if (cert != nullptr) {
      args.insert(args.end(), {"--cert", cert->chain.string(), "--key", cert->key.string()});
    }
    if (connections > 1) args.insert(args.end(), {"--reconnect", std::to_string(connections - 1)});
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), actions.begin(), actions.end());
    PartnerClient client;
    client.seq = target.accepted[priority] + 1;
    target.accepted[priority] += connections;
    client.peer = TlsPeer::start(args);
    return client;
  }

  // A partner's TLS server for `iap`'s issue with certificate `stem`, asking
  // for the IAP's certificate; it writes each message it reads to `out_dir`.
  std::unique_ptr<TlsPeer> partner_server(int issue, const IssuedCert& cert, fs::path* out_dir,
                                          const std::vector<std::string>& options = {}) {
    *out_dir = install_->root() / ("peer" + std::to_string(++servers_));
    std::vector<std::string> args = {
        "server",          "--cert",         cert.chain.string(),      "--key",
        cert.key.string(), "--ca",           pki_->ca_file().string(), "--require-client-cert",
        "--out-dir",       out_dir->string()};
    if (issue == 3) args.insert(args.end(), {"--min-version", "TLSv1"});
    args.insert(args.end(), options.begin(), options.end());
    return TlsPeer::start(args);
  }

  // Sends one good message through each listener of `iap` with certificate
  // `stem` (an endpoint at both priorities) and learns the registry slot of
  // each listener from the triples of what arrives.
  bool learn_slots(const std::string& iap_name, const std::string& stem) {
    RunningIap& target = iap(iap_name);
    for (int priority : {0, 1}) {
      const std::string message = der_message(64, "warm-up " + iap_name + std::to_string(priority));
      PartnerClient c = client(iap_name, priority, stem, {"send:" + file(message), "close"});
      std::optional<tctl> got = server(priority).take(message);
      if (!got) {
        ADD_FAILURE() << iap_name << " hands nothing over at priority " << priority << "\n"
                      << (c.peer ? c.peer->describe() : "") << logs();
        return false;
      }
      target.slots[priority] = got->seq_id[1];
    }
    return true;
  }

  // The reports the worker of connection `seq` of listener `priority` made,
  // in the transaction log of its record type (server_trans.log for the
  // standard listener, hipri_trans.log for the high-priority one).
  std::vector<Report> inbound_reports(const RunningIap& iap, int priority, int seq) const {
    return reports_in(trans_log(priority == 0 ? "server_trans.log" : "hipri_trans.log"),
                      triple(iap.pid, iap.slots[priority], seq));
  }
  // Waits for the worker's report; its status, or -1000 when none came.
  int inbound_status(const RunningIap& iap, int priority, int seq) const {
    std::vector<Report> found;
    wait_until([&] { return !(found = inbound_reports(iap, priority, seq)).empty(); }, kWait);
    if (found.empty()) return -1000;
    EXPECT_EQ(found.size(), 1u) << found.back().line;
    return found.front().status;
  }

  fs::path trans_log(const std::string& name) const { return install_->dir("logger") / name; }
  std::string trans_logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(install_->dir("logger"), ec)) {
      if (entry.path().extension() == ".log") {
        all += entry.path().filename().string() + ":\n" + read_file(entry.path());
      }
    }
    return all;
  }
  // The IAPs' error log, log and alerts.
  std::string logs() const {
    return "\n--- logs:\n" + read_file(install_->err_file()) + read_file(install_->log_file()) +
           "\n--- alerts:\n" + read_file(install_->alert_file());
  }
  // Occurrences of `text` in the logs.
  size_t count_in_logs(const std::string& text) const {
    const std::string all = logs();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  IapSite() = default;

  static bool port_free(int port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }

  // The layout with each IAP section's keys: its own certificate, the test
  // CA, its addresses (hub side, partner listeners, the two servers).
  InstallLayout layout(InstallLayout layout) const {
    const auto listener = [&](int port) { return "127.0.0.1:" + std::to_string(port); };
    for (const RunningIap& iap : iaps_) {
      ProcessSection& section = layout.processes[1 + static_cast<size_t>(iap.index)];
      section.keys = {
          {"cert", iap_cert_.cert.string()},
          {"key", iap_cert_.key.string()},
          {"iaversion", std::to_string(iap.spec.issue)},
          {"CAfile", pki_->ca_file().string()},
          {"transport_listen_port", iap.transport},
          {"server_transport_port", install_->address(kStdServerSlot)},
          {"hipri_transport_port", install_->address(kHipriServerSlot)},
          // Port 0 turns a listener off.
          {"stdport", listener(iap.ports[0])},
          {"hipriport", listener(iap.ports[1])},
      };
      section.keys.insert(section.keys.end(), iap.spec.keys.begin(), iap.spec.keys.end());
    }
    return layout;
  }

  std::unique_ptr<ScratchInstall> install_;
  std::unique_ptr<TestPki> pki_;
  IssuedCert iap_cert_;
  std::vector<RunningIap> iaps_;
  std::unique_ptr<RecordSink> std_server_, hipri_server_;
  std::map<std::string, IssuedCert> certs_;
  int files_ = 0;
  int servers_ = 0;
};

// ---- Partners -----------------------------------------------------------------------

// Inbound partners of two IAPs, iap2 (Issue 2) and iap3 (Issue 3), each
// endpoint named after what it is for; no name is the start of another, as
// name lookups take the first endpoint whose name starts the one asked for.
// Certificate CNs: alpha-two and alpha-three at both priorities, std-only at
// the standard priority only, limited (two connections at most), fresh
// (sessions not kept) and kept (sessions kept 300 s).
inline constexpr char kInboundPartners[] =
    R"(trading_partners = ralpha2 ralpha3 rstdonly rlimited rfresh rkept
local_certificates = l2 l3
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = NO_RECEIPT
ip_address = 127.0.0.1
ip_port = 7000
server_status = 1

[l2]
iap_name = iap2
endpoints = STDTWO HIGHTWO ONLYSTD FRESH KEPT
[l3]
iap_name = iap3
endpoints = STDTHREE HIGHTHREE LIMITED

[STDTWO]
remote_partner_id = PSTDTWO
[HIGHTWO]
remote_partner_id = PHIGHTWO
priority = 1
[ONLYSTD]
remote_partner_id = PONLYSTD
[FRESH]
remote_partner_id = PFRESH
session_timeout = 0
[KEPT]
remote_partner_id = PKEPT
session_timeout = 300
[STDTHREE]
remote_partner_id = PSTDTHREE
[HIGHTHREE]
remote_partner_id = PHIGHTHREE
priority = 1
[LIMITED]
remote_partner_id = PLIMITED

[ralpha2]
certificate_common_name = alpha-two
endpoints = STDTWO HIGHTWO
[ralpha3]
certificate_common_name = alpha-three
endpoints = STDTHREE HIGHTHREE
[rstdonly]
certificate_common_name = std-only
endpoints = ONLYSTD
[rlimited]
certificate_common_name = limited
max_inbound_connections = 2
endpoints = LIMITED
[rfresh]
certificate_common_name = fresh
endpoints = FRESH
[rkept]
certificate_common_name = kept
endpoints = KEPT

[n1]
int_name = nosuch
endpoints = STDTWO
)";

// The two IAPs of kInboundPartners, each with both partner listeners and a
// handshake limit short enough to wait for.
inline std::vector<IapSpec> inbound_iaps() {
  return {{"iap2", 2, true, {{"handshaketimeout", "2"}}},
          {"iap3", 3, true, {{"handshaketimeout", "2"}}}};
}

inline int endpoint(const char* name) { return tpLookup(name, "", 0, kLookupName); }

// A 105-character ISA line from OURID to `receiver` under control number
// `control`, as the outbound items of these tests carry.
inline std::string isa_to(const std::string& receiver, int control) {
  const auto pad15 = [](const std::string& id) { return id + std::string(15 - id.size(), ' '); };
  const std::string number = std::to_string(1000000000 + control).substr(1);
  return "ISA*00*          *00*          *ZZ*" + pad15("OURID") + "*ZZ*" + pad15(receiver) +
         "*010101*0101*U*00401*" + number + "*0*P*>";
}

}  // namespace velmor::testing::iap_test
