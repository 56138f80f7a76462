// Where a file's bytes lie. The first cluster is in the file's primary FID. Every later byte is in
// the FID of its chunk, at its offset within the chunk; so chunk 0 keeps file offsets and leaves
// its first cluster unused. A file whose chunk size is 0 lies in the primary FID altogether.

#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace tovi::fs {

// What is checksummed and compressed as one, and the size of a page in memory.
inline constexpr size_t BlockSize = 8192;
// Blocks are compressed a cluster at a time, or not at all.
inline constexpr size_t ClusterSize = 65536;

// One read or write returns its length as an int.
constexpr bool IsValidRange(uint64_t offset, uint64_t length) {
  return length <= INT_MAX && offset <= UINT64_MAX - length;
}

// How many blocks a range touches.
constexpr uint64_t NumBlocks(uint64_t offset, uint64_t length) {
  return length == 0 ? 0 : (offset % BlockSize + length - 1) / BlockSize + 1;
}

// How much of a range lies before the next multiple of `unit`.
constexpr uint64_t LengthWithin(uint64_t unit, uint64_t offset, uint64_t length) {
  return std::min(length, unit - offset % unit);
}

constexpr bool IsInPrimaryFid(uint64_t chunkSize, uint64_t fileOffset) {
  return chunkSize == 0 || fileOffset < ClusterSize;
}

// A range of a file that lies in one FID.
struct Extent {
  uint64_t fileOffset = 0;
  uint64_t fidOffset = 0;
  uint64_t length = 0;

  constexpr uint64_t FileEnd() const { return fileOffset + length; }
};

// As much of a range, from its start, as one FID holds.
constexpr Extent FirstExtent(uint64_t chunkSize, uint64_t fileOffset, uint64_t length) {
  if (chunkSize == 0) return {fileOffset, fileOffset, length};
  const uint64_t unit = IsInPrimaryFid(chunkSize, fileOffset) ? ClusterSize : chunkSize;
  return {fileOffset, fileOffset % unit, LengthWithin(unit, fileOffset, length)};
}

}  // namespace tovi::fs
