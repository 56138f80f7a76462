/*
 * Covers the client's operations on directory entries: making, listing, renaming, linking, opening
 * and removing them. Each test starts a cluster, sets up files behind the client's back, calls the
 * client, and then compares the result with the cluster's own state and its record of requests.
 * Several tests hold the clock, because the path cache keeps entries for a limited time and the
 * outcome depends on whether an entry is still there. Tests of the parameterised class run once on
 * a plain cluster and once on a secure one.
 */
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/credentials.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

class EntriesTest : public ClientFixture {
 protected:
  FidMsg Root() const { return VolumeRootFid(kRootContainer); }

  // Lists the names in the order in which the requests arrived. It reads MkdirSUProc alone, so
  // directories made through MkdirProc do not show up.
  std::vector<std::string> MkdirNames() const {
    std::vector<std::string> names;
    for (const auto& mkdir : cluster().Requests<MkdirRequest>(MkdirSUProc)) {
      names.push_back(mkdir.request.name());
    }
    return names;
  }
};

class EntriesEitherWayTest : public EntriesTest, public testing::WithParamInterface<bool> {};

TEST_P(EntriesEitherWayTest, MkdirSucceedsOnlyWhereADirectoryEnds) {
  Start({.cluster = {.secure = GetParam()}});
  const FidMsg dir = cluster().MakeDir("/dir");
  cluster().MakeFile("/file");
  cluster().MakeSymlink("/todir", "/tovi/test/dir");
  cluster().MakeSymlink("/tofile", "/file");
  const VolumeState volume = cluster().MakeVolume("v", {.mountAt = "/vol"});

  // Mkdir fails on a plain directory but still hands out its fid, while MkdirIfMissing takes the
  // same directory as success. A link to a directory and a mounted volume succeed with both, and
  // give the fid of what they lead to. Where a file is in the way, both fail.
  const struct {
    const char* name;
    int err;
    int errIfMissing;
    FidMsg child;
  } cases[] = {
      {"dir", EEXIST, 0, dir},
      {"file", EEXIST, EEXIST, FidMsg()},
      {"todir", 0, 0, dir},
      {"tofile", EEXIST, EEXIST, FidMsg()},
      {"vol", 0, 0, VolumeRootFid(volume.nameContainer)},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The made-up fid shows that the call overwrites the output even when it fails: for "file" and
    // "tofile" it must come back empty.
    FidMsg child = MakeFid(1, 2, 3);
    EXPECT_EQ(client().Mkdir(Root(), each.name, &child, {.mode = 0755}), each.err);
    EXPECT_THAT(child, IsFid(each.child));
    EXPECT_EQ(client().MkdirIfMissing(Root(), each.name, &child, {.mode = 0755}),
              each.errIfMissing);
  }

  FidMsg made;
  ASSERT_EQ(client().Mkdir(Root(), "new", &made, {.mode = 0700}), 0);
  EXPECT_THAT(made, IsFid(cluster().FidOf("/new")));
  EXPECT_EQ(cluster().AttrOf("/new").mode() & 0777, 0700u);

  // With the newer procedure turned off, the client falls back to MkdirProc, and the caller sees
  // no difference.
  cluster().On(MkdirSUProc).Disable();
  ASSERT_EQ(client().Mkdir(Root(), "older", &made, {.mode = 0700}), 0);
  EXPECT_THAT(made, IsFid(cluster().FidOf("/older")));
  EXPECT_EQ(cluster().Count(MkdirProc), 1u);
}

TEST_F(EntriesTest, MakesTheDirectoriesOfAPath) {
  Start();
  cluster().MakeDir("/a");
  FidMsg fid;
  const auto held = clock().Hold();  // the path cache keeps what it made for a few seconds
  ASSERT_EQ(client().TraverseAndCreateDirs("/a/b/c", "d", &fid,
                                           {.mode = 0755, .createIntermediate = true}),
            0);
  EXPECT_THAT(fid, IsFid(cluster().FidOf("/a/b/c/d")));
  // /a exists already and is not asked for again, so three requests make the four-level path, from
  // the top down.
  EXPECT_THAT(MkdirNames(), ElementsAre("b", "c", "d"));

  // All of it is cached now.
  cluster().ForgetCalls();
  // An empty last name means the path itself is wanted. Without createIntermediate this succeeds
  // because each level exists.
  ASSERT_EQ(client().TraverseAndCreateDirs("/a/b/c", "", &fid, {.mode = 0755}), 0);
  EXPECT_EQ(cluster().Count(), 0u);

  cluster().MakeFile("/f");
  EXPECT_EQ(
      client().TraverseAndCreateDirs("/f/x", "y", &fid, {.mode = 0755, .createIntermediate = true}),
      ENOTDIR);
}

TEST_P(EntriesEitherWayTest, ACreateWhoseReplyWasLostSucceeds) {
  Start({.cluster = {.secure = GetParam()}});
  // The server makes the file and then drops the connection, so the client cannot know whether it
  // was made. Its second request meets the file, which must count as its own and not as EEXIST.
  cluster().On(CreateProc).AfterEffect().Disconnect();
  InodeRef inode;
  TovClntFileAttr fattr;
  fattr.mode = 0644;
  ASSERT_EQ(client().Create(Root(), "f", fattr, &inode), 0);
  ASSERT_TRUE(inode);
  EXPECT_THAT(inode->primaryFid(), IsFid(cluster().FidOf("/f")));
  EXPECT_EQ(cluster().Count(CreateProc), 2u);

  // Another client's file is in the way, though it is handed out as well.
  cluster().MakeFile("/g");
  InodeRef other;
  // The inode is filled in although the call fails, so a caller must go by the return value and
  // not by whether it got an inode.
  EXPECT_EQ(client().Create(Root(), "g", fattr, &other), EEXIST);
  ASSERT_TRUE(other);
  EXPECT_THAT(other->primaryFid(), IsFid(cluster().FidOf("/g")));

  // Nor is a directory.
  FidMsg dir;
  ASSERT_EQ(client().Mkdir(Root(), "d", &dir, {.mode = 0755}), 0);
  InodeRef directory;
  EXPECT_EQ(client().Create(Root(), "d", fattr, &directory), EEXIST);
}

TEST_F(EntriesTest, RmdirsRemovesATreeButNotWhatALinkLeadsTo) {
  Start();
  cluster().MakeFile("/tree/a/b/f");
  cluster().MakeFile("/tree/g");
  cluster().MakeFile("/kept/f");
  cluster().MakeSymlink("/tree/link", "/kept");
  cluster().MakeSymlink("/link", "/kept");

  // A link is not followed, even though it leads to a directory. Following it would empty /kept.
  EXPECT_EQ(client().Rmdirs(Root(), "link"), ENOTDIR);
  EXPECT_EQ(client().Rmdirs(Root(), "tree/"), 0);
  EXPECT_FALSE(cluster().Exists("/tree"));
  EXPECT_THAT(cluster().List("/kept"), ElementsAre("f"));
  // One request each for /tree/a/b, /tree/a and /tree. The link inside the tree goes as an entry,
  // so /kept is never entered.
  EXPECT_EQ(cluster().Count(RmdirProc), 3u);

  // These names stand for no entry of their own, and both calls refuse them.
  for (const char* name : {"", ".", ".."}) {
    EXPECT_EQ(client().Unlink(Root(), name), EINVAL);
    EXPECT_EQ(client().Rmdirs(Root(), name), EINVAL);
  }
  EXPECT_TRUE(cluster().Exists("/kept/f"));
}

TEST_F(EntriesTest, AListingPagesThroughEveryEntry) {
  Start();
  const std::string longName(256, 'n');
  std::vector<std::string> names = {"a", "b", "c", "d", longName};
  for (const std::string& name : names) cluster().MakeFile("/dir/" + name);
  // The volume link that leads nowhere is not in `names`: the listing must leave it out and go on,
  // without failing as a whole.
  cluster().MakeVolumeLink("/dir/e-nowhere", "no-such-volume");
  cluster().MakeVolume("v", {.mountAt = "/dir/v"});
  cluster().Tune({.pageSize = 2});

  std::vector<TovClntFileAttr> fattrs;
  ASSERT_EQ(client().ReaddirPlus(cluster().FidOf("/dir"), "/dir", &fattrs, {.showVols = true}), 0);
  std::vector<std::string> listed;
  for (const TovClntFileAttr& fattr : fattrs) listed.push_back(fattr.name);
  names.push_back("v");
  EXPECT_THAT(listed, testing::UnorderedElementsAreArray(names));
  const auto volume = std::ranges::find(fattrs, "v", &TovClntFileAttr::name);
  ASSERT_NE(volume, fattrs.end());
  // The entry keeps the type of a volume link, though its fid is the one the path /dir/v resolves
  // to.
  EXPECT_EQ(volume->fileType, FTVolLink);
  EXPECT_THAT(volume->fid, IsFid(cluster().FidOf("/dir/v")));

  const auto requests = cluster().Requests<ReaddirRequest>(ReaddirProc);
  // Seven entries at two to a page need at least four requests.
  ASSERT_GE(requests.size(), 4u);
  for (size_t i = 1; i < requests.size(); ++i) {
    // The cookie must grow from one request to the next, or the listing would read a page twice.
    EXPECT_GT(requests[i].request.cookie(), requests[i - 1].request.cookie());
  }

  // This reply has no entries and does not say that the listing has ended. Asking again would get
  // no further, so the client gives up with EIO.
  ReaddirResponse stuck;
  stuck.set_status(0);
  stuck.set_eod(false);
  cluster().On(ReaddirProc).Reply(stuck);
  fattrs.clear();
  EXPECT_EQ(client().ReaddirPlus(cluster().FidOf("/dir"), "/dir", &fattrs), EIO);
}

TEST_F(EntriesTest, ARenameLeavesThePathCacheToTheCaller) {
  Start({.cluster = {.secure = true}});
  const FidMsg file = cluster().MakeFile("/a/f", "data");
  const FidMsg dir = cluster().MakeDir("/b");
  FidMsg fid;
  const auto held = clock().Hold();  // the path cache keeps what it found for a few seconds
  ASSERT_EQ(client().LookupFid("/a/f", &fid), 0);

  // The rename has taken effect on the cluster, yet the next lookup of the old path still succeeds
  // from the cache. A caller that forgets to purge would go on seeing /a/f until the entry
  // expires.
  ASSERT_EQ(client().Rename(cluster().FidOf("/a"), dir, "f", "g"), 0);
  EXPECT_THAT(cluster().FidOf("/b/g"), IsFid(file));
  // The caller purges the path cache, not Rename.
  ASSERT_EQ(client().LookupFid("/a/f", &fid), 0);
  client().fidCache().PurgeFidCacheEntries({"/a/f"});
  EXPECT_EQ(client().LookupFid("/a/f", &fid), ENOENT);
}

TEST_F(EntriesTest, ALinkBelongsToTheProcessWhoeverAsks) {
  Start();
  // The identity set here holds for the thread until it is reset, so it is put back before
  // anything else is done.
  SetThreadLocalUserInfo(4242, std::vector<gid_t>{77});
  ASSERT_EQ(client().createSymlink(Root(), "/tovi/test/x", "link"), 0);
  SetThreadLocalDefaultUserInfo();
  EXPECT_EQ(cluster().Read("/link"), "/tovi/test/x");

  const auto sent = cluster().Requests<SymlinkRequest>(SymlinkProc).at(0);
  // The request travels under the thread's user, but the owner written into the link's attributes
  // is that of the process.
  EXPECT_EQ(sent.uid, 4242u);
  EXPECT_EQ(sent.request.sattr().uid(), ProcessIdentity().uid);
  EXPECT_EQ(sent.request.sattr().gid(), ProcessIdentity().gid);
  EXPECT_EQ(sent.request.sattr().mode(), 0777u);
}

TEST_F(EntriesTest, OpenWalksAgainPastAStaleDirectory) {
  Start();
  cluster().MakeFile("/d/f");
  FidMsg fid;
  const auto held = clock().Hold();  // so that the open meets the cached, stale directory
  ASSERT_EQ(client().LookupFid("/d", &fid), 0);
  // Removing and remaking /d leaves the cache with the fid of a directory that is gone. The open
  // must notice this, drop what it knew and walk the path again to reach the new file.
  cluster().Remove("/d");
  const FidMsg file = cluster().MakeFile("/d/f");

  InodeRef inode;
  ASSERT_EQ(client().Open("/d/f", &inode), 0);
  EXPECT_THAT(inode->primaryFid(), IsFid(file));
}

TEST_F(EntriesTest, OpensByFidWhereTheCallerSays) {
  Start();
  const uint32_t far = cluster().VolumeNamed(kRootVolume).dataContainers[1];
  const FidMsg dir = cluster().MakeDir("/far", {.container = far});
  const FidMsg file = cluster().MakeFile("/far/f", "data");
  cluster().MakeDir("/far/sub");
  const uint64_t fs2[] = {cluster().AddressOf(Node::Fs2).Packed()};

  InodeRef inode;
  // With the server's address given, the client goes straight to Fs2 and does not look up where
  // the container is, although the container was chosen away from the root's.
  ASSERT_EQ(client().OpenFid(dir, "f", fs2, &inode), 0);
  EXPECT_THAT(inode->primaryFid(), IsFid(file));
  EXPECT_EQ(inode->fileSize(), 4u);
  EXPECT_EQ(cluster().Count(PathWalkPlusProc, Node::Fs2), 1u);
  EXPECT_EQ(cluster().Count(duda::ContainerLookupProc), 0u);
  EXPECT_EQ(client().OpenFid(dir, "sub", {}, &inode), EINVAL);

  // The caller's word is taken, and nobody asked.
  cluster().ForgetCalls();
  // No such file was ever made, which shows that the chunk size of 1 << 20 and the file size of 77
  // come from the arguments alone.
  const FidMsg unknown = MakeFid(far, 1234, 5);
  const InodeRef given = client().OpenFidWithParams(unknown, fs2, 1 << 20, 77);
  EXPECT_EQ(given->chunkSize(), 1u << 20);
  EXPECT_EQ(given->fileSize(), 77u);
  EXPECT_EQ(cluster().Count(), 0u);
}

TEST_F(EntriesTest, AccessIsCheckedForRootAsForAnyone) {
  Start();
  // Mode 0200 lets the owner write but not read. The owner is the process itself, so the read is
  // refused even if the tests run as root.
  cluster().MakeFile("/secret", "", {.mode = 0200, .uid = ProcessIdentity().uid});
  cluster().MakeDir("/dir");
  InodeRef inode;
  EXPECT_EQ(client().Open("/secret", &inode, {.access = READ_ACCESS_CHECK}), EACCES);
  EXPECT_EQ(client().Open("/secret", &inode, {.access = WRITE_ACCESS_CHECK}), 0);
  EXPECT_EQ(client().Open("/dir", &inode, {.failIfNotRegular = true}), EINVAL);
}

INSTANTIATE_TEST_SUITE_P(, EntriesEitherWayTest, testing::Bool(), PlainOrSecure);

}  // namespace
}  // namespace tovi::fs::test
