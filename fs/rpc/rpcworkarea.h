#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/intrusive_list.h"
#include "fs/rpc/outgoing_frame.h"
#include "fs/rpc/rpc_messages.h"

namespace tovi::fs {

class Connection;
class Receiver;
class RpcBinding;
class RpcCallContext;

// The record of one asynchronous operation: a call, a reply or a data read.
//
// Its owner only provides the room, and keeps it until the completion callback starts; then it
// may be reused or freed. In between it belongs to the runtime.
struct RpcWorkArea {
  enum class Kind : uint8_t { Request, Reply, DataRead };
  enum class State : uint8_t { Invalid, WaitingToXmit, Xmitting, WaitingForReply, InDataRead };

  // Makes this the record of a new operation, which completes on the caller's queue.
  void Begin(Kind newKind, RpcBinding* binding, CallbackFunc* cb, void* arg);
  void BeginCall(RpcBinding* binding, const RpcRequest* call, CallbackFunc* cb, void* arg);
  void BeginReply(RpcCallContext* requestContext, const RpcReply& answer, CallbackFunc* cb,
                  void* arg);

  // Has the RPC thread go on with the operation; `step` gets this record.
  void PostToRpcThread(CallbackFunc* step) {
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, step, this, 0, &globalWA);
  }

  // Ends the operation. The record must not be touched afterwards.
  void CallAllCBs(int result);

  // These are for the RPC thread.

  // Ends the operation wherever it has got to. A half-written frame takes its connection with it.
  void Abort(int result);
  // The reply and its data are in. The call ends as soon as its request is out, too.
  void ReplyComplete(int result);

  // Bytes of data that the call or data read put into its buffers. For the owner to read.
  size_t dataReceived = 0;
  // Some byte of the request was taken by a connected socket, or the request was handed to a
  // program of this process, so the peer may have it whatever the result. For the owner to read.
  bool requestLeft = false;
  // A reply came and was found to be this call's, a rejection too: the peer is done with the
  // request, whatever became of the reply here. For the owner to read.
  bool answered = false;

  Kind kind = Kind::Request;
  State state = State::Invalid;
  RpcBinding* callBinding = nullptr;
  uint16_t programId = 0;
  uint16_t procedureId = 0;
  bool encryptMsg = false;
  bool doNotTimeout = false;
  // Part of the authentication of `conn`, and so of no use on another connection.
  bool isPinned = false;

  CallbackFunc* doneCB = nullptr;
  void* cbarg = nullptr;
  uint32_t srcCpuQid = 0;
  // Set by an owner whose callback only wakes a thread: it then runs wherever the operation ends.
  bool completeInPlace = false;
  GlobalDispatchWA globalWA;

  // A call, and what its reply must repeat.
  const RpcRequest* request = nullptr;
  uint32_t callId = 0;
  uint32_t callEpoch = 0;
  uint32_t connId = 0;
  uint64_t seqNo = 0;
  // The reply came before the last byte of the request left; `err` is the outcome.
  bool responseReceived = false;
  int err = 0;

  // A reply or a data read, and the request that it belongs to.
  RpcCallContext* context = nullptr;
  RpcReply reply;
  std::span<const iovec> readBuffers;

  // Who writes or wrote the frame, and who is filling the buffers.
  Connection* conn = nullptr;
  Receiver* receiver = nullptr;

  ListLink<RpcWorkArea> queueLink;  // a binding's connect-wait or transmit queue
  ListLink<RpcWorkArea> callLink;   // the calls table
  ListLink<RpcWorkArea> wheelLink;  // the call wheel
  uint64_t timeoutEra = 0;

  OutgoingFrame frame;
};

}  // namespace tovi::fs
