/*
 * Filters trace entries by module level and hands the admitted ones to a buffer chosen by the
 * calling thread's queue number. InitGT publishes one object in GT for the process, either the
 * host's or a default one made here. Initialize must come before entries can be recorded; with
 * several shared buffers it also starts a thread that dumps them at intervals. Level changes go
 * through SetModuleLevel, whichever control asked for them.
 */
#include "fs/common/trace/gtrace.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "fs/common/clock.h"
#include "fs/common/errors.h"
#include "fs/common/immortal.h"
#include "fs/common/thread.h"
#include "fs/common/trace/trace_buffer.h"

namespace tovi::fs {
namespace {

constexpr std::chrono::seconds kFlushInterval{60};
constexpr size_t kMaxNumberedLogNameLength = 255;

// The modules that a caller's trace setting governs.
constexpr Module kClientModules[] = {
    Module::Cidcache,
    Module::Client,
    Module::Fidcache,
    Module::Fidmap,
    Module::Inode,
    Module::JniCommon,
    Module::Shmem,
    Module::Table,
    Module::FSCommon,
    Module::LibHdfsApi,
    Module::LibHdfsApiSupport,
    Module::LibHdfsFCClusterconf,
    Module::Tabletcache,
    Module::BulkLoadClient,
};

// Zero until SetTraceQueue is called, so other threads trace into buffer 0.
thread_local size_t threadQueueId = 0;

bool EqualsIgnoringCase(std::string_view text, const char* name) {
  // The text need not be terminated. Comparing the lengths first keeps strncasecmp within it, and
  // keeps "INF" from matching "INFO".
  return text.size() == std::strlen(name) && strncasecmp(text.data(), name, text.size()) == 0;
}

std::optional<TraceLevel> LevelOfSetting(std::string_view setting) {
  if (EqualsIgnoringCase(setting, "DEFAULT")) return TraceLevel::Total;
  // A name's position is its level: "warn" is found at index 2, which is Warn.
  for (size_t level = 0; level < std::size(LevelInfo); ++level) {
    if (EqualsIgnoringCase(setting, LevelInfo[level])) return static_cast<TraceLevel>(level);
  }
  return std::nullopt;
}

int InitializeBuffer(GTraceSingleThread& buffer, size_t index, TraceOptions options) {
  std::string numbered;
  if (options.logFile != nullptr && options.thrCount > 1) {
    numbered = std::string(options.logFile) + "-" + std::to_string(index);
    numbered = numbered.substr(0, kMaxNumberedLogNameLength);
    // The string is declared outside this block so that the pointer stays valid until Initialize
    // returns.
    options.logFile = numbered.c_str();
  }
  return buffer.Initialize(options);
}

int CreateFileClientTrace() {
  auto gt = std::make_unique<GTrace>();
  // The default options ask for one buffer, so index 0 exists below and no flusher starts.
  if (const int err = gt->Initialize({})) {
    std::fprintf(stderr, "Failed to initialize trace buffer error: %s(%d)\n",
                 ErrorText(err).c_str(), err);
    return err;
  }
  TraceHeader header;
  header.program = "fileclient";
  header.startTime = TraceTime::Now();
  gt->Buffer(0).SetHeader(std::move(header));

  // Stored only once the header is set, so a thread that finds GT set sees a complete object.
  // Ownership ends here.
  GT.store(gt.release());
  return 0;
}

}  // namespace

// Dumps the buffers once a minute, so that the entries of a quiet queue do not sit unseen.
class GTrace::Flusher {
 public:
  ~Flusher() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the flusher's test
      // of the flag and its sleep.
      const std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    changed_.notify_one();
  }

  int Start(GTrace& gt) {
    return thread_.Start("tovi-trace", [this, &gt] { FlusherThread(gt); });
  }

 private:
  void FlusherThread(GTrace& gt) {
    std::unique_lock lock(mutex_);
    do {
      // The mutex is held during the dump, so the destructor waits for a running dump before it
      // can set the flag.
      gt.Dump();
    } while (
        !WaitUntil(changed_, lock, SteadyNow() + kFlushInterval, [this] { return shutdown_; }));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool shutdown_ = false;
  Thread thread_;  // last, so that it is joined first
};

constinit std::atomic<GTrace*> GT{nullptr};

GTrace::GTrace() {
  for (size_t module = 0; module < kNumModules; ++module) {
    traceLevel_[module] = ModuleInfo(static_cast<Module>(module)).defaultLevel;
  }
}

// Defined here because the header only declares Flusher and GTraceSingleThread, and deleting them
// needs the full types. The members go in reverse order, so the flusher ends while the buffers
// still exist.
GTrace::~GTrace() = default;

int GTrace::Initialize(const TraceOptions& options) {
  if (options.thrCount == 0) return EINVAL;
  // Kept local until every buffer is ready. If one fails, thrCount_ stays 0 and Gtrace goes on
  // dropping entries.
  auto buffers = std::make_unique<GTraceSingleThread[]>(options.thrCount);
  for (size_t i = 0; i < options.thrCount; ++i) {
    if (const int err = InitializeBuffer(buffers[i], i, options)) return err;
  }
  buffers_ = std::move(buffers);
  thrCount_ = options.thrCount;

  if (thrCount_ == 1 || !options.isFileClient) return 0;
  // Comes after buffers_ and thrCount_ are set, since the new thread dumps at once and reads both.
  flusher_ = std::make_unique<Flusher>();
  return flusher_->Start(*this);
}

void GTrace::Gtrace(TraceSite site, uint64_t uid, const char* fmt,
                    const TraceArguments& arguments) {
  // Numbers rise as severity falls: a module at Info (3) takes Warn (2) and drops Debug (4).
  if (thrCount_ == 0 || site.level > GetModuleLevel(site.module)) return;

  TraceEntry entry;
  entry.level = site.level;
  entry.module = site.module;
  entry.fileId = site.fileId;
  entry.lineNo = site.line;
  entry.userDefID = uid;
  entry.fmt = fmt;
  entry.SetArguments(arguments);
  // With four buffers, queue 2 uses buffer 2 and queue 7 uses buffer 0.
  buffers_[threadQueueId < thrCount_ ? threadQueueId : 0].Record(entry);
}

void GTrace::SetModuleLevel(Module module, TraceLevel level) {
  if (module >= Module::Total) return;
  traceLevel_[static_cast<size_t>(module)].store(level, std::memory_order_relaxed);
}

void GTrace::SetTraceLevel(int module, int level, TraceCallback cb, void* cbarg) {
  std::fprintf(stderr, "SetTrace(%d, %d)", module, level);
  // Tested as integers, before the casts: 256 would wrap to 0 in a one-byte enumeration and pass
  // for the first module. Total is refused as a level here.
  const bool valid = module >= 0 && module < static_cast<int>(Module::Total) && level >= 0 &&
                     level < static_cast<int>(TraceLevel::Total);
  if (valid) SetModuleLevel(static_cast<Module>(module), static_cast<TraceLevel>(level));
  cb(cbarg, valid ? 0 : -EINVAL);
}

void GTrace::ApplyClientSetting(std::string_view setting) {
  const std::optional<TraceLevel> level = LevelOfSetting(setting);
  if (!level) return;
  for (const Module module : kClientModules) SetModuleLevel(module, *level);
  // Before Initialize there are no buffers, so only the levels change.
  for (size_t i = 0; i < thrCount_; ++i) buffers_[i].SetMode(GTraceMode::CONTINUOUS);
}

void GTrace::Dump() {
  for (size_t i = 0; i < thrCount_; ++i) buffers_[i].Dump();
}

// The index is not checked and must be below NumBuffers().
GTraceSingleThread& GTrace::Buffer(size_t index) { return buffers_[index]; }

int InitGT(GTrace* gt) {
  static Immortal<std::mutex> mutex;
  // Makes the test and the store one step, so two simultaneous callers cannot both create an
  // object.
  const std::lock_guard lock(*mutex);
  // A later call still returns 0, but an object passed to it is not taken over and stays the
  // caller's.
  if (GT.load() != nullptr) return 0;
  if (gt == nullptr) return CreateFileClientTrace();
  GT.store(gt);
  return 0;
}

void DumpTrace() {
  if (GTrace* gt = GT.load()) gt->Dump();
}

void GetTracingInfo(void* /*resp*/, TraceCallback cb, void* cbarg) { cb(cbarg, 0); }

// A negative id becomes a huge unsigned number, beyond any buffer count, and so leads to buffer 0.
void SetTraceQueue(int queueId) { threadQueueId = queueId; }

uint64_t GetMyThreadId() {
  // Kept for each thread, so the system call is made once in each.
  thread_local const pid_t id = gettid();
  return id;
}

}  // namespace tovi::fs
