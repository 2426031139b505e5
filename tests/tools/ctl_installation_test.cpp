// The installation reader: transport addresses by the daemons' port walk,
// where each process runs, key look-up with the [default] fall-back, and
// the errors of an unreadable installation.
#include <gtest/gtest.h>

#include <map>

#include "common/ia_config.h"
#include "tests/tools/ctl_fixture.h"
#include "tools/velmorctl/ctl.h"
#include "tools/velmorctl/installation.h"

namespace velmor::ctl::testing {
namespace {

// The layout of scripts/sites/pair.sh at cluster 40, whose port plan its
// velmor.conf comment spells out, plus sections the walk treats specially.
constexpr char kSiteConf[] = R"([default]
process_names = logger, client, server, hserver, iap2, iap3, nocert, untyped, dirorders, tsockorders, wsoap, downport
clusternum = 40

[logger]
process_type = LOGGER_PROCESS
[client]
process_type = CLIENT_PROCESS
[server]
process_type = STD_SERVER_PROCESS
server_transport_port = 127.0.0.1:9901
[hserver]
process_type = HPR_SERVER_PROCESS
[iap2]
process_type = IAP_PROCESS
cert = site_cert.pem
key = site_key.pem
[iap3]
process_type = IAP_PROCESS
cert = site_cert.pem
key = site_key.pem
[nocert]
process_type = IAP_PROCESS
key = site_key.pem
[untyped]
indir = x
[dirorders]
process_type = DIRECTORY_INTER_PROCESS
indir = in_dir
[tsockorders]
process_type = SOCKET_INTER_PROCESS
insocket_port = 127.0.0.1:9907
[wsoap]
process_type = SOAP_INTER_PROCESS
clusternum = 100
[downport]
process_type = DIRECTORY_INTER_PROCESS
transport_listen_port = 10.1.2.3:7000
)";

// Each test gets its own fresh temporary core directory from TreeTest, so velmor.conf and the
// process directories are written from scratch every time.
class InstallationTest : public TreeTest {};

TEST_F(InstallationTest, AddressesFollowTheDaemonsPortWalk) {
  write("velmor.conf", kSiteConf);
  // load reads core/velmor.conf. clusternum 40 in [default] sets the base that every default
  // address below is counted from.
  const Installation inst = Installation::load(core_);
  EXPECT_EQ(inst.cluster(), 40);
  struct Row {
    const char* name;
    const char* address;
    const char* app_in;
    const char* app_out;
  };
  // Rows are in process_names order. The defaults fit 8000 plus the cluster plus a slot: logger
  // 8040 is slot 0, hserver 8042 slot 2, client 8043 slot 3, the IAPs 8044 and 8045, and dirorders
  // 8046. tsockorders takes slots 7 and 8 for its application before its own slot 9 (8049). wsoap
  // takes 10 and 11 before 12 (8052), with its application's pair counted from its own clusternum
  // 100 as 8110 and 8111.
  const Row rows[] = {
      {"logger", "127.0.0.1:8040", "", ""},
      {"client", "127.0.0.1:8043", "", ""},
      {"server", "127.0.0.1:9901", "", ""},  // its own key
      {"hserver", "127.0.0.1:8042", "", ""},
      {"iap2", "127.0.0.1:8044", "", ""},
      {"iap3", "127.0.0.1:8045", "", ""},
      {"nocert", "", "", ""},   // the daemons cannot load it: no slot
      {"untyped", "", "", ""},  // no process_type: no slot
      {"dirorders", "127.0.0.1:8046", "", ""},
      // Application slots 7 and 8 come first, the key overrides one.
      {"tsockorders", "127.0.0.1:8049", "127.0.0.1:9907", "127.0.0.1:8048"},
      // Its own clusternum moves only its application's defaults.
      {"wsoap", "127.0.0.1:8052", "127.0.0.1:8110", "127.0.0.1:8111"},
      {"downport", "10.1.2.3:7000", "", ""},
  };
  // Asserted first so the indexed loop below cannot run past rows or processes when the counts
  // differ.
  ASSERT_EQ(inst.processes().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Process& p = inst.processes()[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.name, rows[i].name);
    EXPECT_EQ(p.address, rows[i].address);
    EXPECT_EQ(p.app_in, rows[i].app_in);
    EXPECT_EQ(p.app_out, rows[i].app_out);
  }
  // The logger, hub and high-priority accessors return the logger's, the client's and the HPR
  // server's addresses from the same walk.
  EXPECT_EQ(inst.logger_address(), "127.0.0.1:8040");
  EXPECT_EQ(inst.hub_address(), "127.0.0.1:8043");
  EXPECT_EQ(inst.hipri_address(), "127.0.0.1:8042");
  // A section without process_type keeps section_type -1.
  EXPECT_EQ(inst.find("untyped")->section_type, -1);
  EXPECT_EQ(inst.find("wsoap")->section_type, kSectSoap);
  // nocert is counted among the three IAP sections even though it got no address.
  EXPECT_EQ(inst.of_type(kSectIap).size(), 3u);
}

TEST_F(InstallationTest, KeysFallBackToDefaultAsTheDaemonsDo) {
  write("velmor.conf",
        "[default]\nprocess_names = iap\nCAfile = shared_ca.pem\nTPconfig = partners.conf\n"
        "[iap]\nprocess_type = IAP_PROCESS\ncert = own.pem\n");
  const Installation inst = Installation::load(core_);
  // The process's own key wins. CAfile exists only in [default] and is found there. A key in
  // neither gives nullopt, not an empty string.
  EXPECT_EQ(inst.key("iap", "cert"), "own.pem");
  EXPECT_EQ(inst.key("iap", "CAfile"), "shared_ca.pem");
  EXPECT_EQ(inst.key("iap", "key"), std::nullopt);
  // TPconfig is relative, so tpartner_file resolves it against the core directory.
  EXPECT_EQ(inst.tpartner_file(), inst.core_dir() / "partners.conf");
  // With no clusternum the cluster is 0, and the logger's default address is 8000 plus slot 0.
  EXPECT_EQ(inst.cluster(), 0);
  EXPECT_EQ(inst.logger_address(), "127.0.0.1:8000");
}

TEST_F(InstallationTest, ProcessesRunWhereTheSiteSaysOrWhereTheirLinkIs) {
  write("velmor.conf",
        "[default]\nprocess_names = logger client iap1 dinter tinter fresh\n"
        "[logger]\nprocess_type = LOGGER_PROCESS\n[client]\nprocess_type = CLIENT_PROCESS\n"
        "[iap1]\nprocess_type = IAP_PROCESS\n[dinter]\nprocess_type = DIRECTORY_INTER_PROCESS\n"
        "[tinter]\nprocess_type = SOCKET_INTER_PROCESS\n"
        "[fresh]\nprocess_type = DIRECTORY_INTER_PROCESS\n");
  // The logger's directory is named differently and holds its link; dinter's
  // holds only its pid file; tinter's is named after it.
  fs::create_directories(core_ / "logs");
  // A link named after the logger inside logs, with no logger directory, places the logger in
  // core/logs.
  fs::create_symlink("/bin/true", core_ / "logs" / "logger");
  // dinter's only trace is dirs/dinter.pid, and that is enough to place it in core/dirs.
  write("dirs/dinter.pid", "1\n");
  fs::create_directories(core_ / "tinter");
  const Installation inst = Installation::load(core_);
  // client and iap1 have nothing of their own and run in the core directory. fresh has nothing
  // anywhere and still gets its own name under the core.
  const std::map<std::string, fs::path> want = {{"logger", core_ / "logs"},
                                                {"client", core_},
                                                {"iap1", core_},
                                                {"dinter", core_ / "dirs"},
                                                {"tinter", core_ / "tinter"},
                                                {"fresh", core_ / "fresh"}};
  for (const Process& p : inst.processes()) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.dir, want.at(p.name));
    // Every pid file is the process name plus .pid, inside whichever directory was chosen.
    EXPECT_EQ(p.pid_file, want.at(p.name) / (p.name + ".pid"));
  }
  // core is true for a process placed in the core directory itself.
  EXPECT_TRUE(inst.find("client")->core);
  EXPECT_FALSE(inst.find("logger")->core);

  // site.env's PROCESSES, when present, decides ("." is the core directory).
  write("site.env", "SITE=A\nPROCESSES=\"logger:logger dinter:. client:.\"\nCLUSTER=3\n");
  // A second load of the same tree now sees site.env. PROCESSES entries are name:directory pairs
  // relative to the core.
  const Installation listed = Installation::load(core_);
  // logger:logger overrides the logs link that placed it before.
  EXPECT_EQ(listed.find("logger")->dir, core_ / "logger");
  EXPECT_EQ(listed.find("dinter")->dir, core_);
  // tinter is not listed in PROCESSES and is still found by its own directory.
  EXPECT_EQ(listed.find("tinter")->dir, core_ / "tinter");
}

TEST_F(InstallationTest, ProcessPathsResolveFromTheProcessDirectory) {
  write("velmor.conf",
        "[default]\nprocess_names = dinter\n[dinter]\nprocess_type = DIRECTORY_INTER_PROCESS\n"
        "indir = in\noutdir = /srv/out\n");
  fs::create_directories(core_ / "dinter");
  const Installation inst = Installation::load(core_);
  const Process& p = *inst.find("dinter");
  // A relative indir is joined to the process directory core/dinter, not to the core.
  EXPECT_EQ(inst.process_path(p, "indir"), core_ / "dinter" / "in");
  // An absolute value comes back unchanged.
  EXPECT_EQ(inst.process_path(p, "outdir"), fs::path("/srv/out"));
  EXPECT_EQ(inst.process_path(p, "seqdir"), std::nullopt);
  // The third argument is used only when the key is absent, and it is resolved like a configured
  // value.
  EXPECT_EQ(inst.process_path(p, "seqdir", "seq_dir"), core_ / "dinter" / "seq_dir");
  // Static: the failed-message directory comes from the process directory alone, with no key read.
  EXPECT_EQ(Installation::to_remote_failed_dir(p), core_ / "dinter" / "to_remote_failed_messages");
}

TEST_F(InstallationTest, UnreadableInstallationsAreErrorsOfTheirOwnCode) {
  struct Case {
    const char* what;
    const char* conf;  // null: no file
    const char* message;
  };
  const Case cases[] = {
      {"no file", nullptr, "cannot read the configuration file"},
      {"syntax error", "[default]\nprocess_names = a\n[broken\n", "error on line 3"},
      {"no process_names", "[default]\nclusternum = 1\n", "no process_names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Removing first keeps each case free of the previous one's file. The error code is ignored
    // because the first case has nothing to remove.
    fs::remove(core_ / "velmor.conf", ec);
    if (c.conf != nullptr) write("velmor.conf", c.conf);
    try {
      // load must throw CtlError. Reaching ADD_FAILURE means it accepted the tree.
      Installation::load(core_);
      ADD_FAILURE() << "loaded";
    } catch (const CtlError& e) {
      EXPECT_EQ(e.code(), kExitInstall);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  try {
    // A core directory that does not exist fails with the same installation exit code.
    Installation::load(core_ / "missing");
    ADD_FAILURE() << "loaded";
  } catch (const CtlError& e) {
    EXPECT_EQ(e.code(), kExitInstall);
  }
}

}  // namespace
}  // namespace velmor::ctl::testing
