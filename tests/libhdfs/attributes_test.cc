// Attributes, chunk locations and the cluster's figures.

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fs/proto/duda.pb.h"
#include "hdfs.h"
#include "tests/cluster/test_cluster.h"
#include "tests/libhdfs/hdfs_fixture.h"

namespace tovi::fs::test {
namespace {

using AttributesTest = HdfsTest;

// The array has no length of its own: a null pointer follows the last chunk's hosts.
int CountChunks(char*** hosts) {
  int chunks = 0;
  while (hosts[chunks] != nullptr) ++chunks;
  return chunks;
}

TEST_P(AttributesTest, ModeGoesToALinksTargetOwnerAndTimesToTheLink) {
  Start();
  cluster().MakeFile("/target", "x", {.mode = 0600});
  cluster().MakeSymlink("/link", "/target");
  // Kept to show that the chmod below, which follows the link, leaves the link's own mode alone.
  const uint32_t linkMode = cluster().AttrOf("/link").mode();

  ASSERT_EQ(hdfsChmod(fs(), "/link", 0755), 0);
  EXPECT_EQ(cluster().AttrOf("/target").mode() & 07777, 0755u);
  EXPECT_EQ(cluster().AttrOf("/link").mode(), linkMode);

  // The process's own group is one that it may give a file without privileges.
  const std::string group = getgrgid(getgid())->gr_name;
  ASSERT_EQ(hdfsChown(fs(), "/link", nullptr, group.c_str()), 0);
  EXPECT_EQ(cluster().AttrOf("/link").gid(), getgid());
  EXPECT_EQ(hdfsChown(fs(), "/link", "no-such-user-anywhere", nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  const uint64_t atimeBefore = cluster().AttrOf("/target").atime().sec();
  // The modification time comes first, then the access time; a 0 leaves that time as it is.
  ASSERT_EQ(hdfsUtime(fs(), "/target", 1000, 0), 0);
  EXPECT_EQ(cluster().AttrOf("/target").mtime().sec(), 1000u);
  EXPECT_EQ(cluster().AttrOf("/target").atime().sec(), atimeBefore);

  hdfsFileInfo* info = hdfsGetPathInfo(fs(), "/target");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mLastMod, 1000);
  hdfsFreeFileInfo(info, 1);

  // Nothing to change is an error too: neither owner nor group, or both times 0. The third call
  // fails for want of the file.
  for (int result : {hdfsChown(fs(), "/target", nullptr, nullptr), hdfsUtime(fs(), "/target", 0, 0),
                     hdfsChmod(fs(), "/none", 0700)}) {
    EXPECT_EQ(result, -1);
  }
}

TEST_P(AttributesTest, ListsTheHostsOfEachChunkInTheRange) {
  Start();
  constexpr uint64_t kChunk = 1 << 20;
  // The file takes its chunk size from the directory: 3 MiB and 100 bytes make three full chunks
  // and a fourth of 100 bytes.
  cluster().MakeDir("/small", {.chunkSize = kChunk});
  cluster().MakeFile("/small/f", Pattern(3 * kChunk + 100, 1));
  cluster().MakeFile("/small/empty");

  struct Case {
    tOffset start;
    tOffset length;
    int chunks;
  };
  // The first 64 KiB count with the first chunk; ranges past the end stop at it.
  for (const Case& c :
       {Case{0, 10, 1}, Case{0, 3 * kChunk + 100, 4}, Case{kChunk - 1, 2, 2}, Case{100, kChunk, 2},
        Case{2 * kChunk + 5, 1 << 30, 2}, Case{3 * kChunk + 99, 0, 1}}) {
    // A range counts each chunk that it touches. From kChunk - 1, two bytes are the last of the
    // first chunk and the first of the second, so 2. From 2 * kChunk + 5, a length of 1 GiB is cut
    // at the end of the file, which leaves the third and fourth chunks. At the file's last byte, a
    // length of 0 still gives that byte's chunk.
    char*** hosts = hdfsGetHosts(fs(), "/small/f", c.start, c.length);
    ASSERT_NE(hosts, nullptr) << c.start << "+" << c.length;
    EXPECT_EQ(CountChunks(hosts), c.chunks) << c.start << "+" << c.length;
    for (int i = 0; hosts[i] != nullptr; ++i) {
      ASSERT_NE(hosts[i][0], nullptr);
      EXPECT_EQ(std::string(hosts[i][0]).empty(), false);
    }
    hdfsFreeHosts(hosts);
  }

  // A start at or past the end gives null without an error, so errno must keep this arbitrary
  // value. A caller tells this case from a failure by errno alone, as the missing file and the
  // negative start below show.
  errno = 4242;
  EXPECT_EQ(hdfsGetHosts(fs(), "/small/f", 3 * kChunk + 100, 10), nullptr);
  EXPECT_EQ(hdfsGetHosts(fs(), "/small/empty", 0, 10), nullptr);
  EXPECT_EQ(errno, 4242);
  EXPECT_EQ(hdfsGetHosts(fs(), "/small/none", 0, 10), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(hdfsGetHosts(fs(), "/small/f", -1, 10), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_P(AttributesTest, AHoleShowsTheHostsOfTheFirstChunk) {
  Start();
  constexpr uint64_t kChunk = 1 << 20;
  cluster().MakeDir("/d", {.chunkSize = kChunk});
  cluster().MakeFile("/d/sparse", "head");
  // Only the first and fourth chunks are written; the two between them are a hole, yet each has
  // its entry in the result.
  cluster().WriteAt("/d/sparse", 3 * kChunk, "tail");
  char*** hosts = hdfsGetHosts(fs(), "/d/sparse", 0, 3 * kChunk + 4);
  ASSERT_NE(hosts, nullptr);
  // Stops the test before hosts[1] is read if there are fewer entries.
  ASSERT_EQ(CountChunks(hosts), 4);
  EXPECT_STREQ(hosts[1][0], hosts[0][0]);
  hdfsFreeHosts(hosts);
}

TEST_P(AttributesTest, ReportsTheClustersFigures) {
  Start();
  // The figures are kept in megabytes; the shift by 20 turns them into bytes.
  EXPECT_EQ(hdfsGetCapacity(fs()), static_cast<tOffset>(kCapacityMB << 20));
  EXPECT_EQ(hdfsGetUsed(fs()), static_cast<tOffset>(kOccupiedMB << 20));
  EXPECT_EQ(hdfsGetCapacity(nullptr), -1);
  // A DUDA that gives no figures, and one that refuses.
  duda::ClusterInfoResponse bare;
  bare.set_status(0);
  // One bare reply for each of the two calls below. Status 0 alone is not enough: without figures
  // the result is -1, not 0.
  cluster().On(duda::ClusterInfoProc).Times(2).Reply(bare);
  EXPECT_EQ(hdfsGetCapacity(fs()), -1);
  EXPECT_EQ(hdfsGetUsed(fs()), -1);
  cluster().On(duda::ClusterInfoProc).Fail(EACCES);
  errno = 0;
  EXPECT_EQ(hdfsGetUsed(fs()), -1);
  EXPECT_EQ(errno, EACCES);

  cluster().MakeFile("/f");
  EXPECT_GT(hdfsGetNameContainerSizeBytes(fs(), "/f"), 0);
  errno = 0;
  EXPECT_EQ(hdfsGetNameContainerSizeBytes(fs(), "/none"), -1);
  EXPECT_EQ(errno, ENOENT);

  cluster().MakeDir("/big", {.chunkSize = 64 << 20});
  EXPECT_EQ(hdfsGetDefaultBlockSize(fs()), 256 << 20);
  // For a path that does not exist, the nearest directory above it that does decides, here /big
  // with its 64 MiB. /nothing/here has no such directory of its own, so it gets the default of 256
  // MiB.
  EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs(), "/big/missing/file"), 64 << 20);
  EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs(), "/nothing/here"), 256 << 20);
  EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs(), nullptr), -1);
}

TEST_P(AttributesTest, RefusesWhatBelongsToVolumesOrOtherLibraries) {
  Start();
  // Null arguments get the same answer as good ones, so the refusal does not depend on them.
  for (int result :
       {hdfsSetReplication(fs(), "/f", 3), hdfsSetReplication(nullptr, nullptr, 0),
        hdfsCopy(fs(), "/a", fs(), "/b"), hdfsMove(nullptr, nullptr, nullptr, nullptr)}) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
}

// Every test above runs once for each flavour. The empty first argument leaves the test names
// without a prefix.
INSTANTIATE_TEST_SUITE_P(, AttributesTest,
                         testing::Values(Flavour::Local, Flavour::Remote, Flavour::Secure),
                         FlavourName);

}  // namespace
}  // namespace tovi::fs::test
