/*
 * Checks who owns the blocks of a ThreadLocalStore and when they die: with their thread, with the
 * store, or on request from either their own or another thread. Each block calls back when
 * destroyed, so the tests count destructions and catch both leaks and double deletion.
 */
#include "fs/common/thread_local_store.h"

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovi::fs {
namespace {

struct Block {
  explicit Block(std::function<void()> action) : onDestroy(std::move(action)) {}
  ~Block() { onDestroy(); }

  const std::function<void()> onDestroy;
};

class ThreadLocalStoreTest : public testing::Test {
 protected:
  Block* Create() {
    return store_->createLocalStore([this] { ++destroyed_; });
  }

  // Atomic because blocks also die on other threads. It is declared before store_, so it still
  // exists when the store destroys its last blocks.
  std::atomic<int> destroyed_ = 0;
  std::optional<ThreadLocalStore<Block>> store_{std::in_place};
};

TEST_F(ThreadLocalStoreTest, ABlockBelongsToOneThreadAndEndsWithIt) {
  Block* mine = Create();
  std::thread([&] {
    EXPECT_EQ(store_->getLocalStore(), nullptr);
    EXPECT_NE(Create(), mine);
  }).join();
  // join returns after the thread's local data is destroyed, so the count is settled here.
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(store_->getLocalStore(), mine);

  store_->deleteLocalStore();
  store_->deleteLocalStore();
  EXPECT_EQ(destroyed_, 2);
  EXPECT_EQ(store_->getLocalStore(), nullptr);
}

TEST_F(ThreadLocalStoreTest, DeletingAnotherThreadsBlockUnbindsOnlyThatThread) {
  Block* doomed = Create();
  std::thread([&] {
    Block* kept = Create();
    // The block belongs to the main thread, whose later lookup must give null and not the dead
    // block. Deleting null does nothing.
    store_->deleteLocalStore(doomed);
    store_->deleteLocalStore(nullptr);
    EXPECT_EQ(destroyed_, 1);
    EXPECT_EQ(store_->getLocalStore(), kept);
  }).join();

  EXPECT_EQ(store_->getLocalStore(), nullptr);
  store_.reset();
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(ThreadLocalStoreTest, AStoreMayGoBeforeOrWhileItsThreadsEnd) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    store_.emplace();
    std::latch created(kThreads + 1), storeGone(1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Create();
        // No thread may still be inside Create when the main thread resets the store, so all five
        // meet here. Thread 0 then outlives the store, while the others end at the same time as
        // it.
        created.arrive_and_wait();
        if (i == 0) storeGone.wait();
      });
    }
    created.arrive_and_wait();
    store_.reset();
    storeGone.count_down();
  }
  // The jthreads are joined at the end of each round, so 4 * 30 blocks are gone by now, each
  // destroyed once.
  EXPECT_EQ(destroyed_, kThreads * kRounds);
}

TEST_F(ThreadLocalStoreTest, AThreadCanDropItsBlocksInAllStores) {
  Block* mine = Create();
  ThreadLocalStore<Block> other;
  std::thread([&] {
    Create();
    // Would deadlock if blocks were destroyed under the lock.
    other.createLocalStore([&] {
      const ThreadLocalStore<int> third;
      ++destroyed_;
    });
    ThreadLocalStoreBase::deleteAllLocalStoreForThread();
    EXPECT_EQ(destroyed_, 2);
    EXPECT_EQ(store_->getLocalStore(), nullptr);
    EXPECT_EQ(other.getLocalStore(), nullptr);
  }).join();
  EXPECT_EQ(destroyed_, 2);
  EXPECT_EQ(store_->getLocalStore(), mine);
}

}  // namespace
}  // namespace tovi::fs
