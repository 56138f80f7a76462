/*
 * Decodes the key index of a spill file and checks its layout on the way. ReadBlock unpacks a
 * single block, whose keys are stored as what differs from the key before. ReadKeyIndex uses it
 * first for the index block, then for each data block that the handles there name, and last for
 * the empty block at the end. Keys are rebuilt as strings of their own, while values stay views
 * into the input.
 */
#include "tests/cluster/tables/server/key_index.h"

#include <algorithm>
#include <iterator>

#include "tests/cluster/tables/server/byte_reader.h"

namespace tovi::fs::test::server {
namespace {

// Every so many entries, one holds its whole key.
constexpr size_t kRestartInterval = 5;
// A data block is not cut before it has reached both.
constexpr size_t kFullBlockBytes = 8192;
constexpr size_t kFullBlockEntries = 10;

// A block is its entries, the offsets of its restart points, and the number of those.
std::vector<KeyIndexEntry> ReadBlock(std::string_view block) {
  constexpr size_t kWord = sizeof(uint32_t);
  Insist(block.size() >= 2 * kWord, "a block is too short for its trailer");
  const size_t numRestarts = ByteReader(block.substr(block.size() - kWord)).Fixed<uint32_t>();
  // Also keeps the subtraction below from wrapping: a block of 40 bytes is 10 words, so it may
  // claim 9 restart points at most.
  Insist(numRestarts > 0 && numRestarts < block.size() / kWord, "a block's trailer is damaged");
  const size_t entryBytes = block.size() - (numRestarts + 1) * kWord;
  ByteReader reader(block.substr(0, entryBytes));
  ByteReader restarts(block.substr(entryBytes, numRestarts * kWord));

  std::vector<KeyIndexEntry> entries;
  std::string key;
  // Even an empty block has one restart point, which must be 0.
  if (reader.AtEnd()) Insist(restarts.Fixed<uint32_t>() == 0, "an empty block restarts elsewhere");
  while (!reader.AtEnd()) {
    if (entries.size() % kRestartInterval == 0) {
      Insist(restarts.Fixed<uint32_t>() == entryBytes - reader.Left(), "a restart point is wrong");
      // With no key to share from, the entry has to spell out its whole key.
      key.clear();
    }
    const size_t shared = reader.Varint();
    const size_t unshared = reader.Varint();
    const size_t valueBytes = reader.Varint();
    Insist(shared <= key.size(), "a key shares more than the one before it has");
    // After "apple", a shared length of 4 and the bytes "y" make "apply".
    key.resize(shared);
    key += reader.Bytes(unshared);
    Insist(entries.empty() || entries.back().key < key, "the keys of a block do not ascend");
    entries.push_back({key, reader.Bytes(valueBytes)});
  }
  Insist(restarts.AtEnd(), "a block has too many restart points");
  return entries;
}

}  // namespace

std::vector<KeyIndexEntry> ReadKeyIndex(std::string_view index, size_t indexBlockBytes) {
  ByteReader reader(index);
  const std::vector<KeyIndexEntry> separators = ReadBlock(reader.Bytes(indexBlockBytes));
  const size_t regionBytes = reader.Left();

  std::vector<KeyIndexEntry> entries;
  for (size_t i = 0; i < separators.size(); ++i) {
    ByteReader handle(separators[i].value);
    // Offsets count from the end of the index block, so each must equal what has been read since.
    Insist(handle.Fixed<uint32_t>() == regionBytes - reader.Left(), "blocks are not back to back");
    const std::string_view bytes = reader.Bytes(handle.Fixed<uint32_t>());
    Insist(handle.AtEnd(), "a block's handle is too long");

    std::vector<KeyIndexEntry> block = ReadBlock(bytes);
    Insist(!block.empty(), "the index points to an empty block");
    // Between blocks ending at "car" and starting at "dog", "car" and "cat" both pass as
    // separators, but "dog" does not.
    Insist(block.back().key <= separators[i].key, "a separator is below a key of its block");
    Insist(i == 0 || separators[i - 1].key < block.front().key,
           "a separator is not below the next block");
    const bool full = bytes.size() >= kFullBlockBytes && block.size() >= kFullBlockEntries;
    // Only the last data block may be smaller.
    Insist(full || i + 1 == separators.size(), "a block was cut early");
    std::ranges::move(block, std::back_inserter(entries));
  }
  Insist(ReadBlock(reader.Bytes(reader.Left())).empty(), "the index leaves out a block");
  return entries;
}

}  // namespace tovi::fs::test::server
