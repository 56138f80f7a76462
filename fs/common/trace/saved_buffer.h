#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fs/common/trace/entry_area.h"
#include "fs/common/trace/entry_printer.h"

namespace tovi::fs {

// Decodes the entry area of a trace buffer that was saved as raw bytes. The formats come from a
// second file, with one line for each: its address in the traced process as "%p" prints it, a
// blank, and its text. Neither file is trusted.
//
// For an offline tool: lines and errors go to standard output. Not thread-safe.
class SavedTraceBuffer {
 public:
  // Loads the first `size` bytes of `file`. Returns 0, EINVAL or ENOMEM; after a failure there is
  // nothing to decode.
  [[nodiscard]] int SetBuffer(const char* file, uint32_t size, const AreaOffsets& offsets);

  // Reads `lines` lines of the format file. Returns 0, or EINVAL when there are not that many.
  [[nodiscard]] int LoadFormats(const char* file, int lines);

  // Loads the formats and prints the entries, oldest first. An entry whose format is missing ends
  // the output with a list of the formats, and still gives 0. A damaged one ends it with EINVAL.
  [[nodiscard]] int Dump(const char* file, int lines);

  // Renders the entries, newest first, up to one that is damaged or whose format is not loaded.
  // Returns the length of the text, or that of `buffer` when the room ran out.
  size_t Print(std::span<char> buffer);

 private:
  struct Format {
    const void* key = nullptr;
    std::string val;
  };

  static Format ParseFormatLine(const std::string& line);
  const std::string* LookupFmtStr(const void* key);
  void DumpFmts() const;
  // Empty when the entry's format is missing.
  std::string_view Line(const TraceEntry& entry);

  EntryArea area_;
  EntryPrinter printer_;
  std::vector<Format> formats_;
  size_t lookupIndex_ = 0;  // the last hit: neighbouring entries mostly share their format
};

}  // namespace tovi::fs
