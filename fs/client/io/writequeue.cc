/*
 * Runs queued work on a fixed set of detached threads. Producers append an item under the queue's
 * lock and wake one thread, which takes the oldest item and runs it with the lock released. The
 * count of waiting items gives the back pressure: Enq reports when it has passed kLimit, and Wait
 * blocks until it is down to the limit again. Nothing is run before Init has started a thread.
 */
#include "fs/client/io/writequeue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "fs/client/io/shmem.h"
#include "fs/common/scope_exit.h"
#include "fs/common/thread.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_WRITEQUEUE_CC);

// Java callbacks run on these threads.
constexpr size_t kStackBytes = 1 << 20;

// A buffer's 16 pages, and a margin that leaves some of the pool to readers.
constexpr int kPoolPagesPerBuffer = 18;
constexpr int kMaxBuffersPerFile = 500;

int BuffersPerFile() {
  const int fitInPool = shmem->TotalPages() / kPoolPagesPerBuffer;
  // A pool of 1800 pages allows 100 buffers, and one of 9000 or more the full 500. Under 18 pages
  // the division gives 0, and the cap is used instead.
  return fitInPool == 0 ? kMaxBuffersPerFile : std::min(fitInPool, kMaxBuffersPerFile);
}

}  // namespace

void AsyncReqBuffer::FlushWrite() {
  // The owner may destroy this object as soon as the lock is free.
  const ScopeExit complete([this] {
    const std::lock_guard lock(mutex_);
    done_ = true;
    // Notified under the lock: a destructor that waits cannot leave wait, and so destroy
    // completed_, before this block ends.
    completed_.notify_all();
  });
  // If this throws, the guard above still marks the item done, so its owner wakes; the exception
  // then goes on to Flusher.
  request_();
}

void AsyncReqBuffer::WaitOnCompletion() {
  std::unique_lock lock(mutex_);
  completed_.wait(lock, [this] { return done_; });
}

int WriteQueue::Init(int numThreads) {
  const std::lock_guard lock(mutex_);
  if (numThreads_ > 0) return 0;
  NumWBufToWaitBehind = BuffersPerFile();

  const auto body = [this] { Flusher(); };
  int err = 0;
  while (err == 0 && numThreads_ < std::max(numThreads, 1)) {
    // A failure ends the loop, but the threads already started stay, and Init then reports success
    // with fewer.
    err = StartDetachedThread("tovi-writer", body, kStackBytes);
    if (err == 0) ++numThreads_;
  }
  return numThreads_ > 0 ? 0 : err;
}

bool WriteQueue::Enq(WriteBuffer* item) {
  std::unique_lock lock(mutex_);
  items_.PushBack(item);
  const bool full = ++numQueued_ > kLimit;
  lock.unlock();
  workArrived_.notify_one();
  return full;
}

void WriteQueue::Wait() {
  std::unique_lock lock(mutex_);
  noLongerFull_.wait(lock, [this] { return numQueued_ <= kLimit; });
}

std::unique_ptr<AsyncReqBuffer> WriteQueue::ScheduleAsyncRequest(std::function<void()> request) {
  auto item = std::make_unique<AsyncReqBuffer>(std::move(request));
  Enq(item.get());
  return item;
}

WriteBuffer* WriteQueue::Take() {
  std::unique_lock lock(mutex_);
  workArrived_.wait(lock, [this] { return !items_.Empty(); });
  // Only the step from 1001 to 1000 makes Wait's condition true, so waking at that one value is
  // enough.
  if (--numQueued_ == kLimit) noLongerFull_.notify_all();
  return items_.PopFront();
}

void WriteQueue::Flusher() {
  while (true) {
    try {
      // Caught inside the loop, so that a failing item does not end the thread. The handler must
      // not use the item, which may already be gone.
      Take()->FlushWrite();
    } catch (const std::exception& failure) {
      TRACE(Err, "A write queue item failed: %s", failure.what());
    }
  }
}

}  // namespace tovi::fs
