// Interchanges that are not C strings, submitted by an application through a
// real socket interface (framed bytes with a length) and a real directory
// interface, through the real hub, to stand-in IAPs: X12 files that use
// 0x1C-0x1F as separators and carry NULs in a binary segment must reach the
// partner's IA message whole, with the digest and the signature over every
// byte. A NUL inside the ISA segment, whose fields the hub reads at fixed
// offsets, is refused with a report instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/ia_asn1.h"
#include "formats/tcif98_006v2.h"
#include "formats/tcif98_006v3a.h"
#include "tests/process/client/client_test_fixture.h"
#include "tests/process/sockinter/sockinter_test_fixture.h"

namespace velmor::testing {
namespace {

// Slots in the order of process_names: the socket interface takes its input
// and output sockets before its own transport address.
enum BinSlot { kBinIap2 = 4, kBinIap3 = 5, kBinSockIn = 6, kBinDir = 9 };

constexpr char kBinTpartner[] = R"(trading_partners = rc
local_certificates = l2 l3
local_interfaces = ns nd
local_partner_id = OURID
ia_message_to_tp = BASIC_EDI
ia_message_from_tp = BASIC_EDI
ia_receipt_from_tp = NO_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[l2]
iap_name = iap2
endpoints = BASIC2 INTEG2 SIGNED2 DSIGNED2
[l3]
iap_name = iap3
endpoints = BASIC3 SIGNED3 DBASIC3

[BASIC2]
remote_partner_id = PBASIC2
ip_address = 10.0.0.1
ip_port = 7101
[INTEG2]
remote_partner_id = PINTEG2
ip_address = 10.0.0.2
ip_port = 7102
ia_message_to_tp = INTEGRITY_EDI
[SIGNED2]
remote_partner_id = PSIGNED2
ip_address = 10.0.0.3
ip_port = 7103
ia_message_to_tp = SIGNED_EDI
[DSIGNED2]
remote_partner_id = PDSIGNED2
ip_address = 10.0.0.4
ip_port = 7104
ia_message_to_tp = SIGNED_EDI
[BASIC3]
remote_partner_id = PBASIC3
ip_address = 10.0.0.5
ip_port = 7105
[SIGNED3]
remote_partner_id = PSIGNED3
ip_address = 10.0.0.6
ip_port = 7106
ia_message_to_tp = SIGNED_EDI
[DBASIC3]
remote_partner_id = PDBASIC3
ip_address = 10.0.0.7
ip_port = 7107

[rc]
certificate_common_name = partner1
endpoints = BASIC2

[ns]
int_name = tsock
endpoints = BASIC2 INTEG2 SIGNED2 BASIC3 SIGNED3
[nd]
int_name = tdir
endpoints = DSIGNED2 DBASIC3
)";

constexpr char kElement = '\x1d';
constexpr char kSegment = '\x1c';

// An ISA line with 0x1D between its elements.
std::string separated_isa(const std::string& remote) {
  std::string line = isa("OURID", remote);
  std::replace(line.begin(), line.end(), '*', kElement);
  return line;
}

// An interchange whose BIN segment carries NULs and separator bytes, with
// text after them.
std::string binary_document(const std::string& remote) {
  const std::string payload("\0\x01\x1c\x1f\0Z", 6);
  auto segment = [](std::initializer_list<std::string> elements) {
    std::string s;
    for (const std::string& e : elements) s += (s.empty() ? "" : std::string(1, kElement)) + e;
    return s + kSegment;
  };
  return separated_isa(remote) + kSegment + segment({"GS", "PO", "OURID", remote}) +
         segment({"ST", "850", "0001"}) + segment({"BIN", "6", payload}) +
         segment({"SE", "4", "0001"}) + segment({"IEA", "1", "000000905"});
}

enum class Road { kSocket, kDirectory };
enum class Kind { kBasic2, kIntegrity2, kSigned, kBasic3 };

struct BinSite {
  std::unique_ptr<ScratchInstall> install;
  X509Ptr cert;
  std::unique_ptr<StandIn> iap2, iap3;
  std::vector<std::pair<std::string, pid_t>> running;

  static std::unique_ptr<BinSite> create() {
    auto site = std::make_unique<BinSite>();
    auto iap = [](const char* name, const char* version) {
      return ProcessSection{name,
                            "IAP_PROCESS",
                            "",
                            {{"cert", "iap.pem"}, {"key", "iap.key"}, {"iaversion", version}}};
    };
    InstallLayout layout;
    layout.processes = {
        {"logger", "LOGGER_PROCESS", "logger", {}},
        {"client", "CLIENT_PROCESS", "", {}},
        iap("iap2", "2"),
        iap("iap3", "3"),
        {"tsock", "SOCKET_INTER_PROCESS", "tsock", {}},
        {"tdir", "DIRECTORY_INTER_PROCESS", "tdir", {{"dirpolldelay", "1"}}},
    };
    site->install = ScratchInstall::create(layout);
    if (site->install == nullptr) return nullptr;
    ScratchInstall& install = *site->install;
    site->cert = write_iap_files(install);
    install.write_file(install.core() / "tpartner.conf", kBinTpartner);
    site->iap2 = std::make_unique<StandIn>(install.address(kBinIap2), false);
    site->iap3 = std::make_unique<StandIn>(install.address(kBinIap3), false);
    for (const auto& [binary, name, subdir] :
         {std::tuple{"logger", "logger", "logger"}, std::tuple{"client", "client", ""},
          std::tuple{"sockinter", "tsock", "tsock"}, std::tuple{"dirinter", "tdir", "tdir"}}) {
      const std::optional<pid_t> pid = install.start(binary, name, subdir);
      if (!pid.has_value()) {
        ADD_FAILURE() << name << " did not start: " << install.stderr_of(name) << site->logs();
        return nullptr;
      }
      site->running.emplace_back(name, *pid);
    }
    return site;
  }

  // Stops the programs, the logger last, and returns what the sanitizers
  // reported on their standard error (the ASan+UBSan build), if anything.
  std::string stop_all() {
    std::string found;
    for (auto it = running.rbegin(); it != running.rend(); ++it) {
      const std::optional<int> status = install->stop(it->second);
      EXPECT_EQ(status, 0) << it->first;
      const std::string err = install->stderr_of(it->first);
      if (err.find("Sanitizer") != std::string::npos ||
          err.find("runtime error:") != std::string::npos) {
        found += err;
      }
    }
    running.clear();
    return found;
  }

  std::string logs() const {
    return read_file(install->err_file()) + read_file(install->log_file()) +
           read_file(install->alert_file());
  }
};

// The EDI text of the IA message the IAP was given, read with the formats'
// decoders; nothing when it does not decode as `kind`.
std::optional<std::string> carried_text(Kind kind, const std::string& der, std::string* signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const long n = static_cast<long>(der.size());
  switch (kind) {
    case Kind::kBasic2: {
      std::unique_ptr<PlainEDImessage> m(d2i_PlainEDImessage(nullptr, &p, n));
      if (m && m->content) return *m->content;
      break;
    }
    case Kind::kIntegrity2: {
      std::unique_ptr<IA_EDI_MSG_03> m(d2i_IA_EDI_MSG_integrity(nullptr, &p, n));
      if (m && m->content) {
        *signature = m->content->digest;
        return m->content->content_info.content.value_or("");
      }
      break;
    }
    case Kind::kSigned: {
      std::unique_ptr<IA_EDI_MSG_09> m(d2i_IA_EDI_MSG_signed(nullptr, &p, n));
      if (m && m->content && !m->content->signer_infos.empty()) {
        *signature = m->content->signer_infos[0].encrypted_digest;
        return m->content->content_info.content.value_or("");
      }
      break;
    }
    case Kind::kBasic3: {
      std::unique_ptr<v3_IaMessage> m(d2i_v3_IaMessage(nullptr, &p, n));
      if (m && m->edi_message) return *m->edi_message;
      break;
    }
  }
  return std::nullopt;
}

std::string hex_of(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

TEST(ClientHubBinaryText, CarriesEveryByteFromBothInterfacesToThePartnersMessage) {
  load_iaObjectIdentifiers();
  std::unique_ptr<BinSite> site = BinSite::create();
  ASSERT_NE(site, nullptr);
  ScratchInstall& install = *site->install;

  const struct {
    const char* remote;
    Road road;
    int issue;
    Kind kind;
    int msg_type;
  } cases[] = {
      {"PBASIC2", Road::kSocket, 2, Kind::kBasic2, 1},
      {"PINTEG2", Road::kSocket, 2, Kind::kIntegrity2, 2},
      {"PSIGNED2", Road::kSocket, 2, Kind::kSigned, 3},
      {"PBASIC3", Road::kSocket, 3, Kind::kBasic3, 1},
      {"PSIGNED3", Road::kSocket, 3, Kind::kSigned, 3},
      {"PDSIGNED2", Road::kDirectory, 2, Kind::kSigned, 3},
      {"PDBASIC3", Road::kDirectory, 3, Kind::kBasic3, 1},
  };
  std::vector<Fd> waiting;  // socket submitters wait for their reports
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    const std::string doc = binary_document(c.remote);
    if (c.road == Road::kSocket) {
      Fd conn = velmor_test::connect_loopback(install.port(kBinSockIn));
      ASSERT_TRUE(conn);
      ASSERT_TRUE(send_bytes(conn.get(), frame(doc, 0)));
      waiting.push_back(std::move(conn));
    } else {
      const fs::path staged = install.dir("tdir") / "staged.edi";
      install.write_file(staged, doc);
      fs::rename(staged, install.dir("tdir") / "in_dir" / (std::string(c.remote) + ".edi"));
    }
    StandIn& iap = c.issue == 3 ? *site->iap3 : *site->iap2;
    const std::string isa_line = separated_isa(c.remote);
    std::optional<tctl> got =
        iap.take_if([&](const tctl& r) { return std::string(r.isa_line) == isa_line; });
    ASSERT_TRUE(got.has_value()) << site->logs();
    EXPECT_EQ(got->msg_type, c.msg_type);
    EXPECT_EQ(input_of(*got), doc) << "the IAP keeps the text whole";

    std::string proof;
    const std::optional<std::string> text = carried_text(c.kind, output_of(*got), &proof);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, doc) << "the partner's message carries every byte";

    const std::string digest(got->digest, static_cast<size_t>(got->digest_length));
    switch (c.kind) {
      case Kind::kIntegrity2:
        EXPECT_EQ(digest, sha1_hex(doc));
        EXPECT_EQ(proof, sha1_hex(doc));
        break;
      case Kind::kSigned: {
        EXPECT_EQ(digest, hex_of(proof));
        const std::string info = recovered_digest_info(digest);
        ASSERT_EQ(info.size(), 55u);
        EXPECT_EQ(info.substr(15), sha1_hex(doc));
        break;
      }
      default:
        EXPECT_EQ(got->digest_length, 0);
    }
  }
  EXPECT_EQ(site->stop_all(), "");
}

// The ISA segment's fields are read at fixed offsets and its line names the
// interchange in every report and receipt: a NUL there is refused, and the
// application is told so.
TEST(ClientHubBinaryText, RefusesANulInsideTheIsaSegment) {
  load_iaObjectIdentifiers();
  std::unique_ptr<BinSite> site = BinSite::create();
  ASSERT_NE(site, nullptr);
  std::string doc = binary_document("PBASIC2");
  doc[70] = '\0';  // inside the receiver's date element

  Fd conn = velmor_test::connect_loopback(site->install->port(kBinSockIn));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(send_bytes(conn.get(), frame(doc, 0)));
  const std::optional<std::string> answer = read_until_end(conn.get(), milliseconds(20000));
  ASSERT_TRUE(answer.has_value()) << site->logs();
  EXPECT_EQ(answer->substr(0, 4), "+01|") << *answer;
  EXPECT_NE(site->logs().find("ERROR: NUL byte at offset 70 inside the ISA segment of the input "
                              "message - skipping message\n"),
            std::string::npos)
      << site->logs();
  EXPECT_EQ(site->iap2->received(), 0);
  EXPECT_EQ(site->stop_all(), "");
}

}  // namespace
}  // namespace velmor::testing
