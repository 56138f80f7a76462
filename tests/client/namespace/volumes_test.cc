/*
 * Tests mounting and linking volumes, finding the mount path of a fid, and taking snapshots. The
 * cluster's state shows whether an operation took effect, and its request counts show what the
 * client kept in its cache or tried again. The snapshot tests drop replies after the server has
 * done its work, so the client must tell its own earlier try from someone else's snapshot. Those
 * tests share the helper Snapshot.
 */
#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/location/cidcache.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using testing::Field;

constexpr char kStranger[] = "no-such-user-here";

class VolumesTest : public ClientFixture {
 protected:
  // The volume's name is fixed, so `volume` has to be the one made as "v". A null user name asks
  // for no particular user.
  int Snapshot(const VolumeState& volume, const char* name, const char* username = nullptr) {
    return client().createSnapshot("v", volume.id, volume.nameContainer, name,
                                   /*mirrorSnapshot=*/false, username);
  }
};

TEST_F(VolumesTest, MountsAndLinksVolumes) {
  Start();
  const FidMsg dir = cluster().MakeDir("/a");
  cluster().MakeVolume("w");
  ASSERT_EQ(client().MountVolume(dir, "w", "/a/w", "w", nullptr, 0755), 0);
  EXPECT_EQ(cluster().VolumeNamed("w").mountPath, "/a/w");
  cluster().MakeFile("/a/w/x/f");
  // The path is put together across the mount: /x within the volume, after /a/w where the volume
  // hangs.
  EXPECT_EQ(client().GetMountPath(cluster().FidOf("/a/w/x")), "/a/w/x");

  ASSERT_EQ(client().createVolLink("w", dir, "mirror", /*writeable=*/false, /*hidden=*/true), 0);
  const SetattrMsg link =
      cluster().Requests<VolLinkAddRequest>(VolLinkAddProc).at(0).request.sattr();
  // A link that is not writeable is sent as a mirror link.
  EXPECT_EQ(link.vollinkattr().type(), VolLinkAttrTypeMirror);
  EXPECT_TRUE(link.vollinkattr().hidden());
  EXPECT_EQ(client().deleteVolLink(dir, "mirror"), 0);

  ASSERT_EQ(client().UnmountVolume(dir, "w", "w", nullptr), 0);
  EXPECT_EQ(cluster().VolumeNamed("w").mountPath, "");

  // A user who cannot be named could pass for root.
  cluster().ForgetCalls();
  EXPECT_EQ(client().MountVolume(dir, "w", "/a/w", "w", kStranger, 0755), EINVAL);
  EXPECT_EQ(client().UnmountVolume(dir, "w", "w", kStranger), EINVAL);
  EXPECT_EQ(client().GetMountPath(cluster().FidOf("/a"), kStranger), std::nullopt);
  EXPECT_EQ(cluster().Count(), 0u);
}

TEST_F(VolumesTest, AMountPathClimbsThroughEachVolume) {
  Start();
  cluster().MakeDir("/a");
  cluster().MakeVolume("w", {.mountAt = "/a/w"});
  cluster().MakeVolume("u");
  const FidMsg dir = cluster().FidOf("/a/w");
  ASSERT_EQ(client().MountVolume(dir, "u", "/a/w/u", "u", nullptr, 0755), 0);
  cluster().MakeFile("/a/w/u/f");
  cluster().ForgetCalls();
  EXPECT_EQ(client().GetMountPath(cluster().FidOf("/a/w/u/f")), "/a/w/u/f");
  // The file lies in u, which is mounted in w, which is mounted in the root volume. The climb asks
  // for one path and one set of volume properties in each, 3 of both.
  EXPECT_EQ(cluster().Count(GetPathForFidProc), 3u);
  EXPECT_EQ(cluster().Count(duda::VolumePropertiesLookupProc), 3u);

  // Only an unmount makes the next crossing ask where the volume is.
  const auto lookUp = [&] {
    uint32_t root = 0;
    EXPECT_EQ(client().cidCache().GetCidForVolume("u", VolLinkAttrTypeWritable, &root), 0);
    return cluster().Count(duda::ContainerRootLookupProc);
  };
  EXPECT_EQ(lookUp(), 1u);
  ASSERT_EQ(client().createVolLink("u", dir, "link", /*writeable=*/true, /*hidden=*/false), 0);
  ASSERT_EQ(client().deleteVolLink(dir, "link"), 0);
  // Adding and deleting a link to u leaves the cached entry alone, so the count stays at 1. The
  // unmount drops it, and the next lookup raises the count to 2.
  EXPECT_EQ(lookUp(), 1u);
  ASSERT_EQ(client().UnmountVolume(dir, "u", "u", nullptr), 0);
  EXPECT_EQ(lookUp(), 2u);
}

TEST_F(VolumesTest, ASnapshotWhoseReplyWasLostSucceeds) {
  Start({.cluster = {.secure = true}});
  const VolumeState volume = cluster().MakeVolume("v", {.mountAt = "/v"});
  // The snapshot is made but the reply is lost. The second try carries the same verifier, by which
  // the existing snapshot is known as the client's own.
  cluster().On(SnapVolumeV2Proc).AfterEffect().Disconnect();
  ASSERT_EQ(Snapshot(volume, "lost"), 0);

  // The first try is left unfinished, so the second clears it away and tries again.
  cluster().Tune({.unfinishedSnapshots = 1});
  cluster().On(SnapVolumeV2Proc).AfterEffect().Disconnect();
  ASSERT_EQ(Snapshot(volume, "unfinished"), 0);
  EXPECT_EQ(cluster().Count(duda::SnapshotRemoveProc), 1u);

  // This snapshot has the wanted name but was not made by the client's request, so it must be
  // reported and left in place.
  cluster().AddSnapshot("v", {.name = "theirs", .verifier = 7});
  EXPECT_EQ(Snapshot(volume, "theirs"), EEXIST);
  // A user who cannot be named is refused before a request is sent, so "mine" adds nothing to the
  // tries counted below.
  EXPECT_EQ(Snapshot(volume, "mine", kStranger), EINVAL);

  const auto snapshots = cluster().SnapshotsOf("v");
  EXPECT_THAT(snapshots, testing::UnorderedElementsAre(Field(&SnapshotState::name, "lost"),
                                                       Field(&SnapshotState::name, "unfinished"),
                                                       Field(&SnapshotState::name, "theirs")));
  for (const SnapshotState& snapshot : snapshots) EXPECT_FALSE(snapshot.inProgress);
  const auto tries = cluster().Requests<SnapVolumeV2Request>(SnapVolumeV2Proc);
  // Two tries for "lost", three for "unfinished" and one for "theirs". The three are the one that
  // was cut off, the one that found it unfinished, and the one after the removal.
  ASSERT_EQ(tries.size(), 6u);
  EXPECT_EQ(tries[0].request.verifier(), tries[1].request.verifier());
  // The verifier stays the same even after the unfinished snapshot has been removed.
  EXPECT_EQ(tries[2].request.verifier(), tries[4].request.verifier());
}

// A server that is still making the snapshot when the try times out has it unfinished at the next
// try, whose deletion only starts it afresh.
TEST_F(VolumesTest, AnUnfinishedSnapshotIsDeletedOnlySoOften) {
  Start();
  const VolumeState volume = cluster().MakeVolume("v", {.mountAt = "/v"});
  // Far more than the client will try, so the snapshot is never finished within this test.
  cluster().Tune({.unfinishedSnapshots = 100});
  // The first, third, fifth... request makes the snapshot, and its reply is lost.
  for (int skip = 0; skip < 10; ++skip) {
    cluster().On(SnapVolumeV2Proc).Skip(skip).AfterEffect().Disconnect();
  }
  // Requests 1, 3, 5 and 7 make the snapshot and lose the reply; 2, 4, 6 and 8 find it unfinished.
  // The first three finds each delete it, and the fourth gives up with EAGAIN, which makes 8
  // requests and 3 removals.
  EXPECT_EQ(Snapshot(volume, "slow"), EAGAIN);
  EXPECT_EQ(cluster().Count(duda::SnapshotRemoveProc), 3u);
  EXPECT_EQ(cluster().Count(SnapVolumeV2Proc), 8u);
  // The last is left for the server to finish.
  ASSERT_EQ(cluster().SnapshotsOf("v").size(), 1u);
}

}  // namespace
}  // namespace tovi::fs::test
