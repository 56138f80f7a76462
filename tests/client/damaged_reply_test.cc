// A reply whose length prefix is damaged leaves the connection's framing unknown, and one that
// fails its check cannot be trusted either. The client must give that connection up and try its
// calls again, the damaged reply's too, rather than fail them or lose each of them to a time-out.

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/client/process/settings.h"
#include "fs/common/clock.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/fileserver.pb.h"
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
  // A cluster as the parameter says, with a time-out that a call waits for only where it gets no
  // reply, and a file "/f" of `bytes` of noise, which it returns.
  std::string StartWithFile(size_t bytes) {
    Start({.cluster = {.secure = GetParam().secure, .reach = GetParam().reach}});
    EXPECT_EQ(SetRpcTimeout(kRpcTimeout / 1s), 0);
    std::string contents = SampleNoise(bytes);
    cluster().MakeFile("/f", contents);
    return contents;
  }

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

// A reply whose length takes in more than its data, or data where it has none, has its call tried
// again as on a lost connection, at once, and so are the calls after it.
TEST_P(DamagedLength, ItsCallAndThoseAfterItAreServedAtOnce) {
  const std::string contents = StartWithFile(200'000);
  InodeRef inode = Open("/f");
  // Not open, so that its status is asked for.
  const FidMsg other = cluster().MakeFile("/g", "other");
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
    const Duration took = Timed([&] {
      if (c.procedure == FileReadMCProc) {
        // The data does not fit what the reply says of it, and the read is tried again.
        const ReadResult read = Read(*inode, 0, 3000);
        EXPECT_EQ(read.result, 3000);
        EXPECT_TRUE(read.bytes == contents.substr(0, 3000));
      } else {
        // Its message is sound, but what it announces after it is no part of it.
        TovClntFileAttr attr;
        EXPECT_EQ(client().GetAttr(other, &attr), 0);
        EXPECT_EQ(attr.fileSize, 5u);
      }
      for (const uint64_t offset : {70'000, 140'000}) {
        EXPECT_TRUE(Read(*inode, offset, 3000).bytes == contents.substr(offset, 3000));
      }
    });
    EXPECT_LT(took, kRpcTimeout);
    EXPECT_EQ(cluster().Count(c.procedure), c.procedure == FileReadMCProc ? 4u : 2u);
  }
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

// A length beyond that of any frame, or lengths that do not add up, cannot be read past either.
// The connection is given up as lost, and the call that the reply was for is tried again, read or
// write alike, and served: nothing is wrong with its request.
TEST_P(DamagedLength, ALengthThatNoFrameHasLosesNoCall) {
  const std::string contents = StartWithFile(200'000);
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

// A length a few bytes off either way leaves a stream that cannot be read on. A remote read's reply
// then announces data that the read does not take, and a local one, whose data is in shared
// memory, data where it has none, or a message cut short: the read is tried again at once and
// served, and the next reads are right.
TEST_P(DamagedLength, AReplyAFewBytesOffIsTriedAgainAndServed) {
  const std::string contents = StartWithFile(100'000);
  InodeRef inode = Open("/f");
  cluster().ForgetCalls();
  ASSERT_EQ(Read(*inode, 0, 100'000).result, 100'000);
  // It takes more than one call.
  const size_t undamagedCalls = cluster().Count(FileReadMCProc);
  for (const uint32_t added : {200u, 16u, 3u, uint32_t{0} - 1, uint32_t{0} - 3}) {
    SCOPED_TRACE(static_cast<int32_t>(added));
    cluster().ForgetCalls();
    cluster().On(FileReadMCProc).Lengthen(added);
    ReadResult damaged;
    EXPECT_TRUE(EndsWithin([&] { damaged = Read(*inode, 0, 100'000); }, kRpcTimeout));
    EXPECT_EQ(damaged.result, 100'000);
    EXPECT_TRUE(damaged.bytes == contents);
    EXPECT_EQ(cluster().Count(FileReadMCProc), undamagedCalls + 1);
    for (const uint64_t offset : {30'000, 60'000}) {
      EXPECT_TRUE(Read(*inode, offset, 3000).bytes == contents.substr(offset, 3000));
    }
  }
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

using DamagedCheck = DamagedLength;

// A reply whose body fails its check, the XOR on a plain connection or decryption on a secure one,
// gives its connection up as lost. A read is tried again and served. An update that the server
// carried out, whose failure no DUDA can be told of either, ends under a soft mount with EPROTO,
// or with success where a retry finds it done; its effect stays, and nothing says that the caller
// was at fault.
TEST_P(DamagedCheck, AReplyThatFailsItsCheckEndsItsCallAsALostConnection) {
  const std::string contents = StartWithFile(100'000);
  InodeRef inode = Open("/f");

  cluster().ForgetCalls();
  cluster().On(FileReadMCProc).Garble();
  const ReadResult read = Read(*inode, 0, 3000);
  EXPECT_EQ(read.result, 3000);
  EXPECT_TRUE(read.bytes == contents.substr(0, 3000));
  EXPECT_EQ(cluster().Count(FileReadMCProc), 2u);

  const FidMsg root = VolumeRootFid(kRootContainer);
  const std::string written = SampleNoise(60'000, 2);
  const struct {
    const char* name;
    Procedure procedure;
    std::function<int()> update;
    const char* made;
  } updates[] = {
      {"a directory made", MkdirSUProc,
       [&] {
         FidMsg made;
         return client().Mkdir(root, "d", &made, {.mode = 0755});
       },
       "/d"},
      {"a file created", CreateProc,
       [&] {
         TovClntFileAttr attr;
         attr.mode = 0644;
         InodeRef created;
         int err = client().Create(root, "g", attr, &created);
         if (created) err = client().Close(std::move(created)) ?: err;
         return err;
       },
       "/g"},
      {"a file renamed", RenameProc, [&] { return client().Rename(root, root, "g", "h"); }, "/h"},
      {"a file removed", UnlinkProc, [&] { return client().Unlink(root, "h"); }, nullptr},
      {"a write and its close", FileWriteMCProc,
       [&] {
         const int err = Write(*inode, 0, written);
         return client().Close(std::move(inode)) ?: (err < 0 ? err : 0);
       },
       nullptr},
  };
  for (const auto& c : updates) {
    SCOPED_TRACE(c.name);
    cluster().On(c.procedure).AfterEffect().Garble();
    cluster().On(duda::ContainerOnFileServerFailProc).Always().Garble();
    const int err = c.update();
    EXPECT_TRUE(err == 0 || err == EPROTO || err == -EPROTO) << err;
    cluster().ClearFaults();
    if (c.made) {
      EXPECT_TRUE(cluster().Exists(c.made));
    }
  }
  EXPECT_FALSE(cluster().Exists("/h"));
  EXPECT_TRUE(cluster().Read("/f") == written + contents.substr(written.size()));
}

const auto kSetups = testing::Values(Setup{false, Reach::Local}, Setup{true, Reach::Local},
                                     Setup{false, Reach::Remote}, Setup{true, Reach::Remote});

std::string SetupName(const testing::TestParamInfo<Setup>& info) {
  return std::string(info.param.secure ? "Secure" : "Plain") +
         (info.param.reach == Reach::Local ? "Local" : "Remote");
}

INSTANTIATE_TEST_SUITE_P(, DamagedLength, kSetups, SetupName);
INSTANTIATE_TEST_SUITE_P(, DamagedCheck, kSetups, SetupName);

}  // namespace
}  // namespace tovi::fs::test
