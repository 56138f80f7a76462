// A file server on this host that stops dead, as a machine that hangs or a partition, sends no
// reset and no byte. Its local reads and writes end at their time-outs as any other call does: a
// read goes on to another replica, a write gives up as a soft mount does. The pages that such a
// try named stay withheld, since the server may wake and use them, and the call's later tries at
// that server go through the socket. A server that is only slow is still served in place.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/io/file_layout.h"
#include "fs/client/process/settings.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/call_table.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "tests/client/io/file_io_fixture.h"
#include "tests/cluster/control/record.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using testing::Each;
using testing::ElementsAre;
using testing::Lt;

// Each try may wait 9 seconds.
constexpr auto kRpcTimeout = 30s;
constexpr size_t kBytes = 64 << 10;
constexpr size_t kPages = kBytes / BlockSize;
// Real time, for an operation that should end as soon as its tries have timed out.
constexpr auto kEndLimit = 30s;

class FrozenServer : public FileIoFixture, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Start({.cluster = {.secure = GetParam()}});
    ASSERT_EQ(SetRpcTimeout(kRpcTimeout / 1s), 0);
  }

  // A file in a container of its own, which Fs1 holds as master and Fs2 as a replica.
  void MakeFileOnFs1(const std::string& path, const std::string& contents) {
    const uint32_t container = cluster().VolumeNamed(kRootVolume).dataContainers.at(1);
    cluster().MakeFile(path, contents, {.container = container});
    cluster().Place(container, {Node::Fs1, Node::Fs2});
  }

  // Runs `operation` while Fs1 is stopped. The library's clock moves on only while a call waits
  // on Fs1, which cannot answer, so that no other call times out.
  template <typename Result>
  Result WhileFs1IsStopped(const std::function<Result()>& operation) {
    const pid_t fs1 =
        cluster().Command("pid", Record().Set("at", Node::Fs1)).at(0).Take<pid_t>("pid");
    if (kill(fs1, SIGSTOP) != 0) throw std::runtime_error("cannot stop Fs1");
    // The threads of a process stop each in its own time.
    if (!Eventually([&] { return IsStopped(fs1); })) throw std::runtime_error("Fs1 runs on");
    std::future<Result> done = std::async(std::launch::async, operation);
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    bool ended = false;
    while (!(ended = done.wait_for(10ms) == std::future_status::ready) &&
           std::chrono::steady_clock::now() < deadline) {
      if (CallsWaitingOn(Node::Fs1) > 0) clock().Advance(1s);
    }
    kill(fs1, SIGCONT);
    EXPECT_TRUE(ended) << "the operation still waits on the stopped server";
    return done.get();
  }

  // Every thread of the process.
  static bool IsStopped(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command, which is in parentheses and may hold any character.
      const size_t end = line.rfind(')');
      if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T') return false;
    }
    return true;
  }

  size_t CallsWaitingOn(Node node) const {
    const uint64_t server = cluster().AddressOf(node).Packed();
    size_t count = 0;
    RpcThr::RunOnRpcThread([&] {
      count = CallTable::Instance().CountIf([&](const RpcWorkArea& call) {
        return call.callBinding->GetPeer() == server &&
               call.state == RpcWorkArea::State::WaitingForReply;
      });
    });
    return count;
  }

  // Once Fs1, awake again, has taken `calls` of `procedure` and answered them.
  bool Fs1HasAnswered(Procedure procedure, size_t calls) const {
    size_t answered = 0;
    for (const ArrivedCall& call : cluster().Calls(procedure)) {
      if (call.node == Node::Fs1 && call.status) ++answered;
    }
    return answered == calls;
  }

  // How each request of `procedure` that `node` took came: "local" through the pool, which the
  // server is asked to take its time over, or "remote" through the socket.
  template <typename Request>
  std::vector<std::string> WhereSent(Procedure procedure, Node node) const {
    std::vector<std::string> ways;
    for (const auto& arrived : cluster().Requests<Request>(procedure)) {
      if (arrived.node != node) continue;
      if (arrived.request.isremote()) {
        ways.push_back("remote");
      } else {
        ways.push_back(arrived.doNotTimeout ? "local" : "local, and timed by the server");
      }
    }
    return ways;
  }
};

TEST_P(FrozenServer, ALocalReadGoesOnToAReplicaAndTheServerMayWakeLater) {
  const std::string a(kBytes, 'A');
  MakeFileOnFs1("/f", a);
  InodeRef inode = Open("/f");
  // The client knows the servers of the file's data, and has a connection to Fs1.
  ASSERT_TRUE(Read(*inode, 0, a.size()).bytes == a);
  ASSERT_THAT(WhereSent<ReadFileRequest>(FileReadMCProc, Node::Fs1), ElementsAre("local"));
  cluster().ForgetCalls();
  const int withheld = shmem->NumWithheldPages();

  const ReadResult read = WhileFs1IsStopped<ReadResult>([&] { return Read(*inode, 0, a.size()); });
  EXPECT_EQ(read.result, static_cast<int>(a.size()));
  EXPECT_TRUE(read.bytes == a);
  EXPECT_EQ(shmem->NumWithheldPages(), withheld + static_cast<int>(kPages));

  // Fs1 took the read when it woke, and answered into pages that no one else has.
  ASSERT_TRUE(Eventually([&] { return Fs1HasAnswered(FileReadMCProc, 1); }));
  EXPECT_THAT(WhereSent<ReadFileRequest>(FileReadMCProc, Node::Fs1), ElementsAre("local"));
  EXPECT_THAT(WhereSent<ReadFileRequest>(FileReadMCProc, Node::Fs2), ElementsAre("local"));
  EXPECT_TRUE(Read(*inode, 0, a.size()).bytes == a);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

TEST_P(FrozenServer, ALocalWriteGivesUpAndTheClientGoesOnWhenTheServerWakes) {
  MakeFileOnFs1("/f", std::string(kBytes, '0'));
  InodeRef inode = Open("/f");
  const std::string a(kBytes, 'A');
  ASSERT_EQ(Write(*inode, 0, a), static_cast<int>(a.size()));
  ASSERT_EQ(inode->FlushBuffers(0, /*wait=*/true), 0);
  ASSERT_THAT(WhereSent<WriteFileRequest>(FileWriteMCProc, Node::Fs1), ElementsAre("local"));
  cluster().ForgetCalls();
  const int withheld = shmem->NumWithheldPages();

  const std::string b(kBytes, 'B');
  ASSERT_EQ(Write(*inode, 0, b), static_cast<int>(b.size()));
  // A soft mount's three tries, each at the master, which the DUDA still names: the first in place,
  // and the others through the socket, which leaves the server no more pages.
  const int closed = WhileFs1IsStopped<int>([&] { return client().Close(std::move(inode)); });
  EXPECT_EQ(closed, -EAGAIN);
  EXPECT_EQ(shmem->NumWithheldPages(), withheld + static_cast<int>(kPages));

  ASSERT_TRUE(Eventually([&] { return Fs1HasAnswered(FileWriteMCProc, 3); }));
  EXPECT_THAT(WhereSent<WriteFileRequest>(FileWriteMCProc, Node::Fs1),
              ElementsAre("local", "remote", "remote"));
  // The tries that Fs1 took late wrote what they named.
  EXPECT_TRUE(cluster().Read("/f") == b);

  const std::string c(kBytes, 'C');
  inode = Open("/f");
  EXPECT_EQ(Write(*inode, 0, c), static_cast<int>(c.size()));
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  EXPECT_TRUE(cluster().Read("/f") == c);
}

// A stopped server that alone holds a file gets the pages of the client's first try at it, and
// those are withheld; the client's later calls reach it through the socket, so that three reads
// lose the pages of one try, not of three. Once it answers again it is served in place as before.
TEST_P(FrozenServer, AStoppedServerGetsNoMorePagesUntilItAnswersAgain) {
  const std::string a(kBytes, 'A');
  const uint32_t container = cluster().VolumeNamed(kRootVolume).dataContainers.at(1);
  cluster().MakeFile("/f", a, {.container = container});
  cluster().Place(container, {Node::Fs1});
  InodeRef inode = Open("/f");
  ASSERT_TRUE(Read(*inode, 0, a.size()).bytes == a);
  cluster().ForgetCalls();
  const int withheld = shmem->NumWithheldPages();

  const std::vector<int> results = WhileFs1IsStopped<std::vector<int>>([&] {
    std::vector<int> reads;
    for (int i = 0; i < 3; ++i) reads.push_back(Read(*inode, 0, a.size()).result);
    return reads;
  });
  EXPECT_THAT(results, Each(Lt(0)));
  EXPECT_EQ(shmem->NumWithheldPages(), withheld + static_cast<int>(kPages));
  ASSERT_TRUE(Eventually([&] { return Fs1HasAnswered(FileReadMCProc, 9); }));
  EXPECT_THAT(WhereSent<ReadFileRequest>(FileReadMCProc, Node::Fs1),
              ElementsAre("local", "remote", "remote", "remote", "remote", "remote", "remote",
                          "remote", "remote"));

  // Its late replies answered nothing. The next read, answered, is.
  cluster().ForgetCalls();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Read(*inode, 0, a.size()).bytes == a);
  EXPECT_THAT(WhereSent<ReadFileRequest>(FileReadMCProc, Node::Fs1),
              ElementsAre("remote", "local"));
  EXPECT_EQ(shmem->NumWithheldPages(), withheld + static_cast<int>(kPages));
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

// The neighbour of a stopped server: one that holds a local read and a local write for most of a
// try, and then answers them. They are served in place, once, and give their pages back.
TEST_P(FrozenServer, ASlowLocalServerIsServedInPlace) {
  const std::string a(kBytes, 'A');
  MakeFileOnFs1("/f", a);
  InodeRef inode = Open("/f");
  ASSERT_TRUE(Read(*inode, 0, a.size()).bytes == a);
  cluster().ForgetCalls();
  const int withheld = shmem->NumWithheldPages();

  const auto heldForMostOfATry = [&](Procedure procedure, const std::function<int()>& operation) {
    cluster().On(procedure).At(Node::Fs1).Times(1).Stall();
    std::future<int> done = std::async(std::launch::async, operation);
    EXPECT_TRUE(Eventually([&] { return cluster().Count(procedure, Node::Fs1) == 1; }));
    // A try waits 9 to 10 seconds.
    clock().Advance(6s);
    cluster().Release();
    return done.get();
  };
  EXPECT_EQ(heldForMostOfATry(FileReadMCProc, [&] { return Read(*inode, 0, a.size()).result; }),
            static_cast<int>(a.size()));
  const std::string b(kBytes, 'B');
  ASSERT_EQ(Write(*inode, 0, b), static_cast<int>(b.size()));
  EXPECT_EQ(
      heldForMostOfATry(FileWriteMCProc, [&] { return inode->FlushBuffers(0, /*wait=*/true); }), 0);

  EXPECT_THAT(WhereSent<ReadFileRequest>(FileReadMCProc, Node::Fs1), ElementsAre("local"));
  EXPECT_THAT(WhereSent<WriteFileRequest>(FileWriteMCProc, Node::Fs1), ElementsAre("local"));
  EXPECT_EQ(cluster().Count(FileReadMCProc), 1u);
  EXPECT_EQ(cluster().Count(FileWriteMCProc), 1u);
  EXPECT_EQ(shmem->NumWithheldPages(), withheld);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  EXPECT_TRUE(cluster().Read("/f") == b);
}

INSTANTIATE_TEST_SUITE_P(, FrozenServer, testing::Bool(), PlainOrSecure);

}  // namespace
}  // namespace tovi::fs::test
