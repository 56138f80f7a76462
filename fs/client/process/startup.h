// The library starts once for the process, in two stages, and is never torn down. The first stage
// brings up tracing, the RPC runtime and the process's identity. The second applies the caller's
// options and starts what writing files and tables needs.
//
// Thread-safe. After a failure the next call tries again. In a process forked from one where the
// library had begun to start, by either of them or any other start-up (RpcThr::RecordStart), both
// fail with -kErrForkedChild (fs/rpc/rpcthr.h): the child has none of its threads, everything it
// would start there is the parent's, and the start-up's locks may be held for ever by a thread
// that stayed behind.

#pragma once

#include <string>

namespace tovi::fs {

struct StartupOptions {
  // Pages of 8 KiB in the shared-memory pool. 0 asks for no pool; less than 2560 counts as 2560.
  int memPoolSize = 0;
  // FATAL, ERROR, WARN, INFO, DEBUG or DEFAULT (everything), in any case: the client's modules
  // trace at that level and entries are printed as they are made. Any other text changes nothing.
  std::string trace = {};
  bool disableLocalIO = false;
  bool aggregateWrites = true;
  int numWriterThreads = 0;
  // See SetRpcTimeout. 30 or less is ignored.
  int rpcTimeout = 0;

  // Each of the rest replaces a value of settings.h if it is positive.
  int dbPutThresholdMB = 0;
  int dbPutThresholdSec = 0;
  int dbPutBufSize = 0;
  int slowOpsThreshold = 0;
  int blQueueSizeMB = 0;
  int blFlags = 0;
};

// Runs both stages. Once that has succeeded, does nothing, whatever the options. Returns 0, or an
// error of either sign.
[[nodiscard]] int InitializeClient(const StartupOptions& options);

// Runs the first stage alone, which is all that key-value stores and identities need. Does nothing
// once InitializeClient has succeeded. Returns 0 or a negative error.
[[nodiscard]] int InitializeFirstStage();

// Whether InitializeClient has succeeded in this process: never in a forked child.
bool ClientInitialized();

}  // namespace tovi::fs
