/*
 * Serves the echo calls as a chain of callbacks on one reused object. Arrive takes an idle
 * Exchange or makes one, Start parses the call and fetches its data, a timer waits out the delay,
 * Answer replies and Finish returns the Exchange to the pool. Message, buffers and work area live
 * in the Exchange, so it may become idle only after its last callback. The pool has no lock and
 * relies on the steps sharing one thread.
 */
#include "tests/rpc/echo_program.h"

#include <unistd.h>

#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "fs/common/immortal.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcworkarea.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

// One call, from its arrival to the end of its reply, on the RPC thread.
class Exchange {
 public:
  static void Arrive(RpcBinding* binding, RpcCallContext* context);

 private:
  // Turns a member function into a plain callback and drops the error, so Finish takes the
  // Exchange back after a failed send too.
  template <void (Exchange::*step)()>
  static void Then(void* exchange, int /*err*/) noexcept {
    (static_cast<Exchange*>(exchange)->*step)();
  }

  void Start(RpcBinding* binding, RpcCallContext* context);
  void Answer();
  void Finish();

  RpcBinding* binding_ = nullptr;
  RpcCallContext* context_ = nullptr;
  CredentialsMsg message_;
  std::string data_;
  iovec iov_ = {};
  RpcWorkArea workArea_;
  GlobalDispatchWA timer_;
};

// Exchanges are reused, and outlive the exit handlers, since the RPC thread goes on.
struct Exchanges {
  // A list, so that growth does not move an Exchange that callbacks point to.
  std::list<Exchange> all;
  std::vector<Exchange*> idle;
};

Exchanges& Pool() {
  static Immortal<Exchanges> pool;
  return *pool;
}

void Exchange::Arrive(RpcBinding* binding, RpcCallContext* context) {
  Exchanges& pool = Pool();
  if (pool.idle.empty()) pool.idle.push_back(&pool.all.emplace_back());
  Exchange* exchange = pool.idle.back();
  pool.idle.pop_back();
  exchange->Start(binding, context);
}

void Exchange::Start(RpcBinding* binding, RpcCallContext* context) {
  binding_ = binding;
  context_ = context;
  const uint16_t procedureId = context->getProcedureId();
  if (procedureId == kExitProc) _exit(0);
  if (procedureId == kReleaseProc) {
    return binding_->ReleaseResources(context_, Then<&Exchange::Finish>, this, &workArea_);
  }
  const bool isServed = procedureId == kEchoProc || procedureId == kAdvanceClockProc;
  if (!isServed || !ParseBody(context->Body(), &message_)) {
    binding_->RejectCall(context_);
    return Finish();
  }
  if (procedureId == kAdvanceClockProc) {
    TestClock::Install().Advance(std::chrono::seconds(message_.uid()));
    // Cleared so that the seconds are not taken for a delay in milliseconds as well; the reply
    // then carries 0.
    message_.set_uid(0);
  }
  data_.resize(context->DataLen());
  iov_ = {data_.data(), data_.size()};
  const auto afterData = [](void* arg, int err) {
    auto* exchange = static_cast<Exchange*>(arg);
    // Without its data the call cannot be echoed, so it is released unanswered, and the Exchange
    // becomes idle in the callback.
    if (err) {
      exchange->binding_->ReleaseResources(exchange->context_, Then<&Exchange::Finish>, exchange,
                                           &exchange->workArea_);
      return;
    }
    GlobalDispatch::AddTimed(std::chrono::milliseconds(exchange->message_.uid()),
                             Then<&Exchange::Answer>, exchange, 0, &exchange->timer_);
  };
  if (data_.empty()) {
    // A first gid of 5 gives the reply the data "rrrrr"; without gids it has none.
    if (message_.gids_size() > 0) data_.assign(message_.gids(0), 'r');
    iov_ = {data_.data(), data_.size()};
    return afterData(this, 0);
  }
  binding_->GetData(context_, {&iov_, 1}, afterData, this, &workArea_);
}

void Exchange::Answer() {
  const RpcReply reply{.message = &message_, .data = {&iov_, data_.empty() ? 0u : 1u}};
  binding_->SendReply(context_, reply, Then<&Exchange::Finish>, this, &workArea_);
}

void Exchange::Finish() { Pool().idle.push_back(this); }

}  // namespace

void ExportEchoProgram() {
  static Immortal<RpcProgram> program(kEchoProgramId);
  program->SetDispatcher(Exchange::Arrive);
  RpcServer::Instance().ExportProgram(&*program, GlobalDispatch::CpuQ_Rpc);
}

}  // namespace tovi::fs::test
