#include "fs/libhdfs/settings.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/client/fcclusterconf.h"
#include "fs/client/process/core_site.h"
#include "fs/client/process/settings.h"
#include "fs/client/process/startup.h"
#include "fs/common/immortal.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/api_support.h"
#include "fs/rpc/rpcthr.h"
#include "hdfs.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(LibHdfsApiSupport, FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_CC);

constexpr int kAggregatedWriterThreads = 8;
constexpr int kWriterThreads = 32;

// Read only under the start-up's mutex.
int memPoolSize = kDefaultMemPoolSize;
std::string trace;
bool disableLocalIO = false;
bool jaggregateWrites = true;
bool umaskPresentInConf = false;
int rpcTimeout = 0;
int slowOpsThreshold = 0;
// The last "fs.tovi.threads", for the writer-thread rule.
std::optional<long> configuredThreads;

std::mutex initMutex;
std::atomic<bool> initDone{false};
std::atomic<FCClusterConfParser*> ccp{nullptr};

bool Is(const std::string& text, const char* expected) {
  return strcasecmp(text.c_str(), expected) == 0;
}

// As strtol in base 10: blanks and a sign first, anything after the digits ignored.
long Number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

std::optional<int> PositiveInt(const std::string& text) {
  const long value = Number(text);
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// Every key but "fs.tovi.working.dir", which may fail.
void ApplyProperty(const CoreSiteProperty& property) {
  const std::string& key = property.name;
  const std::string& value = property.value;

  if (Is(key, "fs.tovi.disable.namecache")) {
    if (Is(value, "true")) disableNameCache = true;
  } else if (Is(key, "fs.tovi.aggregate.writes")) {
    if (Is(value, "false")) jaggregateWrites = false;
  } else if (Is(key, "fs.tovi.threads")) {
    configuredThreads = Number(value);
  } else if (Is(key, "fs.tovi.shmpool.size")) {
    if (const std::optional<int> pages = PositiveInt(value)) memPoolSize = *pages;
  } else if (Is(key, "fs.tovi.rpc.timeout")) {
    if (const std::optional<int> seconds = PositiveInt(value); seconds && *seconds >= 30) {
      rpcTimeout = *seconds;
    }
  } else if (Is(key, "fs.tovi.trace")) {
    trace = value;
  } else if (Is(key, "fs.tovi.io.remoteonly")) {
    if (Is(value, "true")) disableLocalIO = true;
  } else if (Is(key, "fs.tovi.block.size") ||
             (Is(key, "dfs.block.size") && !chunkSizePresentInConf)) {
    if (const long long bytes = std::strtoll(value.c_str(), nullptr, 10); bytes > 0) {
      chunkSize = static_cast<uint64_t>(bytes);
      chunkSizePresentInConf = true;
    }
  } else if (Is(key, "dfs.umaskmode") || (Is(key, "dfs.umask") && !umaskPresentInConf)) {
    // Decimal, as it always was: 18 is the umask 022.
    if (const std::optional<int> umask = PositiveInt(value)) {
      globalUmask = *umask;
      umaskPresentInConf = true;
    }
  } else if (Is(key, "fs.tovi.slowops.threshold")) {
    if (const std::optional<int> millis = PositiveInt(value)) slowOpsThreshold = *millis;
  }
}

void ApplyWriterThreadRule() {
  if (hdfsNumWriterThreads != 0) return;
  if (configuredThreads && *configuredThreads > 0 && *configuredThreads <= INT_MAX) {
    hdfsNumWriterThreads = static_cast<int>(*configuredThreads);
  } else {
    hdfsNumWriterThreads = jaggregateWrites ? kAggregatedWriterThreads : kWriterThreads;
  }
}

// With the mutex held.
int InitLocked() {
  if (const int err = InitGT()) return Positive(err);
  if (!g_skipCoreSiteXml && parseOptions() != 0) return errno;
  // Also after a host's presets: without writer threads no file would ever be written.
  ApplyWriterThreadRule();

  if (const int err = InitializeClient({.memPoolSize = memPoolSize,
                                        .trace = trace,
                                        .disableLocalIO = disableLocalIO,
                                        .aggregateWrites = jaggregateWrites,
                                        .numWriterThreads = hdfsNumWriterThreads,
                                        .rpcTimeout = rpcTimeout,
                                        .dbPutThresholdMB = g_dbPutBufferMaxMemMb,
                                        .slowOpsThreshold = slowOpsThreshold})) {
    return Positive(err);
  }
  // The start-up sets its default time-out, which must not undo the program's.
  if (const int seconds = presetRpcTimeout; seconds != 0) SetRpcTimeout(seconds);

  if (ccp == nullptr) {
    // Read now, when TOVI_HOME is settled; the clusters' clients live as long as the process.
    static Immortal<FCClusterConfParser> clusters;
    ccp = &*clusters;
  }
  DisableHardMount(!needHardMount);

  if (WorkingDirectory().empty() && setWorkingDirectory("/user/$USERNAME") != 0) return errno;
  return 0;
}

}  // namespace

FCClusterConfParser* ClusterList() { return ccp.load(std::memory_order_acquire); }

int init(const char* /*user*/) {
  if (RpcThr::InForkedChild()) return kErrForkedChild;
  // Before the lock, which a thread may hold while another forks: the child must not wait for it.
  RpcThr::RecordStart();
  if (initDone) return 0;
  const std::lock_guard lock(initMutex);
  if (initDone) return 0;

  if (const int err = InitLocked()) {
    TRACE(Err, "libhdfs initialization failed, error %lld", err);
    return err;
  }
  initDone = true;
  return 0;
}

int parseOptions() {
  // The last working directory decides, so a later one may mend an earlier one.
  int workingDirErr = 0;
  for (const CoreSiteProperty& property : ReadCoreSite()) {
    // An empty value sets nothing.
    if (property.value.empty()) continue;
    if (Is(property.name, "fs.tovi.working.dir")) {
      workingDirErr = setWorkingDirectory(property.value.c_str()) != 0 ? errno : 0;
    } else {
      ApplyProperty(property);
    }
  }
  if (workingDirErr == 0) return 0;
  errno = workingDirErr;
  return -1;
}

int getModeBits(int mode) { return mode & ~globalUmask; }

void SetDBClientOptions(JNIEnv_* /*env*/, GTrace* gt, int numThreads, int dbPutBufferMaxMemMb,
                        const bool* doHardMount) {
  if (RpcThr::InForkedChild()) {
    errno = kErrForkedChild;
    return;
  }
  // The trace that it may put in place is the library's from now on.
  RpcThr::RecordStart();
  if (numThreads != 0) static_cast<void>(hdfsSetThreads(numThreads));
  if (doHardMount != nullptr) needHardMount = *doHardMount;
  g_dbPutBufferMaxMemMb = dbPutBufferMaxMemMb;
  g_skipCoreSiteXml = true;
  if (gt != nullptr) static_cast<void>(InitGT(gt));
}

}  // namespace tovi::fs
