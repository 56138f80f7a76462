/*
 * Looks up paths through the client against a test cluster and checks the error and the FID that
 * come back. Each test calls Start first, seeds entries straight into the cluster, then looks up
 * through Lookup. Where the route matters as much as the result, the test goes on to the walk
 * requests that the cluster recorded, which show how many hops were made, which names each one
 * sent and from which parent.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/cache/fidcache.h"
#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/client/namespace/path_walk.h"
#include "fs/client/path.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

class WalkTest : public ClientFixture {
 protected:
  // 0 and the FID, or the error and an empty FID.
  std::pair<int, FidMsg> Lookup(std::string_view path, const LookupOptions& options = {}) {
    FidMsg fid;
    const int err = client().LookupFid(path, &fid, options);
    return {err, fid};
  }

  // Each hop's names, separated by spaces.
  std::vector<std::string> Hops() const {
    std::vector<std::string> hops;
    // The requests come back oldest first, so the list reads as the route that the walk took.
    for (const auto& walk : cluster().Requests<PathWalkPlusRequest>(PathWalkPlusProc)) {
      std::string names;
      for (const std::string& name : walk.request.pathcomponents()) {
        names.append(names.empty() ? "" : " ").append(name);
      }
      hops.push_back(names);
    }
    return hops;
  }
};

// Against a plain and a secure cluster.
class WalkEitherWayTest : public WalkTest, public testing::WithParamInterface<bool> {};

TEST_P(WalkEitherWayTest, CrossesAContainerAVolumeLinkAndASymbolicLink) {
  Start({.cluster = {.secure = GetParam()}});
  const uint32_t far = cluster().VolumeNamed(kRootVolume).dataContainers[1];
  const FidMsg farDir = cluster().MakeDir("/far", {.container = far});
  const VolumeState volume = cluster().MakeVolume("v", {.mountAt = "/far/v"});
  // Relative text, which is walked from the cluster's root.
  cluster().MakeSymlink("/far/v/link", "target");
  const FidMsg file = cluster().MakeFile("/target/f");

  const auto [err, fid] = Lookup("/far/v/link/f");
  ASSERT_EQ(err, 0);
  EXPECT_THAT(fid, IsFid(file));

  // Each hop sends all the names that are left. The first gets as far as "far", the second starts
  // there and ends at the volume link, and the third starts at the volume's root and ends at the
  // symbolic link. The link's text "target" then takes its place before "f", which gives "target
  // f" from the cluster's root.
  EXPECT_THAT(Hops(), ElementsAre("far v link f", "v link f", "link f", "target f"));
  const auto walks = cluster().Requests<PathWalkPlusRequest>(PathWalkPlusProc);
  EXPECT_THAT(walks.at(1).request.parent(), IsFid(farDir));
  EXPECT_THAT(walks.at(2).request.parent(), IsFid(VolumeRootFid(volume.nameContainer)));
  EXPECT_THAT(walks.at(3).request.parent(), IsFid(VolumeRootFid(kRootContainer)));
  EXPECT_EQ(cluster().Count(ReadlinkProc), 1u);
}

TEST_F(WalkTest, TheLastNameIsFollowedOnlyWhenAsked) {
  Start();
  const FidMsg dir = cluster().MakeDir("/dir");
  // The target carries this cluster's own prefix "/tovi/test", so it leads to "/dir" and not out
  // of the cluster.
  const FidMsg link = cluster().MakeSymlink("/link", "/tovi/test/dir");

  // Twice: a path that ends in a link is never cached, as what it stands for depends on the
  // caller.
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(Lookup("/link").second, IsFid(link));
    EXPECT_THAT(Lookup("/link", {.resolveLast = true}).second, IsFid(dir));
  }
  FidMsg cached;
  EXPECT_FALSE(client().fidCache().GetFidFromCache("/link", &cached));
  // Two rounds of three walks: one for the plain lookup, and two for the one that follows the
  // link, to the link and then to its target.
  EXPECT_EQ(cluster().Count(PathWalkPlusProc), 6u);
}

TEST_F(WalkTest, TheThirtySecondLinkIsALoop) {
  Start();
  cluster().MakeFile("/f");
  cluster().MakeSymlink("/l31", "/f");
  // Builds the chain l0, l1 and so on to l31, which leads to "/f". From "/l1" a lookup follows 31
  // links and succeeds; from "/l0" it follows 32 and fails.
  for (int i = 30; i >= 0; --i) {
    cluster().MakeSymlink("/l" + std::to_string(i), "/l" + std::to_string(i + 1));
  }
  EXPECT_EQ(Lookup("/l1", {.resolveLast = true}).first, 0);
  EXPECT_EQ(Lookup("/l0", {.resolveLast = true}).first, ELOOP);

  // Volume links are counted on their own: the volume's root links to the volume itself.
  cluster().MakeVolume("v", {.mountAt = "/v"});
  cluster().MakeVolumeLink("v:/again", "v");
  std::string path = "/v";
  // "/v" and thirty times "/again" make 31 volume links, which still pass. One more makes 32.
  for (int i = 1; i < 31; ++i) path += "/again";
  EXPECT_EQ(Lookup(path).first, 0);
  EXPECT_EQ(Lookup(path + "/again").first, ELOOP);
}

TEST_F(WalkTest, ALinkOutOfTheClusterGivesTheRestOfThePath) {
  Start();
  cluster().MakeFile("/target/x/y");
  const struct {
    const char* text;
    int err;
  } cases[] = {
      {"/tovi/other/data", kErrCrossCluster},
      // This cluster is "test".
      {"/tovi/test2/data", kErrCrossCluster},
      {"tovifs://test/target", kErrCrossCluster},
      {"/tovi/test/target", 0},
      {"/target", 0},
  };
  int i = 0;
  for (const auto& [text, status] : cases) {
    SCOPED_TRACE(text);
    const std::string link = "/link" + std::to_string(i++);
    cluster().MakeSymlink(link, text);
    std::string trail = "unchanged";
    EXPECT_EQ(Lookup(link + "/x/y", {.trailpath = &trail}).first, status);
    // The trail is the link's text with the unwalked names behind it, such as
    // "/tovi/other/data/x/y". A lookup that stays in the cluster leaves the caller's string
    // untouched.
    EXPECT_EQ(trail, status == 0 ? "unchanged" : std::string(text) + "/x/y");
  }
}

TEST_F(WalkTest, APathMayNotGrowPastTheLimit) {
  Start();
  // One character short, so that "/x" takes it over.
  const std::string longest(kMaxPathLength - 1, 'p');
  cluster().MakeSymlink("/local", longest);
  const std::string foreign = "/tovi/other/";
  // The prefix replaces as many characters as it has, so this target is as long as the local one.
  cluster().MakeSymlink("/foreign", foreign + longest.substr(foreign.size()));
  // Two characters more make this target too long by itself, with no name left to add.
  cluster().MakeSymlink("/overlong", longest + "qq");

  std::string trail;
  EXPECT_EQ(Lookup("/local/x").first, ENAMETOOLONG);
  EXPECT_EQ(Lookup("/foreign/x", {.trailpath = &trail}).first, ENAMETOOLONG);
  EXPECT_EQ(trail, "");
  EXPECT_EQ(Lookup("/overlong", {.resolveLast = true}).first, ENAMETOOLONG);
  // Here the path as given is too long, without any link. Like the others it comes to
  // kMaxPathLength + 1 characters.
  EXPECT_EQ(Lookup("/" + longest + "p").first, ENAMETOOLONG);
}

TEST_F(WalkTest, AReplyMustFitItsRequest) {
  Start();
  cluster().MakeFile("/a/b");
  // Claims that the walk is done but holds no result for either name, so there is no FID to
  // return.
  PathWalkPlusResponse empty;
  empty.set_status(0);
  empty.set_pstatus(WalkDone);
  cluster().On(PathWalkPlusProc).Reply(empty);
  EXPECT_EQ(Lookup("/a/b").first, EPROTO);

  PathWalkPlusResponse tooMany;
  // Three results are more than the two names "a" and "b" that were asked for.
  for (int i = 0; i < 3; ++i) *tooMany.add_presult()->mutable_node() = cluster().FidOf("/a");
  cluster().On(PathWalkPlusProc).AfterEffect().Amend(tooMany);
  EXPECT_EQ(Lookup("/a/b").first, EPROTO);

  FidMsg cached;
  // A refused reply must leave nothing in the path cache. The lookup after this one succeeds, as
  // both faults are used up by then.
  EXPECT_FALSE(client().fidCache().GetFidFromCache("/a/b", &cached));
  EXPECT_EQ(Lookup("/a/b").first, 0);
}

TEST_F(WalkTest, EndsAtAVolumeLinkWithItsDescription) {
  Start();
  const VolumeState volume = cluster().MakeVolume("v");
  const FidMsg link = cluster().MakeVolumeLink("/v", "v");
  TovClntFileAttr fattr;
  const auto [err, fid] = Lookup("/v", {.fattr = &fattr});
  ASSERT_EQ(err, 0);
  // The FID is that of the volume's root, while volAttr below identifies the link that led there.
  EXPECT_THAT(fid, IsFid(VolumeRootFid(volume.nameContainer)));
  EXPECT_EQ(fattr.fileType, FTDirectory);
  ASSERT_TRUE(fattr.volAttr.has_value());
  EXPECT_EQ(fattr.volAttr->volName, "v");
  EXPECT_THAT(MakeFid(fattr.volAttr->cid, fattr.volAttr->cinum, fattr.volAttr->uniq), IsFid(link));

  // Only a walk meets the link, so the path cache cannot answer this.
  TovClntFileAttr again;
  ASSERT_EQ(Lookup("/v", {.fattr = &again}).first, 0);
  EXPECT_TRUE(again.volAttr.has_value());
}

TEST_F(WalkTest, AnUnknownUserSendsNothing) {
  Start();
  cluster().MakeFile("/f");
  EXPECT_EQ(Lookup("/f", {.username = "no-such-user-here"}).first, EINVAL);
  // Count without arguments covers all procedures, so the user name is refused before any request
  // goes out.
  EXPECT_EQ(cluster().Count(), 0u);
}

// Runs the suite with secure false and then true; PlainOrSecure names the two runs.
INSTANTIATE_TEST_SUITE_P(, WalkEitherWayTest, testing::Bool(), PlainOrSecure);

}  // namespace
}  // namespace tovi::fs::test
