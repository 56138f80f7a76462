#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/common/codec/scratch.h"

namespace tovi::fs {

// What Compressor asks of a codec; see there for the arguments and results. A codec has no state,
// and one object of each serves all threads.
class BaseCompressor {
 public:
  // `in` is at most CompressChunkSize bytes.
  [[nodiscard]] virtual int Compress(std::span<const uint8_t> in, std::span<const iovec> out,
                                     uint16_t* retLen, uint32_t* crc,
                                     CompressorScratchMem& scratch) const = 0;
  [[nodiscard]] virtual int Decompress(std::span<const iovec> in, uint8_t* outBuf, size_t outLen,
                                       CompressorScratchMem& scratch) const = 0;

  // A block is worth storing compressed only if that saves this many bytes.
  static constexpr size_t MinCompressSavings(size_t inLen) { return inLen >> 3; }
  static constexpr size_t MaxStreamLen(size_t inLen) { return inLen - MinCompressSavings(inLen); }

 protected:
  ~BaseCompressor() = default;

  // Ends a compression of `inLen` bytes that was made in the scratch area: if `stream` is short
  // enough, copies it to `out` and reports it.
  [[nodiscard]] static int Deliver(std::span<const uint8_t> stream, size_t inLen,
                                   std::span<const iovec> out, uint16_t* retLen, uint32_t* crc);

  // The stream in `in` as one piece, perhaps with padding after it. That is the first vector when
  // it must hold it all, and else a copy in `ioBuf`. Empty when the first vector is.
  static std::span<const uint8_t> Contiguous(std::span<const iovec> in, std::span<uint8_t> ioBuf);
  // Copies the first CompressChunkSize bytes of `in`, or as many as it has, to `ioBuf`.
  static std::span<const uint8_t> Gather(std::span<const iovec> in, std::span<uint8_t> ioBuf);

  static std::span<uint8_t> BytesOf(const iovec& vector) {
    return {static_cast<uint8_t*>(vector.iov_base), vector.iov_len};
  }
};

}  // namespace tovi::fs
