/*
 * Pins down how Arena shares out its 4096-byte blocks, aligns and zeroes arrays, and counts memory
 * by tag, with addresses and totals worked out by hand.
 */
#include "fs/common/arena.h"

#include <optional>

#include <gtest/gtest.h>

namespace tovi::fs {
namespace {

TEST(ArenaTest, PacksSmallRequestsAndSetsLargeOnesApart) {
  Arena arena;
  EXPECT_EQ(arena.BlocksMemSz(), 0u);
  char* block = arena.Allocate(3);
  EXPECT_EQ(arena.AllocateAligned(8), block + 8);
  EXPECT_EQ(arena.Allocate(3980), block + 16);  // leaves 100

  arena.Allocate(1025);
  EXPECT_EQ(arena.BlocksMemSz(), 4096u + 1025);
  EXPECT_EQ(arena.Allocate(50), block + 3996);

  // The first block is filled to 4046. Rounded up to 4048, 50 bytes would end at 4098, beyond
  // 4096, so a new block starts.
  char* second = arena.AllocateAligned(50);  // would fit but for its alignment
  EXPECT_EQ(arena.Allocate(4046), second + 50);
  arena.Allocate(1024);
  EXPECT_EQ(arena.BlocksMemSz(), 3 * 4096u + 1025);
}

TEST(ArenaTest, MakesAlignedZeroedArrays) {
  Arena arena;
  EXPECT_TRUE(arena.NewArray<int>(0).empty());
  arena.Allocate(1);
  const std::span<long double> numbers = arena.NewArray<long double>(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(numbers.data()) % alignof(long double), 0u);
  EXPECT_EQ(std::vector(numbers.begin(), numbers.end()), std::vector<long double>(3));
}

TEST(ArenaTest, CountsArenasMadeWhileAccountingIsOn) {
  constexpr ArenaDbg::Id kTag = ArenaDbg::TagSpill;
  // Made before accounting is on, so its end below must not lower the counts.
  std::optional<Arena> earlier(kTag);
  earlier->Allocate(10);

  ArenaDbg::MemDebugEnabled = true;
  {
    Arena first(kTag), second(kTag);
    first.Allocate(10);
    second.Allocate(10);
    earlier.reset();
    EXPECT_EQ(ArenaDbg::AllocCnt[kTag], 2u);
    EXPECT_EQ(ArenaDbg::AllocByteCnt[kTag], 8192u);
    // Both arenas were counted, so their ends must still be subtracted with accounting off.
    ArenaDbg::MemDebugEnabled = false;
  }
  EXPECT_EQ(ArenaDbg::AllocCnt[kTag], 0u);
  EXPECT_EQ(ArenaDbg::AllocByteCnt[kTag], 0u);
}

TEST(ArenaDeathTest, StopsAtAnEmptyRequest) { EXPECT_DEATH(Arena().Allocate(0), "bytes > 0"); }

}  // namespace
}  // namespace tovi::fs
