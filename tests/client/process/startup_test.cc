/*
 * Checks the two stages of the client's start, which options it applies, and what happens when it
 * is repeated, fails or is tried in a forked child. The settings are process-wide and a successful
 * start fixes them, so tests that look for defaults or newly applied options need a process in
 * which no other test has started the client. InitializeFirstStage may come before
 * InitializeClient, and both may be called again.
 */
#include "fs/client/process/startup.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "fs/client/process/settings.h"
#include "fs/common/trace/gtrace.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs::test {
namespace {

TEST(Startup, FirstStageLeavesTheSecondToCome) {
  ASSERT_EQ(InitializeFirstStage(), 0);
  ASSERT_EQ(InitializeFirstStage(), 0);
  EXPECT_FALSE(ClientInitialized());
  EXPECT_EQ(RpcBinding::timeoutSeconds_, 99);

  const auto pid = static_cast<uint32_t>(getpid());
  EXPECT_EQ(static_cast<uint32_t>(ReadaheadClientId), pid);
  // The shift is done in 32 bits, so the upper half of the pid falls off: 70000, or 0x11170, gives
  // 0x11700000. The upper halves of the two ids are the same.
  EXPECT_EQ(static_cast<uint32_t>(ScanaheadClientId), pid << 16);
  EXPECT_EQ(ReadaheadClientId >> 32, ScanaheadClientId >> 32);

  ASSERT_EQ(InitializeClient({.rpcTimeout = 31}), 0);
  EXPECT_TRUE(ClientInitialized());
  // Running the first stage again after the full start must not put back its timeout of 99
  // seconds; the 31 seconds given above stay in force as 9 for each try.
  ASSERT_EQ(InitializeFirstStage(), 0);
  EXPECT_EQ(RpcBinding::timeoutSeconds_, 9);
}

TEST(Startup, AppliesTheFirstOptionsOnly) {
  // Has to be set before the start, which takes the expiry from the environment.
  setenv("TOVI_CIDCACHE_EXPIRE_SECS", "77", 1);
  ASSERT_EQ(InitializeClient({.trace = "warn",
                              .disableLocalIO = true,
                              .aggregateWrites = false,
                              .dbPutThresholdMB = 4096,
                              .dbPutThresholdSec = 5,
                              .dbPutBufSize = 1000,
                              .slowOpsThreshold = 20,
                              .blQueueSizeMB = 8192,
                              .blFlags = 3}),
            0);
  // Succeeds but changes nothing: the buffer size below is still the 1000 of the first call.
  ASSERT_EQ(InitializeClient({.dbPutBufSize = 2000}), 0);

  EXPECT_EQ(GT.load()->GetModuleLevel(Module::Cidcache), TraceLevel::Warn);
  EXPECT_FALSE(configuredLocalIO);
  EXPECT_FALSE(aggregateWrites);
  // 4096 MB are 4 << 30 bytes, which no longer fit into 32 bits.
  EXPECT_EQ(PUT_BUFFER_MEMORY_THRESHOLD, uint64_t{4} << 30);
  EXPECT_EQ(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL, 5);
  EXPECT_EQ(TARGET_PUTBUFFER_SIZE, 1000u);
  EXPECT_EQ(slowOpsTraceThreshold, 20);
  EXPECT_EQ(BLQueueSizeMB, uint64_t{8} << 30);
  EXPECT_EQ(BLflags, 3);
  EXPECT_EQ(expireCidCacheInSecs, 77u);
}

TEST(Startup, KeepsTheDefaultsForOptionsOutOfRange) {
  // For this call a timeout of 30 is out of range and leaves 99 in place, although SetRpcTimeout
  // accepts 30. The first value shown to take effect here is 31.
  const StartupOptions options{
      .rpcTimeout = 30, .dbPutThresholdMB = -1, .dbPutThresholdSec = -1, .blQueueSizeMB = -1};
  // Two threads start the client at once and both must succeed. They pass the same options, so it
  // does not matter which comes first. The thread is joined before options goes out of scope, as
  // it is declared later.
  std::jthread other([&] { EXPECT_EQ(InitializeClient(options), 0); });
  ASSERT_EQ(InitializeClient(options), 0);

  EXPECT_EQ(RpcBinding::timeoutSeconds_, 99);
  EXPECT_EQ(PUT_BUFFER_MEMORY_THRESHOLD, 32u << 20);
  EXPECT_EQ(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL, 3);
  EXPECT_EQ(BLQueueSizeMB, 128u << 20);
}

TEST(Startup, CanBeRepeatedAfterAFailure) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan needs descriptors of its own to check each new kind of object, and there are none here.
  GTEST_SKIP() << "needs a process without free descriptors";
#endif
  rlimit descriptors;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  // Only the soft limit drops to 0. The hard limit stays, so that the process may raise the soft
  // one again.
  const rlimit none{0, descriptors.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // The result is kept and checked only after the limit is restored, so that the test framework
  // has descriptors again if it must report a failure.
  const int err = InitializeClient({});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &descriptors), 0);

  EXPECT_EQ(err, -EMFILE);
  EXPECT_FALSE(ClientInitialized());
  EXPECT_EQ(InitializeClient({}), 0);
}

// Its writer threads and RPC thread stay with the parent, so a child must not believe it started.
TEST(Startup, FailsInAChildForkedFromAStartedProcess) {
  ASSERT_EQ(InitializeClient({}), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Kills a child that hangs, which the parent then sees as an end by signal and not as a normal
    // exit.
    alarm(10);
    const bool refused = !ClientInitialized() && InitializeClient({}) == -ENOTSUP &&
                         InitializeFirstStage() == -ENOTSUP;
    // Leaves without running the exit handlers inherited from the parent; the exit code carries
    // the result.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(ClientInitialized());
  EXPECT_EQ(InitializeClient({}), 0);
}

TEST(Startup, RpcTimeoutIsSharedOutAmongTheTries) {
  // The order of the rows matters, as a refused value must leave the setting of the row before: 29
  // and 0 keep 9, and 905 keeps 99. Accepted values fit seconds / 3 - 1 in whole numbers: 30 gives
  // 9, 904 gives 300 and 300 gives 99.
  const struct {
    int seconds;
    int result;
    int error;
    int perTry;
  } steps[] = {{30, 0, 0, 9},    {29, -1, EINVAL, 9}, {0, -1, EINVAL, 9},
               {904, 0, 0, 300}, {300, 0, 0, 99},     {905, -1, EINVAL, 99}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.seconds);
    errno = 0;
    EXPECT_EQ(SetRpcTimeout(step.seconds), step.result);
    EXPECT_EQ(errno, step.error);
    EXPECT_EQ(RpcBinding::timeoutSeconds_, step.perTry);
  }
}

}  // namespace
}  // namespace tovi::fs::test
