#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cluster/store/shared_heap.h"
#include "tests/cluster/types.h"

namespace tovi::fs::test::server {

inline constexpr uint32_t kBlockBytes = 8192;
using BlockBuffer = std::array<char, kBlockBytes>;

// The XOR of `bytes`, each in the lane of a little-endian word that its position gives it. The
// first is at `position`. Deliberately not the library's routine.
uint32_t Checksum(std::string_view bytes, uint64_t position);

// The part of a byte range that lies in one block.
struct BlockPart {
  bool IsWhole() const { return length == kBlockBytes; }

  uint64_t block;
  uint32_t start;
  uint32_t length;
};

std::vector<BlockPart> CutIntoBlocks(uint64_t offset, uint64_t bytes);

// A block's bytes as they travel: some or all of them, or the compressed image of all.
struct BlockImage {
  // The whole block of a compressed image. Throws a Violation unless it gives exactly that.
  std::string_view Expand(BlockBuffer& buffer) const;

  std::string_view bytes;
  // 0 when plain.
  uint32_t codec;
  uint32_t checksum;
};

// The contents of one file, by block and whatever chunk that lies in. Blocks are kept as they came,
// with their checksums, so a whole one is served with a single copy. The rest reads as zeros.
class FileData {
 public:
  void Put(const BlockPart& part, const BlockImage& image, uint32_t writerUid);
  // Compressed, even for a part of the block, when it is stored with a codec up to `maxCodec`. The
  // image is good until the file or `scratch` changes.
  BlockImage Get(const BlockPart& part, uint32_t maxCodec, BlockBuffer& scratch) const;

  // Whole blocks are compressed with `codec`, unless that is 0 or does not pay.
  void Write(uint64_t offset, std::string_view bytes, uint32_t codec, uint32_t writerUid);
  std::string Read(uint64_t offset, uint64_t bytes) const;

  void Clear() { blocks_.clear(); }
  size_t NumBlocks() const { return blocks_.size(); }
  std::vector<BlockState> Describe() const;

 private:
  struct Block {
    // All kBlockBytes, when plain.
    shared::Bytes bytes;
    uint32_t codec = 0;
    uint32_t checksum = 0;
    uint32_t writerUid = 0;
  };

  shared::Map<uint64_t, Block> blocks_;
};

}  // namespace tovi::fs::test::server
