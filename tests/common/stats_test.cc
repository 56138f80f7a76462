/*
 * Checks the shared memory segment through which a server publishes its counters and another
 * program reads them. Creating replaces a segment that is too small but joins one that fits, while
 * attaching never makes one. The last test checks the format of the build version strings.
 */
#include "fs/common/stats.h"

#include <sys/shm.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "fs/common/scope_exit.h"
#include "tovi/build_version.h"

namespace tovi::fs::test {
namespace {

// Makes a segment of `size` bytes under a key that nobody else has, and returns the key.
int ClaimKey(size_t size) {
  constexpr int kKeysPerProcess = 256;
  // Gives each process its own stretch of keys: process 1000 starts at 256000, process 1001 at
  // 256256. Taken keys are skipped.
  int key = getpid() * kKeysPerProcess;
  while (shmget(key, size, IPC_CREAT | IPC_EXCL | 0600) < 0 && errno == EEXIST) ++key;
  return key;
}

// Size 0 finds a segment of any size. If it is already gone, both calls just fail.
void RemoveSegment(int key) { shmctl(shmget(key, 0, 0), IPC_RMID, nullptr); }

TEST(Stats, ATooSmallSegmentIsReplacedAndAFittingOneShared) {
  const int key = ClaimKey(16);
  const ScopeExit remove([key] { RemoveSegment(key); });

  Stats* server = Stats::CreateShm(key, Stats::MaxStatsSize);
  ASSERT_NE(server, nullptr);
  ++server->rpc.callsMade;
  server->dbrepl.bucketsSent += 7;

  const auto* tool = reinterpret_cast<uint64_t*>(Stats::AttachShm(key, sizeof(Stats)));
  ASSERT_NE(tool, nullptr);
  // Readers find counters by position, so these indexes pin the layout: callsMade at byte 1136,
  // bucketsSent at byte 2072.
  EXPECT_EQ(tool[142], 1u);
  EXPECT_EQ(tool[259], 7u);

  Stats* restarted = Stats::CreateShm(key, Stats::MaxStatsSize);
  ASSERT_NE(restarted, nullptr);
  // The count survives because the fitting segment is joined, not cleared.
  EXPECT_EQ(restarted->rpc.callsMade.Get(), 1u);
}

TEST(Stats, AttachingNeedsASegmentOfThatSize) {
  const int key = ClaimKey(16);
  const ScopeExit remove([key] { RemoveSegment(key); });

  testing::internal::CaptureStdout();
  EXPECT_EQ(Stats::AttachShm(key, sizeof(Stats)), nullptr);
  RemoveSegment(key);
  EXPECT_EQ(Stats::AttachShm(key, sizeof(Stats)), nullptr);
  const std::string failed = "***shmget failed, key " + std::to_string(key);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            failed + ", errno 22\n" + failed + ", errno 2\n");
}

TEST(BuildVersion, TheIdHoldsTheVersionAndTheRevision) {
  const std::string version = getToviBuildVersion();
  EXPECT_THAT(version, testing::MatchesRegex("([0-9]+\\.){4}.+"));
  EXPECT_THAT(getToviBuildVersionId(), testing::MatchesRegex("[$]Id: tovi-version: " + version +
                                                             " [0-9]+:[0-9a-f]{12} [$]"));
}

}  // namespace
}  // namespace tovi::fs::test
