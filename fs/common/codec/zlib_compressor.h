#pragma once

#include <atomic>

#include "fs/common/codec/base_compressor.h"

namespace tovi::fs {

// A stream is deflate data between zlib's header and trailer. zlib allocates from the scratch area.
class ZLIBCompressor final : public BaseCompressor {
 public:
  int Compress(std::span<const uint8_t> in, std::span<const iovec> out, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem& scratch) const override;
  int Decompress(std::span<const iovec> in, uint8_t* outBuf, size_t outLen,
                 CompressorScratchMem& scratch) const override;
};

// The blocks compressed and decompressed so far, for whoever looks in with a debugger.
inline std::atomic<uint64_t> zlibDeflateCount;
inline std::atomic<uint64_t> zlibInflateCount;

}  // namespace tovi::fs
