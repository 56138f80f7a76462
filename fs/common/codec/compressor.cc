/*
 * Picks a codec by its number, finds it a scratch area and hands the call on. The number is
 * checked first, so an unknown one fails before scratch memory is looked for or created.
 */
#include "fs/common/codec/compressor.h"

#include <cerrno>

#include "fs/common/codec/lz4_compressor.h"
#include "fs/common/codec/lzf.h"
#include "fs/common/codec/zlib_compressor.h"

namespace tovi::fs {
namespace {

// Codecs have no state, so these constants serve all threads at once; whatever a call changes
// lives in its scratch area.
constexpr LZF lzfCompressor;
constexpr LZ4Compressor lz4Compressor;
constexpr ZLIBCompressor zlibCompressor;

const BaseCompressor* CodecOf(uint32_t compressionType) {
  switch (compressionType) {
    case CompressionType::OLD_LZF:
    case CompressionType::LZF:
      return &lzfCompressor;
    case CompressionType::LZ4:
      return &lz4Compressor;
    case CompressionType::ZLIB:
      return &zlibCompressor;
    // Includes OFF, which names no codec.
    default:
      return nullptr;
  }
}

}  // namespace

int Compressor::Compress(uint32_t compressionType, std::span<const uint8_t> in,
                         std::span<const iovec> out, uint16_t* retLen, uint32_t* crc,
                         CompressorScratchMem* scratch) {
  const BaseCompressor* codec = CodecOf(compressionType);
  if (codec == nullptr) return -EINVAL;
  // No decoder could bring a larger block back.
  if (in.size() > CompressChunkSize) return -E2BIG;

  // Without an area from the caller, the thread's own is used; null here means that it could not
  // be had.
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return -ENOMEM;
  return codec->Compress(in, out, retLen, crc, *scratch);
}

int Compressor::Decompress(uint32_t compressionType, std::span<const iovec> in, uint8_t* outBuf,
                           size_t outLen, CompressorScratchMem* scratch) {
  const BaseCompressor* codec = CodecOf(compressionType);
  if (codec == nullptr) return -EINVAL;

  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return -ENOMEM;
  // Unlike Compress, this checks no sizes itself: each codec applies its own limits to `in` and
  // `outLen`.
  return codec->Decompress(in, outBuf, outLen, *scratch);
}

}  // namespace tovi::fs
