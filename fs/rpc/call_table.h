#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fs/common/immortal.h"
#include "fs/rpc/intrusive_list.h"
#include "fs/rpc/rpcworkarea.h"

namespace tovi::fs {

// The calls that have been started and whose reply has not come, by call id and epoch. A call
// leaves the table through its `callLink`.
//
// For the RPC thread.
class CallTable {
 public:
  using Chain = IntrusiveList<RpcWorkArea, &RpcWorkArea::callLink>;

  static CallTable& Instance() {
    static Immortal<CallTable> table;
    return *table;
  }

  void SaveCallWA(RpcWorkArea* call) { ChainOf(call->callId, call->callEpoch).PushBack(call); }

  // Takes the call out. Null when there is none.
  RpcWorkArea* RetrieveCallWA(const RpcBinding* binding, uint32_t callId, uint32_t epoch) {
    for (RpcWorkArea* call = ChainOf(callId, epoch).Front(); call; call = Chain::Next(call)) {
      if (call->callId == callId && call->callEpoch == epoch && call->callBinding == binding) {
        call->callLink.Unlink();
        return call;
      }
    }
    return nullptr;
  }

  // How many of the calls `match`.
  template <typename Predicate>
  size_t CountIf(Predicate matches) const {
    size_t count = 0;
    for (const Chain& chain : callsTab_) {
      for (const RpcWorkArea* call = chain.Front(); call; call = Chain::Next(call)) {
        count += matches(*call) ? 1 : 0;
      }
    }
    return count;
  }

  // Ends with `err` every call that `matches`.
  template <typename Predicate>
  void FailAll(Predicate matches, int err) {
    Chain doomed;
    for (Chain& chain : callsTab_) {
      for (RpcWorkArea *call = chain.Front(), *next = nullptr; call; call = next) {
        next = Chain::Next(call);
        if (!matches(*call)) continue;
        call->callLink.Unlink();
        doomed.PushBack(call);
      }
    }
    while (RpcWorkArea* call = doomed.PopFront()) call->Abort(err);
  }

 private:
  static constexpr size_t CallsTabSize = 513;

  Chain& ChainOf(uint32_t callId, uint32_t epoch) {
    return callsTab_[(callId + epoch) % CallsTabSize];
  }

  std::array<Chain, CallsTabSize> callsTab_;
};

}  // namespace tovi::fs
