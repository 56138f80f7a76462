// Dispatch queues: each asynchronous step is a work item, run by the thread that owns a queue.
//
// Queue 1 is the RPC thread. Every thread that owns no queue counts as queue 0: such threads post
// to other queues, and nothing runs what is posted to theirs.

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "fs/common/clock.h"

namespace tovi::fs {

using CallbackFunc = void(void* arg, int err);

// A work item. It is embedded in its owner's work area, so posting never allocates, and must stay
// where it is until its callback starts. The callback may reuse or free it.
struct GlobalDispatchWA {
  GlobalDispatchWA* next = nullptr;
  CallbackFunc* cb = nullptr;
  void* arg = nullptr;
  int err = 0;
  // What GlobalDispatch::id() answers while the callback runs.
  uint64_t dispatchId = 0;
  // When a timed item is due.
  SteadyTime dispatchTime = {};
};

// One queue. Any thread may post and read the history; the rest is for the owning thread.
class DispatchThreaded {
 public:
  static constexpr size_t DispatchHistoryMax = 8;
  // So that the RPC thread gets back to its sockets.
  static constexpr size_t kMaxItemsPerPass = 31;

  // Posts a chain of items from another thread, and wakes the owner if it is idle.
  void EventAdd(GlobalDispatchWA* first, GlobalDispatchWA* last);
  size_t GetDispatchHistory(std::span<CallbackFunc*> callbacks) const;

  // For an owner that sleeps somewhere else than in Sleep().
  void SetWaker(void (*wake)()) { wake_ = wake; }

  void AddOwn(GlobalDispatchWA* first, GlobalDispatchWA* last) { own_.Append({first, last}); }
  void AddTimed(GlobalDispatchWA* item);
  std::optional<SteadyTime> FirstDueTime() const;

  // Runs some of the items that are ready. False when there were none.
  bool RunPass();
  // Whether more items are ready now. Timed ones do not count.
  bool HasWork() const { return batch_.head || own_.head || hasInbound_; }

  // Unless there is work, has the next post wake the owner, who may then sleep.
  [[nodiscard]] bool TryGoIdle();
  // Spares posters the wake-up until the next TryGoIdle.
  void MarkInDispatch() { inDispatch_ = true; }
  // After TryGoIdle: until there is a post or a timed item is due.
  void Sleep();

 private:
  struct Chain {
    void Append(Chain other);
    GlobalDispatchWA* Pop();

    GlobalDispatchWA* head = nullptr;
    GlobalDispatchWA* tail = nullptr;
  };

  void Gather();

  std::mutex dispMtx_;
  std::condition_variable dispCond_;
  Chain inbound_;  // under dispMtx_
  std::atomic<bool> hasInbound_{false};
  std::atomic<bool> inDispatch_{false};
  std::atomic<void (*)()> wake_{nullptr};

  Chain batch_;
  Chain own_;
  GlobalDispatchWA* timedHead_ = nullptr;

  std::array<std::atomic<CallbackFunc*>, DispatchHistoryMax> dispatchHistory_ = {};
  std::atomic<size_t> dispatchHistoryIdx_{0};
};

// The way to the process's queues. The posting forms return the caller's queue, and those without
// a dispatch id pass on the current one.
//
// Thread-safe, but that "the caller's queue" must be one that the calling thread runs.
class GlobalDispatch {
 public:
  enum CpuQid : uint32_t {
    CpuQ_Rpc = 1,
    CpuQ_IOMgr1,
    CpuQ_FS,
    CpuQ_IOMgr,
    CpuQ_DBMain,
    CpuQ_DBHelper1,
    CpuQ_DBHelper2,
    CpuQ_DBHelper3,
    CpuQ_DBFlush1,
    CpuQ_DBFlush2,
    CpuQ_DBFlush3,
    CpuQ_DBFlush4,
    CpuQ_DBFlush5,
    CpuQ_DBFlush6,
    CpuQ_DBFlushMax = CpuQ_DBFlush6,
    CpuQ_Compress1,
    CpuQ_Compress2,
    CpuQ_Compress3,
    CpuQ_CompressMax = CpuQ_Compress3,
    CpuQ_Max,
  };

  static uint32_t ExecuteAt(uint32_t qid, CallbackFunc* cb, void* arg, int err, uint64_t dispatchId,
                            GlobalDispatchWA* wa);
  static uint32_t ExecuteAt(uint32_t qid, CallbackFunc* cb, void* arg, int err,
                            GlobalDispatchWA* wa) {
    return ExecuteAt(qid, cb, arg, err, id(), wa);
  }
  // Posts filled items that are linked through `next`.
  static uint32_t ExecuteBatch(uint32_t qid, GlobalDispatchWA* first, GlobalDispatchWA* last);

  // On the caller's queue, in a later pass.
  static uint32_t Execute(CallbackFunc* cb, void* arg, int err, GlobalDispatchWA* wa) {
    return ExecuteAt(GetMyQid(), cb, arg, err, wa);
  }
  // On the caller's queue, once `delay` has passed. Items due together run in the order added.
  static void AddTimed(std::chrono::milliseconds delay, CallbackFunc* cb, void* arg, int err,
                       GlobalDispatchWA* wa);
  // A millisecond for an item that is overdue, nothing when the caller's queue has no timed item.
  static std::optional<Duration> TimeTillFirstEvent();

  // Calls back at once when `qid` is the caller's queue and not the RPC thread's. Every 64th such
  // call is posted all the same, so that a chain of them cannot starve the queue's other work.
  static void CallOrExecuteAt(uint32_t qid, CallbackFunc* cb, void* arg, int err,
                              GlobalDispatchWA* wa);

  // Runs the caller's queue until it is empty, or for ever. Queue 1 makes a single pass. Returns
  // whether work is left.
  static bool Dispatch(bool forever);

  // Copies the last callbacks that the queue ran, oldest first, and returns their number.
  static size_t GetDispatchHistory(uint32_t qid, std::span<CallbackFunc*> callbacks);

  // Makes the calling thread the one owner of a queue.
  static void SetMyCpuQid(uint32_t qid);
  static uint32_t GetMyQid();
  static bool OnRpcThread() { return GetMyQid() == CpuQ_Rpc; }

  // The dispatch id of the item that the calling thread is running.
  static uint64_t id();
  static void setId(uint64_t dispatchId);

  static DispatchThreaded& Queue(uint32_t qid);
};

inline constexpr GlobalDispatch g_Dispatch;

}  // namespace tovi::fs
