/*
 * Checks and applies two process-wide limits: how long one RPC try may take, and how old a cached
 * location may grow. SetRpcTimeout traces around ApplyRpcTimeout, which turns the time for a whole
 * operation into the time for one try.
 */
#include "fs/client/process/settings.h"

#include <cerrno>

#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr int kMinRpcTimeout = 30;
// A soft mount makes three tries, with a second's pause between each two.
constexpr int kTries = 3;
constexpr int kPauseSeconds = 2;

int ApplyRpcTimeout(int seconds) {
  if (seconds < kMinRpcTimeout) {
    TRACE(Err, "seconds should be either 0 or >= %lld", kMinRpcTimeout);
    errno = EINVAL;
    return -1;
  }
  // The pauses come off first and the division rounds down: 30 gives (30 - 2) / 3 = 9 seconds a
  // try, and 300 gives 99.
  const int perTry = (seconds - kPauseSeconds) / kTries;
  if (perTry > RpcBinding::MaxTimeout) {
    errno = EINVAL;
    return -1;
  }
  RpcBinding::timeoutSeconds_ = perTry;
  return 0;
}

}  // namespace

bool LocationExpired(int64_t answeredAt) {
  // Loaded once, so that the test for 0 and the sum use the same value even if another thread
  // changes it. With a lifetime of 60, an answer from second 1000 is still good at 1060 and
  // expired at 1061.
  const uint32_t lifetime = expireCidCacheInSecs.load(std::memory_order_relaxed);
  return lifetime != 0 && answeredAt + lifetime < NowSeconds();
}

int SetRpcTimeout(int seconds) {
  TRACE(Debug, " -- Enter SetRpcTimeout -- %lld seconds", seconds);
  const int ret = ApplyRpcTimeout(seconds);
  TRACE(Debug, " -- Exit SetRpcTimeout -- %lld seconds, ret = %lld", seconds, ret);
  return ret;
}

}  // namespace tovi::fs
