// The engine: what a fresh one holds, that its reload empties both caches in place, that
// two engines share nothing, and that a source cache it cannot map fails its creation.
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/log.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz::engine {
namespace {

long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(EngineTest, CreatesSmallSourceCacheThenResetEmptiesBothCaches) {
  settings::Store store({});
  const long before = ResidentBytes();
  auto made = Engine::Create(store);
  ASSERT_TRUE(made.ok()) << made.error().text;
  Engine& engine = **made;
  // Sized for 600000 entries, yet creation makes almost nothing resident. (The thread
  // checker's shadow memory makes resident sizes meaningless under it.)
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(ResidentBytes() - before, 32L << 20);
#else
  (void)before;
#endif
  SourceCache& cache = engine.sources();
  EXPECT_EQ(cache.ShardCount(), 512u);

  ASSERT_TRUE(cache.Append("192.0.2.1", "|3|Source").ok());
  engine.hot.Set("192.0.2.1", AddressRecord{});
  ASSERT_EQ(engine.hot.MemorycacheSize(), 8);
  engine.ResetCaches();
  EXPECT_EQ(&engine.sources(), &cache);
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(engine.hot.MemorycacheSize(), 0);
}

TEST(EngineTest, TwoEnginesShareNothing) {
  // Not even over one settings store: the store is the only thing they have in common.
  settings::Store store({});
  std::unique_ptr<Engine> a = dz::testing::MakeEngine(store);
  std::unique_ptr<Engine> b = dz::testing::MakeEngine(store);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->sources().Append("192.0.2.1", "|3|Source").ok());
  a->hot.Set("192.0.2.1", AddressRecord{});
  a->whitelist.Set("192.0.2.0/24", "GOOD");
  a->whiteDomains.store(std::make_shared<const WhiteDomainTable>(WhiteDomainTable{{1, "example.net"}}));
  a->resolvers.store(std::make_shared<const ResolverList>(ResolverList{"192.0.2.53"}));
  a->zones.store(std::make_shared<const RBLZoneTable>(RBLZoneTable{{"bl.test", "127.0.0.2"}}));
  a->trace.Start();
  a->counters.dnsRequests += 3;
  a->data.BeginReload();
  a->data.MarkLoaded();

  EXPECT_EQ(b->sources().Len(), 0u);
  EXPECT_EQ(b->hot.MemorycacheSize(), 0);
  EXPECT_EQ(b->whitelist.Size(), 0u);
  EXPECT_TRUE(b->whiteDomains.empty());
  EXPECT_TRUE(b->resolvers.empty());
  EXPECT_TRUE(b->zones.empty());
  EXPECT_FALSE(b->trace.On());
  EXPECT_EQ(b->counters.dnsRequests.load(), 0);
  EXPECT_FALSE(b->data.Loaded());
  EXPECT_EQ(b->data.Generation(), 0u);
  EXPECT_TRUE(a->data.Loaded());
  EXPECT_EQ(a->data.Generation(), 1u);
}

TEST(EngineTest, UnusableSourceCacheFailsWithALogLine) {
  dz::testing::PrivateRoot root;
  std::filesystem::create_directories(root.at("/var/log"));
  settings::Store store({});
  ASSERT_TRUE(log::OpenLogs(*store.Current()));
  auto made = Engine::Create(store, {.shards = 3});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text, "shards must be a power of two");
  const std::string logText = dz::testing::ReadFile(root.at("/var/log/dizidodurozava-service.log"));
  EXPECT_EQ(dz::testing::CountLogLines(logText, "error",
                                       "Error initialize In-Memory cache shards must be a power of two"),
            1)
      << logText;
}

}  // namespace
}  // namespace dz::engine
