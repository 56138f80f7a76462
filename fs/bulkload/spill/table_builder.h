#pragma once

#include <cstdint>
#include <string>

#include "fs/bulkload/spill/block_builder.h"
#include "fs/bulkload/spill/fixed_iov_writer.h"
#include "fs/common/string_ref.h"

namespace tovi::fs {

// Builds a spill's key index: a sorted table from row keys to key entries, as data blocks of about
// `blockSize` bytes and one index block that holds a separator key and a BlockHandle for each.
//
//   index block | data block ... | empty block
//
// The table has no footer: the spill map entry records where it lies and how long its index block
// is. Owns both sinks; used by one thread at a time.
class LDBTableBuilder {
 public:
  // A data block is never cut before it holds this many entries, however large they are.
  static constexpr int kMinBlockKeyEntries = 10;

  explicit LDBTableBuilder(uint32_t inBlockSize);
  LDBTableBuilder(const LDBTableBuilder&) = delete;
  LDBTableBuilder& operator=(const LDBTableBuilder&) = delete;
  ~LDBTableBuilder();

  // Keys ascend strictly.
  void Add(StringRef key, StringRef value);
  // Returns the length of the whole table. Once only, and nothing is added after it.
  uint32_t Finish();

  uint32_t NumEntries() const { return numEntries_; }
  const FixedIOVWriter& IndexBlock() const { return idxFiov_; }
  const FixedIOVWriter& DataRegion() const { return dataFiov_; }

 private:
  void MoveToNextBlock();
  void AddPendingIndexEntry();

  uint32_t numEntries_ = 0;
  const uint32_t blockSize_;
  std::string lastKey_;
  // Of the last data block, while its index entry waits for the next key.
  BlockHandle pendingHandle_;
  bool pending_index_entry = false;
  bool finished_ = false;
  FixedIOVWriter idxFiov_{8192};
  FixedIOVWriter dataFiov_{8192};
  LDBBlockBuilder dataBlock_;
  LDBBlockBuilder idxBlock_;
};

}  // namespace tovi::fs
