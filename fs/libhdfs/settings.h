// The C interface's settings for the whole process, and its one-time start-up: core-site.xml's
// options, the library's two stages, the cluster list, the mount choice and the working directory.
//
// The settings are written before the first connection, by the preset calls and by `init`, and
// only read afterwards. They are atomic so that a late preset call races with nobody.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tovi::fs {

class FCClusterConfParser;

inline constexpr int kDefaultUmask = 022;
inline constexpr int kDefaultMemPoolSize = 2560;

// From core-site.xml. A chunk size of 0 lets the server choose.
inline std::atomic<uint64_t> chunkSize{0};
inline std::atomic<bool> chunkSizePresentInConf{false};
inline std::atomic<bool> disableNameCache{false};
inline std::atomic<int> globalUmask{kDefaultUmask};

// For the start-up.
inline std::atomic<bool> needHardMount{false};
// A time-out that hdfsSetRpcTimeout set, which the start-up must not undo. 0 for none.
inline std::atomic<int> presetRpcTimeout{0};
inline std::atomic<int> hdfsNumWriterThreads{0};
inline std::atomic<int> g_dbPutBufferMaxMemMb{0};
inline std::atomic<bool> g_skipCoreSiteXml{false};

// The clusters that connections name. Null until `init` has succeeded, and then never replaced.
FCClusterConfParser* ClusterList();

// Runs once for the process, when it first succeeds. `user` is not used. Returns 0 or a positive
// error, leaving the next call to try again. Its first call counts as the library's start
// (RpcThr::RecordStart): from then on, successful or not, it gives kErrForkedChild at once in a
// forked child.
[[nodiscard]] int init(const char* user);

// Reads core-site.xml into the settings. Returns 0, or -1 with `errno` when its last working
// directory is refused. A missing or malformed file is no error.
[[nodiscard]] int parseOptions();

// `mode` less the umask.
int getModeBits(int mode);

// The presets of an embedding program, SetDBClientOptions, are declared in hdfs.h.

}  // namespace tovi::fs
