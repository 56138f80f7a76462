#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fs/client/io/writebuf.h"

namespace tovi::fs {

class Inode;

// The data of one file that has been accepted and not yet written: the open buffer, which takes the
// next write if it can, and the buffers that have been handed over. Those go out side by side,
// except that one which overlaps an earlier one is held back until that is written. So the later
// write always wins, and a flush finds every buffer at all times.
//
// Thread-safe. No lock is held while a buffer is on the wire or a thread waits for one.
class WriteBehind {
 public:
  explicit WriteBehind(Inode& inode) : inode_(inode) {}

  // For the inode's next file. Nothing may be unwritten.
  void Reset();

  // Buffers a piece, and then waits while the file or the process has too much unwritten. Returns
  // Error().
  [[nodiscard]] int AddClusterToBuffer(const WritePiece& piece);
  // See Inode::FlushBuffers.
  [[nodiscard]] int FlushBuffers(uint64_t flushToPos, bool wait);

  // A buffer has been written, or with `err` has failed. The file may be closed, and its client
  // gone, by the time this returns.
  void MarkBufferClean(const TovClntWriteBuffer* buffer, int err);

  // The first failure of a buffer, negative, or 0.
  int Error() const { return wbufErr_; }
  bool HasUnwritten() const { return wbufCount_ > 0; }
  // Whether anything was unwritten at `second` (see NowSeconds) or later.
  bool BusySince(int64_t second) const { return HasUnwritten() || lastCleaned_ >= second; }

 private:
  // A buffer that has been handed over. It frees itself once written.
  struct InFlight {
    bool Overlaps(const InFlight& other) const { return start < other.end && other.start < end; }

    TovClntWriteBuffer* buffer = nullptr;
    uint64_t start = 0;
    uint64_t end = 0;
    // Counts the file's hand-overs.
    uint64_t number = 0;
    // How many earlier buffers it is held back by.
    int numAhead = 0;
  };

  // These need `fillMutex_`.
  bool Fill(const WritePiece& piece);
  bool EnqueueFlush();
  TovClntWriteBuffer* HandOver();

  void Throttle(bool queueIsFull);
  void AwaitBuffers(uint64_t lastNumber, uint64_t lastStart);

  Inode& inode_;

  // Held while a piece is copied in. Taken before `mutex_`, which writer threads need.
  std::mutex fillMutex_;
  // The open buffer, or null. Never empty.
  TovClntWriteBuffer::Ptr wbuf_;
  uint64_t numHandedOver_ = 0;

  std::mutex mutex_;
  std::condition_variable bufferCleaned_;
  // Oldest first.
  std::vector<InFlight> inFlight_;

  // The open buffer and those in flight.
  std::atomic<int> wbufCount_{0};
  std::atomic<int> wbufErr_{0};
  std::atomic<int64_t> lastCleaned_{0};
};

}  // namespace tovi::fs
