#include "fs/common/trace/trace_buffer.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace tovi::fs {
namespace {

bool IsContinuous(GTraceMode mode) {
  return mode == GTraceMode::CONTINUOUS || mode == GTraceMode::CONTINUOUS_SHORT;
}

}  // namespace

int GTraceSingleThread::Initialize(const TraceOptions& options) {
  takeLocks_ = options.isFileClient;
  mode_ = options.mode;
  traceBufSize_ = std::max(options.size, kMinSize);
  return options.logFile != nullptr ? log_.Open(options.logFile, options.maxLogSize) : 0;
}

void GTraceSingleThread::SetHeader(TraceHeader header) {
  const auto lock = Lock();
  printer_.SetHeader(std::move(header));
}

void GTraceSingleThread::SetFile(FILE* fp) {
  const auto lock = Lock();
  log_.SetFile(fp);
}

void GTraceSingleThread::SetMode(GTraceMode mode) {
  const auto lock = Lock();
  if (mode == mode_) return;

  if (!IsContinuous(mode)) {
    log_.Write("Unsetting continuous mode\n");
  } else {
    log_.Write(mode == GTraceMode::CONTINUOUS ? "Setting continuous mode\n"
                                              : "Setting continuous short mode\n");
    log_.Write(HeaderLine());
  }
  DumpLocked();  // in the old mode, which knows whether the entries have been printed
  mode_ = mode;
}

int GTraceSingleThread::Resize(uint32_t size) {
  if (size < kMinSize) return EINVAL;
  const auto lock = Lock();
  if (size == traceBufSize_) return 0;

  EntryArea area;
  if (!area.Allocate(size)) {
    std::fprintf(stderr, "ERROR Failed to allocate new buffer of size %u while resizing", size);
    return ENOMEM;
  }
  oldArea_ = std::exchange(area_, std::move(area));
  traceBufSize_ = size;

  log_.Write("****** Resizing trace buffer new size is " + std::to_string(size) + " bytes.\n");
  log_.FlushOutput();
  return 0;
}

void GTraceSingleThread::Record(TraceEntry& entry) {
  const auto lock = Lock();
  if (AllocEntry(entry)) FlushEntry(entry);
}

void GTraceSingleThread::Dump() {
  const auto lock = Lock();
  DumpLocked();
}

size_t GTraceSingleThread::Print(std::span<char> buffer) {
  const auto lock = Lock();
  TextSink out(buffer);
  out.Append(HeaderLine());
  for (const EntryArea* area : {&area_, &oldArea_}) {
    area->WalkNewestFirst([&](const TraceEntry& entry) {
      out.Append(FullLine(entry));
      return !out.Overflowed();
    });
  }
  log_.Commit();  // the header of a file that rotation has just begun
  return out.Used();
}

std::unique_lock<std::mutex> GTraceSingleThread::Lock() {
  return takeLocks_ ? std::unique_lock(traceMtx_) : std::unique_lock<std::mutex>();
}

bool GTraceSingleThread::AllocEntry(TraceEntry& entry) {
  if (!area_.Allocated() && !area_.Allocate(traceBufSize_)) {
    std::fprintf(stderr, "ERROR Failed to allocate %u for trace buffer\n", traceBufSize_);
    std::fflush(stderr);
    return false;
  }
  if (!area_.HasRoomFor(entry)) DumpLocked();
  entry.timestamp = TraceTime::Now();  // under the lock, so that the lines are in time order
  area_.Append(entry);
  return true;
}

void GTraceSingleThread::FlushEntry(const TraceEntry& entry) {
  const bool force = entry.level <= TraceLevel::Err;
  if (!IsContinuous(mode_)) {
    if (force) DumpLocked();
    return;
  }
  log_.Write(mode_ == GTraceMode::CONTINUOUS ? FullLine(entry) : ShortLine(entry));
  log_.Commit();
  if (force) log_.FlushOutput();
}

void GTraceSingleThread::DumpLocked() {
  if (!IsContinuous(mode_)) {
    for (const EntryArea* area : {&oldArea_, &area_}) {
      area->WalkOldestFirst([this](const TraceEntry& entry) {
        log_.Write(FullLine(entry));
        return true;
      });
    }
  }
  oldArea_ = {};
  area_.Clear();
  log_.FlushOutput();
}

// Each new time text counts towards the next look at the log's size, so this is where it rotates.
void GTraceSingleThread::FormatTime(TraceTime time) {
  if (printer_.FormatTime(time)) RotateIfDue();
}

// A new file begins with the header, which carries the time last formatted.
void GTraceSingleThread::RotateIfDue() {
  if (log_.IsLogFileReachedLimit() && log_.RotateLog()) log_.Write(printer_.HeaderLine());
}

std::string_view GTraceSingleThread::HeaderLine() {
  if (printer_.Header()) FormatTime(printer_.Header()->startTime);
  return printer_.HeaderLine();
}

std::string_view GTraceSingleThread::FullLine(const TraceEntry& entry) {
  FormatTime(entry.timestamp);
  return printer_.FullLine(entry, entry.fmt);
}

// A short line has a time only once a second, so the log's size is looked at less often.
std::string_view GTraceSingleThread::ShortLine(const TraceEntry& entry) {
  if (printer_.FormatShortTime(entry.timestamp)) {
    printer_.FormatTime(entry.timestamp);  // for the header of a new file
    RotateIfDue();
  }
  return printer_.ShortLine(entry, entry.fmt);
}

}  // namespace tovi::fs
