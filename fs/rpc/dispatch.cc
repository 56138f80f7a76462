/*
 * Moves work items between threads through one queue per owning thread. Posts from other threads
 * enter a locked chain, while an owner's posts to itself and its timed items need no lock. Gather
 * merges these sources into a batch, and RunPass runs a bounded part of it. Dispatch repeats
 * passes and uses two atomic flags, one for pending posts and one for a busy owner, to decide when
 * the owner may sleep and when a poster must wake it. A thread takes its queue with SetMyCpuQid
 * before it runs Dispatch.
 */
#include "fs/rpc/dispatch.h"

#include <algorithm>
#include <utility>

#include "fs/common/check.h"
#include "fs/common/immortal.h"
#include "fs/common/trace/gtrace.h"

namespace tovi::fs {
namespace {

// The queue of the threads that own none. Having many, it takes no post without its lock.
constexpr uint32_t kCallersQid = 0;
constexpr uint32_t kInlineCallsPerPost = 64;

struct ThreadState {
  uint32_t qid = kCallersQid;
  uint64_t dispatchId = 0;
  uint32_t numInlineDispatches = 0;
};

constinit thread_local ThreadState thisThread;

}  // namespace

// Links are spliced, not copied. The tail's `next` is cut first, because an item may still point
// into the chain it came from.
void DispatchThreaded::Chain::Append(Chain other) {
  if (!other.head) return;
  other.tail->next = nullptr;
  (head ? tail->next : head) = other.head;
  tail = other.tail;
}

// Needs a non-empty chain. The tail goes stale when the last item leaves, which is harmless
// because Append looks at `head` first.
GlobalDispatchWA* DispatchThreaded::Chain::Pop() { return std::exchange(head, head->next); }

void DispatchThreaded::EventAdd(GlobalDispatchWA* first, GlobalDispatchWA* last) {
  {
    const std::lock_guard lock(dispMtx_);
    inbound_.Append({first, last});
    if (hasInbound_.exchange(true)) return;  // an earlier poster saw to the wake-up
  }
  // TryGoIdle writes and reads the two flags the other way round, so one of us sees the other's.
  if (inDispatch_) return;
  if (const auto wake = wake_.load()) return wake();
  // No wake-up is lost though the lock is released: the flag was set under it, and Sleep tests the
  // flag under the same lock.
  dispCond_.notify_one();
}

size_t DispatchThreaded::GetDispatchHistory(std::span<CallbackFunc*> callbacks) const {
  // The index names the slot to be overwritten next, hence the oldest. After three callbacks it is
  // 3; slots 3 to 7 are null and skipped, and 0, 1 and 2 are copied. A shorter span gets the
  // oldest entries.
  const size_t oldest = dispatchHistoryIdx_;
  size_t count = 0;
  for (size_t i = 0; i < DispatchHistoryMax && count < callbacks.size(); ++i) {
    if (CallbackFunc* cb = dispatchHistory_[(oldest + i) % DispatchHistoryMax]) {
      callbacks[count++] = cb;
    }
  }
  return count;
}

void DispatchThreaded::AddTimed(GlobalDispatchWA* item) {
  // `place` is the link to change, so an insertion at the head is no special case. Passing items
  // with an equal time keeps them in the order added.
  GlobalDispatchWA** place = &timedHead_;
  while (*place && (*place)->dispatchTime <= item->dispatchTime) place = &(*place)->next;
  item->next = std::exchange(*place, item);
}

std::optional<SteadyTime> DispatchThreaded::FirstDueTime() const {
  if (!timedHead_) return std::nullopt;
  return timedHead_->dispatchTime;
}

void DispatchThreaded::Gather() {
  if (hasInbound_) {
    const std::lock_guard lock(dispMtx_);
    batch_.Append(std::exchange(inbound_, {}));
    // Cleared under the lock together with the chain, so that a later post sets it again and is
    // not overlooked.
    hasInbound_ = false;
  }
  if (timedHead_) {
    const SteadyTime now = SteadyNow();
    while (timedHead_ && timedHead_->dispatchTime <= now) {
      // The head must move on before Append, which clears the item's `next`.
      GlobalDispatchWA* item = std::exchange(timedHead_, timedHead_->next);
      batch_.Append({item, item});
    }
  }
  // The owner's own posts come last, so an item that keeps reposting itself cannot get ahead of
  // posts already taken in.
  batch_.Append(std::exchange(own_, {}));
}

bool DispatchThreaded::RunPass() {
  Gather();
  size_t numRun = 0;
  // What exceeds the limit stays at the front of the batch for the next pass: of 40 items, 31 run
  // now and 9 later. Items that callbacks post wait for the next Gather.
  for (; batch_.head && numRun < kMaxItemsPerPass; ++numRun) {
    const GlobalDispatchWA* item = batch_.Pop();
    const size_t slot = dispatchHistoryIdx_.load(std::memory_order_relaxed);
    dispatchHistory_[slot].store(item->cb, std::memory_order_relaxed);
    dispatchHistoryIdx_.store((slot + 1) % DispatchHistoryMax, std::memory_order_relaxed);
    thisThread.dispatchId = item->dispatchId;
    // The item is unlinked and its fields are read before the callback starts, since the callback
    // may free it. Nothing may touch it afterwards.
    item->cb(item->arg, item->err);
  }
  return numRun != 0;
}

bool DispatchThreaded::TryGoIdle() {
  // The flag must drop before the test for work. In the other order, a post made in between would
  // see a busy owner, skip the wake-up and be left lying.
  inDispatch_ = false;
  if (!HasWork()) return true;
  MarkInDispatch();
  return false;
}

void DispatchThreaded::Sleep() {
  const auto posted = [this] { return hasInbound_.load(); };
  std::unique_lock lock(dispMtx_);
  if (timedHead_) {
    WaitUntil(dispCond_, lock, timedHead_->dispatchTime, posted);
  } else {
    dispCond_.wait(lock, posted);
  }
  MarkInDispatch();
}

uint32_t GlobalDispatch::ExecuteAt(uint32_t qid, CallbackFunc* cb, void* arg, int err,
                                   uint64_t dispatchId, GlobalDispatchWA* wa) {
  *wa = {.cb = cb, .arg = arg, .err = err, .dispatchId = dispatchId};
  return ExecuteBatch(qid, wa, wa);
}

uint32_t GlobalDispatch::ExecuteBatch(uint32_t qid, GlobalDispatchWA* first,
                                      GlobalDispatchWA* last) {
  const uint32_t myQid = GetMyQid();
  // Only the owner touches its own chain, so this path needs neither lock nor wake-up.
  if (qid == myQid && qid != kCallersQid) {
    Queue(qid).AddOwn(first, last);
  } else {
    Queue(qid).EventAdd(first, last);
  }
  return myQid;
}

void GlobalDispatch::AddTimed(std::chrono::milliseconds delay, CallbackFunc* cb, void* arg, int err,
                              GlobalDispatchWA* wa) {
  *wa = {.cb = cb, .arg = arg, .err = err, .dispatchId = id(), .dispatchTime = SteadyNow() + delay};
  Queue(GetMyQid()).AddTimed(wa);
}

std::optional<Duration> GlobalDispatch::TimeTillFirstEvent() {
  const std::optional<SteadyTime> due = Queue(GetMyQid()).FirstDueTime();
  if (!due) return std::nullopt;
  return std::max<Duration>(*due - SteadyNow(), std::chrono::milliseconds(1));
}

void GlobalDispatch::CallOrExecuteAt(uint32_t qid, CallbackFunc* cb, void* arg, int err,
                                     GlobalDispatchWA* wa) {
  // The callers' queue has no other work to starve, and nobody to run a post.
  const bool callNow =
      qid == GetMyQid() && qid != CpuQ_Rpc &&
      (qid == kCallersQid || ++thisThread.numInlineDispatches % kInlineCallsPerPost != 0);
  // The counter advances only for calls that pass the queue tests before it. Calls 1 to 63 run
  // here and call 64 is posted.
  if (callNow) return cb(arg, err);
  ExecuteAt(qid, cb, arg, err, wa);
}

bool GlobalDispatch::Dispatch(bool forever) {
  DispatchThreaded& queue = Queue(GetMyQid());
  queue.MarkInDispatch();
  for (;;) {
    queue.RunPass();
    const bool idle = queue.TryGoIdle();
    // When the RPC thread returns with work left, its queue is still marked busy and posters will
    // not wake it, so the caller must come back without sleeping. Timed items that are not yet due
    // do not count as work.
    if (OnRpcThread() || (idle && !forever)) return !idle;
    if (idle) queue.Sleep();
  }
}

size_t GlobalDispatch::GetDispatchHistory(uint32_t qid, std::span<CallbackFunc*> callbacks) {
  return Queue(qid).GetDispatchHistory(callbacks);
}

void GlobalDispatch::SetMyCpuQid(uint32_t qid) {
  TOVI_CHECK(qid < CpuQ_Max);
  thisThread.qid = qid;
  SetTraceQueue(qid);
}

uint32_t GlobalDispatch::GetMyQid() { return thisThread.qid; }

uint64_t GlobalDispatch::id() { return thisThread.dispatchId; }
void GlobalDispatch::setId(uint64_t dispatchId) { thisThread.dispatchId = dispatchId; }

DispatchThreaded& GlobalDispatch::Queue(uint32_t qid) {
  static Immortal<std::array<DispatchThreaded, CpuQ_Max>> queues;
  TOVI_CHECK(qid < CpuQ_Max);
  return (*queues)[qid];
}

}  // namespace tovi::fs
