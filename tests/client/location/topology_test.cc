/*
 * Checks how servers and mirrors are ordered by their distance from a client in a tree of
 * slash-separated places. The distance table fixes the measure that both sorting tests then rely
 * on. Order builds a list of servers and reads their ids back after sorting, and the mirror test
 * sorts two parallel lists in place. No cluster is needed.
 */
#include "fs/client/location/topology.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/proto/duda.pb.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(Topology, DistanceCountsTheLevelsBelowTheSharedOne) {
  // The measure is one-sided, counting the levels of `from` that `to` lacks: /a to /a/b is 0, but
  // /a/b to /a is 1. A trailing slash adds an empty level, and a path without a leading slash is
  // 1000 away.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"/a/b", "/a/b", 0},  {"/a", "/a/b", 0},    {"/a/b", "/a/c", 1},    {"/a/b", "/a", 1},
      {"/a/b", "/a/bc", 1}, {"/a/bc", "/a/b", 1}, {"/a/b/", "/a/b/c", 1}, {"/a/b", "/x/y", 2},
      {"/a/b", "/", 2},     {"/", "/a", 1},       {"", "/a", 1000},       {"/a", "a", 1000},
  };
  for (const auto& [from, to, distance] : cases) {
    EXPECT_EQ(Topology::GetDistance(from, to), distance) << from << " to " << to;
  }
}

// The servers' positions in `places`, in the order in which a client at `client` tries them.
std::vector<uint64_t> Order(const char* client, const std::vector<const char*>& places) {
  duda::ContainerInfo cinfo;
  for (const char* place : places) {
    Server* server = cinfo.add_aservers();
    // The size already counts the new server, so the first one gets id 0.
    server->set_serverid(cinfo.aservers_size() - 1);
    if (place != nullptr) server->set_topology(place);
  }
  Topology::SortActiveServers(&cinfo, client);

  std::vector<uint64_t> order;
  for (const Server& server : cinfo.aservers()) order.push_back(server.serverid());
  return order;
}

TEST(Topology, PutsTheNearestServersFirstInAnyOrder) {
  TestClock& clock = TestClock::Install();
  const std::vector places = {"/a/x", static_cast<const char*>(nullptr), "/a/b/1", "/a/b/2", "/y"};
  // The same seed is set twice, so the number drawn here is what the host program must still get
  // after all the sorting.
  srand48(1);
  const long hostsNextNumber = lrand48();
  srand48(1);

  std::set<std::vector<uint64_t>> orders;
  for (int i = 0; i < 100; ++i, clock.Advance(1s)) {
    orders.insert(Order("/a/b/c", places));
    // A client without a place is equally far from all servers, and this tie is not shuffled.
    ASSERT_THAT(Order("", places), ElementsAre(0, 1, 2, 3, 4));
  }
  // From /a/b/c the distances are 1 for servers 2 and 3, which swap freely, 2 for server 0 and 3
  // for server 4. Server 1 has no place and comes last.
  EXPECT_THAT(orders, ElementsAre(ElementsAre(2, 3, 0, 4, 1), ElementsAre(3, 2, 0, 4, 1)));
  EXPECT_EQ(lrand48(), hostsNextNumber);
}

TEST(Topology, DropsMirrorsThatLagByMoreThanAnHour) {
  constexpr uint64_t kNewest = 10'000'000;
  constexpr uint64_t kHour = 3'600'000;
  duda::ContainerRootLookupResponse answer;
  for (const auto& [place, millis] : {std::pair{"/far", kNewest},
                                      {"/a/b", kNewest - kHour - 1},
                                      {"/a/near", kNewest - kHour},
                                      {"/a/b", 0}}) {
    answer.add_mirrorcontainers()->set_containerid(answer.mirrorvolprops_size());
    duda::VolumeProperties* mirror = answer.add_mirrorvolprops();
    mirror->mutable_topology()->set_topologyrestricted(place);
    if (millis != 0) mirror->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(millis);
  }

  // With four containers but three properties the lists cannot be paired, so nothing is dropped.
  duda::ContainerRootLookupResponse uneven = answer;
  uneven.mutable_mirrorvolprops()->RemoveLast();
  Topology::SortMirrorContainers(&uneven, "/a/b");
  EXPECT_EQ(uneven.mirrorcontainers_size(), 4);

  Topology::SortMirrorContainers(&answer, "/a/b");
  // The limit is 10,000,000 - 3,600,000 = 6,400,000: mirror 2 lies exactly on it and stays, mirror
  // 1 is one millisecond older and goes, as does mirror 3, which has no time.
  ASSERT_EQ(answer.mirrorcontainers_size(), 2);
  ASSERT_EQ(answer.mirrorvolprops_size(), 2);
  EXPECT_EQ(answer.mirrorcontainers(0).containerid(), 2);
  EXPECT_EQ(answer.mirrorcontainers(1).containerid(), 0);
  EXPECT_EQ(answer.mirrorvolprops(0).topology().topologyrestricted(), "/a/near");
}

}  // namespace
}  // namespace tovi::fs::test
