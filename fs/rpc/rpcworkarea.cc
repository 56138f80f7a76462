/*
 * Starts and ends the record of an asynchronous operation. Begin resets the flags, results and
 * pointers of the last use, and BeginCall and BeginReply add what their kind needs. Abort and
 * ReplyComplete end in CallAllCBs, except while the frame is being transmitted: then Abort leaves
 * the ending to the connection, and ReplyComplete only notes the result.
 */
#include "fs/rpc/rpcworkarea.h"

#include <utility>

#include "fs/rpc/channel.h"
#include "fs/rpc/receiver.h"
#include "fs/rpc/rpccallcontext.h"

namespace tovi::fs {

void RpcWorkArea::Begin(Kind newKind, RpcBinding* binding, CallbackFunc* cb, void* arg) {
  kind = newKind;
  callBinding = binding;
  doneCB = cb;
  cbarg = arg;
  srcCpuQid = GlobalDispatch::GetMyQid();
  encryptMsg = binding->IsSecure();
  dataReceived = 0;
  requestLeft = answered = false;
  doNotTimeout = isPinned = responseReceived = false;
  request = nullptr;
  context = nullptr;
  conn = nullptr;
  seqNo = 0;
}

void RpcWorkArea::BeginCall(RpcBinding* binding, const RpcRequest* call, CallbackFunc* cb,
                            void* arg) {
  Begin(Kind::Request, binding, cb, arg);
  request = call;
  programId = call->programId;
  // The flag travels in the same number, so it is masked out here and kept in doNotTimeout.
  procedureId = call->procedureId & ~kDoNotTimeoutBit;
  doNotTimeout = (call->procedureId & kDoNotTimeoutBit) != 0;
}

void RpcWorkArea::BeginReply(RpcCallContext* requestContext, const RpcReply& answer,
                             CallbackFunc* cb, void* arg) {
  Begin(Kind::Reply, requestContext->GetBinding(), cb, arg);
  context = requestContext;
  reply = answer;
  programId = static_cast<uint16_t>(context->getProgramId());
  procedureId = context->getProcedureId();
  doNotTimeout = context->DoNotTimeout();
  seqNo = context->getSequenceNo();
}

void RpcWorkArea::CallAllCBs(int result) {
  frame.Clear();
  queueLink.Unlink();
  callLink.Unlink();
  wheelLink.Unlink();
  state = State::Invalid;

  // The record is off its three lists by now, since the owner may free it as soon as cb starts.
  CallbackFunc* cb = std::exchange(doneCB, nullptr);
  if (completeInPlace) return cb(cbarg, result);
  GlobalDispatch::CallOrExecuteAt(srcCpuQid, cb, cbarg, result, &globalWA);
}

void RpcWorkArea::Abort(int result) {
  if (receiver) receiver->AbandonRead();
  if (state == State::Xmitting) return conn->AbortTransmission(result);
  CallAllCBs(result);
}

void RpcWorkArea::ReplyComplete(int result) {
  if (state != State::Xmitting) return CallAllCBs(result);
  // The frame in this record is still being written, so the owner cannot have it back yet.
  responseReceived = true;
  err = result;
}

}  // namespace tovi::fs
