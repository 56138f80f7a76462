#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/client/io/writequeue.h"
#include "fs/proto/security.pb.h"
#include "fs/table/open_buffers.h"
#include "fs/table/row_info.h"
#include "fs/table/tabletentry.h"

namespace tovi::fs {

class PutRequest;
class RowPages;
class Table;

// The puts of one table that fall into the range of one tablet, for one user and one kind of row.
// A PutRouter fills it while it is open, then hands it to the write queue, whose writer thread
// sends it, tells the rows' owner and completes it.
//
// Its rows and its state belong to its PutRouter's lock until the hand-over, and to the writer
// thread after it. Whoever holds a std::shared_ptr may read what does not change.
class DbClntPutBuffer final : public WriteBuffer {
 public:
  DbClntPutBuffer(Table& table, RowOwner& owner, const TabletEntry& tablet,
                  const CredentialsMsg& creds, int64_t ctime);

  Table& table() const { return table_; }
  // Null once the table has gone.
  std::shared_ptr<Table> LockTable() const { return weakTable_.lock(); }
  RowOwner& owner() const { return owner_; }
  // Whose range the buffer covers.
  const TabletEntry& tablet() const { return tablet_; }
  const CredentialsMsg& creds() const { return creds_; }
  // When it was made, in NowSeconds.
  int64_t ctime() const { return ctime_; }

  // The sum of the sizes that the rows declared.
  size_t bytesUsed() const { return bytesUsed_; }
  // Whether the buffer must go before it takes a row of `needed` bytes. A row larger than
  // TARGET_PUTBUFFER_SIZE may join smaller ones, but not another such row, and no request carries
  // more than kMaxPages pages of rows.
  static constexpr size_t kMaxPages = 0xfffff;
  bool shouldFlush(size_t needed) const;
  void AddRow(std::unique_ptr<RowInfo> row, size_t rowSize);
  bool HoldsStream(uint64_t streamId) const;

 private:
  friend class PutRouter;
  friend class TableClient;

  void FlushWrite() override;
  // Sends the rows and tells their owner. Returns the buffer's result.
  int FlushPut();
  int PrepareRows(PutRequest* request, RowPages& pages);

  Table& table_;
  const std::weak_ptr<Table> weakTable_;
  RowOwner& owner_;
  const TabletEntry tablet_;
  const CredentialsMsg creds_;
  const int64_t ctime_;

  std::vector<std::unique_ptr<RowInfo>> rows_;
  size_t bytesUsed_ = 0;
  bool hasLargeRow_ = false;
  std::vector<uint64_t> streams_;

  // These belong to the PutRouter's lock.
  bool flushed_ = false;
  bool completed_ = false;
  int flushError_ = 0;
  // In the client's list while open, then in the router's list of those in flight.
  OpenBuffers::List::iterator link_;
  // Held from the hand-over to the completion.
  std::shared_ptr<DbClntPutBuffer> self_;
  std::shared_ptr<Table> keepTable_;
};

}  // namespace tovi::fs
