#pragma once

#include <cstdint>

#include "fs/bulkload/spill/write_region.h"

namespace tovi::fs {

class FidMsg;
class LDBTableBuilder;
struct BlockHandle;

// Hands a finished key index out as two write regions: its index block, then its data region.
//
// Holds pointers only: the table builder must outlive the writes. Used by one thread at a time.
class LDBTableWriter {
 public:
  enum LDBTableWriterState { StateGetIndexBlock = 0, StateGetDataBlock = 1 };

  // The index block goes to file offset `offset`; `idxHandle` learns where it lies. `fid` names
  // the file in traces.
  void Init(const LDBTableBuilder* table, const FidMsg* fid, uint64_t offset,
            BlockHandle* idxHandle);
  // The data region's region has writeDone set.
  void GetNextWriteRegion(SpillWriteRegion* r);
  const char* GetState() const;
  void FreeMem() {}

 private:
  const LDBTableBuilder* tableBuilder_ = nullptr;
  LDBTableWriterState state_ = StateGetIndexBlock;
  LDBTableWriterState nextState_ = StateGetIndexBlock;
  uint64_t offset_ = 0;
  const FidMsg* fid_ = nullptr;
  BlockHandle* idxHandle_ = nullptr;
};

}  // namespace tovi::fs
