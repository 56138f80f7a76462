#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovi::fs {

class Arena;

// Refers to a key or a value that somebody else owns. It is a std::string_view, and converts to
// and from one freely. Keys are ordered by their unsigned bytes, with a prefix before the longer
// key; the comparison operators follow that order too.
class StringRef : public std::string_view {
 public:
  constexpr StringRef() = default;
  constexpr StringRef(std::string_view bytes) : std::string_view(bytes) {}
  constexpr StringRef(const char* text) : std::string_view(text) {}
  StringRef(const std::string& bytes) : std::string_view(bytes) {}
  StringRef(const void* data, size_t size)
      : std::string_view(static_cast<const char*>(data), size) {}

  void SetData(const void* data, size_t size) { *this = StringRef(data, size); }

  // -1, 0 or 1 as this key is below, equal to or above `other`.
  constexpr int cmp(StringRef other) const {
    const int order = compare(other);
    return (order > 0) - (order < 0);
  }
  constexpr bool equals(StringRef other) const { return *this == other; }

  // Whether this key lies in [start, end). An empty `end` is no bound.
  constexpr bool InRange(StringRef start, StringRef end) const {
    return cmp(start) >= 0 && (end.empty() || cmp(end) < 0);
  }

  // Points at a new copy of `src`; an empty one takes no memory. Without an arena the copy is on
  // the heap until ReleaseMem, so prefer a std::string where one will do.
  void CopyMem(StringRef src, Arena* arena = nullptr);
  // Frees a copy that CopyMem made on the heap, and becomes empty.
  void ReleaseMem();
};

}  // namespace tovi::fs

template <>
struct std::hash<tovi::fs::StringRef> : std::hash<std::string_view> {};
