// A reply whose length prefix is damaged leaves the connection's framing unknown. The client must
// give that connection up and serve the calls after it on a new one, rather than lose each of them
// to a time-out.

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fs/client/file_attr.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/settings.h"
#include "fs/common/clock.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "tests/client/io/file_io_fixture.h"
#include "tests/support/sample_data.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRpcTimeout = 30s;

// Data goes through shared memory to a local server, and through the socket to a remote one.
struct Setup {
  bool secure;
  Reach reach;
};

class DamagedLength : public FileIoFixture, public testing::WithParamInterface<Setup> {
 protected:
  // Runs `work`, and moves the clock on if it is still at it after a while, so that a call that
  // waits for its time-out ends without holding the test up for as long; one that never times out
  // holds it up until its deadline. Returns how long it took by the library's clock.
  Duration Timed(const std::function<void()>& work) {
    const SteadyTime start = SteadyNow();
    std::future<void> done = std::async(std::launch::async, work);
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 10 seconds";
      while (done.wait_for(100ms) != std::future_status::ready) clock().Advance(kRpcTimeout);
    }
    done.get();
    return SteadyNow() - start;
  }

  // Runs `work` while the clock moves on a second at a time, and says whether it ended within
  // `limit` of the library's time. A call that never ends holds the test up until its deadline.
  bool EndsWithin(const std::function<void()>& work, Duration limit) {
    const SteadyTime start = SteadyNow();
    std::future<void> done = std::async(std::launch::async, work);
    while (done.wait_for(20ms) != std::future_status::ready) clock().Advance(1s);
    done.get();
    return SteadyNow() - start <= limit;
  }
};

TEST_P(DamagedLength, TheCallsAfterItAreServedAtOnceOnANewConnection) {
  Start({.cluster = {.secure = GetParam().secure, .reach = GetParam().reach}});
  ASSERT_EQ(SetRpcTimeout(kRpcTimeout / 1s), 0);
  const std::string contents = SampleNoise(200'000);
  cluster().MakeFile("/f", contents);
  InodeRef inode = Open("/f");
  // Not open, so that its status is asked for.
  const FidMsg other = cluster().MakeFile("/g", "other");
  // Of the connection that the file server's calls go on.
  const auto connectionId = [&] {
    RpcBinding* server = client().cidCache().GetBinding(other.cid(), Route::kReplica);
    // The RPC thread's to change, and so to read.
    uint32_t id = 0;
    RpcThr::RunOnRpcThread([&] { id = server->GetChannel().Peers()[0].MyConnId(); });
    return id;
  };
  const struct {
    const char* name;
    Procedure procedure;
    uint32_t added;
  } cases[] = {
      {"a read, which has data", FileReadMCProc, 512 << 10},
      {"a status, which has none", GetattrProc, 1u << 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster().ForgetCalls();
    cluster().On(c.procedure).Lengthen(c.added);
    const uint32_t damaged = connectionId();
    ASSERT_NE(damaged, 0u);
    const Duration took = Timed([&] {
      if (c.procedure == FileReadMCProc) {
        // The data does not fit what the reply says of it.
        EXPECT_EQ(Read(*inode, 0, 3000).result, -EIO);
      } else {
        // Its message is sound, and so is the call.
        TovClntFileAttr attr;
        EXPECT_EQ(client().GetAttr(other, &attr), 0);
        EXPECT_EQ(attr.fileSize, 5u);
      }
      for (const uint64_t offset : {70'000, 140'000}) {
        EXPECT_TRUE(Read(*inode, offset, 3000).bytes == contents.substr(offset, 3000));
      }
    });
    EXPECT_LT(took, kRpcTimeout);
    EXPECT_GT(connectionId(), damaged);
    // All to the server that sent the damaged reply.
    std::set<Node> servers;
    for (const ArrivedCall& call : cluster().Calls(FileServerProgramId)) servers.insert(call.node);
    EXPECT_EQ(servers.size(), 1u);
    EXPECT_EQ(cluster().Count(c.procedure), c.procedure == FileReadMCProc ? 3u : 1u);
  }
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

// A length beyond that of any frame, or lengths that do not add up, cannot be read past either.
// The connection is given up as lost, and the call that the reply was for is tried again, read or
// write alike, and served: nothing is wrong with its request.
TEST_P(DamagedLength, ALengthThatNoFrameHasLosesNoCall) {
  Start({.cluster = {.secure = GetParam().secure, .reach = GetParam().reach}});
  ASSERT_EQ(SetRpcTimeout(kRpcTimeout / 1s), 0);
  const std::string contents = SampleNoise(200'000);
  cluster().MakeFile("/f", contents);
  // One buffer, so one call.
  const std::string written = SampleNoise(60'000, 2);
  const struct {
    const char* name;
    Procedure procedure;
  } cases[] = {
      {"a read", FileReadMCProc},
      {"a write and its close", FileWriteMCProc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InodeRef inode = Open("/f");
    cluster().ForgetCalls();
    cluster().On(c.procedure).Times(1).Lengthen(3'000'000'000u);
    const Duration took = Timed([&] {
      if (c.procedure == FileReadMCProc) {
        const ReadResult read = Read(*inode, 70'000, 3000);
        EXPECT_EQ(read.result, 3000);
        EXPECT_TRUE(read.bytes == contents.substr(70'000, 3000));
      } else {
        EXPECT_EQ(Write(*inode, 0, written), static_cast<int>(written.size()));
      }
      EXPECT_EQ(client().Close(std::move(inode)), 0);
    });
    EXPECT_LT(took, kRpcTimeout);
    EXPECT_EQ(cluster().Count(c.procedure), 2u);
  }
  EXPECT_TRUE(cluster().Read("/f") == written + contents.substr(written.size()));
}

// A local read's reply has its data in shared memory, and goes out without a time-out. A length a
// few bytes off either way leaves a stream that cannot be read on, and must end the read all the
// same, served or failed, within a try or two; the next reads are right.
TEST_P(DamagedLength, AReplyAFewBytesOffEndsItsRead) {
  Start({.cluster = {.secure = GetParam().secure, .reach = GetParam().reach}});
  ASSERT_EQ(SetRpcTimeout(kRpcTimeout / 1s), 0);
  const std::string contents = SampleNoise(100'000);
  cluster().MakeFile("/f", contents);
  InodeRef inode = Open("/f");
  for (const uint32_t added : {3u, uint32_t{0} - 3}) {
    SCOPED_TRACE(static_cast<int32_t>(added));
    cluster().On(FileReadMCProc).Lengthen(added);
    ReadResult damaged;
    EXPECT_TRUE(EndsWithin([&] { damaged = Read(*inode, 0, 3000); }, kRpcTimeout));
    if (damaged.result >= 0) {
      EXPECT_TRUE(damaged.bytes == contents.substr(0, 3000));
    }
    for (const uint64_t offset : {30'000, 60'000}) {
      EXPECT_TRUE(Read(*inode, offset, 3000).bytes == contents.substr(offset, 3000));
    }
  }
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

INSTANTIATE_TEST_SUITE_P(, DamagedLength,
                         testing::Values(Setup{false, Reach::Local}, Setup{true, Reach::Local},
                                         Setup{false, Reach::Remote}, Setup{true, Reach::Remote}),
                         [](const testing::TestParamInfo<Setup>& info) {
                           return std::string(info.param.secure ? "Secure" : "Plain") +
                                  (info.param.reach == Reach::Local ? "Local" : "Remote");
                         });

}  // namespace
}  // namespace tovi::fs::test
