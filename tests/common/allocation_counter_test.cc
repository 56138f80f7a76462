/*
 * Checks that AllocationCounter counts new, aligned new and the C functions, by default for its
 * own thread alone and on request for all.
 */
#include "tests/support/allocation_counter.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace tovi::fs::test {
namespace {

// Every test that finds no allocations depends on this one.
TEST(AllocationCounterTest, SeesEachKindOfAllocationInItsScope) {
  struct alignas(256) Aligned {};
  std::latch start(1), done(1);
  const std::jthread other([&] {
    start.wait();
    delete new int;
    done.count_down();
  });

  const AllocationCounter mine;
  const AllocationCounter all(AllocationCounter::Scope::kAllThreads);
  delete new int;
  delete new Aligned;
  std::free(std::calloc(1, 1));
  std::free(std::realloc(std::malloc(1), 1 << 20));
  start.count_down();
  done.wait();

  const uint64_t byMe = mine.Count(), byAll = all.Count();
  // One each for the two news and calloc, and two for malloc and realloc.
  EXPECT_EQ(byMe, 5u);
  EXPECT_GT(byAll, byMe);
}

}  // namespace
}  // namespace tovi::fs::test
