// Decompresses a block that a file server sent, with the codec that its first byte names. The rest
// is the stream, cut into as many as three vectors, as a reply's pages may cut it.

#include <sys/uio.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "fs/common/codec/compressor.h"
#include "tests/fuzz/fuzz_input.h"

namespace tovi::fs::fuzz {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint32_t codec = input.Take<uint8_t>() % (CompressionType::MaxVal + 1);
  const size_t outLen = input.Take<uint16_t>() % (CompressChunkSize + 1);
  const uint8_t numVectors = input.Take<uint8_t>() % 3 + 1;
  const uint16_t cut = input.Take<uint16_t>();

  // Copies of their own, so that the sanitizer sees any read past a vector.
  const std::span<const uint8_t> stream = input.Rest();
  const size_t firstLength = numVectors == 1 ? stream.size() : std::min<size_t>(cut, stream.size());
  std::vector<std::vector<uint8_t>> pieces{{stream.begin(), stream.begin() + firstLength}};
  if (numVectors > 1) {
    const size_t rest = stream.size() - firstLength;
    const size_t second = numVectors == 2 ? rest : rest / 2;
    pieces.emplace_back(stream.begin() + firstLength, stream.begin() + firstLength + second);
    if (numVectors == 3) pieces.emplace_back(stream.begin() + firstLength + second, stream.end());
  }
  std::vector<iovec> vectors;
  for (std::vector<uint8_t>& piece : pieces) vectors.push_back({piece.data(), piece.size()});

  std::array<uint8_t, CompressChunkSize> out;
  const int result = Compressor::Decompress(codec, vectors, out.data(), outLen);
  if (result >= 0 && static_cast<size_t>(result) != outLen) std::abort();
  return 0;
}

}  // namespace tovi::fs::fuzz
