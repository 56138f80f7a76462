#pragma once

#include "fs/common/codec/base_compressor.h"

namespace tovi::fs {

// A stream is one raw LZ4 block, without a frame, that decodes to exactly CompressChunkSize bytes.
class LZ4Compressor final : public BaseCompressor {
 public:
  int Compress(std::span<const uint8_t> in, std::span<const iovec> out, uint16_t* retLen,
               uint32_t* crc, CompressorScratchMem& scratch) const override;
  int Decompress(std::span<const iovec> in, uint8_t* outBuf, size_t outLen,
                 CompressorScratchMem& scratch) const override;
};

}  // namespace tovi::fs
