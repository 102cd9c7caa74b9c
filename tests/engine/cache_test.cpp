#include "engine/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "engine/hotcache.h"

namespace dz::engine {
namespace {

long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(InitCacheTest, CreatesSmallSourceCacheThenEmptiesOnLaterCalls) {
  const long before = ResidentBytes();
  ASSERT_TRUE(initCache());
  // Sized for 600000 entries, yet creation makes almost nothing resident. (The thread
  // checker's shadow memory makes resident sizes meaningless under it.)
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(ResidentBytes() - before, 32L << 20);
#else
  (void)before;
#endif
  SourceCache* cache = SharedSourceCache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->ShardCount(), 512u);

  ASSERT_TRUE(cache->Append("192.0.2.1", "|3|Source").ok());
  SetInHotCacheKey("192.0.2.1", MemoryStruct{});
  ASSERT_TRUE(initCache());
  EXPECT_EQ(SharedSourceCache(), cache);
  EXPECT_EQ(cache->Len(), 0u);
  EXPECT_EQ(MemorycacheSize(), 0);
}

}  // namespace
}  // namespace dz::engine
