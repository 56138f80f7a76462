#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fs/common/trace/entry.h"
#include "fs/common/trace/text_sink.h"

namespace tovi::fs {

// Says whose trace a buffer holds. An empty text counts as none.
struct TraceHeader {
  std::string hostname;
  uint32_t ip = 0;
  uint32_t port = 0;
  uint32_t pid = 0;
  std::string program;
  std::string custmsg;  // printed in every full line in place of the module's name
  TraceTime startTime = {};
};

// Turns entries into lines. Trusts no field of an entry, and never follows its `fmt`: the caller
// gives the format. A line stays valid until the next is made.
//
// Not thread-safe.
class EntryPrinter {
 public:
  void SetHeader(TraceHeader header) { header_ = std::move(header); }
  const std::optional<TraceHeader>& Header() const { return header_; }

  // Sets the time of the full lines and header lines that follow. Returns whether that took a new
  // text: neighbouring entries often share one.
  bool FormatTime(TraceTime time);

  // Empty without a header.
  std::string_view HeaderLine();
  std::string_view FullLine(const TraceEntry& entry, std::string_view format);
  // Sets the time of the short lines that follow. Returns whether that took a new text, as only
  // the first line of each second carries one.
  bool FormatShortTime(TraceTime time);
  std::string_view ShortLine(const TraceEntry& entry, std::string_view format);

 private:
  static constexpr size_t kMaxLineBytes = 4096;  // a longer line is cut

  std::string_view EndLine(const TextSink& out);

  std::optional<TraceHeader> header_;
  int64_t prevSeconds_ = 0;
  std::optional<int64_t> prevTicks_;  // hundreds of microseconds; none while the text is stale
  char timeText_[sizeof("2000-01-01 00:00:00,0000")] = "";
  char shortTimeText_[sizeof("00:00:00 ")] = "";
  char line_[kMaxLineBytes];
};

}  // namespace tovi::fs
