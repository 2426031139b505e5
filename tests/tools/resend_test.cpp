// resend's checks before anything is sent: which files are saved outbound
// texts, which endpoint and interface a text goes through, and the question
// asked on a terminal.
#include "tools/velmorctl/resend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/fd.h"
#include "tests/tools/ctl_fixture.h"

namespace velmor::ctl {
namespace {

// A complete interchange with control number 000000042 and ~ as segment terminator. isa_line
// returns the ISA without its terminator, so the first ~ is added here.
std::string interchange(const std::string& sender, const std::string& receiver) {
  return testing::isa_line(sender, receiver, "000000042") +
         "~\nGS*PO*S*R*20240315*0930*42*X*004010~\n"
         "ST*850*0001~\nSE*2*0001~\nGE*1*42~\nIEA*1*000000042~\n";
}

class ResendFiles : public testing::TreeTest {
 protected:
  // The message outbound_text refuses `file` with; empty when it takes it.
  static std::string refusal(const fs::path& file) {
    // outbound_text throws CtlError with kExitUsage for a file it refuses. Any other exception
    // type escapes and fails the test.
    try {
      outbound_text(file);
    } catch (const CtlError& e) {
      EXPECT_EQ(e.code(), kExitUsage) << file;
      return e.what();
    }
    // Empty means the file was accepted.
    return "";
  }
};

TEST_F(ResendFiles, OnlyASavedOutboundTextIsTaken) {
  const std::string text = interchange("OURID", "PPART");
  // A plain ascii- file under to_remote_failed_messages is accepted and returned byte for byte.
  const fs::path good = write("inter/to_remote_failed_messages/ascii-10-2-1-Ab12Cd", text);
  EXPECT_EQ(outbound_text(good), text);

  // Each case isolates one reason: an asn1- prefix, an inbound directory, 80 bytes, exactly 105
  // bytes (the ISA line alone), a NUL byte, a text not starting with ISA, an empty file, a .resent
  // name, and an oversized file.
  const struct {
    std::string name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"inter/to_remote_failed_messages/asn1-10-2-1-Ef34Gh", text, "encoded IA message"},
      {"inter/from_remote_failed_messages/ascii-20-1-1-Ab12Cd", text, "came in from a partner"},
      {"invalid_messages/ascii-20-1-2-Ab12Cd", text, "came in from a partner"},
      {"inter/to_remote_failed_messages/ascii-10-2-2-Ab12Cd", text.substr(0, 80), "cut short"},
      {"inter/to_remote_failed_messages/ascii-10-2-3-Ab12Cd", text.substr(0, 105), "cut short"},
      {"inter/to_remote_failed_messages/ascii-10-2-4-Ab12Cd", text.substr(0, 200) + '\0' + "x",
       "binary"},
      {"inter/to_remote_failed_messages/ascii-10-2-5-Ab12Cd", "UNB+UNOA:1+X+Y'", "start with ISA"},
      {"inter/to_remote_failed_messages/ascii-10-2-6-Ab12Cd", "", "start with ISA"},
      {"inter/to_remote_failed_messages/ascii-10-2-7-Ab12Cd.resent", text, "resent already"},
      {"inter/to_remote_failed_messages/ascii-10-2-8-Ab12Cd", text + std::string(70000, 'x'),
       "longer than the hub takes"},
  };
  for (const auto& c : cases) {
    const fs::path file = write(c.name, c.bytes);
    const std::string why = refusal(file);
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }

  // A path resent before is gone; the message says where it went.
  write("inter/to_remote_failed_messages/ascii-10-2-9-Ab12Cd.resent", text);
  EXPECT_NE(refusal(core_ / "inter/to_remote_failed_messages/ascii-10-2-9-Ab12Cd")
                .find("resent already (now "),
            std::string::npos);
  // A path with nothing at all reports the system's No such file text.
  EXPECT_NE(refusal(core_ / "nothing-here").find("No such file"), std::string::npos);
  // A directory is refused as not a regular file.
  EXPECT_NE(refusal(core_ / "inter").find("not a regular file"), std::string::npos);
}

// Endpoints as the sites lay them out: one pair at both priorities, one pair
// whose endpoint no interface serves.
constexpr char kTpartner[] = R"(trading_partners = rc
local_certificates = lc2 lc3
local_interfaces = nd ns
local_partner_id = OURID

[lc2]
iap_name = iap2
endpoints = PART PARTHI
[lc3]
iap_name = iap3
endpoints = PART3 LONELY

[PART]
remote_partner_id = PPART
[PARTHI]
remote_partner_id = PPART
priority = 1
[PART3]
local_partner_id = OURID3
remote_partner_id = PPART3
[LONELY]
remote_partner_id = PLONELY

[rc]
certificate_common_name = partner
endpoints = PART PARTHI PART3 LONELY

[nd]
int_name = dinter
endpoints = PART PARTHI
[ns]
int_name = sinter
endpoints = PART3
)";

TEST_F(ResendFiles, TheEndpointIsTheHubsForTheIdentifiersAndPriority) {
  // Four endpoints come back: PART, PARTHI, PART3 and LONELY.
  const std::vector<Endpoint> endpoints = read_endpoints(write("tpartner.conf", kTpartner));
  ASSERT_EQ(endpoints.size(), 4u);

  // The ISA sender is matched against the endpoint's local partner ID, which PART3 sets itself,
  // and the receiver against its remote ID. PART has no priority key and is found at priority 0,
  // PARTHI at 1. OURID to PPART without a priority matches both and is refused. LONELY is chosen
  // even though no interface lists it, and its interface is empty.
  const struct {
    const char* sender;
    const char* receiver;
    std::optional<int> priority;
    const char* endpoint;  // null: refused
    const char* interface_or_why;
  } cases[] = {
      {"OURID3", "PPART3", std::nullopt, "PART3", "sinter"},
      {"OURID", "PPART", 0, "PART", "dinter"},
      {"OURID", "PPART", 1, "PARTHI", "dinter"},
      {"OURID", "PLONELY", std::nullopt, "LONELY", ""},
      {"OURID", "PPART", std::nullopt, nullptr, "--priority"},
      {"OURID3", "PPART3", 1, nullptr, "no endpoint sends from OURID3 to PPART3 at priority 1"},
      // A document the partner sent us: its sender is the partner's ID.
      {"PPART", "OURID", std::nullopt, nullptr, "no endpoint sends from PPART to OURID"},
  };
  for (const auto& c : cases) {
    const IsaFields isa{c.sender, c.receiver, "000000042"};
    try {
      const Endpoint& e = endpoint_for(endpoints, isa, c.priority);
      // Reaching here in a case meant to be refused fails it and names the endpoint that was
      // taken.
      ASSERT_NE(c.endpoint, nullptr) << c.sender << " " << c.receiver << " took " << e.name;
      EXPECT_EQ(e.name, c.endpoint);
      EXPECT_EQ(e.interface, c.interface_or_why) << e.name;
    } catch (const CtlError& error) {
      // A refusal must be one the case expects, and its message must contain the case's text.
      EXPECT_EQ(c.endpoint, nullptr) << c.sender << " " << c.receiver << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.interface_or_why), std::string::npos)
          << error.what();
    }
  }
}

// A port bound but never listened on: nothing else can listen there while
// the socket is held, and a connection to it is refused.
struct ClosedPort {
  // sa is zeroed, so the port is 0 and bind lets the kernel pick a free loopback port. getsockname
  // then reads the chosen port back into sa.
  ClosedPort() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot bind a port";
    }
    // The chosen port, converted from network byte order.
    address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  // Member initialisers run before the constructor body, so the socket exists when the body binds
  // it. Keeping it as a member keeps the port taken while the object lives.
  Fd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string address;
};

// Standard input replaced by a terminal whose other end the test writes.
struct TerminalInput {
  TerminalInput() {
    // If posix_openpt, grantpt or unlockpt fails, ready stays false and standard input is
    // untouched.
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return;
    // The slave end is opened only long enough to duplicate it onto standard input. O_NOCTTY keeps
    // it from becoming the controlling terminal.
    Fd slave(::open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave && ::dup2(slave.get(), STDIN_FILENO) == STDIN_FILENO) ready = true;
  }
  // Puts the original standard input back and clears std::cin's state flags, which reads from the
  // terminal may have set.
  ~TerminalInput() {
    ::dup2(saved.get(), STDIN_FILENO);
    std::cin.clear();
  }
  void type(const std::string& line) const {
    EXPECT_EQ(::write(master.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Declared first, so the original standard input is duplicated before the constructor body
  // replaces it.
  Fd saved{::dup(STDIN_FILENO)};
  Fd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  bool ready = false;
};

TEST_F(ResendFiles, OnATerminalItAsksAndHandsNothingOverUnlessToldAndHeard) {
  // Two bound but non-listening ports. One becomes the hub's client_transport_port in [default],
  // the other dinter's transport_listen_port, so both addresses are known and connections to them
  // are refused.
  const ClosedPort hub;
  const ClosedPort interface;
  write("velmor.conf",
        "[default]\nprocess_names = logger, client, dinter\nclusternum = 0\n"
        "client_transport_port = " +
            hub.address +
            "\n[logger]\n"
            "process_type = LOGGER_PROCESS\n[client]\nprocess_type = CLIENT_PROCESS\n"
            "[dinter]\nprocess_type = DIRECTORY_INTER_PROCESS\n"
            "transport_listen_port = " +
            interface.address + "\n");
  write("tpartner.conf", kTpartner);
  const std::string text = interchange("OURID", "PPART");
  // Sender OURID, receiver PPART and --priority 0 select PART. Its certificate section names iap2
  // and its interface section names dinter.
  const fs::path saved = write("dinter/to_remote_failed_messages/ascii-10-2-1-Ab12Cd", text);

  TerminalInput terminal;
  // Skipped before any answer is typed when no pseudo-terminal could replace standard input.
  if (!terminal.ready) GTEST_SKIP() << "no pseudo-terminal to stand for the operator's";
  const struct {
    std::string answer;
    std::string said;
  } cases[] = {
      {"n\n", "not resent"},
      {"\n", "not resent"},
      // Yes, but the hub does not listen: nothing is handed over.
      {"y\n", "the hub is not listening at " + hub.address + ": nothing resent"},
  };
  for (const auto& c : cases) {
    // The answer is typed before the command runs and waits in the terminal until the question's
    // read takes it.
    terminal.type(c.answer);
    const Run run = ctl({"resend", saved.string(), "--priority", "0"});
    // Declining, an empty answer and a yes that cannot reach the hub all exit kExitFound.
    EXPECT_EQ(run.code, kExitFound) << c.answer << run.err;
    EXPECT_NE(run.out.find("endpoint:  PART (priority 0, IAP iap2)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("interface: dinter at " + interface.address), std::string::npos)
        << run.out;
    // The question goes to the error stream, while the endpoint and interface lines go to standard
    // output.
    EXPECT_NE(run.err.find("Resend " + saved.string() + " to PART? [y/N]"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.answer << run.err;
    std::ifstream kept(saved, std::ios::binary);
    // After every answer the saved file is still there with its bytes unchanged.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text) << "file not kept";
  }
}

}  // namespace
}  // namespace velmor::ctl
