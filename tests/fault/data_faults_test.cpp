// Faults of the reputation data and of the enforcement points while the daemon works:
// PostgreSQL going down in the middle of a load, every resolver silent, firewalls failing
// during remediation, a source file replaced while it is read, two reloads at once, the
// local database locked by another process. Each test shows what is kept and that the
// next run of the same work is whole again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "app/daemon.h"
#include "app/reload.h"
#include "app/runtime.h"
#include "engine/check.h"
#include "engine/engine.h"
#include "engine/pipeline.h"
#include "engine/rbl.h"
#include "fakes/dns_server.h"
#include "fakes/fortigate_server.h"
#include "fakes/netns.h"
#include "fakes/pfsense_server.h"
#include "fakes/proxmox_server.h"
#include "fakes/test_ca.h"
#include "pgtest.h"
#include "platform/ipset_client.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/postgresql.h"
#include "platform/settings.h"
#include "remediation/dispatcher.h"
#include "remediation/pfsense.h"
#include "sources/loader.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

// "11.x.y.z" from the low 24 bits of i: distinct addresses outside every built-in whitelist.
std::string Address(int i) { return fmt::format("11.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255); }

std::string Lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += Address(i) + "\n";
  return text;
}

// Logs on files of a fresh root, a fresh inline runtime with default settings; the debug
// switch is restored after.
class DataFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    log::SetDebug(false);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_NE(rt_, nullptr);
    ASSERT_TRUE(log::OpenLogs(*rt_->settings().Current()));
    ASSERT_TRUE(sources::CreateDB().ok());
  }
  void TearDown() override { log::SetDebug(savedDebug_); }
  engine::Engine& engine() const { return rt_->engine(); }
  std::string ServiceLog() const { return ReadFile(root_.at("/var/log/dizidodurozava-service.log")); }
  std::string MainLog() const { return ReadFile(root_.at("/var/log/dizidodurozava.log")); }
  std::string Verdict(const std::string& ip) const { return engine::CheckInCache(engine(), ip).verdict; }

  testing::PrivateRoot root_;
  std::unique_ptr<app::Runtime> rt_ = testing::MakeRuntime();
  bool savedDebug_ = false;
};

// --- PostgreSQL ---------------------------------------------------------------------

TEST_F(DataFaultTest, PostgresStoppedMidLoadKeepsTheRestAndTheNextLoadIsWhole) {
  testing::PostgresServer pg(testing::PostgresServer::Kind::Own);  // ours to stop
  ASSERT_FALSE(pg.socketDir().empty());
  testing::LinkPostgres(root_, pg);
  rt_->settings().Update([](settings::Config& c) {
    c.EnableFireholIPSets = 1;
    c.DizidoDUrozavaIpSetObject = "brimtapf";
  });
  {
    auto conn = pg::PostGreSQLConnect();
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    ASSERT_TRUE(
        conn->Exec("INSERT INTO ipset_categories (category, ztype, enabled) VALUES ('spam', 'ip', 1)").ok());
    ASSERT_TRUE(conn->Exec("INSERT INTO ipset_auto (ipaddr, category, ztype) "
                           "SELECT '12.0.' || (n / 256) || '.' || (n % 256), 'spam', 'ip' "
                           "FROM generate_series(0, 999) AS n")
                    .ok());
  }
  WriteFile(paths::SourcesDir() + "/7", Lines(0, 100));

  // The load's feed query waits behind a lock; the server then goes down under it.
  auto locker = pg::PostGreSQLConnect();
  ASSERT_TRUE(locker.ok());
  ASSERT_TRUE(locker->Exec("BEGIN").ok());
  ASSERT_TRUE(locker->Exec("LOCK TABLE ipset_auto IN ACCESS EXCLUSIVE MODE").ok());
  auto load = std::async(std::launch::async, [this] { return testing::LoadData(*rt_); });
  auto watcher = pg::PostGreSQLConnect();
  ASSERT_TRUE(watcher.ok());
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    auto rows = watcher->Query(
        "SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
        "AND query LIKE 'SELECT ipaddr FROM ipset_auto%'");
    waiting = rows.ok() && rows->rows() > 0;
    if (!waiting) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waiting) << "the load never reached the feed query";
  pg.Stop();
  ASSERT_EQ(load.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(load.get().ok());

  // The source files were still loaded and the daemon decides again; the feed is absent.
  EXPECT_TRUE(engine().data.Loaded());
  EXPECT_EQ(Verdict(Address(99)), "BAD");
  EXPECT_EQ(Verdict("12.0.0.1"), "");
  EXPECT_NE(ServiceLog().find("CyberCrimeIPSetCategoriesInMemory Error on category spam type:ip"),
            std::string::npos)
      << ServiceLog();

  ASSERT_TRUE(pg.Resume());
  engine().sources().Reset();
  ASSERT_TRUE(testing::LoadData(*rt_).ok());
  EXPECT_EQ(engine().counters.feedRecords, 1000);
  EXPECT_EQ(Verdict("12.0.3.231"), "BAD");
  EXPECT_EQ(Verdict(Address(0)), "BAD");
}

// --- DNS ----------------------------------------------------------------------------

TEST_F(DataFaultTest, EveryResolverSilentEndsEachCheckAndBlocksNothing) {
  testing::FakeDnsServer server;
  testing::ScopedDnsPort port{server.port()};
  engine().resolvers.store(std::make_shared<const engine::ResolverList>(
      engine::ResolverList{testing::FakeDnsServer::kAddress, testing::FakeDnsServer::kAddress}));
  engine().zones.store(
      std::make_shared<const engine::RBLZoneTable>(engine::RBLZoneTable{{"bl.test", "127.0.0.2"}}));
  using B = testing::FakeDnsServer::Behaviour;
  for (const char* name : {"7.113.0.203.bl.test", "7.113.0.203.in-addr.arpa"}) server.Set(name, {B::Silent});
  ASSERT_TRUE(engine().sources().Append("203.0.113.8", engine::CacheRecordsPack({7, "Source", ""})).ok());

  auto check = [this](const std::string& ip) {
    engine::AddressRecord r;
    r.IPStr = ip;
    return engine::CheckIPFromCaches(engine(), 25, r);
  };
  const engine::AddressRecord silent = check("203.0.113.7");
  EXPECT_NE(silent.CachesResult, "BAD");
  EXPECT_EQ(silent.RBLServer, "");
  // A listed address is still found.
  EXPECT_EQ(check("203.0.113.8").CachesResult, "BAD");

  // The resolvers come back: the same address is asked again and found.
  server.Set("7.113.0.203.bl.test", {B::Answer, {"127.0.0.2"}});
  server.Set("7.113.0.203.in-addr.arpa", {B::Answer, {"host.example.org."}});
  const engine::AddressRecord back = check("203.0.113.7");
  EXPECT_EQ(back.CachesResult, "BAD");
  EXPECT_EQ(back.RBLServer, "bl.test");
}

// --- Remediation --------------------------------------------------------------------

// The local set takes the address while each firewall fails its own way; no failed
// backend keeps a stamp, so the next sighting delivers to those that came back, and the
// pfSense row left by the failed upload reaches the firewall at the next rebuild.
TEST_F(DataFaultTest, FirewallsFailingDuringRemediationGetTheAddressOnceBack) {
  const std::string ip = "203.0.113.30";
  ASSERT_EQ(testing::InFreshNetns([&] {
              testing::Shell("ip link set lo up");
              testing::TestCa ca, foreign;
              testing::ScopedCaFile trust(ca.ca());
              testing::FortigateServer forti(&ca, "fortikey-1234");
              testing::PfSenseServer pf(&ca, "client", "token-1234");
              testing::ProxmoxServer pmx(&foreign);  // a certificate we do not trust
              ASSERT_TRUE(forti.Start() && pf.Start() && pmx.Start());
              forti.AddGroup("dzgroup");
              pf.PutAlias({"dzalias", "host", {}, "", {}});
              pmx.AddUser("dz@pam", "pmx-pass");
              pmx.AddIpSet("dzset");
              forti.SetFault(testing::FortigateServer::Fault::Status500Json);
              pf.SetFault("PUT", testing::PfSenseServer::Fault::Hang);

              auto cfg = std::make_shared<settings::Config>(*rt_->settings().Current());
              cfg->DizidoDUrozavaIpSetEnabled = 1;
              cfg->DizidoDUrozavaIpSetObject = "dzblock";
              cfg->DizidoDUrozavaIpSetTimeout = 30;
              cfg->DizidoDUrozavaProxMoxEnabled = 1;
              cfg->DizidoDUrozavaProxMoxTTL = 30;
              cfg->DizidoDUrozavaProxMoxServer = pmx.HostPort();
              cfg->DizidoDUrozavaProxMoxuser = "dz";
              cfg->DizidoDUrozavaProxMoxPass = "pmx-pass";
              cfg->DizidoDUrozavaProxMoxIpSet = "dzset";
              cfg->DizidoDUrozavaPfSenseEnable = 1;
              cfg->DizidoDUrozavaPfSenseTTL = 30;
              cfg->DizidoDUrozavaPfSenseAddr = pf.BaseUrl();
              cfg->DizidoDUrozavaPfSenseID = "client";
              cfg->DizidoDUrozavaPfSenseAPIKEY = "token-1234";
              cfg->DizidoDUrozavaPfSenseIPset = "dzalias";
              cfg->DizidoDUrozavaFortigateAPI = 1;
              cfg->DizidoDUrozavaFortigateTTL = 30;
              cfg->DizidoDUrozavaFortigateAddr = forti.HostPort();
              cfg->DizidoDUrozavaFortigateUser = "fortikey-1234";
              cfg->DizidoDUrozavaFortigateIPset = "dzgroup";
              rt_->settings().Replace(cfg);

              // Made here, so the kernel set session is this namespace's.
              ipset::IpsetClient ipset;
              remediation::Enforcement enforcement(engine(), ipset, {});
              engine::AddressRecord r;
              r.IPStr = ip;
              EXPECT_TRUE(enforcement.SetRemediation(true, "", "", r));
              EXPECT_TRUE(testing::HasEntry("dzblock", ip));
              for (const char* line : {"Proxmox: Error Posting to API", "pfSense: Error Posting to API",
                                       "Fortigate: Error Posting to API"}) {
                EXPECT_NE(ServiceLog().find(line), std::string::npos) << line << "\n" << ServiceLog();
              }
              const engine::AddressRecord stored = engine().hot.Get(ip);
              EXPECT_NE(stored.BackendRemediationTime[0], 0);
              for (int slot : {1, 2, 3}) EXPECT_EQ(stored.BackendRemediationTime[slot], 0) << slot;

              forti.SetFault(testing::FortigateServer::Fault::None);
              pf.SetFault("PUT", testing::PfSenseServer::Fault::None);
              EXPECT_TRUE(enforcement.SetRemediation(true, "", "", engine().hot.Get(ip)));
              EXPECT_NE(MainLog().find("Remediation done on [" + ip +
                                       "] () inside the Fortigate Group object dzgroup"),
                        std::string::npos)
                  << MainLog();
              EXPECT_EQ(forti.Objects().count("BrimtaPCAP:3405803806"), 1u);
              // The row of the failed upload is still in the table: the add is refused,
              // the rebuild uploads it.
              EXPECT_NE(ServiceLog().find("pfSense: Error Posting to API UNIQUE constraint failed"),
                        std::string::npos);
              enforcement.pfsense().PFsenseScan();
              auto alias = pf.GetAlias("dzalias");
              ASSERT_TRUE(alias.has_value());
              EXPECT_EQ(alias->address, std::vector<std::string>{ip});
              EXPECT_FALSE(pmx.HasEntry("dzset", ip));
            }),
            "");
}

// --- Source files -------------------------------------------------------------------

// The updater renames a new file over the old one; a load that is reading meanwhile
// sees one version whole, never a mix, and the load after the last change sees it.
TEST_F(DataFaultTest, SourceFileReplacedWhileLoadingIsReadWhole) {
  const std::string path = paths::SourcesDir() + "/9";
  const std::string versionA = Lines(0, 20000), versionB = Lines(50000, 3000);
  WriteFile(path, versionA);
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string part = path + ".part";
      WriteFile(part, i % 2 ? versionA : versionB);
      fs::rename(part, path);
    }
  });
  for (int i = 0; i < 40; ++i) {
    sources::FileLoad loaded = sources::LoadFileInMem(engine(), path, false);
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.error().text;
    EXPECT_TRUE(loaded.records == 20000 || loaded.records == 3000) << loaded.records;
  }
  stop = true;
  replacer.join();
  WriteFile(path, versionB);
  ASSERT_TRUE(testing::LoadData(*rt_).ok());
  EXPECT_EQ(engine().counters.loadedRecords, 3000);
  EXPECT_EQ(Verdict(Address(52999)), "BAD");
}

// --- Reloads ------------------------------------------------------------------------

// Nothing serialises reloads: two at once, with checks running beside them, still end
// with every record loaded.
TEST_F(DataFaultTest, TwoReloadsAtOnceEndWithEverythingLoaded) {
  for (int f = 1; f <= 3; ++f)
    WriteFile(paths::SourcesDir() + "/" + std::to_string(f), Lines(f * 100000, 20000));
  engine().whitelist.Set("11.1.134.160", "GOOD");  // the first address of file 1
  ASSERT_TRUE(testing::LoadData(*rt_).ok());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)engine::CheckInCache(engine(), Address(200000 + 7));
  });
  for (int round = 0; round < 3; ++round) {
    std::thread first([this] { app::ReloadDatabases(*rt_); });
    std::thread second([this] { app::ReloadDatabases(*rt_); });
    first.join();
    second.join();
    SCOPED_TRACE(round);
    EXPECT_TRUE(engine().data.Loaded());
    for (int f = 1; f <= 3; ++f) {
      for (int i : {0, 1, 9999, 19999}) EXPECT_EQ(Verdict(Address(f * 100000 + i)), "BAD") << f << " " << i;
    }
  }
  stop = true;
  reader.join();
  int missing = 0;
  for (int f = 1; f <= 3; ++f) {
    for (int i = 0; i < 20000; ++i) missing += !engine().sources().Get(Address(f * 100000 + i)).ok();
  }
  EXPECT_EQ(missing, 0);
  EXPECT_TRUE(engine::isWhitelisted(engine(), "11.1.134.160"));
}

// --- Local database -----------------------------------------------------------------

// Another process holds the local database for longer than the busy time-out: a change
// fails with the driver's error and leaves nothing half done, a reload keeps the
// whitelist it had and loads the sources, and once the lock is gone both work.
TEST_F(DataFaultTest, LocalDatabaseLockedByAnotherProcessBeyondTheBusyTimeout) {
  ASSERT_TRUE(sources::AddWhiteIP("198.51.100.77", false).ok());
  ASSERT_TRUE(sources::WhiteListDump(engine()));
  WriteFile(paths::SourcesDir() + "/7", Lines(0, 10));

  const std::string script =
      "import sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute('BEGIN EXCLUSIVE')\n"
      "print('locked', flush=True)\n"
      "time.sleep(float(sys.argv[2]))\n";
  WriteFile(root_.at("/lock.py"), script);
  std::unique_ptr<FILE, int (*)(FILE*)> holder(
      popen(("python3 " + root_.at("/lock.py") + " " + paths::LocalDb() + " 12").c_str(), "r"), pclose);
  ASSERT_TRUE(holder);
  char line[16] = {};
  ASSERT_TRUE(fgets(line, sizeof line, holder.get()));
  ASSERT_STREQ(line, "locked\n");

  Status added = sources::AddSource("http://late.example/list");
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().text.find("database is locked"), std::string::npos) << added.error().text;

  ASSERT_TRUE(testing::LoadData(*rt_).ok());
  EXPECT_TRUE(engine().data.Loaded());
  EXPECT_EQ(Verdict(Address(3)), "BAD");
  EXPECT_TRUE(engine::isWhitelisted(engine(), "198.51.100.77"));
  EXPECT_NE(ServiceLog().find("database is locked"), std::string::npos) << ServiceLog();

  holder.reset();  // waits for the holder to end
  ASSERT_TRUE(sources::AddSource("http://late.example/list").ok());
  auto listed = sources::ListSources();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace dz
