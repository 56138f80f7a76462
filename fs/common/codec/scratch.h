#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <lz4.h>

#include "fs/common/codec/compression_type.h"

namespace tovi::fs {

// In each codec's area `ioBuf` holds a stream on its way to or from the caller's vectors.

struct LZFScratchMem {
  // For each hash of three bytes, the position in the block where they were last seen.
  std::array<uint16_t, 8192> positions;
  std::array<uint8_t, CompressChunkSize> ioBuf;
};

struct LZ4ScratchMem {
  LZ4_stream_t state;
  std::array<uint8_t, LZ4_COMPRESSBOUND(CompressChunkSize)> ioBuf;
};

struct ZLIBScratchMem {
  static constexpr int kWindowBits = 13;
  static constexpr int kMemLevel = 6;
  // What zlib documents for deflate, which is more than inflate needs with the largest window. To
  // that it adds "a few kilobytes" of state: 6 KiB in version 1.2.13.
  static constexpr size_t kTableBytes = (1 << (kWindowBits + 2)) + (1 << (kMemLevel + 9));
  static constexpr size_t kStateBytes = 16 * 1024;

  alignas(std::max_align_t) std::array<uint8_t, kTableBytes + kStateBytes> heap;
  std::array<uint8_t, CompressChunkSize + 1024> ioBuf;
};

// The working memory of one call of any codec. It needs no initialising, and keeps nothing from
// one call to the next. At some 90 KiB it is too large for a small stack.
union CompressorScratchMem {
  LZFScratchMem lzfScratch;
  LZ4ScratchMem lz4Scratch;
  ZLIBScratchMem zlibScratch;
};

// The calling thread's own area, made on first use and freed when the thread ends. Null when
// memory is short.
CompressorScratchMem* CreateCompressScratchMem();

}  // namespace tovi::fs
