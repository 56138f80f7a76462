// What a host program may put in place of the library's own: the function that finds the cluster
// of a link into another cluster, and the presets of an embedding program. The program defines
// the first itself, so these tests live in a program of their own.

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hdfs.h"
#include "tests/cluster/test_cluster.h"

namespace tovi::fs {

namespace test {
std::atomic<int> hostCalls{0};
}  // namespace test

// Every link leads back into the default cluster.
hdfsFS hdfsConnectPath(const char* /*trailpath*/) {
  ++test::hostCalls;
  return hdfsConnect("default", 0);
}

}  // namespace tovi::fs

namespace tovi::fs::test {
namespace {

void WriteCoreSite(const TestCluster& cluster, const std::string& properties) {
  const std::filesystem::path dir = cluster.Home() + "/hadoop/hadoop-0.20.2/conf";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "core-site.xml") << "<configuration>" << properties << "</configuration>";
}

TEST(HostHooks, TheHostsFunctionFindsTheOtherCluster) {
  TestCluster cluster;
  cluster.MakeFile("/dir/f", "here");
  cluster.MakeSymlink("/link", "/tovi/elsewhere/dir");
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);

  hdfsFile file = hdfsOpenFile(fs, "/link/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(file, nullptr) << errno;
  char buffer[8] = {};
  EXPECT_EQ(hdfsRead(fs, file, buffer, sizeof(buffer)), 4);
  EXPECT_STREQ(buffer, "here");
  EXPECT_EQ(hdfsCloseFile(fs, file), 0);
  EXPECT_EQ(hostCalls, 1);
}

TEST(HostHooks, ConnectsByClusterName) {
  TestCluster cluster;
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(connectCluster(cluster.Name().c_str()), fs);
  int err = -1;
  EXPECT_EQ(GetTovClient("TEST", &err), fs);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(GetTovClient("unknown", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(GetTovClient("", &err), nullptr);
  EXPECT_EQ(err, EINVAL);
}

TEST(HostHooks, PresetsKeepCoreSiteUnreadAndStillStartWriters) {
  TestCluster cluster;
  WriteCoreSite(cluster, "<property><name>dfs.umask</name><value>63</value></property>");
  const bool hardMount = false;
  SetDBClientOptions(nullptr, nullptr, 0, 0, &hardMount);
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);

  ASSERT_EQ(hdfsCreateDirectory(fs, "/d"), 0);
  EXPECT_EQ(cluster.AttrOf("/d").mode() & 07777, 0755u);
  hdfsFile file = hdfsOpenFile(fs, "/d/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(hdfsWrite(fs, file, "written", 7), 7);
  EXPECT_EQ(hdfsCloseFile(fs, file), 0);
  EXPECT_EQ(cluster.Read("/d/f"), "written");
}

TEST(HostHooks, CoreSiteIsReadWithoutPresets) {
  TestCluster cluster;
  WriteCoreSite(cluster, "<property><name>dfs.umask</name><value>63</value></property>");
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(hdfsCreateDirectory(fs, "/d"), 0);
  EXPECT_EQ(cluster.AttrOf("/d").mode() & 07777, 0700u);
}

}  // namespace
}  // namespace tovi::fs::test
