// Signatures per second of hex_RSAsign and hex_RSAverify over an EDI-sized
// text, to set next to "openssl speed -seconds 3 rsa2048". Usage:
//   sign_bench [key bits, default 2048] [seconds per figure, default 3]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "formats/ia_digest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Operations per second of wall time and per second of this process's CPU
// time (what "openssl speed" reports unless given -elapsed).
struct Rate {
  double wall = -1;
  double cpu = -1;
};

// Runs `op` until `seconds` of wall time have passed; negative rates when an
// operation failed.
template <typename Op>
Rate measure(double seconds, Op op) {
  const auto start = Clock::now();
  const std::clock_t cpu_start = std::clock();
  long count = 0;
  std::chrono::duration<double> elapsed{};
  do {
    if (!op()) return {};
    ++count;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < seconds);
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  return {static_cast<double>(count) / elapsed.count(),
          cpu > 0 ? static_cast<double>(count) / cpu : 0};
}

std::string edi_text(size_t size) {
  std::string text = "ISA*00*          *00*          *ZZ*SENDER         *ZZ*RECEIVER       *";
  while (text.size() < size) text += "SEG*0123456789*ABCDEFGHIJ~";
  text.resize(size);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int bits = argc > 1 ? std::atoi(argv[1]) : 2048;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  velmor::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) {
    std::fprintf(stderr, "cannot make a %d-bit RSA key\n", bits);
    return 1;
  }
  std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(key.get())));

  std::printf("RSA %d bits, %.1f s per figure; operations per second of wall / CPU time\n", bits,
              seconds);
  for (const size_t size : {size_t{64}, size_t{4096}, size_t{65536}}) {
    const std::string text = edi_text(size);
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const int len = static_cast<int>(text.size());
    unsigned int sig_len = 0;
    const Rate signs = measure(seconds, [&] {
      return hex_RSAsign(key.get(), data, len, &sig_len, sig.data()) != nullptr;
    });
    const Rate verifies = measure(seconds, [&] {
      return hex_RSAverify(key.get(), data, len, sig.data(), static_cast<int>(sig_len)) == 1;
    });
    if (signs.wall < 0 || verifies.wall < 0) {
      std::fprintf(stderr, "signing or verifying failed\n");
      return 1;
    }
    std::printf("%6zu-byte text: hex_RSAsign %8.1f / %8.1f   hex_RSAverify %8.1f / %8.1f\n", size,
                signs.wall, signs.cpu, verifies.wall, verifies.cpu);
  }
  return 0;
}
