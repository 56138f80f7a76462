#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovi::fs {

// The most buffers that one system call takes.
inline constexpr size_t kMaxIovPerCall = 1024;

uint64_t SumOfLengths(std::span<const iovec> buffers);

inline std::span<uint8_t> BytesOf(const iovec& buffer) {
  return {static_cast<uint8_t*>(buffer.iov_base), buffer.iov_len};
}

// A position in somebody else's buffers, whose descriptors it leaves as they are.
class IovCursor {
 public:
  IovCursor() = default;
  explicit IovCursor(std::span<const iovec> buffers) : buffers_(buffers) { Advance(0); }

  bool AtEnd() const { return buffers_.empty(); }
  // What is left of the current buffer; never empty. Not at the end.
  std::span<uint8_t> Current() const { return BytesOf(buffers_.front()).subspan(offset_); }

  // Describes as many of the next `maxBytes` as `window` can, and returns the part of it used.
  std::span<iovec> Peek(std::span<iovec> window, size_t maxBytes) const;
  void Advance(size_t bytes);

  // Copies as much as fits, moves past it and returns its length.
  size_t Fill(std::span<const uint8_t> bytes);

 private:
  std::span<const iovec> buffers_;
  size_t offset_ = 0;  // in the first of them
};

}  // namespace tovi::fs
