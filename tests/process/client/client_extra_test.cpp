// The client hub under conditions its partners make: an IAP process that is
// not up yet, one that never acknowledges, and the IA messages it builds read
// back with the openssl command-line tools rather than with our own codecs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/ia_client.h"
#include "tests/common/common_test_support.h"
#include "tests/process/client/client_test_fixture.h"

namespace velmor::testing {
namespace {

using velmor_test::CommandResult;
using velmor_test::run_command;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes of the last OCTET STRING in an `openssl asn1parse` listing of
// `der`: offset and header length say where its contents start.
std::optional<std::string> last_octet_string(const std::string& listing, const std::string& der) {
  static const std::regex line(R"(^\s*(\d+):d=\d+\s+hl=(\d+)\s+l=\s*(\d+)\s+prim:\s+OCTET STRING)");
  std::optional<std::string> found;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::smatch m;
    const std::string text = listing.substr(start, end - start);
    if (std::regex_search(text, m, line)) {
      const size_t from = std::stoul(m[1]) + std::stoul(m[2]);
      const size_t length = std::stoul(m[3]);
      if (from + length <= der.size()) found = der.substr(from, length);
    }
    start = end + 1;
  }
  return found;
}

// PKCS#1 DigestInfo for SHA-1 with the 40-character hex text as the digest.
std::string digest_info_of(const std::string& text) {
  static const unsigned char prefix[] = {0x30, 0x35, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x28};
  return std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + sha1_hex(text);
}

TEST_F(ClientHub, ForwardedMessagesReadAndVerifyWithOpensslTools) {
  const fs::path dir = hub_->install->root();
  const fs::path pubkey = dir / "iap_pub.pem";
  const CommandResult extracted =
      run_command("openssl x509 -pubkey -noout -in " + quoted(hub_->install->core() / "iap.pem") +
                  " -out " + quoted(pubkey));
  ASSERT_EQ(extracted.status, 0) << extracted.output;

  int signed_seen = 0;
  for (const ForwardCase& c : forward_cases()) {
    SCOPED_TRACE(c.name);
    const int seq = send(c.tctl_type, c.priority, c.text, hub_->inter1_addr());
    std::optional<tctl> got = iap(c.iap_version).take(seq);
    ASSERT_TRUE(got.has_value()) << logs(*hub_);
    const std::string der = output_of(*got);
    const fs::path message = dir / (std::string(c.name) + ".der");
    write_bytes(message, der);
    const CommandResult parsed =
        run_command("openssl asn1parse -inform DER -in " + quoted(message));
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    EXPECT_EQ(parsed.output.find("rror"), std::string::npos) << parsed.output;
    if (c.proof != Proof::kSignature) continue;

    ++signed_seen;
    std::optional<std::string> signature = last_octet_string(parsed.output, der);
    ASSERT_TRUE(signature.has_value()) << parsed.output;
    ASSERT_EQ(signature->size(), 256u);
    const fs::path sig = dir / (std::string(c.name) + ".sig");
    const fs::path recovered = dir / (std::string(c.name) + ".rec");
    write_bytes(sig, *signature);
    const CommandResult verified = run_command(
        "openssl pkeyutl -verifyrecover -pubin -inkey " + quoted(pubkey) +
        " -pkeyopt rsa_padding_mode:pkcs1 -in " + quoted(sig) + " -out " + quoted(recovered));
    ASSERT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(read_file(recovered), digest_info_of(c.text));
  }
  EXPECT_GT(signed_seen, 0);  // the signature path was exercised
}

// An IAP process that is not listening is waited for: the hub's send retries
// until the IAP comes up, and the record arrives as it would have.
TEST(ClientHubIapDown, RecordWaitsForTheIapToComeUp) {
  load_iaObjectIdentifiers();
  std::unique_ptr<Hub> hub = start_hub();
  ASSERT_NE(hub, nullptr);
  hub->iap2.reset();

  const std::string text = edi("PBASIC2");
  ASSERT_TRUE(
      hub->install->send(record(0, 0, text, hub->inter1_addr(), 1), hub->install->address(3)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  hub->iap2 = std::make_unique<StandIn>(hub->install->address(kIap2), false);

  std::optional<tctl> got = hub->iap2->take(1);
  ASSERT_TRUE(got.has_value()) << logs(*hub);
  EXPECT_EQ(got->tctl_type, kTctlSslClient);
  EXPECT_EQ(got->msg_type, 1);
  EXPECT_EQ(input_of(*got), text);
  std::vector<char> mine(text.begin(), text.end());
  mine.push_back('\0');
  std::vector<unsigned char> expected(kIaOutBufferSize);
  const int len = AsciiEDI_2_BasicEDI(mine.data(), expected.data());
  ASSERT_GT(len, 0);
  EXPECT_EQ(output_of(*got), std::string(expected.begin(), expected.begin() + len));
  EXPECT_FALSE(hub->inter1->holds(1));
  EXPECT_TRUE(hub->install->alive(hub->client));
}

// An IAP address that takes connections in the kernel but never accepts
// them: every record sent there waits for an acknowledgement that never comes.
class SilentListener {
 public:
  explicit SilentListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_.get(), 128) == 0;
  }
  bool listening() const { return listening_; }
  // Closing resets every connection still waiting to be accepted.
  void close() { fd_ = Fd(); }

 private:
  Fd fd_;
  bool listening_ = false;
};

// With 49 workers held by an IAP that never acknowledges, the next connection
// is refused unread with -38, and its sender sees the refusal (it keeps the
// data). The hub still serves and stops the ordinary way.
TEST(ClientHubBackPressure, RefusesTheFiftiethConcurrentRecord) {
  load_iaObjectIdentifiers();
  std::unique_ptr<Hub> hub = start_hub();
  ASSERT_NE(hub, nullptr);
  hub->iap2.reset();
  SilentListener iap(hub->install->port(kIap2));
  ASSERT_TRUE(iap.listening());

  constexpr int kHeld = kClientMaxThreads - 1;
  std::array<bool, kHeld> accepted{};
  // In waves smaller than the hub's listen backlog, so no connection waits
  // on the kernel's retry of a dropped handshake.
  constexpr int kWave = 8;
  for (int first = 0; first < kHeld; first += kWave) {
    std::vector<std::thread> senders;
    for (int i = first; i < std::min(first + kWave, kHeld); ++i) {
      senders.emplace_back([&, i] {
        accepted[i] = hub->install->send(record(0, 0, edi("PBASIC2"), hub->inter1_addr(), i + 1),
                                         hub->install->address(3));
      });
    }
    for (std::thread& t : senders) t.join();
  }
  for (int i = 0; i < kHeld; ++i)
    ASSERT_TRUE(accepted[i]) << "record " << i + 1 << "\n" << logs(*hub);

  const int refused = kHeld + 1;
  EXPECT_FALSE(hub->install->send(record(0, 0, edi("PBASIC2"), hub->inter1_addr(), refused),
                                  hub->install->address(3)));
  EXPECT_TRUE(wait_for_text(hub->install->alert_file(),
                            "|-38|Refused inbound connection due to too many incoming messages, "
                            "No data has been lost\n"))
      << read_file(hub->install->alert_file());
  EXPECT_NE(logs(*hub).find("ERROR: Too many client msg accept threads open thread_count = 50\n"),
            std::string::npos);
  EXPECT_TRUE(hub->install->alive(hub->client));

  iap.close();
  EXPECT_EQ(hub->install->stop(hub->client), 0);
}

}  // namespace
}  // namespace velmor::testing
