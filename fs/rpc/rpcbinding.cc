/*
 * Carries a program's operations from its own thread to where they are done. An operation fills
 * the caller's record and then takes one of two ways. If the call stays within the process, which
 * localWA shows for a received one, it is handled directly on the calling thread. Otherwise the
 * record is posted to the RPC thread, where the channel or a step from replies.h takes it on.
 * Questions about the binding are answered by its channel.
 */
#include "fs/rpc/rpcbinding.h"

#include <cerrno>

#include "fs/common/check.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/localrpc.h"
#include "fs/rpc/replies.h"

bool partOfSecureCluster = false;
bool isSecurityEnabled = false;

namespace tovi::fs {
namespace {

// The step is a template argument, so the lambda captures nothing and can be passed as a plain
// callback with the record as its argument.
template <void Step(RpcWorkArea*)>
void PostStep(RpcWorkArea* wa) {
  wa->PostToRpcThread([](void* arg, int /*err*/) { Step(static_cast<RpcWorkArea*>(arg)); });
}

}  // namespace

std::atomic<uint16_t> ListenPort{0};

RpcBinding* RpcBinding::GetBindingTo(const BindingTarget& target) {
  return BindingTable::Instance().GetBindingTo(target);
}

RpcBinding* RpcBinding::GetLocalBindingTo() { return BindingTable::Instance().NewProgramBinding(); }

RpcBinding::RpcBinding() : channel_(std::make_unique<Channel>(this)) {}
// Defined here, where Channel is complete, as its unique_ptr needs to delete it.
RpcBinding::~RpcBinding() = default;

uint32_t RpcBinding::LowestPeerIp() const { return channel_->LowestPeerIp(); }
uint32_t RpcBinding::PeerIp() const { return channel_->PeerIp(); }
uint16_t RpcBinding::Port() const { return channel_->Traits().port; }
bool RpcBinding::IsPeerLocal() const { return channel_->Traits().peerLocal; }
bool RpcBinding::IsSecure() const { return channel_->IsSecure(); }
RpcBinding::ConnectState RpcBinding::State() const { return channel_->State(); }
bool RpcBinding::GetSessionKey(Key* key) const { return channel_->Keys().CopyCurrent(key); }
void RpcBinding::SetDoNotTimeout() { channel_->SetDoNotTimeout(); }
void RpcBinding::SetAllowImpersonation() { channel_->SetAllowImpersonation(); }

void RpcBinding::SendRequest(const RpcRequest* request, CallbackFunc* cb, void* arg,
                             RpcWorkArea* wa) {
  // The callback runs before SendRequest returns, and the record has not been touched.
  if (State() == Unusable) return cb(arg, EPROTO);
  // The record must be filled before either way is taken, since another thread may pick it up as
  // soon as it is posted.
  wa->BeginCall(this, request, cb, arg);
  if (channel_->IsInProcess()) return LocalRequest(wa);
  Channel::PostCall(wa);
}

void RpcBinding::GetData(RpcCallContext* context, std::span<const iovec> buffers, CallbackFunc* cb,
                         void* arg, RpcWorkArea* wa) {
  wa->Begin(RpcWorkArea::Kind::DataRead, this, cb, arg);
  wa->context = context;
  wa->readBuffers = buffers;
  // The read inherits the call's exemption from the time-out, as its data belongs to the same
  // call.
  wa->doNotTimeout = context->DoNotTimeout();
  if (context->call.localWA) return LocalGetData(wa);
  PostStep<GetDataStart>(wa);
}

void RpcBinding::CloseIncomingConnection(RpcCallContext* context, CallbackFunc* cb, void* arg,
                                         RpcWorkArea* wa) {
  // Nothing is sent: the empty reply just ties the record to the context and the callback.
  wa->BeginReply(context, {}, cb, arg);
  // A call within the process has no connection to close, so this succeeds at once.
  if (context->call.localWA) return wa->CallAllCBs(0);
  PostStep<CloseConnectionOfCall>(wa);
}

void RpcBinding::SendReply(RpcCallContext* context, const RpcReply& reply, CallbackFunc* cb,
                           void* arg, RpcWorkArea* wa) {
  wa->BeginReply(context, reply, cb, arg);
  if (context->call.localWA) return LocalReply(wa);
  PostStep<NewReply>(wa);
}

void RpcBinding::RejectCall(RpcCallContext* context, RejectReason reason) {
  if (context->call.localWA) return LocalReject(context);
  // The reason travels in the callback's error argument, which leaves the pointer argument for the
  // context.
  const auto step = [](void* arg, int why) {
    NewRejection(static_cast<RpcCallContext*>(arg), static_cast<RejectReason>(why));
  };
  // There is no record from the caller here, so the context's own globalWA carries the work to the
  // RPC thread. The context must therefore stay untouched until the step has run.
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, step, context, static_cast<int>(reason),
                            &context->globalWA);
}

void RpcBinding::ReleaseResources(RpcCallContext* context, CallbackFunc* cb, void* arg,
                                  RpcWorkArea* wa) {
  // Calls within the process may not be released this way: the step needs a binding epoch and
  // perhaps a receiver, and there is no local branch.
  TOVI_CHECK(!context->call.localWA);
  wa->BeginReply(context, {}, cb, arg);
  PostStep<ReleaseResourcesInternal>(wa);
}

void RpcBinding::SendONCReply(RpcCallContext* context, const RpcReply& record, CallbackFunc* cb,
                              void* arg, RpcWorkArea* wa) {
  RPC_LOG(Frames, "Sending reply, seq %lu, callid %u\n", context->getSequenceNo(),
          context->call.callId);
  // Puts the record's buffers into the reply as they are. OncReply later tells by the sendfile
  // descriptor whether the first one holds headers.
  wa->BeginReply(context, record, cb, arg);
  if (context->call.localWA) return LocalReply(wa);
  PostStep<OncReply>(wa);
}

}  // namespace tovi::fs
