/*
 * Cuts a stream of ascending keys into data blocks and gives each finished block one entry in the
 * index block. That entry waits until the next key arrives, or until Finish, because its separator
 * key depends on what follows the block. Once Finish has run, the two sinks hold the whole table
 * for a writer to read.
 */
#include "fs/bulkload/spill/table_builder.h"

#include "fs/bulkload/spill/comparator.h"
#include "fs/common/check.h"

namespace tovi::fs {

LDBTableBuilder::LDBTableBuilder(uint32_t inBlockSize) : blockSize_(inBlockSize) {
  idxBlock_.InitBlockBuilder(&idxFiov_);
  dataBlock_.InitBlockBuilder(&dataFiov_);
}

// Even a table that is given up must be finished before it is destroyed, or this check fails.
LDBTableBuilder::~LDBTableBuilder() { TOVI_CHECK(finished_); }

void LDBTableBuilder::Add(StringRef key, StringRef value) {
  TOVI_CHECK(!finished_);
  if (pending_index_entry) {
    // Must run before lastKey_ is overwritten below, since it still holds the last key of the
    // block just cut.
    FindShortestSeparator(&lastKey_, key);
    AddPendingIndexEntry();
  }
  lastKey_.assign(key);
  ++numEntries_;
  dataBlock_.Add(key, value);
  // Both limits must be reached: with a block size of 8192, a block of 9000 bytes with 4 entries
  // keeps growing until its tenth.
  if (dataBlock_.CurrentSizeEstimate() >= blockSize_ &&
      dataBlock_.NumEntries() >= kMinBlockKeyEntries) {
    MoveToNextBlock();
  }
}

void LDBTableBuilder::AddPendingIndexEntry() {
  std::string handle;
  pendingHandle_.EncodeTo(&handle);
  idxBlock_.Add(lastKey_, handle);
  pending_index_entry = false;
}

void LDBTableBuilder::MoveToNextBlock() {
  if (dataBlock_.IsEmpty()) return;
  TOVI_CHECK(!pending_index_entry);
  dataBlock_.Finish(&pendingHandle_);
  dataBlock_.InitBlockBuilder(&dataFiov_);
  pending_index_entry = true;
}

uint32_t LDBTableBuilder::Finish() {
  TOVI_CHECK(!finished_);
  MoveToNextBlock();
  finished_ = true;
  // False only for a table without entries, whose index block then stays empty.
  if (pending_index_entry) {
    FindShortSuccessor(&lastKey_);
    AddPendingIndexEntry();
  }
  // Nothing was added since the last cut, so this is the empty block that ends the data region.
  dataBlock_.Finish(nullptr);
  idxBlock_.Finish(nullptr);
  return static_cast<uint32_t>(idxFiov_.CurrentOffset() + dataFiov_.CurrentOffset());
}

}  // namespace tovi::fs
