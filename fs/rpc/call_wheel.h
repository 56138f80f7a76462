#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "fs/common/clock.h"
#include "fs/rpc/intrusive_list.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcworkarea.h"

namespace tovi::fs {

// Times operations out. It has a slot for each second of the longest time-out, so a tick costs only
// what expires in it, however many calls are under way.
//
// For the RPC thread.
class CallWheel {
 public:
  static CallWheel& Instance();

  // Whole seconds since the wheel was made.
  uint64_t Era() const;
  std::chrono::milliseconds TimeToNextEra() const;

  // Gives the operation its time-out, and up to a second more, from now on; unless it or its
  // binding is exempt. Completion takes it off the wheel.
  void RememberWA(RpcWorkArea* wa);

  // Ends the operations whose time is up with ETIMEDOUT.
  void RunCallTimer();

 private:
  using Slot = IntrusiveList<RpcWorkArea, &RpcWorkArea::wheelLink>;
  static constexpr uint64_t kNumSlots = RpcBinding::MaxTimeout;

  const SteadyTime start_ = SteadyNow();
  // The first era whose slot has not been looked at.
  uint64_t nextEra_ = 0;
  std::array<Slot, kNumSlots> slots_;
};

}  // namespace tovi::fs
