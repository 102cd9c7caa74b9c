#include "engine/whitelist_table.h"

#include <gtest/gtest.h>

namespace dz::engine {
namespace {

TEST(WhitelistTableTest, SetGetContainsReplace) {
  WhitelistTable t;
  t.Set("192.0.2.0/24", "GOOD");
  t.Set("198.51.100.7", "");
  EXPECT_EQ(t.Get("192.0.2.0/24"), "GOOD");
  EXPECT_TRUE(t.Contains("192.0.2.0/24"));
  EXPECT_FALSE(t.Contains("198.51.100.7"));  // present but empty counts as absent
  EXPECT_FALSE(t.Contains("192.0.2.1"));
  EXPECT_EQ(t.Get("192.0.2.1"), "");
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_EQ(t.Snapshot().begin()->first, "192.0.2.0/24");
  t.Replace();
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_FALSE(t.Contains("192.0.2.0/24"));
}

}  // namespace
}  // namespace dz::engine
