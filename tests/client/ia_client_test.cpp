// The hub's record checks in process, on the tables of the trading-partner
// tests: how a text names its endpoint, and which senders may speak for it.
// Records are blank-typed, so refusals write alert lines and send nothing.
#include "client/ia_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/ia_globals.h"
#include "tests/process/client/client_test_fixture.h"
#include "tests/tpdir/tpdir_test_support.h"

namespace {

using tpdir_test::kAcme;
using tpdir_test::kAcmeCorp;
using tpdir_test::kAcmeHi;
using velmor::testing::isa;

// A record as the worker leaves it: the text in a zeroed buffer of the hub's size.
tctl record_with(const std::string& text, int priority) {
  tctl rec{};
  make_blank_tctl(&rec);
  rec.iPriority = priority;
  rec.ibufferp.reset(new char[kClientBufferSize]());
  std::memcpy(rec.ibufferp.get(), text.data(), text.size());
  rec.ibuf_length = kClientBufferSize;
  rec.imsg_length = static_cast<int>(text.size());
  rec.ibuf_alloc_length = rec.imsg_length + 1;
  return rec;
}

class ClientRecord : public tpdir_test::TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
    ASSERT_EQ(read_tp(tpdir_test::kBaseTp), 0);
  }
};

TEST_F(ClientRecord, FindsTheEndpointNamedByTheText) {
  const struct {
    const char* name;
    std::string text;
    int priority;
    int rc;
    int msg_type;
    int tp_index;
    std::string rest;  // the text left for the builders
  } cases[] = {
      {"EdiStandard", isa("OURID", "ACME") + "~GS~", 0, 0, 1, kAcme, isa("OURID", "ACME") + "~GS~"},
      {"EdiHighPriority", isa("OURID", "ACME") + "~", 1, 0, 1, kAcmeHi, isa("OURID", "ACME") + "~"},
      // The identifiers are there, but the segment ends before its terminator.
      {"IsaLineAlone", isa("OURID", "ACME"), 0, -1, 1, -1, isa("OURID", "ACME")},
      // A receipt request carries the partner's ISA line: the IDs swap.
      {"Receipt", "IAR:" + isa("ACME", "OURID") + ":20011231235959Z", 0, 0, 4, kAcme,
       isa("ACME", "OURID") + ":20011231235959Z"},
      {"ReceiptSenderAsLocal", "IAR:" + isa("OURID", "ACME"), 0, -1, 4, -1, isa("OURID", "ACME")},
      {"StatusByName", "IAS:           ACME:TEST", 0, 0, 9, kAcme, "TEST"},
      {"StatusByNameHigh", "IAS:        ACME_HI:STOP_WAN", 1, 0, 9, kAcmeHi, "STOP_WAN"},
      {"StatusNameAtOtherPriority", "IAS:           ACME:TEST", 1, -1, 9, -1, "TEST"},
      {"StatusNameTooLong", "IAS:" + std::string(16, 'A') + ":TEST", 0, -1, 9, -1, "TEST"},
      {"StatusWithoutColon", "IAS:ACME", 0, -1, 9, -1, "IAS:ACME"},
      {"StatusPrefixOnly", "IAS", 0, -1, 9, -1, "IAS"},
      // Short texts read as empty IDs, never past the buffer.
      {"ShortIsa", "ISA", 0, -1, 1, -1, "ISA"},
      {"ReceiptPrefixOnly", "IAR", 0, -1, 4, -1, ""},
      {"Unsupported", "UIB+UNOA:1", 0, -1, 0, -1, "UIB+UNOA:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tctl rec = record_with(c.text, c.priority);
    EXPECT_EQ(findPartner(&rec), c.rc);
    EXPECT_EQ(rec.msg_type, c.msg_type);
    EXPECT_EQ(rec.tp_index, c.tp_index);
    EXPECT_EQ(std::string(rec.ibufferp.get()), c.rest);
  }
}

TEST_F(ClientRecord, SetsTheIsaLineOrTheStatusPartnerName) {
  tctl edi = record_with(isa("OURID", "ACME") + "~GS~", 0);
  ASSERT_EQ(findPartner(&edi), 0);
  EXPECT_EQ(std::string(edi.isa_line), isa("OURID", "ACME"));

  tctl status = record_with("IAS:           ACME:RESTART", 0);
  ASSERT_EQ(findPartner(&status), 0);
  EXPECT_EQ(std::string(status.isa_line), "           ACME");
  EXPECT_EQ(status.imsg_length, 7);
}

// A text is its bytes and its length: a NUL after the ISA segment is part of
// the document, one inside the segment (whose fields are read at fixed
// offsets) is refused, and a status command keeps its bytes.
TEST_F(ClientRecord, ReadsTheTextByItsLength) {
  const std::string edi = isa("OURID", "ACME") + "~";
  const std::string nul_in_isa = [&] {
    std::string t = edi + "GS~";
    t[70] = '\0';
    return t;
  }();
  const struct {
    const char* name;
    std::string text;
    int rc;
    int tp_index;
    std::string rest;
  } cases[] = {
      {"NulAfterTheIsaSegment", edi + std::string("\0BIN*2*\0\x1c~", 10), 0, kAcme,
       edi + std::string("\0BIN*2*\0\x1c~", 10)},
      {"NulInsideTheIsaSegment", nul_in_isa, -1, -1, nul_in_isa},
      {"StatusCommandWithNul", std::string("IAS:           ACME:HELLO\0X", 27), 0, kAcme,
       std::string("HELLO\0X", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tctl rec = record_with(c.text, 0);
    EXPECT_EQ(findPartner(&rec), c.rc);
    EXPECT_EQ(rec.tp_index, c.tp_index);
    ASSERT_EQ(rec.imsg_length, static_cast<int>(c.rest.size()));
    EXPECT_EQ(std::string(rec.ibufferp.get(), c.rest.size()), c.rest);
    EXPECT_EQ(rec.ibufferp[c.rest.size()], '\0');
  }
}

// ACME speaks through sockinter (127.0.0.1:7402); ACMECORP_EP's interface is
// not a process of the installation.
TEST_F(ClientRecord, AcceptsOnlySendersAllowedForTheEndpoint) {
  std::snprintf(ia_logger_socaddr, sizeof ia_logger_socaddr, "127.0.0.1:7000");
  std::snprintf(ia_server_socaddr, sizeof ia_server_socaddr, "10.0.0.12:7001");
  std::snprintf(ia_hpserver_socaddr, sizeof ia_hpserver_socaddr, "10.0.0.13:7002");
  const struct {
    const char* name;
    int tp_index;
    const char* report_to;
    const char* peer;
    int rc;
  } cases[] = {
      {"OwnInterface", kAcme, "127.0.0.1:7402", "127.0.0.1", 0},
      {"ReportsToLogger", kAcme, "127.0.0.1:7000", "127.0.0.1", 0},
      {"FromStandardServer", kAcme, "127.0.0.1:7000", "10.0.0.12", 0},
      {"FromHighPriorityServer", kAcme, "127.0.0.1:7000", "10.0.0.13", 0},
      {"ReportsToOtherInterface", kAcme, "127.0.0.1:7401", "127.0.0.1", -1},
      // The peer's address must be the whole host, not the start of one.
      {"PeerIsPrefixOfServerHost", kAcme, "127.0.0.1:7000", "10.0.0.1", -1},
      {"UnknownPeer", kAcme, "127.0.0.1:7402", "192.168.1.1", -1},
      {"EndpointWithoutInterface", kAcmeCorp, "127.0.0.1:7000", "127.0.0.1", -1},
      {"NoEndpoint", -1, "127.0.0.1:7000", "127.0.0.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tctl rec = record_with("", 0);
    rec.tp_index = c.tp_index;
    std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s", c.report_to);
    std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "%s", c.peer);
    EXPECT_EQ(verify_sender(&rec), c.rc);
  }
}

}  // namespace
