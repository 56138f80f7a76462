#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>

namespace tovi::fs {

// The sum of the vectors' lengths.
inline size_t TotalLength(std::span<const iovec> vectors) {
  size_t total = 0;
  for (const iovec& vector : vectors) total += vector.iov_len;
  return total;
}

// Treats scattered buffers as one sequence of bytes. It remembers where the last call ended, so
// that going through the sequence in order never searches.
//
// Owns neither the vectors nor their buffers. Used by one thread at a time. A range that passes
// the total length stops the process: check lengths that come from outside first.
class IOVHandler {
 public:
  IOVHandler() = default;
  explicit IOVHandler(std::span<const iovec> vectors) { Init(vectors, TotalLength(vectors)); }

  // Starts over on the first `totalLen` bytes of `vectors`.
  void Init(std::span<const iovec> vectors, size_t totalLen);

  size_t TotalLen() const { return totalLen_; }

  // Describes `byteCount` bytes from `offset` with vectors that point into the same buffers, and
  // stores how many of `out` it filled. Returns 0, or E2BIG when `out` is full too early.
  [[nodiscard]] int Map(size_t offset, size_t byteCount, std::span<iovec> out, size_t* numFilled);

  // As many of the `byteCount` bytes from `offset` as lie in a row. `byteCount` is not 0.
  iovec FirstPiece(size_t offset, size_t byteCount);

  // Copy `byteCount` bytes out of, and into, the sequence from `offset` on.
  void CopyOut(void* dst, size_t byteCount, size_t offset);
  void CopyIn(const void* src, size_t byteCount, size_t offset);

 private:
  // Checks the range and moves the cursor to its start.
  void SeekToRange(size_t offset, size_t byteCount);
  // Moves the cursor over the next contiguous bytes, at least one and at most `limit`.
  iovec TakePiece(size_t limit);

  const iovec* iov_ = nullptr;
  size_t niov_ = 0;
  size_t totalLen_ = 0;
  // The cursor: as an offset in the sequence, and as a vector and an offset in that.
  size_t curOff_ = 0;
  size_t curIdx_ = 0;
  size_t curOffInIov_ = 0;
};

}  // namespace tovi::fs
