/*
 * Collects rows bound for one tablet and later runs their flush on a writer thread. The router
 * asks shouldFlush before it calls AddRow, both under its lock, so the answer still holds when the
 * rows go in. Once the router has queued the buffer, FlushWrite does the work and passes the
 * result to MarkPutBufferClean.
 */
#include "fs/table/putbuffer.h"

#include <algorithm>

#include "fs/client/io/file_layout.h"
#include "fs/client/process/settings.h"
#include "fs/common/trace/trace.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC);

}  // namespace

DbClntPutBuffer::DbClntPutBuffer(Table& table, RowOwner& owner, const TabletEntry& tablet,
                                 const CredentialsMsg& creds, int64_t ctime)
    : table_(table),
      weakTable_(table.weak_from_this()),
      owner_(owner),
      tablet_(tablet),
      creds_(creds),
      ctime_(ctime) {}

bool DbClntPutBuffer::shouldFlush(size_t needed) const {
  TRACE(Debug, " -- Enter shouldFlush -- table %s, needed = %llu", table_.Name(), needed);
  const size_t target = TARGET_PUTBUFFER_SIZE;
  // Pages permitting, one large row may join a buffer that has none. With a target of 100, a row
  // of 150 joins 60 bytes; after that neither another 150 nor a row of 10 fits.
  const bool result = (needed + bytesUsed_ + BlockSize - 1) / BlockSize > kMaxPages ||
                      (needed > target ? hasLargeRow_ : needed + bytesUsed_ > target);
  TRACE(Debug, " -- Exit shouldFlush -- table %s, needed = %llu, result = %lld", table_.Name(),
        needed, result);
  return result;
}

void DbClntPutBuffer::AddRow(std::unique_ptr<RowInfo> row, size_t rowSize) {
  TRACE(Debug, " -- Enter AddRow -- table: %s, rowSize = %llu, totalRows = %lld, row=%p",
        table_.Name(), rowSize, rows_.size(), row.get());
  bytesUsed_ += rowSize;
  if (rowSize > TARGET_PUTBUFFER_SIZE) hasLargeRow_ = true;
  if (const std::optional<uint64_t> stream = row->StreamId(); stream && !HoldsStream(*stream)) {
    streams_.push_back(*stream);
  }
  rows_.push_back(std::move(row));
  TRACE(Debug, " -- Exit AddRow -- table: %s, rowSize = %llu, totalRows = %lld", table_.Name(),
        rowSize, rows_.size());
}

bool DbClntPutBuffer::HoldsStream(uint64_t streamId) const {
  return std::ranges::find(streams_, streamId) != streams_.end();
}

void DbClntPutBuffer::FlushWrite() {
  // The buffer and its table last until the completion, which may wake their last other user.
  const std::shared_ptr<DbClntPutBuffer> self = std::move(self_);
  const std::shared_ptr<Table> table = std::move(keepTable_);
  const int result = FlushPut();
  // Goes through the local pointer, since keepTable_ has been moved from.
  table->puts().MarkPutBufferClean(*this, result);
}

}  // namespace tovi::fs
