// The trace object and its controls. Code that only traces includes trace.h.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fs/common/trace/fileids.h"
#include "fs/common/trace/gtracelevel.h"
#include "fs/common/trace/modules.h"

namespace tovi::fs {

class GTraceSingleThread;
struct TraceArguments;

// Where an entry comes from. Small enough to travel in one register.
struct alignas(uint64_t) TraceSite {
  FileId fileId;
  uint16_t line;
  Module module;
  TraceLevel level;
};

struct TraceOptions {
  uint32_t size = 2 << 20;  // bytes for each buffer
  GTraceMode mode = GTraceMode::DEFAULT;
  // Threads share the buffers: each takes a lock, and several get a flusher thread.
  bool isFileClient = true;
  const char* logFile = nullptr;  // null for standard error
  uint32_t maxLogSize = 1024;     // MiB, over all the files of one log
  uint8_t thrCount = 1;           // the number of buffers
};

using TraceCallback = void (*)(void* arg, int err);

// A level for each module, and the buffers that take the entries which the levels admit: one, or
// one for each dispatch queue.
//
// Thread-safe once initialised, if `isFileClient` is set. The object in `GT` is never destroyed.
class GTrace {
 public:
  // Starts with every module at its default level, and records nothing until initialised.
  GTrace();
  ~GTrace();

  // Call once. Several buffers log to `logFile`-0, -1 and so on. Returns 0, or EINVAL when a log
  // file cannot be created.
  [[nodiscard]] int Initialize(const TraceOptions& options);

  // Records an entry if its module's level admits it. `fmt` must live as long as the process.
  void Gtrace(TraceSite site, uint64_t uid, const char* fmt, const TraceArguments& arguments);

  // Fatal for a module outside the table.
  TraceLevel GetModuleLevel(Module module) const {
    if (module >= Module::Total) return TraceLevel::Fatal;
    return traceLevel_[static_cast<size_t>(module)].load(std::memory_order_relaxed);
  }
  void SetModuleLevel(Module module, TraceLevel level);

  // The administrator's form of SetModuleLevel: notes the request on standard error, and reports 0
  // or -EINVAL through `cb`.
  void SetTraceLevel(int module, int level, TraceCallback cb, void* cbarg);

  // Applies a caller's trace setting: a level name, or "DEFAULT" for everything, in any case. Sets
  // the client modules to that level and every buffer to continuous mode. Ignores any other text.
  void ApplyClientSetting(std::string_view setting);

  // Writes out and empties every buffer.
  void Dump();

  size_t NumBuffers() const { return thrCount_; }
  GTraceSingleThread& Buffer(size_t index);

 private:
  class Flusher;

  std::atomic<TraceLevel> traceLevel_[kNumModules];
  uint8_t thrCount_ = 0;
  std::unique_ptr<GTraceSingleThread[]> buffers_;
  std::unique_ptr<Flusher> flusher_;
};

// The process's trace object: null until InitGT, and then never replaced.
[[gnu::visibility("hidden")]] extern std::atomic<GTrace*> GT;

// Sets `GT`, unless it is set already: to the host's own initialised object if one is given, or
// else to the file client's, with one 2 MiB buffer in front of standard error. Thread-safe.
[[nodiscard]] int InitGT(GTrace* gt = nullptr);

// Writes out and empties every buffer of `GT`, if there is one.
void DumpTrace();

// The tracing-information request. There is none to give: reports 0 and leaves `resp` alone.
void GetTracingInfo(void* resp, TraceCallback cb, void* cbarg);

// Tells which dispatch queue the calling thread serves, and so which buffer it traces into when
// there are several. Other threads, and queues without a buffer, share buffer 0.
void SetTraceQueue(int queueId);

// The calling thread's kernel thread id.
uint64_t GetMyThreadId();

}  // namespace tovi::fs
