/*
 * Keeps trace lines per key between Start and Stop; adding while it is off has no effect, and both
 * a stop and a new start discard what was collected.
 */
#include "engine/debugtrace.h"

#include <gtest/gtest.h>

namespace dz::engine {
namespace {

using Lines = std::vector<std::string>;

TEST(DebugTraceTest, CollectsOnlyWhileOn) {
  DebugTrace t;
  t.Add("192.0.2.1", "before start");
  EXPECT_TRUE(t.Lines("192.0.2.1").empty());

  t.Start();
  t.Add("192.0.2.1", "first");
  t.Add("192.0.2.0/24", "cache lookup");
  t.Add("192.0.2.1", "second");
  // Lines come back in the order they were added, without those of the network key.
  EXPECT_EQ(t.Lines("192.0.2.1"), (Lines{"first", "second"}));
  EXPECT_EQ(t.Lines("192.0.2.0/24"), (Lines{"cache lookup"}));

  t.Stop();
  EXPECT_FALSE(t.On());
  EXPECT_TRUE(t.Lines("192.0.2.1").empty());
  t.Add("192.0.2.1", "after stop");
  EXPECT_TRUE(t.Lines("192.0.2.1").empty());
}

TEST(DebugTraceTest, StartDropsLinesOfAnEarlierRun) {
  DebugTrace t;
  t.Start();
  t.Add("k", "old");
  t.Start();
  EXPECT_TRUE(t.Lines("k").empty());
}

}  // namespace
}  // namespace dz::engine
