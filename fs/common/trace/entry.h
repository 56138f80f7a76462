#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/trace/arguments.h"
#include "fs/common/trace/fileids.h"
#include "fs/common/trace/gtracelevel.h"
#include "fs/common/trace/modules.h"

namespace tovi::fs {

struct TraceTime {
  static TraceTime Now();

  int64_t seconds;  // since the epoch
  int64_t micros;
};

// One recorded event. A buffer holds the head and the first `length` words of `data`, and saved
// buffers hold the same bytes, so the layout is fixed.
struct TraceEntry {
  static constexpr size_t kHeadBytes = 48;
  static constexpr size_t kMaxWords = 32;

  // Sets `type`, `length` and `data`.
  void SetArguments(const TraceArguments& arguments);
  // Adds the entry's texts and numbers to `arguments`, which then refers to the entry. False when
  // `type` and `length` describe no list of arguments.
  [[nodiscard]] bool GetArguments(TraceArguments& arguments) const;

  size_t StoredBytes() const { return kHeadBytes + length * sizeof(uint64_t); }

  TraceLevel level;
  Module module;
  uint8_t length;  // in words
  uint8_t type;    // the kind and order of the arguments; 0 for none
  FileId fileId;
  uint16_t lineNo;
  uint32_t nextEntry;  // the offset just past this entry
  uint32_t prevEntry;  // the offset of the entry before; 0 for the first
  TraceTime timestamp;
  uint64_t userDefID;        // the caller id
  const char* fmt;           // in a saved buffer, an address in another process
  uint64_t data[kMaxWords];  // the texts, in slots of eight words, and then the numbers
};

static_assert(offsetof(TraceEntry, data) == TraceEntry::kHeadBytes);

}  // namespace tovi::fs
