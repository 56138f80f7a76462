// Paths that lead through a symbolic link into another cluster of the cluster list.

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hdfs.h"
#include "tests/cluster/test_cluster.h"
#include "tests/libhdfs/hdfs_fixture.h"

namespace tovi::fs::test {
namespace {

// The second cluster belongs to this class and the first to the base, so the second, which was
// given a pointer to the first, is destroyed before it.
class CrossClusterTest : public HdfsTest {
 protected:
  void StartBoth() {
    StartCluster();
    // The first cluster must exist by now, since `beside` takes its address. Connecting comes
    // last, so that both clusters are there when the library starts.
    second_ = std::make_unique<TestCluster>(
        ClusterSetup{.name = "second",
                     .secure = GetParam() == Flavour::Secure,
                     .reach = GetParam() == Flavour::Local ? Reach::Local : Reach::Remote,
                     .beside = &cluster()});
    Connect();
  }

  TestCluster& second() const { return *second_; }

 private:
  std::unique_ptr<TestCluster> second_;
};

TEST_P(CrossClusterTest, ALinkLeadsToTheRestOfThePathInTheOtherCluster) {
  StartBoth();
  // The same names in both clusters, so that a path used in the wrong one shows.
  cluster().MakeFile("/dir/f", "first's");
  second().MakeFile("/dir/f", "second's");
  // Two spellings of one target, a path and a URI: through either link, f stands for /dir/f in the
  // second cluster.
  cluster().MakeSymlink("/link", "/tovi/second/dir");
  cluster().MakeSymlink("/uri", "tovifs://second/dir");

  EXPECT_EQ(ReadFile("/link/f"), "second's");
  EXPECT_EQ(ReadFile("/uri/f"), "second's");
  WriteFile("/link/new", "made there");
  EXPECT_EQ(second().Read("/dir/new"), "made there");
  EXPECT_FALSE(cluster().Exists("/dir/new"));

  ASSERT_EQ(hdfsCreateDirectory(fs(), "/link/sub"), 0);
  EXPECT_TRUE(second().Exists("/dir/sub"));
  int count = 0;
  hdfsFileInfo* infos = hdfsListDirectory(fs(), "/link", &count);
  ASSERT_NE(infos, nullptr);
  // The three are f, made above, and new and sub, which were created through the link.
  EXPECT_EQ(count, 3);
  hdfsFreeFileInfo(infos, count);
  ASSERT_EQ(hdfsChmod(fs(), "/link/f", 0600), 0);
  EXPECT_EQ(second().AttrOf("/dir/f").mode() & 0777, 0600u);
  char*** hosts = hdfsGetHosts(fs(), "/link/f", 0, 1);
  ASSERT_NE(hosts, nullptr);
  hdfsFreeHosts(hosts);

  // Refused although both names lead into the same cluster; f keeps its name, which the delete
  // below relies on.
  EXPECT_EQ(hdfsRename(fs(), "/link/f", "/link/g"), -1);
  EXPECT_EQ(errno, EXDEV);
  ASSERT_EQ(hdfsDelete(fs(), "/link/f", 0), 0);
  EXPECT_FALSE(second().Exists("/dir/f"));
  EXPECT_EQ(cluster().Read("/dir/f"), "first's");
}

TEST_P(CrossClusterTest, ACycleOfLinksEnds) {
  StartBoth();
  // /loop/f leads to /loop/f in the second cluster, whose own link leads back to the first, so
  // following links alone would never finish.
  cluster().MakeSymlink("/loop", "/tovi/second/loop");
  second().MakeSymlink("/loop", "/tovi/test/loop");
  cluster().MakeSymlink("/nowhere", "/tovi/unknown/x");
  for (const char* path : {"/loop/f", "/nowhere/f"}) {
    // Without the reset, the value left by the first path could pass for the second's.
    errno = 0;
    EXPECT_EQ(hdfsOpenFile(fs(), path, O_RDONLY, 0, 0, 0), nullptr) << path;
    EXPECT_EQ(errno, 136) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(, CrossClusterTest,
                         testing::Values(Flavour::Local, Flavour::Remote, Flavour::Secure),
                         FlavourName);

}  // namespace
}  // namespace tovi::fs::test
