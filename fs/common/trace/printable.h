#pragma once

#include <cstddef>
#include <string_view>

namespace tovi::fs {

// The room for one text in a trace entry, terminator included.
inline constexpr size_t kTraceTextBytes = 64;

// Writes as much of `src` as fits into `dst`, with the backslash and every unprintable byte as
// \xHH, or "(nil)" for no bytes. Terminates `dst` within `dstLen`, and returns it.
char* DumpPrintableString(const char* src, size_t srcLen, char* dst, size_t dstLen);

// Arbitrary bytes as the text of a trace site: TRACE(Debug, "key %s", Printable(key)).
class Printable {
 public:
  Printable(const void* bytes, size_t length) {
    DumpPrintableString(static_cast<const char*>(bytes), length, text_, sizeof(text_));
  }
  explicit Printable(std::string_view bytes) : Printable(bytes.data(), bytes.size()) {}

  operator const char*() const { return text_; }

 private:
  char text_[kTraceTextBytes];
};

}  // namespace tovi::fs
