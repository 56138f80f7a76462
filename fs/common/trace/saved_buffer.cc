/*
 * Decodes a saved trace area back into text. SetBuffer loads the raw bytes, and LoadFormats the
 * table that maps format addresses to texts. Dump loads the table itself and prints to standard
 * output, while Print fills the caller's buffer and needs LoadFormats first. Both walk the area
 * and pass each entry through Line, which looks up its format and lets the printer do the rest.
 */
#include "fs/common/trace/saved_buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "fs/common/scope_exit.h"

namespace tovi::fs {
namespace {

constexpr size_t kMaxLineLength = 511;
constexpr size_t kMaxFormatLength = 255;

// The next line, cut to kMaxLineLength and without its end. None at the end of the file.
std::optional<std::string> ReadLine(FILE* file) {
  // Kept as an int, so that a byte of 0xff is not mistaken for the end of the file. A blank line
  // gives an empty string, not none.
  int c = std::getc(file);
  if (c == EOF) return std::nullopt;
  std::string line;
  for (; c != EOF && c != '\n'; c = std::getc(file)) {
    // The rest of a long line is read but dropped, so the next call starts at the next line.
    if (line.size() < kMaxLineLength) line.push_back(static_cast<char>(c));
  }
  return line;
}

}  // namespace

int SavedTraceBuffer::SetBuffer(const char* file, uint32_t size, const AreaOffsets& offsets) {
  // Emptied first and filled only after a complete read, so no failure leaves old or partial data
  // behind.
  area_ = {};
  if (file == nullptr || size == 0) return EINVAL;

  FILE* in = std::fopen(file, "re");
  if (in == nullptr) {
    std::printf("ERROR in reading trace data. Invalid file : %s\n", file);
    return EINVAL;
  }
  const ScopeExit closeFile([in] { std::fclose(in); });

  EntryArea area;
  if (!area.Allocate(size)) {
    std::printf("ERROR in reading trace data. Failed to allocate %u for trace buffer\n", size);
    return ENOMEM;
  }
  const size_t got = std::fread(area.Bytes().data(), 1, size, in);
  if (got < size) {
    std::printf("ERROR in reading trace data. Failed to read %u bytes. instead read %zu bytes\n",
                size, got);
    return EINVAL;
  }
  area.SetOffsets(offsets);
  area_ = std::move(area);
  return 0;
}

int SavedTraceBuffer::LoadFormats(const char* file, int lines) {
  formats_.clear();
  if (file == nullptr || lines < 0) return EINVAL;

  FILE* in = std::fopen(file, "re");
  if (in == nullptr) {
    std::printf("ERROR in dumping trace data. Invalid format string file : %s\n", file);
    return EINVAL;
  }
  const ScopeExit closeFile([in] { std::fclose(in); });

  std::vector<Format> formats;
  for (int got = 0; got < lines; ++got) {
    const std::optional<std::string> line = ReadLine(in);
    if (!line) {
      std::printf(
          "ERROR in dumping trace data. Failed to read %d lines instead read %d lines : %s\n",
          lines, got, file);
      return EINVAL;
    }
    formats.push_back(ParseFormatLine(*line));
  }
  formats_ = std::move(formats);
  return 0;
}

int SavedTraceBuffer::Dump(const char* file, int lines) {
  if (const int err = LoadFormats(file, lines)) return err;

  const bool intact = area_.WalkOldestFirst([this](const TraceEntry& entry) {
    const std::string_view line = Line(entry);
    // A found format gives at least a line end, so an empty line can only mean a missing format.
    if (line.empty()) {
      std::printf("No fmt string found for %p\n", entry.fmt);
      DumpFmts();
      return false;
    }
    // Written by length, because the line has no terminator.
    std::fwrite(line.data(), 1, line.size(), stdout);
    return true;
  });
  if (!intact) std::printf("ERROR in dumping trace data. The trace buffer is damaged\n");
  std::fflush(stdout);
  return intact ? 0 : EINVAL;
}

size_t SavedTraceBuffer::Print(std::span<char> buffer) {
  TextSink out(buffer);
  area_.WalkNewestFirst([&](const TraceEntry& entry) {
    const std::string_view line = Line(entry);
    out.Append(line);
    // A text that exactly fills the buffer counts as overflowed too, since its terminator needs a
    // byte.
    return !line.empty() && !out.Overflowed();
  });
  return out.Used();
}

SavedTraceBuffer::Format SavedTraceBuffer::ParseFormatLine(const std::string& line) {
  constexpr int kHexadecimal = 16;
  Format format;
  // The number ends at the blank: "0x4a10 open %s" gives the key 0x4a10 and the text "open %s". A
  // line without a number gives a null key. Keys are only compared or printed, never followed.
  format.key = reinterpret_cast<const void*>(std::strtoull(line.c_str(), nullptr, kHexadecimal));
  const size_t blank = line.find(' ');
  if (blank != std::string::npos) format.val = line.substr(blank + 1, kMaxFormatLength);
  return format;
}

const std::string* SavedTraceBuffer::LookupFmtStr(const void* key) {
  if (key == nullptr) return nullptr;  // the key of the empty lines, which match nothing
  for (size_t i = 0; i < formats_.size(); ++i) {
    // Starts at the last hit and wraps around: with five formats and a last hit at 3, the rows are
    // 3, 4, 0, 1, 2. The remainder also keeps an index left from a longer, earlier table in range.
    // An empty table never gets here, so there is no division by zero.
    const size_t row = (lookupIndex_ + i) % formats_.size();
    if (formats_[row].key != key) continue;
    lookupIndex_ = row;
    return &formats_[row].val;
  }
  return nullptr;
}

void SavedTraceBuffer::DumpFmts() const {
  std::printf("-------- Format String Dump --------\n");
  for (const Format& format : formats_) std::printf("%p %s\n", format.key, format.val.c_str());
}

std::string_view SavedTraceBuffer::Line(const TraceEntry& entry) {
  const std::string* format = LookupFmtStr(entry.fmt);
  if (format == nullptr) return {};
  // Must come before FullLine, which copies the time text as it finds it.
  printer_.FormatTime(entry.timestamp);
  return printer_.FullLine(entry, *format);
}

}  // namespace tovi::fs
