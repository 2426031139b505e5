// Records per second through a running client hub: the built logger and client
// programs are started in a scratch directory, a stand-in IAP in this process
// acknowledges what the hub forwards, and a few senders keep the hub busy with
// 4 KB EDI texts, basic and signed. Printed next to what `openssl speed` says
// one core can sign, the bound for the signed kind.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/transport.h"
#include "tests/client/client_test_fixture.h"
#include "tests/common/common_test_support.h"
#include "tests/support/scratch_install.h"

namespace {

using velmor::testing::InstallLayout;
using velmor::testing::ScratchInstall;
using velmor::testing::StandIn;
using Clock = std::chrono::steady_clock;

constexpr int kTextSize = 4096;

// The hub's usual EDI text for `remote`, padded to kTextSize bytes.
std::string edi_text(const std::string& remote) {
  std::string text = velmor::testing::edi(remote);
  text.resize(kTextSize - 1, 'x');
  return text + "~";
}

const char kTpartner[] = R"(trading_partners = rc
local_certificates = l2
local_interfaces = n1
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[l2]
iap_name = iap2
endpoints = BASIC SIGNED

[BASIC]
remote_partner_id = PBASIC
ip_address = 10.0.0.1
ip_port = 7101
[SIGNED]
remote_partner_id = PSIGNED
ip_address = 10.0.0.2
ip_port = 7102
ia_message_to_tp = SIGNED_EDI

[rc]
certificate_common_name = partner1
endpoints = BASIC

[n1]
int_name = inter1
endpoints = BASIC SIGNED
)";

// Sends `total` records of `text` from `senders` threads and waits for the IAP
// to hold them all; records per second from first send to last arrival.
double run(const std::string& text, long total, int sender_count, const std::string& hub,
           const std::string& report, StandIn* iap) {
  const long before = iap->received();
  std::atomic<long> next{0};
  std::atomic<long> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < sender_count; ++s) {
    senders.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        tctl rec{};
        rec.tctl_type = 0;
        rec.tp_index = -1;
        std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s", report.c_str());
        velmor::testing::set_input(&rec, text);
        if (send_transport_msg(&rec, hub.c_str()) != 0) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : senders) t.join();
  const bool all = iap->wait_received(before + total - failed.load(), std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!all || failed.load() != 0) {
    std::fprintf(stderr, "%ld of %ld records not delivered\n", total - (iap->received() - before),
                 total);
  }
  return static_cast<double>(iap->received() - before) / seconds;
}

// sign/s of `openssl speed -seconds 3 rsa2048`, or 0 when it cannot be read.
double openssl_sign_rate() {
  double rate = 0;
  const std::string output = velmor_test::run_command("openssl speed -seconds 3 rsa2048").output;
  for (const std::string& line : velmor_test::split_lines(output)) {
    double sign_time = 0, verify_time = 0, sign_rate = 0;
    if (std::sscanf(line.c_str(), "rsa 2048 bits %lfs %lfs %lf", &sign_time, &verify_time,
                    &sign_rate) == 3) {
      rate = sign_rate;
    }
  }
  return rate;
}

// A logger and a client hub whose one IAP and one directory interface are
// stand-ins in this process.
std::unique_ptr<ScratchInstall> make_install() {
  InstallLayout layout;
  layout.processes = {
      {"logger", "LOGGER_PROCESS", "logger", {}},
      {"client", "CLIENT_PROCESS", "", {}},
      {"iap2", "IAP_PROCESS", "", {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", "2"}}},
      {"inter1", "DIRECTORY_INTER_PROCESS", "inter1", {}},
  };
  std::unique_ptr<ScratchInstall> install = ScratchInstall::create(layout);
  if (install == nullptr) return nullptr;
  install->write_file(install->core() / "tpartner.conf", kTpartner);
  if (velmor::testing::write_iap_files(*install) == nullptr) return nullptr;
  return install;
}

// Starts a daemon under `name`; its pid, or nothing after saying why.
std::optional<pid_t> start_daemon(ScratchInstall& install, const std::string& name,
                                  const std::string& subdir) {
  std::optional<pid_t> pid = install.start(name, name, subdir);
  if (!pid) {
    std::fprintf(stderr, "%s did not start:\n%s%s", name.c_str(), install.stdout_of(name).c_str(),
                 install.stderr_of(name).c_str());
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  // Records per kind, and concurrent senders (the hub throttles each worker
  // above four).
  const long records = argc > 1 ? std::atol(argv[1]) : 400;
  const int senders = argc > 2 ? std::atoi(argv[2]) : 2;
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<ScratchInstall> install = make_install();
  if (install == nullptr) return 1;

  int rc = 1;
  {
    // Slots of the configuration walk: iap2 takes 8004, inter1 8005 (plus the
    // cluster number).
    StandIn iap(install->address(4), false);
    StandIn inter(install->address(5), false);  // reports of refused records, if any
    std::optional<pid_t> logger = start_daemon(*install, "logger", "logger");
    std::optional<pid_t> client = logger ? start_daemon(*install, "client", "") : std::nullopt;
    if (client) {
      const std::string hub = install->address(3), report = install->address(5);
      run(edi_text("PBASIC"), 20, senders, hub, report, &iap);  // warm-up
      const double basic = run(edi_text("PBASIC"), records, senders, hub, report, &iap);
      const double signed_rate = run(edi_text("PSIGNED"), records, senders, hub, report, &iap);
      const double bound = openssl_sign_rate();
      std::printf("client hub, %d-byte EDI texts, %d senders, %ld records each:\n", kTextSize,
                  senders, records);
      std::printf("  basic EDI    %10.1f records/s\n", basic);
      std::printf("  signed EDI   %10.1f records/s\n", signed_rate);
      std::printf("  openssl speed rsa2048 sign %10.1f sign/s (one core; bound for signed)\n",
                  bound);
      std::printf("  refused records reported: %ld\n", inter.received());
      rc = 0;
    }
    if (client) install->stop(*client);
    if (logger) install->stop(*logger);
  }
  return rc;
}
