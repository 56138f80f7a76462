#include "fs/rpc/call_wheel.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "fs/common/immortal.h"
#include "fs/rpc/channel.h"

namespace tovi::fs {
namespace {

using std::chrono::seconds;

int TimeoutOf(const RpcWorkArea& wa) {
  const bool hasOwn = wa.request && wa.request->timeoutSeconds;
  const int timeout = hasOwn ? *wa.request->timeoutSeconds : RpcBinding::timeoutSeconds_.load();
  return std::clamp(timeout, 0, RpcBinding::MaxTimeout);
}

// Where a server has several addresses, one of them may be at fault.
void ReportSilentAddress(const RpcWorkArea& call) {
  const Channel& channel = call.callBinding->GetChannel();
  if (channel.Peers().size() < 2) return;

  const uint16_t port = channel.Traits().port;
  std::string others;
  for (const Connection& peer : channel.Peers()) {
    others.append(" ").append(AddressText(peer.Ip(), port).c_str());
  }
  RPC_LOG(Always, "Timing out request %u.%u sent to %s\nOther ips are:%s\n", call.programId,
          call.procedureId, AddressText(call.conn->Ip(), port).c_str(), others.c_str());
}

}  // namespace

CallWheel& CallWheel::Instance() {
  static Immortal<CallWheel> wheel;
  return *wheel;
}

uint64_t CallWheel::Era() const { return (SteadyNow() - start_) / seconds(1); }

std::chrono::milliseconds CallWheel::TimeToNextEra() const {
  return std::chrono::ceil<std::chrono::milliseconds>(seconds(1) -
                                                      (SteadyNow() - start_) % seconds(1));
}

void CallWheel::RememberWA(RpcWorkArea* wa) {
  wa->wheelLink.Unlink();
  const bool exempt = wa->doNotTimeout && !(wa->request && wa->request->timeOutHere);
  if (exempt || wa->callBinding->GetChannel().DoNotTimeout()) return;
  wa->timeoutEra = Era() + TimeoutOf(*wa);
  slots_[wa->timeoutEra % kNumSlots].PushBack(wa);
}

void CallWheel::RunCallTimer() {
  const uint64_t now = Era();

  // Collected first, because ending one operation can end others.
  Slot expired;
  for (uint64_t era = nextEra_; era < std::min(now, nextEra_ + kNumSlots); ++era) {
    for (RpcWorkArea *wa = slots_[era % kNumSlots].Front(), *next = nullptr; wa; wa = next) {
      next = Slot::Next(wa);
      if (wa->timeoutEra >= now) continue;
      wa->wheelLink.Unlink();
      expired.PushBack(wa);
    }
  }
  nextEra_ = now;

  // Those that still queue go first, or closing a connection would start to send them.
  for (RpcWorkArea* wa = expired.Front(); wa; wa = Slot::Next(wa)) wa->queueLink.Unlink();
  while (RpcWorkArea* wa = expired.PopFront()) {
    if (wa->state == RpcWorkArea::State::WaitingForReply) ReportSilentAddress(*wa);
    // The connection stays open: between messages silence is only a slow server, and the other
    // calls on it wait under their own time-outs.
    if (wa->state == RpcWorkArea::State::Xmitting) {
      wa->conn->TimeOutTransmission(ETIMEDOUT);
    } else {
      wa->Abort(ETIMEDOUT);
    }
  }
}

}  // namespace tovi::fs
