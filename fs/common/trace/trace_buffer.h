#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>

#include "fs/common/trace/entry_area.h"
#include "fs/common/trace/entry_printer.h"
#include "fs/common/trace/gtrace.h"
#include "fs/common/trace/trace_log.h"

namespace tovi::fs {

// One trace buffer and its output. In the buffered mode, entries are only copied, and become lines
// when the buffer is full, when an error entry arrives or when a dump is asked for. In the
// continuous modes each is printed at once. No entry is written out twice.
//
// Thread-safe if initialised with `isFileClient`; otherwise for one thread. Whoever traces during
// a dump waits for it.
class GTraceSingleThread {
 public:
  static constexpr uint32_t kMinSize = 1024;

  // Call once, before anything else. Memory is not taken until the first entry. Returns 0, or
  // EINVAL when the log file cannot be created.
  [[nodiscard]] int Initialize(const TraceOptions& options);

  void SetHeader(TraceHeader header);
  // Writes to `fp` from now on; the caller still owns it. Null changes nothing.
  void SetFile(FILE* fp);
  // Entering a continuous mode writes a note, the header and the entries held.
  void SetMode(GTraceMode mode);

  // Gives the buffer a new area. The entries of the present one stay until the next dump or
  // resize. Returns 0, EINVAL below kMinSize, or ENOMEM.
  [[nodiscard]] int Resize(uint32_t size);

  // Stamps the entry with the time and stores it.
  void Record(TraceEntry& entry);

  // Writes out the entries not yet printed, oldest first, and empties the buffer.
  void Dump();

  // Renders the header and then the entries, newest first, and keeps them. Returns the length of
  // the text, or that of `buffer` when the room ran out.
  size_t Print(std::span<char> buffer);

  // What a tool saves for SavedTraceBuffer. Not to be read while another thread traces.
  const EntryArea& Area() const { return area_; }

 private:
  std::unique_lock<std::mutex> Lock();

  // These need the lock.
  bool AllocEntry(TraceEntry& entry);
  void FlushEntry(const TraceEntry& entry);
  void DumpLocked();
  void FormatTime(TraceTime time);
  void RotateIfDue();
  std::string_view HeaderLine();
  std::string_view FullLine(const TraceEntry& entry);
  std::string_view ShortLine(const TraceEntry& entry);

  std::mutex traceMtx_;
  bool takeLocks_ = false;
  GTraceMode mode_ = GTraceMode::DEFAULT;
  uint32_t traceBufSize_ = kMinSize;
  EntryArea area_;
  EntryArea oldArea_;  // from a resize to the next dump
  EntryPrinter printer_;
  TraceLog log_;
};

}  // namespace tovi::fs
