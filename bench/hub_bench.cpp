// Records per second through a running client hub: the built logger and client
// programs are started in a scratch directory, a stand-in IAP in this process
// acknowledges what the hub forwards, and a few senders keep the hub busy with
// 4 KB EDI texts, basic and signed. Printed next to what `openssl speed` says
// one core can sign, the bound for the signed kind.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/ossl_ptr.h"
#include "common/transport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTextSize = 4096;
constexpr const char* kProcessDirs[] = {
    "to_remote_failed_messages",
    "from_remote_failed_messages",
    "invalid_messages",
    "pending_receipts",
    "in_dir",
    "out_dir",
    "seq_dir",
};

std::string pad15(const std::string& id) { return id + std::string(15 - id.size(), ' '); }

std::string edi_text(const std::string& remote) {
  std::string text = "ISA*00*          *00*          *ZZ*" + pad15("OURID") + "*ZZ*" +
                     pad15(remote) + "*010101*0101*U*00401*000000905*0*P*>~GS*PO*OURID*" + remote +
                     "*20010101*0101*905*X*004010~ST*850*1~";
  text.resize(kTextSize - 1, 'x');
  return text + "~";
}

bool port_free(int port) {
  velmor::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// A cluster number whose eight ports are free, well away from the default ones.
int pick_cluster() {
  for (int i = 0; i < 200; ++i) {
    const int cluster = 30000 + ((getpid() + i * 64) % 20000);
    bool free = true;
    for (int p = 0; p < 8 && free; ++p) free = port_free(8000 + cluster + p);
    if (free) return cluster;
  }
  return -1;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool make_process_dir(const fs::path& core, const fs::path& dir) {
  std::error_code ec;
  for (const char* sub : kProcessDirs) fs::create_directories(dir / sub, ec);
  if (dir != core) {
    for (const char* conf : {"velmor.conf", "tpartner.conf"}) {
      fs::create_symlink(fs::path("..") / conf, dir / conf, ec);
    }
  }
  return !ec;
}

bool write_key_and_cert(const fs::path& core) {
  velmor::EvpPkeyPtr key(EVP_RSA_gen(2048));
  velmor::X509Ptr cert(X509_new());
  if (key == nullptr || cert == nullptr) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench iap"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  velmor::BioPtr pem(BIO_new_file((core / "iap.pem").c_str(), "w"));
  velmor::BioPtr pkey(BIO_new_file((core / "iap.key").c_str(), "w"));
  return pem != nullptr && pkey != nullptr && PEM_write_bio_X509(pem.get(), cert.get()) == 1 &&
         PEM_write_bio_PrivateKey(pkey.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
             1;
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

std::string velmor_conf(int cluster) {
  return "[default]\nprocess_names = logger, client, iap2, inter1\nclusternum = " +
         std::to_string(cluster) +
         "\n\n[logger]\nprocess_type = LOGGER_PROCESS\n\n[client]\nprocess_type = "
         "CLIENT_PROCESS\n\n[iap2]\nprocess_type = IAP_PROCESS\ncert = iap.pem\nkey = "
         "iap.key\niaversion = 2\n\n[inter1]\nprocess_type = DIRECTORY_INTER_PROCESS\n";
}

// Counts the records a listener in this process receives and acknowledges.
class Counter {
 public:
  Counter(int port) : port_(port) {
    thread_ = std::thread(
        [this] { trans_listen("127.0.0.1", port_, accept, this, transport_framing()); });
  }
  ~Counter() {
    stopping_.store(true);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    velmor::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    thread_.join();
  }
  long count() const { return count_.load(); }
  bool wait_for(long n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return count_.load() >= n; });
  }

 private:
  static int accept(int fd, int, const char*, void* arg) {
    auto* self = static_cast<Counter*>(arg);
    if (self->stopping_.load()) return -1;
    tctl rec{};
    if (receive_transport_msg(&rec, fd) == 0) {
      std::lock_guard lock(self->mutex_);
      self->count_.fetch_add(1);
      self->arrived_.notify_all();
    }
    return 0;
  }

  int port_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> count_{0};
  std::mutex mutex_;  // pairs with arrived_
  std::condition_variable arrived_;
  std::thread thread_;
};

// Starts a daemon under `name` in `dir`; its pid from the pid file it writes.
std::optional<pid_t> start_daemon(const fs::path& root, const fs::path& program,
                                  const std::string& name, const fs::path& dir) {
  const fs::path link = root / "bin" / name;
  std::error_code ec;
  fs::create_directories(root / "bin", ec);
  fs::create_symlink(program, link, ec);
  const std::string out = (root / (name + ".out")).string();
  pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout) ||
        !std::freopen(out.c_str(), "a", stderr)) {
      _exit(127);
    }
    execl(link.c_str(), link.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  for (int i = 0; i < 200; ++i) {
    const long pid = std::strtol(read_file(dir / (name + ".pid")).c_str(), nullptr, 10);
    if (pid > 1) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "%s did not start:\n%s", name.c_str(),
               read_file(root / (name + ".out")).c_str());
  return std::nullopt;
}

void stop_daemon(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

// Sends `total` records of `text` from `senders` threads and waits for the IAP
// to hold them all; records per second from first send to last arrival.
double run(const std::string& text, long total, int sender_count, const std::string& hub,
           const std::string& report, Counter* iap) {
  const long before = iap->count();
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
        rec.ibufferp.reset(new char[text.size() + 1]);
        std::memcpy(rec.ibufferp.get(), text.c_str(), text.size() + 1);
        rec.ibuf_length = rec.ibuf_alloc_length = static_cast<int>(text.size()) + 1;
        rec.imsg_length = static_cast<int>(text.size());
        if (send_transport_msg(&rec, hub.c_str()) != 0) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : senders) t.join();
  const bool all = iap->wait_for(before + total - failed.load(), std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!all || failed.load() != 0) {
    std::fprintf(stderr, "%ld of %ld records not delivered\n", total - (iap->count() - before),
                 total);
  }
  return static_cast<double>(iap->count() - before) / seconds;
}

// sign/s of `openssl speed -seconds 3 rsa2048`, or 0 when it cannot be read.
double openssl_sign_rate() {
  FILE* pipe = ::popen("openssl speed -seconds 3 rsa2048 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    double sign_time = 0, verify_time = 0, sign_rate = 0;
    if (std::sscanf(line, "rsa 2048 bits %lfs %lfs %lf", &sign_time, &verify_time, &sign_rate) ==
        3) {
      rate = sign_rate;
    }
  }
  ::pclose(pipe);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // Records per kind, and concurrent senders (the hub throttles each worker
  // above four).
  const long records = argc > 1 ? std::atol(argv[1]) : 400;
  const int senders = argc > 2 ? std::atoi(argv[2]) : 2;
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
  char root_template[] = "/tmp/hub_bench.XXXXXX";
  if (mkdtemp(root_template) == nullptr) return 1;
  const fs::path root = root_template;
  const fs::path core = root / "core";
  const int cluster = pick_cluster();
  if (cluster < 0 || !make_process_dir(core, core)) return 1;
  write_file(core / "velmor.conf", velmor_conf(cluster));
  write_file(core / "tpartner.conf", kTpartner);
  if (!make_process_dir(core, core / "logger") || !make_process_dir(core, core / "inter1") ||
      !write_key_and_cert(core)) {
    return 1;
  }

  auto address = [&](int offset) { return "127.0.0.1:" + std::to_string(8000 + cluster + offset); };
  int rc = 1;
  {
    Counter iap(8004 + cluster);
    Counter inter(8005 + cluster);  // reports of refused records, if any
    std::optional<pid_t> logger = start_daemon(root, bin / "logger", "logger", core / "logger");
    std::optional<pid_t> client =
        logger ? start_daemon(root, bin / "client", "client", core) : std::nullopt;
    if (client) {
      const std::string hub = address(3), report = address(5);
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
      std::printf("  refused records reported: %ld\n", inter.count());
      rc = 0;
    }
    if (client) stop_daemon(*client);
    if (logger) stop_daemon(*logger);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
