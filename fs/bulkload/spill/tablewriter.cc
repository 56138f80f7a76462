/*
 * Walks a finished table in two steps, one per call of GetNextWriteRegion, after Init has set the
 * starting offset. The first step describes the index block and records its place in the caller's
 * handle; the second describes the data region right behind it and ends the sequence. No bytes are
 * copied, as the regions refer to the builder's own vectors.
 */
#include "fs/bulkload/spill/tablewriter.h"

#include "fs/bulkload/spill/table_builder.h"
#include "fs/common/check.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {

TRACE_SOURCE(Global, FS_SERVER_DB_LDB_TABLEWRITER_CC);

void LDBTableWriter::Init(const LDBTableBuilder* table, const FidMsg* fid, uint64_t offset,
                          BlockHandle* idxHandle) {
  tableBuilder_ = table;
  fid_ = fid;
  offset_ = offset;
  idxHandle_ = idxHandle;
  state_ = nextState_ = StateGetIndexBlock;
}

void LDBTableWriter::GetNextWriteRegion(SpillWriteRegion* r) {
  // state_ stays at the region handed out last, which is what GetState names, while nextState_
  // selects the one to come.
  state_ = nextState_;
  const FixedIOVWriter& index = tableBuilder_->IndexBlock();
  const auto indexLen = static_cast<uint32_t>(index.CurrentOffset());
  switch (state_) {
    case StateGetIndexBlock:
      // The handle is filled in here and not by Init, so it is valid only after the first region
      // was taken.
      idxHandle_->offset_ = static_cast<uint32_t>(offset_);
      idxHandle_->size_ = indexLen;
      r->Init(offset_, indexLen, 0, index.Vectors(), false, true, false, false, 0);
      nextState_ = StateGetDataBlock;
      // With a start of 12 and an index block of 300 bytes, the data region goes to offset 312,
      // without padding between them.
      offset_ += indexLen;
      TRACE(Debug, "Write Idx Block handle on %u.%u.%u as %u-%u", *fid_, 0, indexLen);
      return;
    case StateGetDataBlock: {
      const FixedIOVWriter& data = tableBuilder_->DataRegion();
      const auto dataLen = static_cast<uint32_t>(data.CurrentOffset());
      r->Init(offset_, dataLen, 0, data.Vectors(), false, true, false, true, 0);
      TRACE(Debug, "Write Data Block handle on %u.%u.%u as %u-%u", *fid_, indexLen, dataLen);
      return;
    }
  }
  // The negated literal is false, so getting here fails the check.
  TOVI_CHECK(!"a valid table writer state");
}

const char* LDBTableWriter::GetState() const {
  switch (state_) {
    case StateGetIndexBlock:
      return "StateGetIndexBlock";
    case StateGetDataBlock:
      return "StateGetDataBlock";
  }
  return "Invalid";
}

}  // namespace tovi::fs
