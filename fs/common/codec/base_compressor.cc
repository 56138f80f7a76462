/*
 * Holds the steps that codecs share around their libraries: joining a scattered input into one
 * piece, and copying a finished stream from scratch memory to the caller's vectors.
 */
#include "fs/common/codec/base_compressor.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fs/common/iov_handler.h"
#include "fs/common/xor_crc32.h"

namespace tovi::fs {

int BaseCompressor::Deliver(std::span<const uint8_t> stream, size_t inLen,
                            std::span<const iovec> out, uint16_t* retLen, uint32_t* crc) {
  // For 8192 bytes in, the longest accepted stream is 8192 - 1024 = 7168 bytes, which also fits
  // the 16-bit length.
  if (stream.size() > MaxStreamLen(inLen)) return -E2BIG;
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(stream.size());

  IOVHandler output(out);
  if (stream.size() > output.TotalLen()) return -E2BIG;
  output.CopyIn(stream.data(), stream.size(), 0);
  if (crc != nullptr) *crc = XorCrc32::Compute(stream.data(), stream.size());
  return 0;
}

std::span<const uint8_t> BaseCompressor::Contiguous(std::span<const iovec> in,
                                                    std::span<uint8_t> ioBuf) {
  if (in.empty() || in[0].iov_len == 0) return {};
  // No acceptable stream exceeds 7168 bytes, so a longer first vector holds it whole and needs no
  // copy.
  if (in.size() > 1 && in[0].iov_len <= MaxStreamLen(CompressChunkSize)) return Gather(in, ioBuf);
  // The libraries take lengths as ints.
  return BytesOf(in[0]).first(std::min<size_t>(in[0].iov_len, INT_MAX));
}

std::span<const uint8_t> BaseCompressor::Gather(std::span<const iovec> in,
                                                std::span<uint8_t> ioBuf) {
  IOVHandler input(in);
  // `ioBuf` must have room for this many bytes, up to CompressChunkSize.
  const size_t len = std::min(input.TotalLen(), CompressChunkSize);
  input.CopyOut(ioBuf.data(), len, 0);
  return ioBuf.first(len);
}

}  // namespace tovi::fs
