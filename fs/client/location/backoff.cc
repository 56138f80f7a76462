/*
 * Puts the calling thread to sleep between two tries of a call and traces for how long.
 * DudaBackoff takes a length that grows with the count of tries, DudaBackoffDecreasing one from a
 * table, and both hand it to BackOff, which uses it only on a hard mount. DudaFastBackoff sleeps
 * one second itself until all DUDAs are checked, then defers to DudaBackoff.
 */
#include "fs/client/location/backoff.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr int kShortestSeconds = 1;
constexpr int kLongestSeconds = 90;
// By try; the last one repeats.
constexpr std::array kDecreasingSeconds{15, 5, 3};

void BackOff(int numTries, bool isHardMount, int hardMountSeconds) {
  const int seconds = isHardMount ? hardMountSeconds : kShortestSeconds;
  TRACE(Debug, "DudaBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
        numTries, isHardMount, seconds);
  SleepFor(std::chrono::seconds(seconds));
}

}  // namespace

void DudaBackoff(int numTries, bool isHardMount) {
  BackOff(numTries, isHardMount, std::min(numTries, kLongestSeconds));
}

void DudaBackoffDecreasing(int numTries, bool isHardMount) {
  // Try 1 gives row 0, 15 seconds; try 3 and later give row 2, 3 seconds. A count below 1 is
  // raised to 1, so the index stays inside the table.
  const int row = std::clamp<int>(numTries, 1, kDecreasingSeconds.size()) - 1;
  BackOff(numTries, isHardMount, kDecreasingSeconds[row]);
}

void DudaFastBackoff(bool allDudasChecked, int numTries, bool isHardMount) {
  TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);

  if (allDudasChecked) {
    TRACE(Debug, "DudaFastBackoff: doing regular backoff");
    DudaBackoff(numTries, isHardMount);
    return;
  }
  TRACE(Debug, "DudaFastBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
        numTries, isHardMount, kShortestSeconds);
  SleepFor(std::chrono::seconds(kShortestSeconds));
}

}  // namespace tovi::fs
