#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/common/codec/compression_type.h"

namespace tovi::fs {

union CompressorScratchMem;  // in scratch.h

// Compresses and decompresses one block with the codec that a CompressionType number names. Any
// other number is -EINVAL, and nothing is touched. After any other failure the output is partial.
//
// Thread-safe. A call works in `scratch`, which no other call may be using, or else in the calling
// thread's own area; it allocates nothing but that area, once.
class Compressor {
 public:
  // Compresses `in` into `out`, filling the vectors in order; LZF can use two. Stores the stream's
  // length and its XorCrc32 checksum, each unless null. The room in `out` beyond the stream may be
  // written to.
  //
  // Returns 0, or a negative code, upon which the caller keeps the block as it is. That is -E2BIG
  // when the stream saves less than an eighth or does not fit `out`, or `in` is above
  // CompressChunkSize. Give LZ4 whole blocks only: its decoder accepts nothing else.
  [[nodiscard]] static int Compress(uint32_t compressionType, std::span<const uint8_t> in,
                                    std::span<const iovec> out, uint16_t* retLen, uint32_t* crc,
                                    CompressorScratchMem* scratch = nullptr);

  // Decompresses the stream in `in`, of which the caller needs the first `outLen` bytes. Whatever
  // `outLen` is, `outBuf` must have room for CompressChunkSize bytes, and all may be written to.
  // Any input is safe, but damage can go unnoticed: verify the checksum first.
  //
  // Returns `outLen`, or a negative code: -EBADE when fewer bytes come out; for a damaged stream
  // or an empty first vector -E2BIG (LZF), -EBADE (LZ4) or zlib's own code, mostly -3.
  [[nodiscard]] static int Decompress(uint32_t compressionType, std::span<const iovec> in,
                                      uint8_t* outBuf, size_t outLen,
                                      CompressorScratchMem* scratch = nullptr);
};

}  // namespace tovi::fs
