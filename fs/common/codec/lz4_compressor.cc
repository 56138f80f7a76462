/*
 * Wraps the LZ4 library for single blocks. Compression goes through the scratch buffer, since the
 * library writes one contiguous output while the caller's may be scattered; Deliver then applies
 * the savings rule and copies the stream out.
 */
#include "fs/common/codec/lz4_compressor.h"

#include <cerrno>

#include <lz4.h>

namespace tovi::fs {

int LZ4Compressor::Compress(std::span<const uint8_t> in, std::span<const iovec> out,
                            uint16_t* retLen, uint32_t* crc, CompressorScratchMem& scratch) const {
  constexpr int kDefaultAcceleration = 1;
  auto& [state, ioBuf] = scratch.lz4Scratch;
  // The hash table lives in the scratch area, so the library needs no memory of its own.
  const int len = LZ4_compress_fast_extState(
      &state, reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(ioBuf.data()),
      static_cast<int>(in.size()), static_cast<int>(ioBuf.size()), kDefaultAcceleration);
  // LZ4 returns 0 when the stream does not fit `ioBuf`.
  if (len <= 0) return -E2BIG;
  return Deliver(std::span(ioBuf).first(len), in.size(), out, retLen, crc);
}

int LZ4Compressor::Decompress(std::span<const iovec> in, uint8_t* outBuf, size_t outLen,
                              CompressorScratchMem& scratch) const {
  constexpr int kBlockLen = CompressChunkSize;
  const std::span<const uint8_t> stream = Contiguous(in, scratch.lz4Scratch.ioBuf);
  if (stream.empty() || outLen > CompressChunkSize) return -EBADE;

  // The partial decoder stops when the block is full, and so never takes padding for data.
  const int len = LZ4_decompress_safe_partial(
      reinterpret_cast<const char*>(stream.data()), reinterpret_cast<char*>(outBuf),
      static_cast<int>(stream.size()), kBlockLen, kBlockLen);
  // The whole block must decode even if `outLen` is 100: 8192 bytes made returns 100, while 4096
  // made is -EBADE.
  return len == kBlockLen ? static_cast<int>(outLen) : -EBADE;
}

}  // namespace tovi::fs
