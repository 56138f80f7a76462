/*
 * Holds a file's contents as 8192-byte blocks, each plain or compressed, with a checksum of the
 * bytes as held. Write and Read cut a byte range into pieces of single blocks and pass them to Put
 * and Get one by one. For a piece that covers only part of a block, Put fetches the rest through
 * Get, so a stored block is always the image of a whole one.
 */
#include "tests/cluster/store/file_data.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fs/common/codec/compressor.h"
#include "tests/cluster/store/refusal.h"

namespace tovi::fs::test::server {
namespace {

constexpr BlockBuffer kZeros = {};

std::string_view Whole(const BlockBuffer& buffer) { return {buffer.data(), buffer.size()}; }

// Empty when compression does not pay.
std::string_view Compress(std::string_view block, uint32_t codec, BlockBuffer& buffer) {
  const std::span in(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  const iovec out[] = {{buffer.data(), buffer.size()}};
  uint16_t length = 0;
  if (Compressor::Compress(codec, in, out, &length, nullptr) != 0) return {};
  return {buffer.data(), length};
}

}  // namespace

// Sixteen bytes at a time are XORed into four words, which are folded into one before the odd
// bytes join. Until then the first byte counts as position 0; the last rotation puts them all in
// their lanes. A lone 0xAB at position 5 is rotated by 5 % 4 * 8 = 8 bits to 0xAB00.
uint32_t Checksum(std::string_view bytes, uint64_t position) {
  static_assert(std::endian::native == std::endian::little);
  using Stride = uint32_t __attribute__((vector_size(16)));
  constexpr size_t kLanes = sizeof(uint32_t);

  Stride sums = {};
  size_t done = 0;
#pragma GCC unroll 4
  for (; done < bytes.size() / sizeof sums * sizeof sums; done += sizeof sums) {
    Stride words;
    std::memcpy(&words, bytes.data() + done, sizeof words);
    sums ^= words;
  }
  uint32_t sum = sums[0] ^ sums[1] ^ sums[2] ^ sums[3];
  for (; done < bytes.size(); ++done) {
    sum ^= uint32_t{static_cast<uint8_t>(bytes[done])} << (done % kLanes * 8);
  }
  return std::rotl(sum, position % kLanes * 8);
}

// 9000 bytes at offset 8000 give the last 192 bytes of block 0, all of block 1 and the first 616
// of block 2. No bytes give no parts. `offset + bytes` must fit in 64 bits.
std::vector<BlockPart> CutIntoBlocks(uint64_t offset, uint64_t bytes) {
  std::vector<BlockPart> parts;
  parts.reserve(bytes / kBlockBytes + 2);
  for (const uint64_t end = offset + bytes; offset < end; offset += parts.back().length) {
    const uint32_t start = offset % kBlockBytes;
    const uint32_t length = std::min<uint64_t>(kBlockBytes - start, end - offset);
    parts.push_back({offset / kBlockBytes, start, length});
  }
  return parts;
}

std::string_view BlockImage::Expand(BlockBuffer& buffer) const {
  const iovec in[] = {{const_cast<char*>(bytes.data()), bytes.size()}};
  auto* out = reinterpret_cast<uint8_t*>(buffer.data());
  Insist(Compressor::Decompress(codec, in, out, kBlockBytes) == kBlockBytes,
         "a compressed block does not expand with the codec that was named");
  return Whole(buffer);
}

void FileData::Put(const BlockPart& part, const BlockImage& image, uint32_t writerUid) {
  BlockImage whole = image;
  BlockBuffer merged;
  if (!part.IsWhole()) {
    // Codec 0 asks for plain bytes. They already lie in `merged` if the stored block had to be
    // expanded, hence memmove, which allows the overlap.
    const std::string_view old = Get({part.block, 0, kBlockBytes}, 0, merged).bytes;
    std::memmove(merged.data(), old.data(), kBlockBytes);
    // The piece must be plain: its bytes go in without a look at its codec.
    image.bytes.copy(&merged[part.start], part.length);
    whole = {Whole(merged), 0, Checksum(Whole(merged), 0)};
  }

  // Looked up only after the merge: Get would take a fresh entry for a stored block and return its
  // empty bytes instead of zeros.
  Block& block = blocks_[part.block];
  block.bytes.Assign(whole.bytes);
  block.codec = whole.codec;
  block.checksum = whole.checksum;
  block.writerUid = writerUid;
}

BlockImage FileData::Get(const BlockPart& part, uint32_t maxCodec, BlockBuffer& scratch) const {
  const auto found = blocks_.find(part.block);
  if (found == blocks_.end()) return {Whole(kZeros).substr(0, part.length), 0, 0};

  const Block& block = found->second;
  const BlockImage stored{block.bytes.View(), block.codec, block.checksum};
  // A plain block goes out as stored only when all of it is wanted, since its checksum covers the
  // whole.
  if (block.codec == 0 ? part.IsWhole() : block.codec <= maxCodec) return stored;

  const std::string_view plain = block.codec == 0 ? stored.bytes : stored.Expand(scratch);
  const std::string_view wanted = plain.substr(part.start, part.length);
  return {wanted, 0, Checksum(wanted, part.start)};
}

void FileData::Write(uint64_t offset, std::string_view bytes, uint32_t codec, uint32_t writerUid) {
  BlockBuffer buffer;
  for (const BlockPart& part : CutIntoBlocks(offset, bytes.size())) {
    const std::string_view plain = bytes.substr(0, part.length);
    bytes.remove_prefix(part.length);
    const std::string_view small =
        codec != 0 && part.IsWhole() ? Compress(plain, codec, buffer) : std::string_view();
    Put(part,
        small.empty() ? BlockImage{plain, 0, Checksum(plain, part.start)}
                      : BlockImage{small, codec, Checksum(small, 0)},
        writerUid);
  }
}

std::string FileData::Read(uint64_t offset, uint64_t bytes) const {
  std::string contents;
  contents.reserve(bytes);
  BlockBuffer scratch;
  for (const BlockPart& part : CutIntoBlocks(offset, bytes)) {
    // Appended at once, because the view may point into `scratch`, which the next Get can
    // overwrite.
    contents += Get(part, 0, scratch).bytes;
  }
  return contents;
}

std::vector<BlockState> FileData::Describe() const {
  std::vector<BlockState> states;
  // A block that was never written is left out, and a compressed one counts with its compressed
  // length.
  for (const auto& [index, block] : blocks_) {
    const uint32_t storedBytes = block.bytes.View().size();
    states.push_back({index * kBlockBytes, storedBytes, block.codec, block.writerUid});
  }
  return states;
}

}  // namespace tovi::fs::test::server
