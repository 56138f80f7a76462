/*
 * Exercises the table that holds container locations, without any cluster behind it. A lookup
 * either finds a location or claims the entry, and whoever claims must end it with Fill or
 * Abandon, since others asking for the same container block until then. Eviction, expiry and
 * removal have to respect both claims and pins.
 */
#include "fs/client/location/container_table.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/process/settings.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using enum ContainerTable::Outcome;

constexpr uint32_t kCapacity = ContainerTable::NumCacheEntries;

class ContainerTableTest : public testing::Test {
 protected:
  static RpcBinding* Binding(uint16_t port) {
    const uint32_t loopback[] = {0x7f000002};
    return RpcBinding::GetBindingTo({.ips = loopback, .port = port});
  }

  ContainerTable::Outcome Find(uint32_t cid, Route route = Route::kReplica) {
    ContainerLocation location;
    return table_.FindOrClaim(cid, route, &location);
  }
  // Runs the lookup on its own thread so that a test can see it block. The future waits for that
  // thread when destroyed, so the claim it waits on has to be settled first.
  std::future<ContainerTable::Outcome> FindInBackground(uint32_t cid) {
    return std::async(std::launch::async, [this, cid] { return Find(cid); });
  }
  void Store(uint32_t cid) { table_.Store(cid, location_, std::nullopt); }

  RpcBinding* const master_ = Binding(1);
  RpcBinding* const replica_ = Binding(2);
  ContainerLocation location_{.server = {replica_, master_}, .numServers = 2, .master = master_};
  ContainerTable table_;
};

TEST_F(ContainerTableTest, EvictsTheLeastRecentlyUsedThatIsIdle) {
  // Fills the table exactly: 1 is under lookup, 3 is pinned and 4 has just been used. That leaves
  // 2 as the oldest idle entry and 5 as the next, and the two newcomers below push out those.
  ASSERT_EQ(Find(1), kClaimed);
  table_.Store(2, location_, "source");
  for (uint32_t cid = 3; cid <= kCapacity; ++cid) Store(cid);
  table_.SetPinned(3, true);
  ASSERT_EQ(Find(4), kFound);

  Store(kCapacity + 1);
  Store(kCapacity + 2);
  table_.Fill(1, location_);

  std::vector<uint32_t> evicted;
  for (uint32_t cid = 1; cid <= kCapacity + 2; ++cid) {
    if (!table_.Peek(cid)) evicted.push_back(cid);
  }
  EXPECT_THAT(evicted, ElementsAre(2, 5));
  // This newcomer took the place of container 2 and must not inherit its source cluster.
  EXPECT_EQ(table_.SourceCluster(kCapacity + 1), std::nullopt);
}

TEST_F(ContainerTableTest, WhenFullWaitsOnlyForLookups) {
  for (uint32_t cid = 1; cid < kCapacity; ++cid) {
    Store(cid);
    table_.SetPinned(cid, true);
  }
  // The last entry is claimed and the others are pinned. A claim will end and may leave an entry
  // to evict, so a newcomer waits for it; once pins are all that is left, waiting is pointless and
  // the answer is kNoRoom.
  ASSERT_EQ(Find(kCapacity), kClaimed);

  auto newcomer = FindInBackground(kCapacity + 1);
  EXPECT_EQ(newcomer.wait_for(20ms), std::future_status::timeout);
  table_.Fill(kCapacity, location_);
  ASSERT_EQ(newcomer.get(), kClaimed);

  table_.Fill(kCapacity + 1, location_);
  table_.SetPinned(kCapacity + 1, true);
  EXPECT_EQ(Find(kCapacity + 2), kNoRoom);
}

TEST_F(ContainerTableTest, AnAbandonedClaimPassesToAWaiter) {
  ASSERT_EQ(Find(1), kClaimed);
  auto waiter = FindInBackground(1);
  // None of these may take the entry from under the lookup.
  table_.Remove(1);
  table_.RemoveServer(1, master_, true);
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);

  table_.Abandon(1);
  EXPECT_EQ(waiter.get(), kClaimed);
}

TEST_F(ContainerTableTest, LocationsExpireUnlessPinned) {
  TestClock& clock = TestClock::Install();
  table_.Store(1, location_, "source");
  Store(2);
  Store(3);
  table_.SetPinned(3, true);

  // Stays one minute short of twelve hours. The next step goes one minute past, where an expiry of
  // 0 keeps locations from expiring at all.
  clock.Advance(11h + 59min);
  EXPECT_EQ(Find(1), kFound);
  clock.Advance(2min);
  SetExpireCidCacheInSecs(0);
  EXPECT_EQ(Find(1), kFound);

  SetExpireCidCacheInSecs(12 * 60 * 60);
  // The hits on container 1 did not extend its life, which counts from when it was stored.
  ASSERT_EQ(Find(1), kClaimed);
  EXPECT_FALSE(table_.Peek(2));
  EXPECT_EQ(Find(3), kFound);

  // Fill replaces the whole location, so the old master does not survive, but the source cluster
  // given to Store does.
  location_.master = nullptr;
  table_.Fill(1, location_);
  EXPECT_EQ(table_.Peek(1)->master, nullptr);
  EXPECT_EQ(table_.SourceCluster(1), "source");
}

TEST_F(ContainerTableTest, ReadsGoOnWhileAWriterAsksForAMaster) {
  location_.master = nullptr;
  Store(1);
  // The location is known but lacks a master, so a writer claims the entry while readers still get
  // the replicas. Abandoning the claim keeps the old location.
  ASSERT_EQ(Find(1, Route::kMaster), kClaimed);
  EXPECT_EQ(Find(1), kFound);
  table_.Abandon(1);
  EXPECT_EQ(Find(1), kFound);
}

TEST_F(ContainerTableTest, FailedServersLeaveTheLocation) {
  Store(1);
  // A server that is not in the location changes nothing, even with true as the last argument.
  table_.RemoveServer(1, Binding(3), true);
  // With false, the server leaves the replicas but remains the master. Losing the last replica
  // then drops the entry despite that master.
  table_.RemoveServer(1, master_, false);
  EXPECT_THAT(table_.Peek(1)->Replicas(), ElementsAre(replica_));
  EXPECT_EQ(table_.Peek(1)->master, master_);
  table_.RemoveServer(1, replica_, false);
  EXPECT_FALSE(table_.Peek(1));

  Store(1);
  table_.SetPinned(1, true);
  table_.RemoveServer(1, master_, true);
  EXPECT_FALSE(table_.Remove(1));
  EXPECT_EQ(table_.Peek(1)->numServers, 2u);

  table_.SetPinned(1, false);
  // With true, losing the master drops the entire entry although a replica is left. The same call
  // had no effect while the entry was pinned.
  table_.RemoveServer(1, master_, true);
  EXPECT_FALSE(table_.Peek(1));
}

}  // namespace
}  // namespace tovi::fs::test
