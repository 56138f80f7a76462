#include "fs/rpc/localrpc.h"

#include <cerrno>
#include <string>
#include <typeinfo>

#include <google/protobuf/message_lite.h>

#include "fs/common/iov_handler.h"
#include "fs/common/stats.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/reply_delivery.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/security/encryption.h"

namespace tovi::fs {
namespace {

constexpr int kErrLocalSerialize = -1;
constexpr int kErrLocalParse = -2;

// Without a message, all the buffers together are the body.
bool FlattenMsgIntoContext(const RpcRequest& request, RpcCallContext* context) {
  IOVHandler data(request.data);
  ReceivedCall& call = context->call;
  if (!request.message) {
    call.bodyLen = data.TotalLen();
    if (call.bodyLen > MaxMsgLenExtended) {
      RPC_LOG(Always, "localrpc: iov data len %zu too large\n", call.bodyLen);
      return false;
    }
    data.CopyOut(context->area.Reset(call.bodyLen).data(), call.bodyLen, 0);
    return true;
  }

  call.bodyLen = request.message->ByteSizeLong();
  if (call.bodyLen > kMaxMessageLen) {
    RPC_LOG(Always, "localrpc: msglen %zu too large\n", call.bodyLen);
    return false;
  }
  if (!request.message->IsInitialized()) {
    RPC_LOG(Always, "localrpc: body serialize failed\n");
    return false;
  }
  request.message->SerializeWithCachedSizesToArray(context->area.Reset(call.bodyLen).data());
  call.dataLen = data.TotalLen();
  return true;
}

int DeliverBytes(const RpcRequest& request, std::span<const uint8_t> body) {
  const int err = DeliverBody(request, body);
  if (err != EPROTO) return err;
  RPC_LOG(Always, "local reply: parse from IOV failed\n");
  return kErrLocalParse;
}

int DeliverMessage(const RpcRequest& request, const RpcMessage& message) {
  if (request.reply && typeid(*request.reply) == typeid(message)) {
    request.reply->Clear();
    request.reply->CheckTypeAndMergeFrom(message);
    return 0;
  }
  std::string body;
  if (!message.IsInitialized() || !message.SerializePartialToString(&body)) {
    RPC_LOG(Always, "******* local serialize failed\n");
    return kErrLocalSerialize;
  }
  return DeliverBytes(request, AsBytes(body));
}

int DeliverReply(RpcWorkArea* call, const RpcReply& reply) {
  const RpcRequest& request = *call->request;
  if (!reply.message && reply.data.size() == 1) {
    const iovec& body = reply.data.front();
    return DeliverBytes(request, {static_cast<const uint8_t*>(body.iov_base), body.iov_len});
  }
  if (int err =
          reply.message ? DeliverMessage(request, *reply.message) : DeliverBytes(request, {})) {
    return err;
  }

  std::span<const iovec> buffers;
  if (int err = GetReplyBuffers(request, TotalLength(reply.data), &buffers)) return err;
  return buffers.empty() ? 0 : CopyData(reply.data, buffers, &call->dataReceived);
}

}  // namespace

void LocalRequest(RpcWorkArea* call) {
  RpcProgram* program = RpcServer::Instance().LookupProgram(call->programId);
  RpcCallContext::Ptr context = RpcCallContext::Allocate();
  if (!program || !FlattenMsgIntoContext(*call->request, context.get())) {
    return call->CallAllCBs(ENOSYS);
  }

  ReceivedCall& received = context->call;
  received.binding = call->callBinding;
  received.program = program;
  received.procedureId = call->procedureId;
  received.localWA = call;
  received.allowImpersonation = true;
  RPC_LOG(Calls, ">LRpc %s %d.%d len:%zu dlen:%zu\n", call->callBinding->PeerText().c_str(),
          call->programId, call->procedureId, received.bodyLen, received.dataLen);
  ++serverStats->rpc.localCallsRecd;
  call->requestLeft = true;
  program->DispatchNewCall(context.release());
}

void LocalGetData(RpcWorkArea* read) {
  const ReceivedCall& received = read->context->call;
  if (received.dataLen == 0) return read->CallAllCBs(0);
  read->CallAllCBs(
      CopyData(received.localWA->request->data, read->readBuffers, &read->dataReceived));
}

void LocalReply(RpcWorkArea* reply) {
  RpcWorkArea* call = reply->context->call.localWA;
  reply->context->Free();
  RPC_LOG(Calls, ">Lreply %s %d.%d\n", call->callBinding->PeerText().c_str(), call->programId,
          call->procedureId);

  const int result = DeliverReply(call, reply->reply);
  call->answered = true;
  call->CallAllCBs(result);
  // What goes wrong with the caller's buffers is no concern of the program's.
  reply->CallAllCBs(result < 0 ? result : 0);
}

void LocalReject(RpcCallContext* context) {
  RpcWorkArea* call = context->call.localWA;
  context->Free();
  call->answered = true;
  call->CallAllCBs(ENOSYS);
}

}  // namespace tovi::fs
