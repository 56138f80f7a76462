/*
 * Drives a client's CidCache against a simulated cluster and compares what the cache returns with
 * the requests that reached the cluster. A test scripts the next answers with On(), calls the
 * cache, then reads Count() or Requests() to tell a cached answer from one that was asked for.
 * Container locations and volume roots are cached separately but are tied together: losing the
 * root container's location also forgets the volume. Cluster settings that a client must see from
 * its start are made before Reconnect().
 */
#include "fs/client/location/cidcache.h"

#include <cerrno>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/fid.h"
#include "fs/client/location/address.h"
#include "fs/proto/duda.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/fixture/client_fixture.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using duda::ContainerLookupProc;
using duda::ContainerRootLookupProc;
using testing::ElementsAre;
using testing::ElementsAreArray;

class CidCacheTest : public ClientFixture {
 protected:
  CidCache& cache() const { return client().cidCache(); }

  uint32_t DataContainer() const { return cluster().VolumeNamed(kRootVolume).dataContainers[0]; }
  uint64_t At(Node node) const { return cluster().AddressOf(node).Packed(); }

  // 0 if there is none.
  uint64_t ServerFor(uint32_t cid, Route route) const {
    const RpcBinding* binding = cache().GetBinding(cid, route);
    return binding != nullptr ? binding->GetPeer() : 0;
  }
  std::vector<uint64_t> ServersOf(uint32_t cid) const {
    std::vector<uint64_t> servers;
    // This has to be EXPECT, since the ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_EQ(cache().GetIpPortsForCid(cid, &servers), 0);
    return servers;
  }
  // 0 on failure.
  uint32_t RootOf(const char* volume, VolLinkAttributeType type = VolLinkAttrTypeDefault,
                  const FidMsg* parent = nullptr) const {
    uint32_t cid = 0;
    return cache().GetCidForVolume(volume, type, &cid, parent) == 0 ? cid : 0;
  }

  // Has several threads call `miss` while the DUDA holds back its answer to the first.
  void MissTogether(Procedure lookup, const std::function<void()>& miss) {
    // The stalled answer keeps the first lookup open while the other threads run into the same
    // miss. The threads are joined when the vector goes out of scope, after Release(), so the
    // counts a caller reads afterwards are final. The latch is declared before the vector because
    // the threads use it and it must outlive them.
    constexpr int kThreads = 8;
    cluster().On(lookup).Stall();
    std::latch started(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        started.count_down();
        miss();
      });
    }
    started.wait();
    // The latch shows only that the threads have started. Releasing before a request has arrived
    // would let the answer through with nobody waiting for it.
    EXPECT_TRUE(Eventually([&] { return cluster().Count(lookup) > 0; }));
    cluster().Release();
  }
};

// Fills in a numeric address and port but no hostname. The host field is signed, hence the cast.
void AddServer(uint64_t address, Server* server) {
  IPAddress* ip = server->add_ips();
  ip->set_host(static_cast<int32_t>(IpOf(address)));
  ip->set_port(PortOf(address));
}

TEST_F(CidCacheTest, ReadsPreferThisHostThenTheNearest) {
  StartWithoutClient({.cluster = {.reach = Reach::Mixed}});
  cluster().Tune({.clientTopology = "/site/rack1/me"});
  cluster().SetTopology(Node::Fs0, "/elsewhere/a");
  cluster().SetTopology(Node::Fs1, "/site/rack2/b");
  cluster().SetTopology(Node::Fs2, "/site/rack1/c");
  const uint32_t cid = DataContainer();
  // The first node placed is the master, which is why Fs1 is expected for the master route below
  // although it is the farthest of the three for reads.
  cluster().Place(cid, {Node::Fs1, Node::Fs2, Node::Fs0});
  Reconnect();

  // Fs0 comes first in spite of its foreign topology because it counts as this host. Fs2 shares
  // /site/rack1 with the client and Fs1 just /site, so they follow in that order.
  EXPECT_THAT(ServersOf(cid), ElementsAre(At(Node::Fs0), At(Node::Fs2), At(Node::Fs1)));
  EXPECT_EQ(ServerFor(cid, Route::kReplica), At(Node::Fs0));
  EXPECT_EQ(ServerFor(cid, Route::kMaster), At(Node::Fs1));

  ContainerHosts hosts;
  ASSERT_EQ(cache().GetHostsPortsForCid(cid, &hosts), 0);
  ASSERT_EQ(hosts.replicas.size(), 3u);
  EXPECT_EQ(hosts.replicas[1].hostname, cluster().AddressOf(Node::Fs2).hostname);
  EXPECT_EQ(hosts.master.hostname, cluster().AddressOf(Node::Fs1).hostname);
  EXPECT_EQ(hosts.master.port, cluster().AddressOf(Node::Fs1).port);

  // One request has served the replica list, both routes and the host names, and it carried the
  // uid of this process.
  const auto lookups = cluster().Requests<duda::ContainerLookupRequest>(ContainerLookupProc);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_THAT(lookups[0].request.containerid(), ElementsAre(cid));
  EXPECT_EQ(lookups[0].uid, getuid());
}

TEST_F(CidCacheTest, AHitAllocatesNothing) {
  Start();
  // Counting begins after Start(), whose own allocations do not matter here. The count is read
  // before the pointer is checked, so that the lookup is the one thing measured.
  const AllocationCounter allocations;
  const RpcBinding* master = cache().GetBinding(kRootContainer, Route::kMaster);
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_NE(master, nullptr);
}

TEST_F(CidCacheTest, KeepsSevenReplicasAndAMasterBeyondThem) {
  Start();
  duda::ContainerInfo cinfo;
  std::vector<uint64_t> servers;
  for (uint16_t port = 1; port <= 9; ++port) {
    AddServer(servers.emplace_back(PackAddress(0x7f000009, port)), cinfo.add_aservers());
  }
  // The ninth server is the master, two places past the seven replicas that are kept, so it has to
  // be remembered apart from the list.
  AddServer(servers.back(), cinfo.mutable_mserver());
  cache().AddContainerInfo(77, cinfo);

  EXPECT_THAT(ServersOf(77), ElementsAreArray(servers.data(), 7));
  EXPECT_EQ(ServerFor(77, Route::kMaster), servers.back());
  ContainerHosts hosts;
  ASSERT_EQ(cache().GetHostsPortsForCid(77, &hosts), 0);
  // The list of host names stays empty although seven addresses are known, while the master is
  // still reported with its port.
  EXPECT_TRUE(hosts.replicas.empty());
  EXPECT_EQ(hosts.master.port, 9);

  // The new entries replace the old ones instead of joining them. The span holds the servers with
  // ports 3 and 4, and the first of them becomes the master in place of port 9.
  cache().AddEntriesForCid(77, std::span(servers).subspan(2, 2));
  EXPECT_THAT(ServersOf(77), ElementsAre(servers[2], servers[3]));
  EXPECT_EQ(ServerFor(77, Route::kMaster), servers[2]);
  EXPECT_EQ(cluster().Count(), 0u);
}

TEST_F(CidCacheTest, UselessAnswersFailAndAreNotKept) {
  Start();
  const uint32_t cid = DataContainer();
  // Container 0 is refused without a request.
  EXPECT_EQ(ServerFor(0, Route::kReplica), 0u);
  EXPECT_EQ(cluster().Count(), 0u);

  // Four answers are queued in turn: no container at all, a container without servers, a server
  // without an address, and an error. Each must yield no binding and leave nothing behind, so the
  // fifth call asks again and gets the cluster's real answer.
  duda::ContainerLookupResponse answer;
  answer.set_status(0);
  cluster().On(ContainerLookupProc).Reply(answer);
  duda::ContainerInfo* withoutServers = answer.add_containers();
  cluster().On(ContainerLookupProc).Reply(answer);
  withoutServers->add_aservers()->set_hostname("has no address");
  cluster().On(ContainerLookupProc).Reply(answer);
  cluster().On(ContainerLookupProc).Fail(EACCES);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ServerFor(cid, Route::kReplica), 0u) << i;
  EXPECT_NE(ServerFor(cid, Route::kReplica), 0u);

  const VolumeState volume = cluster().MakeVolume("v");
  uint32_t root = 0;
  // A failure with status 0 must not pass for success, and EPROTO tells it from a volume that does
  // not exist.
  cluster().On(ContainerRootLookupProc).Fail(0);
  EXPECT_EQ(cache().GetCidForVolume("v", VolLinkAttrTypeDefault, &root), EPROTO);
  EXPECT_EQ(cache().GetCidForVolume("w", VolLinkAttrTypeDefault, &root), ENOENT);
  EXPECT_EQ(cache().GetCidForVolume("v", static_cast<VolLinkAttributeType>(3), &root), ENOENT);
  EXPECT_EQ(RootOf("v"), volume.nameContainer);
  // The three requests are the two for "v" with the default type and the one for "w". Link type 3
  // was therefore rejected before anything was sent.
  EXPECT_EQ(cluster().Count(ContainerRootLookupProc), 3u);
}

TEST_F(CidCacheTest, AnUpdateThatFindsNoMasterAsksAgain) {
  Start();
  const uint32_t cid = DataContainer();
  duda::ContainerLookupResponse masterless;
  masterless.set_status(0);
  AddServer(At(Node::Fs2), masterless.add_containers()->add_aservers());
  // The first masterless answer is good enough for a replica read and is kept. The master route
  // cannot use it and asks, gets the second one and fails, then asks once more and reaches the
  // real master, which makes three lookups.
  cluster().On(ContainerLookupProc).Times(2).Reply(masterless);

  EXPECT_EQ(ServerFor(cid, Route::kReplica), At(Node::Fs2));
  EXPECT_EQ(ServerFor(cid, Route::kMaster), 0u);
  EXPECT_EQ(ServerFor(cid, Route::kMaster), At(cluster().HoldersOf(cid)[0]));
  EXPECT_EQ(cluster().Count(ContainerLookupProc), 3u);
}

TEST_F(CidCacheTest, AFailedMasterIsReportedAndReplaced) {
  Start();
  const uint32_t cid = DataContainer();
  RpcBinding* master = cache().GetBinding(cid, Route::kMaster);
  ASSERT_NE(master, nullptr);
  const int servers = cache().NumFileServers(cid);

  // The DUDA has not given up on the server yet.
  duda::ContainerOnFileServerFailResponse notYet;
  notYet.set_status(EAGAIN);
  cluster().On(duda::ContainerOnFileServerFailProc).Reply(notYet);
  // EAGAIN in the answer is not an error to the caller: the report returns 0 and the cached
  // location stays as it was, down to the same binding.
  EXPECT_EQ(cache().ReportNodeFailure(cid, master), 0);
  EXPECT_EQ(cache().NumFileServers(cid), servers);
  EXPECT_EQ(cache().GetBinding(cid, Route::kMaster), master);

  cluster().Stop(cluster().HoldersOf(cid)[0]);
  EXPECT_EQ(cache().ReportNodeFailure(cid, master), 0);
  RpcBinding* replacement = cache().GetBinding(cid, Route::kMaster);
  ASSERT_NE(replacement, nullptr);
  EXPECT_NE(replacement, master);
  // The one lookup is that of the first GetBinding, so the replacement was found without asking
  // for the container again.
  EXPECT_EQ(cluster().Count(ContainerLookupProc), 1u);

  // A report that fails still drops the master, so that the next update asks again.
  cluster().On(duda::ContainerOnFileServerFailProc).Fail(EACCES);
  EXPECT_EQ(cache().ReportNodeFailure(cid, replacement), EACCES);
  EXPECT_EQ(cache().NumFileServers(cid), 0);
}

TEST_F(CidCacheTest, ConcurrentMissesShareOneLookup) {
  Start();
  const uint32_t cid = DataContainer();
  MissTogether(ContainerLookupProc, [&] { EXPECT_NE(ServerFor(cid, Route::kMaster), 0u); });
  const VolumeState volume = cluster().MakeVolume("v");
  MissTogether(ContainerRootLookupProc, [&] { EXPECT_EQ(RootOf("v"), volume.nameContainer); });
  // Eight threads missed in each of the two rounds, yet each round cost a single request.
  EXPECT_EQ(cluster().Count(), 2u);

  // Each of them finds out for itself that there is no such volume.
  cluster().ForgetCalls();
  MissTogether(ContainerRootLookupProc, [&] { EXPECT_EQ(RootOf("w"), 0u); });
  // A failed lookup leaves nothing to share, so each of the eight threads sends its own request.
  EXPECT_EQ(cluster().Count(), 8u);
}

TEST_F(CidCacheTest, AVolumeIsLookedUpAgainOnceForgotten) {
  StartWithoutClient();
  cluster().Tune({.clientTopology = "/site/me"});
  const uint32_t root = cluster().MakeVolume("v").nameContainer;
  Reconnect();
  // Calls are forgotten after the event and before RootOf, so requests made by the event itself do
  // not count. An empty result means that the volume's root was still cached.
  const auto asksAfter = [&](const std::function<void()>& event) {
    event();
    cluster().ForgetCalls();
    EXPECT_EQ(RootOf("v"), root);
    return cluster().Requests<duda::ContainerRootLookupRequest>(ContainerRootLookupProc);
  };

  EXPECT_FALSE(asksAfter([] {}).at(0).request.wantclienttopo());
  // The answer about the volume also brought the location of its root container, with three
  // servers, so no container lookup is needed for it.
  EXPECT_EQ(cache().NumFileServers(root), 3);
  EXPECT_TRUE(asksAfter([&] { cache().RemoveVolume("other"); }).empty());
  EXPECT_EQ(asksAfter([&] { cache().RemoveVolume("v"); }).size(), 1u);
  // Dropping the location of the root container is enough to have the volume looked up again,
  // although the volume itself was not removed.
  EXPECT_EQ(asksAfter([&] { cache().RemoveEntryForCid(root); }).size(), 1u);
  // After 13 hours the cached root has expired, and this time the request also asks for the
  // client's topology, which the first one did not.
  EXPECT_TRUE(asksAfter([&] { clock().Advance(13h); }).at(0).request.wantclienttopo());

  const auto rootVanishes = [&] {
    // Removing the master with the last argument true drops the location, which forces GetBinding
    // to ask. The ENOENT it then gets must also invalidate the volume that pointed to this
    // container.
    cache().RemoveServer(root, cache().GetBinding(root, Route::kMaster), true);
    cluster().On(ContainerLookupProc).Fail(ENOENT);
    EXPECT_EQ(ServerFor(root, Route::kReplica), 0u);
  };
  EXPECT_EQ(asksAfter(rootVanishes).size(), 1u);
}

TEST_F(CidCacheTest, WithoutCachingEveryVolumeLookupIsSent) {
  Start({.dontCache = true});
  EXPECT_EQ(RootOf(kRootVolume), kRootContainer);
  EXPECT_EQ(RootOf(kRootVolume), kRootContainer);
  EXPECT_EQ(cluster().Count(ContainerRootLookupProc), 2u);
}

TEST_F(CidCacheTest, MirrorLinksLeadToTheNearestMirror) {
  StartWithoutClient();
  cluster().Tune({.clientTopology = "/site/me"});
  const uint32_t writeable = cluster().MakeVolume("v").nameContainer;
  // The distant mirror is made first, so picking "near" cannot be a matter of order.
  cluster().MakeVolume("far", {.mirrorOf = "v", .topology = "/elsewhere"});
  const uint32_t near =
      cluster().MakeVolume("near", {.mirrorOf = "v", .topology = "/site"}).nameContainer;
  Reconnect();

  EXPECT_EQ(RootOf("v", VolLinkAttrTypeMirror), near);
  EXPECT_EQ(RootOf("v", VolLinkAttrTypeWritable), writeable);
  EXPECT_EQ(RootOf("v", VolLinkAttrTypeDefault), writeable);
  // Three calls took two requests: the default link reused the answer to the writable one, whereas
  // the mirror link needed its own.
  EXPECT_EQ(cluster().Count(), 2u);
  EXPECT_TRUE(cache().IsSnapOrMirror(near));
  EXPECT_FALSE(cache().IsSnapOrMirror(writeable));
}

TEST_F(CidCacheTest, LinksInAMirrorStayWithItsSourceCluster) {
  Start();
  duda::ContainerRootLookupResponse asMirror;
  asMirror.set_ismirror(true);
  asMirror.set_srcclustername("origin");
  cluster().MakeVolume("outer");
  cluster().MakeVolume("inner");
  // The amended answer makes "outer" look like a mirror whose source is the cluster "origin", and
  // the fid built from its root is then used as the parent of further links.
  cluster().On(ContainerRootLookupProc).Amend(asMirror);
  const FidMsg inMirror = VolumeRootFid(RootOf("outer", VolLinkAttrTypeMirror));
  cluster().ForgetCalls();

  // The returned containers are ignored, as the point is what gets asked. Inside the mirror a
  // default link asks for a mirror from "origin" and a writable link for neither. Without a
  // parent, a mirror link names no source cluster.
  RootOf("inner", VolLinkAttrTypeDefault, &inMirror);
  RootOf("inner", VolLinkAttrTypeWritable, &inMirror);
  RootOf("inner", VolLinkAttrTypeMirror);

  std::vector<std::pair<bool, std::string>> asked;
  for (const auto& call :
       cluster().Requests<duda::ContainerRootLookupRequest>(ContainerRootLookupProc)) {
    asked.emplace_back(call.request.wantmirror(), call.request.srcclustername());
  }
  using testing::Pair;
  EXPECT_THAT(asked, ElementsAre(Pair(true, "origin"), Pair(false, ""), Pair(true, "")));
}

TEST_F(CidCacheTest, AnswersQuestionsAboutVolumes) {
  Start();
  const VolumeState mounted = cluster().MakeVolume("v", {.mountAt = "/dir/v"});
  FidMsg mountPoint;
  // Starts out true so that the call has to write false for a volume mounted below the root.
  bool isRoot = true;
  ASSERT_EQ(cache().GetVolumeMountPoint(mounted.id, &mountPoint, &isRoot), 0);
  EXPECT_EQ(mountPoint.cid(), kRootContainer);
  EXPECT_FALSE(isRoot);
  const uint32_t rootId = cluster().VolumeNamed(kRootVolume).id;
  ASSERT_EQ(cache().GetVolumeMountPoint(rootId, &mountPoint, &isRoot), 0);
  EXPECT_TRUE(isRoot);
  // A volume that is not mounted gives a negative error, unlike the positive codes the other calls
  // here return.
  EXPECT_EQ(cache().GetVolumeMountPoint(cluster().MakeVolume("w").id, &mountPoint, &isRoot),
            -ENOENT);

  duda::VolumeContainersMapResponse page;
  ASSERT_EQ(cache().ListVolumeContainers(mounted.nameContainer, 0, &page), 0);
  // The name container and three data containers.
  EXPECT_EQ(page.containers_size(), 4);

  const std::vector<int32_t> cids(mounted.dataContainers.begin(), mounted.dataContainers.end());
  duda::ContainerLookupResponse locations;
  ASSERT_EQ(cache().getContainerInfo(cids, &locations), 0);
  EXPECT_EQ(locations.containers_size(), 3);
  // Fetching locations through getContainerInfo does not put them in the cache.
  EXPECT_EQ(cache().NumFileServers(cids[0]), 0);

  cluster().AddSnapshot("v", {.name = "s", .id = 900});
  CredentialsMsg creds;
  creds.set_uid(getuid());
  creds.add_gids(4242);
  ASSERT_EQ(cache().DeleteSnapshot(900, creds), 0);
  EXPECT_TRUE(cluster().SnapshotsOf("v").empty());
  EXPECT_THAT(cluster().Calls(duda::SnapshotRemoveProc).at(0).gids, ElementsAre(4242));
}

TEST_F(CidCacheTest, AnswersQuestionsAboutTheCluster) {
  Start();
  const std::string fromStart = cache().getZkConnectString(true);
  EXPECT_NE(fromStart, "");

  duda::ClusterInfoResponse info;
  info.set_status(0);
  info.set_clustercapacitysizemb(5 << 20);
  // The first of the two answers goes to getDiskStatus, the second to getZkConnectString(false).
  // It holds no connect string, so the one known from the start is returned.
  cluster().On(duda::ClusterInfoProc).Times(2).Reply(info);
  uint64_t capacity = 1, used = 1;
  EXPECT_EQ(cache().getDiskStatus(&capacity, &used), 0);
  // The answer is in units of 2^20 bytes: 5 * 2^20 of them make 5 * 2^40 bytes. The used size is
  // absent from the answer, so its variable keeps the 1 it came with.
  EXPECT_EQ(capacity, uint64_t{5} << 40);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(cache().getZkConnectString(false), fromStart);

  info.set_zkconnectstring("zk:5181");
  cluster().On(duda::ClusterInfoProc).Reply(info);
  EXPECT_EQ(cache().getZkConnectString(false), "zk:5181");
  // The string just fetched has replaced the one from the start, so passing true returns it
  // without a request.
  EXPECT_EQ(cache().getZkConnectString(true), "zk:5181");

  cluster().On(duda::ClusterInfoProc).Fail(EACCES);
  EXPECT_EQ(cache().getDiskStatus(nullptr, &used), EACCES);
  // Two disk status calls and two getZkConnectString(false) calls; those with true sent nothing.
  EXPECT_EQ(cluster().Count(), 4u);
}

}  // namespace
}  // namespace tovi::fs::test
