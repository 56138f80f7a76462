// Dispatch queues, driven by the test's own thread as the owner of one queue.

#include "fs/rpc/dispatch.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/immortal.h"
#include "fs/rpc/slab.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kQueue = GlobalDispatch::CpuQ_FS;

// What ran, in order: each item's `err` is its number.
std::vector<int> ran;

void Record(void* /*arg*/, int number) { ran.push_back(number); }

template <int N>
void Numbered(void* /*arg*/, int /*err*/) {
  ran.push_back(N);
}

class DispatchQueue : public testing::Test {
 protected:
  void SetUp() override {
    GlobalDispatch::SetMyCpuQid(kQueue);
    ran.clear();
  }

  // Posted as one batch by a thread that owns no queue.
  template <size_t N>
  void PostFromCaller(std::array<GlobalDispatchWA, N>& items, CallbackFunc* cb = Record) {
    for (size_t i = 0; i < N; ++i) {
      items[i] = {
          .next = i + 1 < N ? &items[i + 1] : nullptr, .cb = cb, .err = static_cast<int>(i)};
    }
    std::thread([&] { GlobalDispatch::ExecuteBatch(kQueue, &items[0], &items[N - 1]); }).join();
  }
};

// A pass runs 31 items, so that the RPC thread gets back to its sockets; the rest go first next
// time, and what a queue posts to itself comes last.
TEST_F(DispatchQueue, RunsPostsInOrderAFewAtATime) {
  std::array<GlobalDispatchWA, 40> items;
  PostFromCaller(items);
  GlobalDispatchWA own;
  items[0].cb = [](void* arg, int number) {
    GlobalDispatch::Execute(Record, nullptr, 100, static_cast<GlobalDispatchWA*>(arg));
    Record(nullptr, number);
  };
  items[0].arg = &own;

  DispatchThreaded& queue = GlobalDispatch::Queue(kQueue);
  EXPECT_TRUE(queue.RunPass());
  EXPECT_EQ(ran.size(), 31u);
  std::array<GlobalDispatchWA, 1> later;
  PostFromCaller(later);
  later[0].err = 200;

  EXPECT_FALSE(GlobalDispatch::Dispatch(false));
  ASSERT_EQ(ran.size(), 42u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(ran[40], 200);
  EXPECT_EQ(ran[41], 100);
}

TEST_F(DispatchQueue, TimedItemsRunOnceDueInTheOrderOfTheirTimes) {
  TestClock& clock = TestClock::Install();
  EXPECT_FALSE(GlobalDispatch::TimeTillFirstEvent());

  std::array<GlobalDispatchWA, 3> items;
  GlobalDispatch::AddTimed(20ms, Record, nullptr, 1, &items[0]);
  GlobalDispatch::AddTimed(20ms, Record, nullptr, 2, &items[1]);
  GlobalDispatch::AddTimed(10ms, Record, nullptr, 0, &items[2]);
  ASSERT_TRUE(GlobalDispatch::TimeTillFirstEvent());
  EXPECT_LE(*GlobalDispatch::TimeTillFirstEvent(), 10ms);
  EXPECT_FALSE(GlobalDispatch::Dispatch(false));
  EXPECT_TRUE(ran.empty());

  clock.Advance(15ms);
  GlobalDispatch::Dispatch(false);
  EXPECT_EQ(ran, std::vector<int>{0});
  clock.Advance(1h);
  // Overdue is as good as due now.
  EXPECT_EQ(*GlobalDispatch::TimeTillFirstEvent(), 1ms);
  GlobalDispatch::Dispatch(false);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(GlobalDispatch::TimeTillFirstEvent());
}

TEST_F(DispatchQueue, OfTheLastEightCallbacksTheHistoryGivesTheOldestFirst) {
  std::array<GlobalDispatchWA, 10> items;
  PostFromCaller(items);
  const std::array<CallbackFunc*, 10> callbacks = {
      Numbered<0>, Numbered<1>, Numbered<2>, Numbered<3>, Numbered<4>,
      Numbered<5>, Numbered<6>, Numbered<7>, Numbered<8>, Numbered<9>};
  for (size_t i = 0; i < items.size(); ++i) items[i].cb = callbacks[i];
  GlobalDispatch::Dispatch(false);

  std::array<CallbackFunc*, 3> oldest = {};
  ASSERT_EQ(GlobalDispatch::GetDispatchHistory(kQueue, oldest), 3u);
  EXPECT_EQ(oldest, (std::array<CallbackFunc*, 3>{Numbered<2>, Numbered<3>, Numbered<4>}));
  std::array<CallbackFunc*, 10> all = {};
  EXPECT_EQ(GlobalDispatch::GetDispatchHistory(kQueue, all), 8u);
  EXPECT_EQ(all[7], Numbered<9>);
}

// A completion for the caller's own queue is a plain call, but every 64th waits for the queue.
TEST_F(DispatchQueue, OfSixtyFourCompletionsInARowOneIsPosted) {
  std::array<GlobalDispatchWA, 128> items;
  std::vector<int> posted;
  for (int i = 0; i < 128; ++i) {
    GlobalDispatch::CallOrExecuteAt(kQueue, Record, nullptr, i, &items[i]);
    if (ran.size() != static_cast<size_t>(i + 1 - posted.size())) posted.push_back(i);
  }
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1] - posted[0], 64);
  GlobalDispatch::Dispatch(false);
  EXPECT_EQ(ran.size(), 128u);
}

TEST_F(DispatchQueue, AQueueWithAThreadOfItsOwnWakesForEachPost) {
  constexpr uint32_t kOther = GlobalDispatch::CpuQ_IOMgr;
  std::thread([] {
    GlobalDispatch::SetMyCpuQid(kOther);
    GlobalDispatch::Dispatch(true);
  }).detach();

  // Each post finds the queue asleep or about to sleep, where a lost wake-up would show.
  std::array<GlobalDispatchWA, 200> items;
  std::atomic<int> done = 0;
  for (int i = 0; i < 200; ++i) {
    GlobalDispatch::ExecuteAt(
        kOther, [](void* arg, int) { ++*static_cast<std::atomic<int>*>(arg); }, &done, 0,
        &items[i]);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done.load() <= i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(done.load(), i + 1);
  }
}

struct Large {
  std::array<char, BaseSlab::DefaultMaxFreeSize / 2> bytes;
  Large* next = nullptr;
};

TEST(WorkAreaPool, KeepsNoMoreThanAMegabyteForReuse) {
  static Immortal<Slab<Large>> pool("Large");
  EXPECT_EQ(BaseSlab::First(), &*pool);
  EXPECT_STREQ(pool->Name(), "Large");

  const std::array<Large*, 3> taken = {pool->Alloc(), pool->Alloc(), pool->Alloc()};
  EXPECT_EQ(pool->ActiveCount(), 3u);
  for (Large* large : taken) pool->Free(large);
  EXPECT_EQ(pool->ActiveCount(), 0u);
  EXPECT_EQ(pool->AvailCount(), 1u);
}

}  // namespace
}  // namespace tovi::fs::test
