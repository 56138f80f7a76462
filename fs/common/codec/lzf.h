#pragma once

#include "fs/common/codec/base_compressor.h"

namespace tovi::fs {

// The default codec. A stream lies in one or two vectors, and is a sequence of items with no
// header and no end marker:
//
//   000nnnnn                    then n + 1 literal bytes
//   LLLddddd dddddddd           copy L + 2 bytes, starting d + 1 bytes back (L is 1 to 6)
//   111ddddd EEEEEEEE dddddddd  copy E + 9 bytes, starting d + 1 bytes back
//
// Every writer makes the same stream of the same block, so the choice of matches is fixed too.
class LZF final : public BaseCompressor {
 public:
  int Compress(std::span<const uint8_t> in, std::span<const iovec> out, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem& scratch) const override;
  int Decompress(std::span<const iovec> in, uint8_t* outBuf, size_t outLen,
                 CompressorScratchMem& scratch) const override;
};

}  // namespace tovi::fs
