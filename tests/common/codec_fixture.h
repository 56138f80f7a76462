// Calls the codecs with every buffer allocated at its exact size, so that AddressSanitizer sees
// any step outside one.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fs/common/codec/compressor.h"

namespace tovi::fs::test {

// Separate buffers of the given lengths, holding the first bytes of `contents`.
class Scattered {
 public:
  explicit Scattered(const std::vector<size_t>& lengths, std::string_view contents = {}) {
    for (const size_t len : lengths) {
      char* buffer = buffers_.emplace_back(std::make_unique<char[]>(len)).get();
      contents.remove_prefix(contents.copy(buffer, len));
      vectors_.push_back({buffer, len});
    }
  }

  std::span<const iovec> Vectors() const { return vectors_; }

  std::string Joined() const {
    std::string all;
    for (const iovec& part : vectors_) all.append(static_cast<char*>(part.iov_base), part.iov_len);
    return all;
  }

 private:
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<iovec> vectors_;
};

struct CodecResult {
  int status = 0;
  std::string bytes = {};  // empty after a failure
  uint32_t crc = 0;

  bool operator==(const CodecResult&) const = default;
};

inline CodecResult Compress(uint32_t type, std::string_view block,
                            const std::vector<size_t>& room = {CompressChunkSize}) {
  const std::vector<uint8_t> in(block.begin(), block.end());
  const Scattered out(room);
  uint16_t len = 0;
  uint32_t crc = 0;
  const int status = Compressor::Compress(type, in, out.Vectors(), &len, &crc);
  if (status != 0) return {status};
  return {status, out.Joined().substr(0, len), crc};
}

// The stream lies in vectors of the given lengths, or else in one of its own length.
inline CodecResult Decompress(uint32_t type, std::string_view stream,
                              size_t outLen = CompressChunkSize, std::vector<size_t> lengths = {}) {
  if (lengths.empty()) lengths = {stream.size()};
  const Scattered in(lengths, stream);
  const auto out = std::make_unique_for_overwrite<uint8_t[]>(CompressChunkSize);
  const int status = Compressor::Decompress(type, in.Vectors(), out.get(), outLen);
  if (status < 0) return {status};
  return {status, std::string(reinterpret_cast<char*>(out.get()), status)};
}

}  // namespace tovi::fs::test
