#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "fs/common/immortal.h"
#include "fs/rpc/intrusive_list.h"

namespace tovi::fs {

// A file's writers wait while it has more unwritten buffers than this.
inline std::atomic<int> NumWBufToWaitBehind{160};

// A piece of work for the write queue: a file's data, a table's puts, or a function.
class WriteBuffer {
 public:
  // Does the work, on a writer thread. The queue never touches the item again once it has made this
  // call, so the item may free itself, or wake an owner who does.
  virtual void FlushWrite() = 0;

 protected:
  ~WriteBuffer() = default;

 private:
  friend class WriteQueue;

  ListLink<WriteBuffer> queueLink_;
};

// A function that a writer thread runs while its owner does something else.
class AsyncReqBuffer final : public WriteBuffer {
 public:
  explicit AsyncReqBuffer(std::function<void()> request) : request_(std::move(request)) {}
  ~AsyncReqBuffer() { WaitOnCompletion(); }

  void WaitOnCompletion();

 private:
  void FlushWrite() override;

  const std::function<void()> request_;
  std::mutex mutex_;
  std::condition_variable completed_;
  bool done_ = false;
};

// Hands items to the writer threads in the order of their arrival. It owns none of them.
//
// Thread-safe. It takes no other lock while it holds its own, and holds none while an item runs.
class WriteQueue {
 public:
  // With more items than this the queue is full.
  static constexpr int kLimit = 1000;

  // Starts the writer threads, at least one, and fits NumWBufToWaitBehind to the page pool. They
  // never end, so the queue must not. Does nothing if some run already. Fails only if none starts.
  [[nodiscard]] int Init(int numThreads);

  // Never blocks. Returns whether the queue is now full; the caller should then Wait, once it
  // holds no lock.
  bool Enq(WriteBuffer* item);
  // Blocks while the queue is full.
  void Wait();

  [[nodiscard]] std::unique_ptr<AsyncReqBuffer> ScheduleAsyncRequest(std::function<void()> request);

 private:
  [[noreturn]] void Flusher();
  WriteBuffer* Take();

  std::mutex mutex_;
  std::condition_variable workArrived_;
  std::condition_variable noLongerFull_;
  IntrusiveList<WriteBuffer, &WriteBuffer::queueLink_> items_;
  int numQueued_ = 0;
  int numThreads_ = 0;
};

// The process's queue.
inline Immortal<WriteQueue> g_WriteQueue;

}  // namespace tovi::fs
