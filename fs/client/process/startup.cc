/*
 * Brings the library up once for the process, behind one mutex and one flag. InitializeClient runs
 * common_init and then hadoop_common_init, and sets `clientInit` only when both have succeeded;
 * InitializeFirstStage runs common_init alone and leaves the flag as it is. A failed start
 * therefore repeats the stages from the top, which is why their steps must bear repetition. The
 * options end up in the atomics of settings.h, in the page pool and in the write queue.
 */
#include "fs/client/process/startup.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "fs/client/identity/credentials.h"
#include "fs/client/identity/user_names.h"
#include "fs/client/io/shmem.h"
#include "fs/client/io/writequeue.h"
#include "fs/client/process/settings.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/rpcthr.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr int kDefaultRpcTimeout = 300;
constexpr int kLargestIgnoredRpcTimeout = 30;
constexpr uint64_t kBytesPerMB = 1 << 20;

std::mutex clientInitMutex;
std::atomic<bool> clientInit{false};

void SetClientIds() {
  const std::vector<uint32_t> ips = RpcThr::GetLocalIpAddresses();
  // Without a local address the upper half is 0 and the process id alone tells clients apart. For
  // process 0x1234 the lower halves are 0x00001234 for reads and 0x12340000 for scans.
  const uint64_t host = ips.empty() ? 0 : uint64_t{ips.front()} << 32;
  const auto pid = static_cast<uint32_t>(getpid());
  ReadaheadClientId = host | pid;
  ScanaheadClientId = host | static_cast<uint32_t>(pid << 16);
}

// The first stage. Every step can be repeated.
int common_init() {
  // InitGT may fail with either sign, while callers of the first stage are promised a negative
  // error.
  if (const int err = InitGT()) return -std::abs(err);

  if (const int port = RpcThr::Initialize(0); port < 0) {
    std::fprintf(stderr, "Failed to initialize Rpc, error %s(%d)\n", STRERROR(port).c_str(), port);
    return port;
  }
  SetClientIds();
  SetRpcTimeout(kDefaultRpcTimeout);

  const int err = InitCreds();
  if (err != 0) TRACE(Err, "Failed to initialize credentials, error: %lld", err);
  return err;
}

void ApplyTableOptions(const StartupOptions& options) {
  if (options.dbPutThresholdMB > 0) {
    // kBytesPerMB is 64 bits wide, so the product is too: 4096 MB gives 2^32 bytes, which an int
    // could not hold.
    PUT_BUFFER_MEMORY_THRESHOLD = options.dbPutThresholdMB * kBytesPerMB;
  }
  if (options.dbPutThresholdSec > 0) PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = options.dbPutThresholdSec;
  if (options.dbPutBufSize > 0) TARGET_PUTBUFFER_SIZE = options.dbPutBufSize;
  TRACE(Debug, "PutBuffer memory threshold=%llu flush interval=%lld size=%llu",
        PUT_BUFFER_MEMORY_THRESHOLD, PUT_BUFFER_PERIODIC_FLUSH_INTERVAL, TARGET_PUTBUFFER_SIZE);

  if (options.blQueueSizeMB > 0) BLQueueSizeMB = options.blQueueSizeMB * kBytesPerMB;
  if (options.blFlags > 0) BLflags = options.blFlags;
  // Shows the options as they were passed, so 0 here means that the earlier value stays in force.
  TRACE(Debug, "BulkLoader queueSz= %lldMB flags=%lld", options.blQueueSizeMB, options.blFlags);

  if (options.slowOpsThreshold > 0) slowOpsTraceThreshold = options.slowOpsThreshold;
}

void ApplyCacheExpiryVariable() {
  const char* text = std::getenv("TOVI_CIDCACHE_EXPIRE_SECS");
  if (text == nullptr) return;
  const long seconds = std::strtol(text, nullptr, 10);
  TRACE(Debug, "CidCache expiry = %lld", seconds);
  // 0 keeps locations for ever, and text that does not start with a number also parses as 0.
  SetExpireCidCacheInSecs(static_cast<uint32_t>(seconds));
}

int CreatePagePool(int memPoolSize) {
  // 0 must bypass the minimum, or a caller that wants no pool would get one: 0 stays 0, 100
  // becomes 2560 and 5000 stays 5000. The sizes that come back, not the request, are what the pool
  // is made with.
  const ShmemSize size =
      getEnvShMemVariables(memPoolSize == 0 ? 0 : std::max(memPoolSize, Shmem::kMinPages));
  TRACE(Debug, "shmemsize: %d raSize: %d", size.pages, size.raPages);
  const int err = shmem->Init(size.pages, size.raPages);
  if (err != 0) {
    std::fprintf(stderr, "shmem init of %d pages failed, error: %s(%d)\n", size.pages,
                 STRERROR(err).c_str(), err);
  }
  return err;
}

// The second stage. What can fail comes first, and does nothing once it has succeeded.
int hadoop_common_init(const StartupOptions& options) {
  // A failure in these two steps returns before any of the options below has changed a setting.
  if (const int err = CreatePagePool(options.memPoolSize)) return err;
  if (const int err = g_WriteQueue->Init(options.numWriterThreads)) return err;

  // Replaces the default that common_init has just set, so the first stage must have run before.
  if (options.rpcTimeout > kLargestIgnoredRpcTimeout) SetRpcTimeout(options.rpcTimeout);
  GT.load()->ApplyClientSetting(options.trace);
  SizeLookupBuffers();

  // The option can only switch local I/O off; false leaves the setting alone. `aggregateWrites`
  // below is assigned either way.
  if (options.disableLocalIO) configuredLocalIO = false;
  aggregateWrites = options.aggregateWrites;

  ApplyTableOptions(options);
  ApplyCacheExpiryVariable();
  return 0;
}

}  // namespace

int InitializeClient(const StartupOptions& options) {
  // Must come before the lock: a child may have inherited the mutex locked by a thread that does
  // not exist there, and would wait for ever.
  if (RpcThr::InForkedChild()) return -kErrForkedChild;
  // Recorded before any work, so that a child forked halfway through the start is recognized too.
  RpcThr::RecordStart();
  if (clientInit) return 0;
  const std::lock_guard lock(clientInitMutex);
  // Another thread may have finished the start while this one waited for the lock.
  if (clientInit) return 0;

  if (const int err = common_init()) return err;
  if (const int err = hadoop_common_init(options)) return err;
  // Set last, because callers that see it true skip the lock and rely on both stages being
  // complete.
  clientInit = true;
  return 0;
}

int InitializeFirstStage() {
  if (RpcThr::InForkedChild()) return -kErrForkedChild;
  RpcThr::RecordStart();
  if (clientInit) return 0;
  const std::lock_guard lock(clientInitMutex);
  // The flag stays false after a first stage alone, so each such call runs common_init again until
  // InitializeClient has succeeded.
  return clientInit ? 0 : common_init();
}

bool ClientInitialized() { return clientInit && !RpcThr::InForkedChild(); }

}  // namespace tovi::fs
