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

  // Ends the operation. The record must not be touched afterwards.
  void CallAllCBs(int result);

  // Bytes of data that the call or data read put into its buffers. For the owner to read.
  size_t dataReceived = 0;

  Kind kind = Kind::Request;
  State state = State::Invalid;
  RpcBinding* callBinding = nullptr;
  uint16_t programId = 0;
  uint16_t procedureId = 0;
  bool encryptMsg = false;
  bool doNotTimeout = false;
  // A ticket challenge, or the answer to one: it may travel on `conn` only.
  bool isPinned = false;

  CallbackFunc* doneCB = nullptr;
  void* cbarg = nullptr;
  uint32_t srcCpuQid = 0;
  // The callback only wakes a thread that waits, so it runs wherever the operation ends.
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
