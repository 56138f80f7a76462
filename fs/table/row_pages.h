#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/common/string_ref.h"

namespace tovi::fs {

// The encoded rows of one put buffer, one after another, in pages that are taken as they fill and
// given back with the object. How many bytes a row declared does not matter here.
//
// Used by one thread at a time.
class RowPages {
 public:
  RowPages() = default;
  RowPages(const RowPages&) = delete;
  RowPages& operator=(const RowPages&) = delete;
  ~RowPages();

  void Append(StringRef bytes);
  // For RowColEncoder::Init, with the pages as `arg`.
  static void Print(void* pages, const char* bytes, size_t len);

  size_t size() const { return size_; }
  size_t NumPages() const { return pages_.size(); }

  // The XOR checksum of the bytes [start, end), with words counted from `start`.
  uint32_t Checksum(size_t start, size_t end) const;
  // Vectors that describe the bytes [start, end) in place.
  std::vector<iovec> Map(size_t start, size_t end) const;

 private:
  // All full but the last.
  std::vector<iovec> pages_;
  size_t size_ = 0;
};

}  // namespace tovi::fs
