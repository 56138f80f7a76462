/*
 * Runs zlib over one block in memory taken from the scratch area. Both directions lay a MemInfo
 * over the scratch heap and let zlib allocate from it. Compress deflates into ioBuf and passes the
 * result to Deliver; Decompress gets its input through Contiguous and inflates straight into the
 * caller's buffer.
 */
#include "fs/common/codec/zlib_compressor.h"

#include <cerrno>
#include <memory>

#define ZLIB_CONST
#include <zlib.h>

namespace tovi::fs {
namespace {

constexpr int kCompressionLevel = 6;

// Serves zlib's allocations for one call from the scratch area, never reusing a byte.
class MemInfo {
 public:
  explicit MemInfo(std::span<uint8_t> heap) : next_(heap.data()), left_(heap.size()) {}

  // A stream from `in` to `out` that allocates here.
  z_stream Stream(std::span<const uint8_t> in, std::span<uint8_t> out) {
    z_stream stream{};
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    stream.zalloc = AllocFunc;
    stream.zfree = FreeFunc;
    // zlib hands this pointer back to AllocFunc, so the MemInfo must stay in place until the
    // stream is ended.
    stream.opaque = this;
    return stream;
  }

 private:
  // zlib turns a null into Z_MEM_ERROR.
  static void* AllocFunc(void* opaque, uInt items, uInt size) {
    MemInfo& self = *static_cast<MemInfo*>(opaque);
    const size_t bytes = size_t{items} * size;
    // std::align takes the padding off left_, or changes nothing if the request does not fit. With
    // 100 bytes left, 8 of padding and 40 requested, left_ drops to 92 here and to 52 below.
    void* result = std::align(alignof(std::max_align_t), bytes, self.next_, self.left_);
    if (result == nullptr) return nullptr;
    self.next_ = static_cast<uint8_t*>(result) + bytes;
    self.left_ -= bytes;
    return result;
  }
  static void FreeFunc(void*, void*) {}

  void* next_;
  size_t left_;
};

}  // namespace

int ZLIBCompressor::Compress(std::span<const uint8_t> in, std::span<const iovec> out,
                             uint16_t* retLen, uint32_t* crc, CompressorScratchMem& scratch) const {
  auto& [heap, ioBuf] = scratch.zlibScratch;
  MemInfo memory(heap);
  z_stream stream = memory.Stream(in, ioBuf);
  if (int err = deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, ZLIBScratchMem::kWindowBits,
                             ZLIBScratchMem::kMemLevel, Z_DEFAULT_STRATEGY)) {
    return err;
  }
  const int result = deflate(&stream, Z_FINISH);
  const int endResult = deflateEnd(&stream);
  // Z_OK means that ioBuf filled up before the stream ended; returned as it is, it would read as
  // success.
  if (result != Z_STREAM_END) return result == Z_OK ? Z_BUF_ERROR : result;
  if (endResult != Z_OK) return endResult;

  if (stream.total_out <= MaxStreamLen(in.size())) ++zlibDeflateCount;
  return Deliver(std::span(ioBuf).first(stream.total_out), in.size(), out, retLen, crc);
}

int ZLIBCompressor::Decompress(std::span<const iovec> in, uint8_t* outBuf, size_t outLen,
                               CompressorScratchMem& scratch) const {
  auto& [heap, ioBuf] = scratch.zlibScratch;
  MemInfo memory(heap);
  // inflate may write up to CompressChunkSize bytes, so outBuf needs that much room even when
  // outLen is smaller.
  z_stream stream = memory.Stream(Contiguous(in, ioBuf), {outBuf, CompressChunkSize});
  if (int err = inflateInit(&stream)) return err;

  const int result = inflate(&stream, Z_FINISH);
  const int endResult = inflateEnd(&stream);
  // Z_BUF_ERROR with input left means a full output buffer and is returned unchanged. Z_NEED_DICT
  // is positive, so it would pass for a length.
  const bool cutShort = result == Z_BUF_ERROR && stream.avail_in == 0;
  if (cutShort || result == Z_NEED_DICT) return Z_DATA_ERROR;
  if (result != Z_STREAM_END) return result;
  if (endResult != Z_OK) return endResult;
  if (stream.total_out < outLen) return -EBADE;

  ++zlibInflateCount;
  return static_cast<int>(outLen);
}

}  // namespace tovi::fs
