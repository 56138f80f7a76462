#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "fs/common/trace/entry.h"

namespace tovi::fs {

// What describes an area beside its bytes.
struct AreaOffsets {
  uint32_t current = 0;    // the end of the used part
  uint32_t next = 0;       // only carried along with a saved buffer
  uint32_t prev = 0;       // the newest entry
  uint32_t lastEntry = 0;  // the newest entry before a wrap; 0 except in a saved buffer
};

// Trace entries that lie back to back in one block of memory. The walks check every offset and
// length, so the bytes may come from a file.
//
// Not thread-safe.
class EntryArea {
 public:
  // Returns whether the walk is to go on.
  using Visitor = std::function<bool(const TraceEntry&)>;

  // Replaces the area with an empty one. False, with no area left, when memory is short.
  [[nodiscard]] bool Allocate(uint32_t size);
  bool Allocated() const { return bytes_ != nullptr; }

  // The last byte is never used.
  bool HasRoomFor(const TraceEntry& entry) const {
    return offsets_.current + entry.StoredBytes() < size_;
  }
  // Sets the entry's links and stores it. There must be room.
  void Append(TraceEntry& entry);
  void Clear() { offsets_ = {}; }

  // Both return false when they stopped at a damaged entry.
  bool WalkOldestFirst(const Visitor& visit) const;
  bool WalkNewestFirst(const Visitor& visit) const;

  std::span<std::byte> Bytes() const { return {bytes_.get(), size_}; }
  const AreaOffsets& Offsets() const { return offsets_; }
  void SetOffsets(const AreaOffsets& offsets) { offsets_ = offsets; }

 private:
  bool Read(uint32_t offset, TraceEntry& entry) const;
  bool WalkBackFrom(uint32_t offset, const Visitor& visit) const;

  std::unique_ptr<std::byte[]> bytes_;
  uint32_t size_ = 0;
  AreaOffsets offsets_;
};

}  // namespace tovi::fs
