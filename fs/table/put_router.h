#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fs/common/range_map.h"
#include "fs/common/string_ref.h"
#include "fs/table/row_info.h"

namespace tovi::fs {

class DbClntPutBuffer;

// The buffers that took some rows, each once, for FlushSpecificPutBuffers.
using PutBatch = std::vector<std::shared_ptr<DbClntPutBuffer>>;

// Gathers one table's puts in buffers, one open for each tablet, and hands those to the writer
// threads: when full, when the table holds too much, when old, or on request. Buffers in flight are
// written in no particular order.
//
// A buffer that fails tells its rows' owner, and whoever waits for that very buffer. Unless its
// rows arrived encoded, the error is also kept until one put or FlushPutBuffers has reported it.
//
// Thread-safe. Its lock is taken before the client's list of open buffers and the write queue, and
// is not held while a server is asked or a row runs.
class PutRouter {
 public:
  // The most that a row, or the rows of one mutation, may declare.
  static constexpr size_t kMaxRowSize = INT32_MAX - 1;

  explicit PutRouter(Table& table) : table_(table) {}
  PutRouter(const PutRouter&) = delete;
  PutRouter& operator=(const PutRouter&) = delete;
  // Nothing is in flight then, since each flush holds the table.
  ~PutRouter();

  // Putting: put_router.cc. These block while too many bytes are in flight. A row that is refused
  // is destroyed on the calling thread, and its owner is not told.

  // Notes the row's buffer in `batch`, if that is given.
  //
  //   EINVAL  a size of 0
  //   E2BIG   a size above kMaxRowSize
  //   EIO     its tablet cannot be found, or an earlier flush has failed
  [[nodiscard]] int PutRow(std::unique_ptr<RowInfo> row, PutBatch* batch = nullptr);

  // The parts of one mutation of the row `key`, which stay together. All have one owner. As PutRow,
  // but ENOMEM if the tablet cannot be found.
  [[nodiscard]] int PutRowMut(StringRef key, std::vector<std::unique_ptr<RowInfo>> rows,
                              PutBatch* batch = nullptr);

  // A row that is encoded already: `data` is its key, within the first vector, and its families.
  // Unless it is refused, `cb(cbarg, result)` follows on a writer thread; until then the header,
  // the vectors and their bytes must stay. EINVAL also if the header's lengths are not the data's.
  [[nodiscard]] int PutRow(uint64_t streamId, const CompressedRow& crow,
                           std::span<const iovec> data, void (*cb)(void*, int), void* cbarg);

  // Flushing: put_waits.cc. Each sends what is open of the buffers that it names. None waits for a
  // row that is put after it began.

  // Empties `batch`. With `shouldBlock`, waits for its buffers and returns their first error.
  [[nodiscard]] int FlushSpecificPutBuffers(PutBatch* batch, bool shouldBlock);
  // Waits for all the table's buffers.
  void DrainPutBuffers();
  // The same, and then check_and_clear_periodic_flush.
  [[nodiscard]] int FlushPutBuffers();
  // Waits for the buffers that hold rows of the stream, and returns their first error.
  [[nodiscard]] int FlushPutBuffers(uint64_t streamId);
  // Waits for the buffers whose range holds `key`, so that a read sees the puts before it.
  void FlushRange(StringRef key);

  // Takes the error that a failed flush has left, or 0. Only for a caller who will report it.
  [[nodiscard]] int check_and_clear_periodic_flush();
  // The same, but leaves it for such a caller.
  int PendingFlushError() const { return periodicFlushError_; }

  // For the periodic flusher, and for a buffer's own flush.

  // Does nothing unless the buffer is still open.
  void FlushPutBufferWithLocks(DbClntPutBuffer& buffer);
  void set_periodic_flush_failed(int err) { periodicFlushError_ = err; }
  // The last that a flush does with the table, which may be closed the moment after.
  void MarkPutBufferClean(DbClntPutBuffer& buffer, int result);

 private:
  using Lock = std::unique_lock<std::mutex>;
  using BufferPtr = std::shared_ptr<DbClntPutBuffer>;
  // What wants a place in a buffer.
  struct Arrival {
    StringRef key;
    std::span<std::unique_ptr<RowInfo>> rows;
    size_t size;
    // The parts of one row mutation, rather than a row of its own.
    bool isMutation = false;
  };

  [[nodiscard]] int AddRows(const Arrival& arrival, PutBatch* batch, int errNoBuffer);
  BufferPtr CreatePutBuffer(const Arrival& arrival);
  void WaitForWriteQueue();

  // These need the lock, and those that are given it may let go of it for a while.
  DbClntPutBuffer* GetPutBuffer(Lock& lock, const Arrival& arrival);
  DbClntPutBuffer* SearchPutBuffer(const Arrival& arrival, bool* mustWait);
  void CheckMemoryLimits(bool* mustWait);
  void FlushLargestPutBuffer(bool* mustWait);
  void WaitForMemory(Lock& lock);
  void Open(const BufferPtr& buffer);
  void FlushRangeBuffers(StringRef startKey, StringRef endKey);
  // Returns whether the write queue is now full.
  bool FlushPutBuffer(DbClntPutBuffer& buffer, bool periodicFlush = false);
  // Those in flight, then the open ones.
  PutBatch AllBuffers();
  void HandOver(const PutBatch& buffers);
  // Hands the buffers over and waits. Returns their first error.
  int Complete(Lock& lock, const PutBatch& buffers);

  Table& table_;
  std::atomic<int> periodicFlushError_{0};

  std::mutex mutex_;
  std::condition_variable bufferCompleted_;
  // The open buffers. No two of the ranges overlap.
  RangeMap<BufferPtr> putbufMap_;
  // In the order of their hand-over.
  std::list<BufferPtr> inFlight_;
  // The declared sizes of the rows in the open buffers, and in those in flight.
  uint64_t unflushedPutBytes_ = 0;
  uint64_t flushedPutBytes_ = 0;
};

}  // namespace tovi::fs
