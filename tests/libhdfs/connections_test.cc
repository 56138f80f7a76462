// Connections, the settings of the process and core-site.xml, and paths into another cluster.

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hdfs.h"
#include "tests/cluster/test_cluster.h"
#include "tests/libhdfs/hdfs_fixture.h"

namespace tovi::fs::test {
namespace {

using ConnectionsTest = HdfsTest;

// The address comes in host order, and inet_ntoa wants network order. Its result lies in a buffer
// that the next call overwrites, so it is copied into a string at once.
std::string Dotted(uint32_t ip) {
  const in_addr address{htonl(ip)};
  return inet_ntoa(address);
}

TEST_P(ConnectionsTest, EveryConnectionToAClusterSharesItsClient) {
  // Starts the cluster without connecting, so that the threads below make the first connection.
  StartCluster();
  // Concurrent first connections make one client.
  std::vector<hdfsFS> handles(4);
  std::vector<std::thread> threads;
  // Each thread writes an element of its own, and the vector does not grow meanwhile. The joins
  // come before the handles are read.
  for (hdfsFS& handle : handles)
    threads.emplace_back([&handle] { handle = hdfsConnect("default", 0); });
  for (std::thread& thread : threads) thread.join();
  for (hdfsFS handle : handles) EXPECT_EQ(handle, handles[0]);
  hdfsFS fs = handles[0];
  ASSERT_NE(fs, nullptr);

  // Neither a new instance, nor another user, nor the case of the name makes a second client.
  EXPECT_EQ(hdfsConnectNewInstance("default", 0), fs);
  EXPECT_EQ(hdfsConnectAsUser("DEFAULT", 0, "someone"), fs);
  EXPECT_EQ(hdfsConnectAsUserNewInstance("default", 0, "someone"), fs);

  // By a DUDA's address, the cluster of the list.
  const NodeAddress duda = cluster().AddressOf(Node::Duda0);
  EXPECT_EQ(hdfsConnect(Dotted(duda.ip).c_str(), duda.port), fs);
  EXPECT_EQ(hdfsConnect(Dotted(duda.ip).c_str(), 0), fs);

  hdfsBuilder* builder = hdfsNewBuilder();
  ASSERT_NE(builder, nullptr);
  hdfsBuilderSetNameNode(builder, "default");
  hdfsBuilderSetNameNodePort(builder, 0);
  hdfsBuilderSetForceNewInstance(builder);
  hdfsBuilderSetUserName(builder, "someone");
  hdfsBuilderSetKerbTicketCachePath(builder, "/nowhere");
  EXPECT_EQ(hdfsBuilderConfSetStr(builder, "dfs.block.size", "65536"), 0);
  EXPECT_EQ(hdfsBuilderConnect(builder), fs);
  hdfsFreeBuilder(builder);

  // Disconnecting leaves the shared client in place: the same handle still finds a file made
  // afterwards.
  EXPECT_EQ(hdfsDisconnect(fs), 0);
  cluster().MakeFile("/f");
  EXPECT_EQ(hdfsExists(fs, "/f"), 0);
  EXPECT_EQ(hdfsDisconnect(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // errno is EINVAL already from the call above, so it is cleared to show that this one sets it
  // too.
  errno = 0;
  EXPECT_EQ(hdfsConnect(nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_P(ConnectionsTest, AnUnknownDudaIsAClusterOfItsOwn) {
  if (GetParam() == Flavour::Secure)
    GTEST_SKIP() << "a cluster outside the clusters file has no ticket";
  StartCluster();
  hdfsFS known = hdfsConnect("default", 0);
  ASSERT_NE(known, nullptr);
  // Not in the clusters file, which the library has read already.
  const TestCluster other(
      {.name = "other", .reach = GetParam() == Flavour::Local ? Reach::Local : Reach::Remote});
  // The file exists in one of the clusters only, so the two lookups below show which cluster each
  // handle reaches.
  other.MakeFile("/only-there");
  const NodeAddress duda = other.AddressOf(Node::Duda0);
  hdfsFS fs = hdfsConnect(Dotted(duda.ip).c_str(), duda.port);
  ASSERT_NE(fs, nullptr) << errno;
  EXPECT_NE(fs, known);
  EXPECT_EQ(hdfsConnect(Dotted(duda.ip).c_str(), duda.port), fs);
  EXPECT_EQ(hdfsExists(fs, "/only-there"), 0);
  EXPECT_EQ(hdfsExists(known, "/only-there"), -1);

  // Where nothing answers there is no cluster.
  errno = 0;
  // The host is right but the port is not. Which error comes back is left open; only that there is
  // one counts.
  EXPECT_EQ(hdfsConnect(Dotted(duda.ip).c_str(), 1), nullptr);
  EXPECT_NE(errno, 0);
}

TEST_P(ConnectionsTest, PresetsComeBeforeTheFirstConnection) {
  StartCluster();
  EXPECT_EQ(hdfsSetThreads(0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hdfsSetThreads(4), 0);
  // A valid setting returns the one before it: 0 at first, now the 4.
  EXPECT_EQ(hdfsSetThreads(6), 4);
  // 10 and 905 lie outside the range for a timeout, while 30 and 60 are within it. 0 is accepted
  // as a case of its own.
  EXPECT_EQ(hdfsSetRpcTimeout(10), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(hdfsSetRpcTimeout(905), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hdfsSetRpcTimeout(60), 0);
  EXPECT_EQ(hdfsSetRpcTimeout(0), 0);
  EXPECT_EQ(hdfsSetRpcTimeout(30), 0);

  // The settings must be in place by now; a write and a read show that the client works with them.
  Connect();
  WriteFile("/f", "x");
  EXPECT_EQ(ReadFile("/f"), "x");
}

// The properties that change what a program sees.
TEST_P(ConnectionsTest, CoreSiteKeysTakeEffect) {
  Start({{"Dfs.Umask", "022"},  // read as 22: the umask 026
         {"fs.tovi.block.size", "196608abc"},
         {"dfs.block.size", "65536"},
         {"fs.tovi.working.dir", "work/$USERNAME"},
         {"fs.tovi.io.remoteonly", "TRUE"},
         {"fs.tovi.threads", ""},
         {"fs.tovi.aggregate.writes", "FALSE"}});
  ASSERT_EQ(hdfsCreateDirectory(fs(), "/d"), 0);
  // 0777 without the bits of 026 is 0751. An octal reading of the value would have given 0755. The
  // key counts although its case differs.
  EXPECT_EQ(cluster().AttrOf("/d").mode() & 07777, 0751u);

  WriteFile("/d/f", Pattern(100000, 2));
  hdfsFileInfo* info = hdfsGetPathInfo(fs(), "/d/f");
  ASSERT_NE(info, nullptr);
  // The digits before the letters count, and this key wins over dfs.block.size, although that one
  // stands later in the list.
  EXPECT_EQ(info->mBlockSize, 196608);
  EXPECT_EQ(info->mPermissions, 0751);
  hdfsFreeFileInfo(info, 1);

  const std::string user = getpwuid(getuid())->pw_name;
  char buffer[256];
  ASSERT_NE(hdfsGetWorkingDirectory(fs(), buffer, sizeof(buffer)), nullptr);
  // A relative directory goes below the user's home, and $USERNAME is replaced within it.
  EXPECT_EQ(std::string(buffer), "/user/" + user + "/work/" + user);

  // Even a server on this host is read through its socket.
  hdfsFile in = hdfsOpenFile(fs(), "/d/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(in, nullptr);
  std::string back(100000, '\0');
  EXPECT_EQ(hdfsRead(fs(), in, back.data(), back.size()), 100000);
  hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(in, &stats), 0);
  // Holds for the local flavour as well, since remoteonly is set; its value may be in capitals.
  EXPECT_EQ(stats->totalLocalBytesRead, 0u);
  hdfsFileFreeReadStatistics(stats);
  EXPECT_EQ(hdfsCloseFile(fs(), in), 0);
}

TEST_P(ConnectionsTest, ARefusedWorkingDirectoryFailsTheConnection) {
  // The cluster starts all the same; the foreign scheme is refused only when a program connects.
  StartCluster({{"fs.tovi.working.dir", "hdfs://elsewhere/w"}});
  errno = 0;
  EXPECT_EQ(hdfsConnect("default", 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_P(ConnectionsTest, TheLastWorkingDirectoryOfTheOptionsDecides) {
  // The first value alone would fail the connection, as in the test above. The later one replaces
  // it before it is judged.
  Start({{"fs.tovi.working.dir", "hdfs://elsewhere/w"}, {"fs.tovi.working.dir", "/w"}});
  char buffer[16];
  ASSERT_NE(hdfsGetWorkingDirectory(fs(), buffer, sizeof(buffer)), nullptr);
  EXPECT_STREQ(buffer, "/w");
}

INSTANTIATE_TEST_SUITE_P(, ConnectionsTest,
                         testing::Values(Flavour::Local, Flavour::Remote, Flavour::Secure),
                         FlavourName);

}  // namespace
}  // namespace tovi::fs::test
