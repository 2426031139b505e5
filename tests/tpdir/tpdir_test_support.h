// Shared pieces of the trading-partner directory tests: RSA keys and
// self-signed certificates written as PEM files, a parsed configuration text,
// a guard for the partner tables, and a fixture that sends the log into files
// of a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <openssl/conf.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "common/ia_globals.h"
#include "common/ia_log.h"
#include "common/ossl_ptr.h"
#include "tests/common/common_test_support.h"
#include "tests/support/globals_guard.h"
#include "tests/support/test_cert.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace tpdir_test {

// The process's test key, and certificates named `cn` over it.
inline void write_key_pem(const std::string& path) {
  velmor::testing::write_key_pem(path, velmor::testing::test_key());
}

inline void write_cert_pem(const std::string& path, const std::string& cn) {
  const velmor::X509Ptr cert = velmor::testing::self_signed_cert(
      velmor::testing::test_key(), {{"O", "Velmor Test"}, {"CN", cn}}, 1);
  velmor::testing::write_cert_pem(path, cert.get());
}

inline velmor::ConfPtr parse_conf(const std::string& text) {
  velmor::ConfPtr conf(NCONF_new(nullptr));
  velmor::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  long eline = 0;
  if (NCONF_load_bio(conf.get(), bio.get(), &eline) <= 0) ADD_FAILURE() << "bad text " << eline;
  return conf;
}

// Saves the endpoint and remote-certificate tables and puts them back; the
// local-certificate and interface tables own certificates and keys, so they
// are emptied through their reset functions instead.
class PartnerTablesGuard {
 public:
  PartnerTablesGuard() = default;
  ~PartnerTablesGuard() {
    std::copy(partners_.begin(), partners_.end(), std::begin(partner));
    num_endpoints = num_endpoints_;
    std::copy(remote_certs_.begin(), remote_certs_.end(), std::begin(remote_certs));
    num_remote_certs = num_remote_certs_;
    init_lcert_table();
    init_inter_table();
  }
  PartnerTablesGuard(const PartnerTablesGuard&) = delete;
  PartnerTablesGuard& operator=(const PartnerTablesGuard&) = delete;

 private:
  std::vector<endpointRec> partners_{std::begin(partner), std::end(partner)};
  int num_endpoints_ = num_endpoints;
  std::vector<remoteCertRec> remote_certs_{std::begin(remote_certs), std::end(remote_certs)};
  int num_remote_certs_ = num_remote_certs;
};

// Log lines go into err_file(); standard error is captured per call of err().
// The process-wide settings a test changes are put back after it.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_level = 0;
    verbose_flag = 0;
    ia_log_init(dir_.file("velmor.log").c_str(), dir_.file("velmor.err").c_str(), nullptr);
  }
  void TearDown() override { ia_log_close(); }

  // What the log's error file has received since the last call.
  std::string take_err() {
    std::string all = velmor_test::read_file(dir_.file("velmor.err"));
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

  velmor::testing::GlobalsGuard globals_;  // declared first, so it restores last
  velmor_test::ScratchDir dir_;

 private:
  size_t seen_ = 0;
};

// A trading-partner file whose endpoint order is the tie-break under test:
// ACMECORP_EP comes before ACME, ACME before ACME2, and partner10 before
// partner1. Formats and ip_port come from [default].
inline const char kBaseTp[] = R"(trading_partners = corp p1
local_certificates = lc1, lc2
local_interfaces = if1 if2
ip_port = 7100
ia_message_to_tp = SIGNED_EDI
ia_message_from_tp = INTEGRITY_EDI
ia_receipt_from_tp = SIGNED_RECEIPT
ia_receipt_to_tp = BASIC_RECEIPT

[lc1]
iap_name = iap1
endpoints = ACMECORP_EP, ACME ACME_HI

[lc2]
iap_name = iap2
endpoints = ACME2

[ACMECORP_EP]
local_partner_id = OURID
remote_partner_id = ACMECORP
ip_address = 10.0.0.3

[ACME]
local_partner_id = OURID
remote_partner_id = ACME
ip_address = 10.0.0.1
server_status = 1
session_timeout = 300

[ACME_HI]
local_partner_id = OURID
remote_partner_id = ACME
ip_address = 10.0.0.1
priority = 1

[ACME2]
local_partner_id = OURID
remote_partner_id = ACME CORP
ip_address = 10.0.0.2

[corp]
certificate_common_name = partner10
endpoints = ACMECORP_EP

[p1]
certificate_common_name = partner1
bidirectional_flag = no
inactivity_dur = 0
lifetime_dur = 600
max_inbound_connections = 3
msg_retry_limit = 2
receipt_timeout = 30
endpoints = ACME ACME_HI

[if1]
int_name = sockinter
endpoints = ACME ACME_HI

[if2]
int_name = nosuch
endpoints = ACMECORP_EP
)";

// Endpoint indexes of kBaseTp.
enum BaseEndpoint { kAcmeCorp = 0, kAcme = 1, kAcmeHi = 2, kAcme2 = 3 };

// Local tables as the configuration walk leaves them for two IAP processes
// (iap1, iap2) and two interface processes (dirinter, sockinter); the tables
// are put back (the local ones emptied) after the test.
class TablesFixture : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    write_key_pem(file("own.key"));
    write_cert_pem(file("iap1.pem"), "iap1");
    write_cert_pem(file("iap2.pem"), "iap2");
    system_conf_ = parse_conf(system_text());
    init_lcert_table();
    init_inter_table();
    ASSERT_EQ(load_lcert_table(system_conf_.get(), "iap1", "127.0.0.1:7300", 0), 0);
    ASSERT_EQ(load_lcert_table(system_conf_.get(), "iap2", "127.0.0.1:7302", 1), 0);
    ASSERT_EQ(load_inter_table(system_conf_.get(), "dirinter", "127.0.0.1:7400", 0), 0);
    ASSERT_EQ(load_inter_table(system_conf_.get(), "sockinter", "127.0.0.1:7402", 1), 0);
    take_err();
  }
  std::string system_text() const {
    return "[iap1]\ncert = " + file("iap1.pem") + "\nkey = " + file("own.key") +
           "\niaversion = 3\ntransport_listen_port = 127.0.0.1:7301\npacing_delay = 5\n"
           "[iap2]\ncert = " +
           file("iap2.pem") + "\nkey = " + file("own.key") +
           "\niaversion = 2\n[dirinter]\ntransport_listen_port = 127.0.0.1:7401\n[sockinter]\n";
  }
  // Writes `text` as tpartner.conf and reads it.
  int read_tp(const std::string& text) {
    velmor_test::write_file(tp_path(), text);
    return read_TPfile(tp_path().c_str());
  }
  std::string tp_path() const { return file("tpartner.conf"); }

  PartnerTablesGuard tables_;
  velmor::ConfPtr system_conf_;
};

}  // namespace tpdir_test
