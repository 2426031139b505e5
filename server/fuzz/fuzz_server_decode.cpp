// libFuzzer target for the server's inbound decoders at both issues: any bytes
// a partner sends go through asn1_to_rawText and asn1_to_rawText_v3 without
// reading or writing past the message or its text buffer (length + 1 bytes),
// and each call ends accepted with its text or refused with a report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/ia_globals.h"
#include "common/installation.h"
#include "common/tctl.h"
#include "common/transport.h"
#include "formats/ia_oids.h"
#include "server/ia_server_decode.h"
#include "tests/support/test_cert.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

// Refusals are reported as Transaction Reports: they go to a listener of this
// process that acknowledges and drops them, so no report waits on a peer that
// is not there.
int drop_report(int fd, int, const char*, void*) {
  tctl rec{};
  receive_transport_msg(&rec, fd);
  return 0;
}

int loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    abort();
  }
  ::close(s);
  return ntohs(sa.sin_port);
}

// Two partners as the decoding tests set them up: SENDERID (certificate CN
// partner1, the one presenting) and OTHERID (partner2), each sending basic
// EDI and basic receipts to RECEIVERID.
void add_endpoint(int i, const char* isaid, const char* remote, const char* ip, const char* cn) {
  endpointRec& e = partner[i];
  e = endpointRec{};
  std::snprintf(e.isaid, sizeof e.isaid, "%s", isaid);
  std::snprintf(e.local_partner_id, sizeof e.local_partner_id, "RECEIVERID");
  std::snprintf(e.remote_partner_id, sizeof e.remote_partner_id, "%s", remote);
  std::snprintf(e.ip_address, sizeof e.ip_address, "%s", ip);
  e.ia_message_from_tp = kBasicEdi;
  e.ia_receipt_from_tp = kBasicReceipt;
  e.server_status = 1;
  e.rcert_index = i;
  remote_certs[i] = remoteCertRec{};
  std::snprintf(remote_certs[i].certificate_common_name, kCommonNameSize, "%s", cn);
}

// Every receipt matches a pending record, so the receipt paths run to the
// partner checks; nothing touches the file system.
int match_any(const char*, int, int, const unsigned char*, int, char* path) {
  std::snprintf(path, 8, "pending");
  return 1;
}
int remove_any(int, const char*) { return 0; }

struct Setup {
  std::string report_address;
  velmor::X509Ptr partner_cert;
};

const Setup& setup() {
  static const Setup* s = [] {
    auto* st = new Setup;
    st->report_address = "127.0.0.1:" + std::to_string(loopback_port());
    std::thread([addr = st->report_address] {
      listen_transport(addr.c_str(), drop_report, nullptr);
    }).detach();
    ia_add_installation_address(st->report_address.c_str());
    std::snprintf(ia_logger_socaddr, sizeof ia_logger_socaddr, "%s", st->report_address.c_str());
    load_iaObjectIdentifiers();
    debug_level = 1;
    add_endpoint(0, "ACME", "SENDERID", "10.1.2.3", "partner1");
    add_endpoint(1, "OTHER", "OTHERID", "10.9.9.9", "partner2");
    num_endpoints = 2;
    num_remote_certs = 2;
    set_pending_receipt_store({match_any, remove_any});
    st->partner_cert = velmor::testing::self_signed_cert(
        velmor::testing::test_key(), {{"C", "US"}, {"O", "Acme"}, {"CN", "partner1"}}, 7);
    if (st->partner_cert == nullptr) abort();
    return st;
  }();
  return *s;
}

void decode(int issue, const uint8_t* data, int length) {
  const Setup& s = setup();
  tctl rec{};
  make_blank_tctl(&rec);
  rec.tctl_type = kTctlSslStdServer;
  std::snprintf(rec.report_socaddr, sizeof rec.report_socaddr, "%s", s.report_address.c_str());
  std::snprintf(rec.dest_ip_port.ip, sizeof rec.dest_ip_port.ip, "10.1.2.3");
  // Exactly the contract's size, so ASan sees a text that runs past it.
  std::unique_ptr<char[]> text(new char[length + 1]);
  int text_length = -1;
  const int rc =
      issue == 2
          ? asn1_to_rawText(&rec, s.partner_cert.get(), data, length, text.get(), &text_length)
          : asn1_to_rawText_v3(&rec, s.partner_cert.get(), data, length, text.get(), &text_length);
  if (rc == 0) {
    // An accepted message has its text, NUL-terminated, within the buffer (a
    // receipt's length counts its NUL, so the NUL may be the last byte counted).
    if (text_length <= 0 || text_length > length ||
        std::memchr(text.get(), '\0', static_cast<size_t>(text_length) + 1) == nullptr) {
      std::fprintf(stderr, "issue %d accepted %d bytes with a text of %d bytes: [%.*s]\n", issue,
                   length, text_length, text_length > 0 && text_length <= length ? text_length : 0,
                   text.get());
      abort();
    }
  } else if (rc != -1 || rec.tctl_type != kTctlTransactionReport) {
    std::fprintf(stderr, "issue %d refused with %d, record type %d\n", issue, rc, rec.tctl_type);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A copy of exactly the input's size: a read past the message is caught too.
  std::unique_ptr<uint8_t[]> der(new uint8_t[size]);
  if (size != 0) std::memcpy(der.get(), data, size);
  decode(2, der.get(), static_cast<int>(size));
  decode(3, der.get(), static_cast<int>(size));
  return 0;
}
