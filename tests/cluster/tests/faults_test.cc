/*
 * Checks that the cluster's fault rules, and its own handling of a stopped server, do what tests
 * of a client rely on. A test queues rules with On, sends calls through the wire, and compares the
 * results with what the cluster recorded or stored. A failure shows either in err, when no proper
 * reply came, or as a status inside the reply, which Result also covers.
 */
#include <future>

#include <gmock/gmock.h>

#include "tests/cluster/tests/wire.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

class Faults : public testing::Test {
 protected:
  TestCluster cluster;
  Wire wire{cluster};
  const FidMsg root = cluster.FidOf("/");
};

TEST_F(Faults, RulesPlayInOrderOnTheCallsThatTheyMatch) {
  cluster.On(GetattrProc).At(Node::Fs0).Skip(1).Times(2).Fail(ESTALE);
  // Call 1 uses up the Skip of both rules. Calls 2 and 3 go to the first rule, which is then
  // spent, so call 4 gets EIO from the second and call 5 meets no rule.
  cluster.On(FileServerProgramId).Skip(1).Fail(EIO);

  std::vector<int> results;
  for (int i = 0; i < 5; ++i) results.push_back(wire.Getattr(root).Result());
  EXPECT_THAT(results, ElementsAre(0, ESTALE, ESTALE, EIO, 0));

  const auto calls = cluster.Requests<GetattrRequest>(GetattrProc);
  ASSERT_EQ(calls.size(), 5);
  EXPECT_EQ(calls[1].status, ESTALE);
  EXPECT_EQ(calls[1].uid, getuid());
  EXPECT_EQ(calls[1].request.node().cid(), kRootContainer);
  EXPECT_EQ(cluster.Count(GetattrProc, Node::Fs1), 0);
}

TEST_F(Faults, StrikeBeforeOrAfterTheEffect) {
  // A rule plays once unless told otherwise, so "a" to "d" meet one rule each, while Disable lasts
  // until ClearFaults. "b" and "d" exist in the end although their callers saw a failure.
  cluster.On(MkdirSUProc).Disconnect();
  cluster.On(MkdirSUProc).AfterEffect().Disconnect();
  cluster.On(MkdirSUProc).Fail(ENOSPC);
  cluster.On(MkdirSUProc).AfterEffect().Fail(ENOSPC);
  cluster.On(MkdirSUProc).Disable();

  EXPECT_NE(wire.Mkdir("a").err, 0);
  EXPECT_NE(wire.Mkdir("b").err, 0);
  EXPECT_EQ(wire.Mkdir("c").Result(), ENOSPC);
  EXPECT_EQ(wire.Mkdir("d").Result(), ENOSPC);
  EXPECT_EQ(wire.Mkdir("e").err, ENOSYS);
  EXPECT_EQ(wire.Mkdir("f").err, ENOSYS);
  cluster.ClearFaults();
  EXPECT_EQ(wire.Mkdir("g").Result(), 0);
  EXPECT_THAT(cluster.List("/"), ElementsAre("b", "d", "g"));
}

TEST_F(Faults, AStalledCallWaitsWhileOthersAreServed) {
  cluster.On(MkdirSUProc).Stall();
  auto stalled = std::async([&] { return wire.Mkdir("d").Result(); });
  // Waiting until the call has arrived gives the check of "/d" below its meaning: the directory is
  // absent because the call is held, not because it was never sent.
  ASSERT_TRUE(Eventually([&] { return cluster.Count(MkdirSUProc) == 1; }));

  cluster.On(GetattrProc).Delay(std::chrono::milliseconds(20));
  EXPECT_EQ(wire.Getattr(root).Result(), 0);
  EXPECT_FALSE(cluster.Exists("/d"));
  // This must come before get(), which would otherwise wait for a reply that is held back.
  cluster.Release();
  EXPECT_EQ(stalled.get(), 0);
  EXPECT_TRUE(cluster.Exists("/d"));
}

TEST_F(Faults, RepliesCanBeReplacedOrDamaged) {
  const FidMsg file = cluster.MakeFile("/f", "hello");
  ReadFileResponse scripted;
  scripted.set_count(99);
  cluster.On(FileReadMCProc).Reply(scripted);
  EXPECT_EQ(wire.Read(file, 0, 5).err, EPROTO) << "it has no status";

  // Amend lays its fields over the real reply, so the status and the data are still the server's.
  cluster.On(FileReadMCProc).Amend(scripted);
  const auto amended = wire.Read(file, 0, 5);
  EXPECT_EQ(amended.reply.count(), 99);
  EXPECT_EQ(amended.data, "hello");

  scripted.set_status(0);
  cluster.On(FileReadMCProc).Reply(scripted, "other");
  // Corrupt flips the lowest bit of the byte at that index, so the "e" of "hello" becomes "d". The
  // fourth read finds the rules spent.
  cluster.On(FileReadMCProc).Corrupt(1);
  cluster.On(FileReadMCProc).Truncate(2);
  for (const char* data : {"other", "hdllo", "he", "hello"}) {
    EXPECT_EQ(wire.Read(file, 0, 5).data, data);
  }
}

TEST_F(Faults, AReportedMasterIsReplacedOnlyOnceItIsDown) {
  duda::ContainerOnFileServerFailRequest report;
  report.set_containerid(kRootContainer);
  report.mutable_fileserver()->set_host(cluster.AddressOf(Node::Fs0).ip);
  report.mutable_fileserver()->set_port(cluster.AddressOf(Node::Fs0).port);
  const auto send = [&] {
    return wire.Call<duda::ContainerOnFileServerFailResponse>(
        Node::Duda1, duda::ContainerOnFileServerFailProc, report);
  };
  // Fs1 holds the container but is not its master, so it refuses the change.
  EXPECT_EQ(wire.Mkdir("before", Node::Fs1).Result(), 3);
  EXPECT_EQ(send().Result(), EAGAIN);

  cluster.Stop(Node::Fs0);
  EXPECT_NE(wire.Getattr(root).err, 0);
  EXPECT_EQ(send().reply.container().mserver().ips(0).port(), cluster.AddressOf(Node::Fs1).port);
  EXPECT_EQ(wire.Mkdir("meanwhile", Node::Fs1).Result(), 0);

  cluster.Restart(Node::Fs0);
  // The returning server joins at the end of the list and does not take its old role back. It has
  // caught up, since it knows a directory that was made while it was down.
  EXPECT_THAT(cluster.HoldersOf(kRootContainer), ElementsAre(Node::Fs1, Node::Fs2, Node::Fs0));
  EXPECT_EQ(wire.Getattr(cluster.FidOf("/meanwhile")).Result(), 0);
  cluster.Place(kRootContainer, {Node::Fs2});
  EXPECT_EQ(wire.Getattr(root).Result(), 19);
}

}  // namespace
}  // namespace tovi::fs::test
