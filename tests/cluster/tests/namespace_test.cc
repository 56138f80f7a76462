/*
 * Checks walks, listings, renames and key-value scans by sending requests to the servers directly,
 * without a client's caches or retries. The fixture's cluster builds the tree and can shrink the
 * page size, so that a few entries are enough to need several calls. Where a reply is partial, the
 * test carries its cookie into the next request, as a client has to.
 */
#include <gmock/gmock.h>

#include "fs/proto/kvstore.pb.h"
#include "tests/cluster/tests/wire.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

class Namespace : public testing::Test {
 protected:
  TestCluster cluster;
  Wire wire{cluster};
  const FidMsg root = cluster.FidOf("/");
};

TEST_F(Namespace, AWalkStopsWhereTheClientMustTakeOver) {
  cluster.MakeFile("/d/file");
  cluster.MakeSymlink("/d/link", "/d");
  cluster.MakeVolume("v", {.mountAt = "/d/volume"});
  // The container differs from that of "/d", so the walk meets a directory whose contents it
  // cannot look into.
  cluster.MakeDir("/d/far", {.container = cluster.VolumeNamed(kRootVolume).dataContainers[1]});

  // The results count the names that were resolved, including the one that stopped the walk:
  // "link" is the second of its case. Stopping at a link, volume or container is no error, so the
  // status stays 0. "none" was not found and adds no result.
  const struct {
    std::vector<std::string> names;
    int status;
    PathWalkStatus end;
    int results;
  } cases[] = {
      {{"d", "..", "d", "file"}, 0, WalkDone, 4},
      {{"d", "link", "x"}, 0, WalkAbortedAtSymlink, 2},
      {{"d", "volume", "x"}, 0, WalkAbortedAtVolLink, 2},
      {{"d", "far", "x"}, 0, WalkAbortedAtContainer, 2},
      {{"d", "none", "x"}, ENOENT, WalkAbortedOnError, 1},
      {{"d", "file", "x"}, ENOTDIR, WalkAbortedOnError, 2},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.names[1]);
    PathWalkPlusRequest request;
    *request.mutable_parent() = root;
    for (const std::string& name : each.names) request.add_pathcomponents(name);
    const auto walk = wire.Call<PathWalkPlusResponse>(Node::Fs1, PathWalkPlusProc, request);
    EXPECT_EQ(walk.Result(), each.status);
    EXPECT_EQ(walk.reply.pstatus(), each.end);
    EXPECT_EQ(walk.reply.presult_size(), each.results);
  }
}

TEST_F(Namespace, AListingGoesOnAfterAnEntryThatWasRemoved) {
  for (const char* path : {"/c", "/a", "/b"}) cluster.MakeFile(path);
  cluster.MakeVolumeLink("/hidden", "v", VolLinkAttrTypeDefault, true);
  cluster.Tune({.pageSize = 3});

  ReaddirRequest request;
  *request.mutable_parent() = root;
  // Both limits are generous, so the tuned page size of 3 is what cuts the page.
  request.set_dircount(100);
  request.set_bytecount(10000);
  const auto first = wire.Call<ReaddirResponse>(Node::Fs0, ReaddirProc, request).reply;
  ASSERT_EQ(first.ent_size(), 3);
  EXPECT_EQ(first.ent(2).name(), "c");
  EXPECT_FALSE(first.eod());

  cluster.Remove("/c");
  // A cookie marks a place in the listing and stays good after its entry is gone. The two pages
  // have five entries, the three files with "." and "..", so the hidden link is not listed.
  request.set_cookie(first.ent(2).cookie());
  const auto second = wire.Call<ReaddirResponse>(Node::Fs0, ReaddirProc, request).reply;
  EXPECT_EQ(second.ent_size(), 2);
  EXPECT_TRUE(second.eod());
  EXPECT_EQ(wire.Getattr(first.ent(2).node()).Result(), ESTALE);
}

TEST_F(Namespace, RenamesKeepTheTreeSound) {
  cluster.MakeFile("/full/f", "kept");
  cluster.MakeFile("/file");
  cluster.MakeDir("/empty");
  cluster.MakeVolume("v", {.mountAt = "/v"});

  // The cases share one tree, so their order matters. The refused renames come first and must
  // change nothing; the last one replaces the empty directory with the full one. Renaming "file"
  // to itself succeeds and does nothing.
  const std::tuple<const char*, const char*, const char*, int> cases[] = {
      {"full", "/full", "inner", EINVAL}, {"empty", "/", "full", ENOTEMPTY},
      {"file", "/", "empty", EISDIR},     {"empty", "/", "file", ENOTDIR},
      {"file", "/v", "file", EXDEV},      {"none", "/", "file", ENOENT},
      {"file", "/", "file", 0},           {"full", "/", "empty", 0},
  };
  for (const auto& [from, dir, to, status] : cases) {
    RenameRequest request;
    *request.mutable_srcparent() = root;
    *request.mutable_dstparent() = cluster.FidOf(dir);
    request.set_srcname(from);
    request.set_dstname(to);
    EXPECT_EQ(wire.Call<RenameResponse>(Node::Fs0, RenameProc, request).Result(), status) << from;
  }
  EXPECT_THAT(cluster.List("/"), ElementsAre("empty", "file", "v"));
  EXPECT_EQ(cluster.Read("/empty/f"), "kept");
}

TEST_F(Namespace, AScanPagesThroughNumericKeysInOrder) {
  KvstoreScanRequest request;
  *request.mutable_fid() = cluster.MakeKvStore("/kv", LongKey);
  // As text these keys would sort 1000, 20, 256, 3, and by their little-endian bytes 256 would
  // come before 3, so the expected order shows a numeric comparison.
  for (const uint64_t key : {256, 3, 1000, 20}) cluster.PutKv("/kv", key, std::to_string(key));
  cluster.Tune({.pageSize = 2});
  request.mutable_endkey()->set_type(LongKey);
  // The end key is included. The pages are {3, 20} and {256}, and key 1000 beyond the end does not
  // count as more, so there is no third call.
  request.mutable_endkey()->set_longkey(256);

  std::vector<std::string> values;
  for (bool more = true; more;) {
    const auto page = wire.Call<KvstoreScanResponse>(Node::Fs0, KvstoreScanProc, request).reply;
    for (const KvMsg& entry : page.kvmsg()) values.push_back(entry.value());
    *request.mutable_startkey() = page.cookie();
    more = page.hasmore();
  }
  EXPECT_THAT(values, ElementsAre("3", "20", "256"));
  EXPECT_EQ(cluster.Count(KvstoreScanProc), 2);
}

}  // namespace
}  // namespace tovi::fs::test
