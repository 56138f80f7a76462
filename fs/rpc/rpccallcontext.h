#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fs/rpc/byte_buffer.h"
#include "fs/rpc/dispatch.h"

namespace tovi::fs {

class Connection;
class CredentialsMsg;
class Receiver;
class RpcBinding;
class RpcProgram;
class Ticket;
struct RpcWorkArea;
enum ServerKeyType : int;

// A ticket that a peer presented, opened, and the kind of key that opened it.
struct PeerTicket {
  std::shared_ptr<const Ticket> ticket;
  ServerKeyType keyType = {};
};

// What the runtime knows of a received request. Programs use RpcCallContext's accessors.
struct ReceivedCall {
  enum class DataPlace : uint8_t { Gone, InContext, InSocket, LostWithSocket };

  RpcBinding* binding = nullptr;
  RpcProgram* program = nullptr;
  uint16_t procedureId = 0;
  uint32_t peerIp = 0;

  // For the reply to repeat.
  uint32_t callId = 0;
  uint32_t peerEpoch = 0;
  uint32_t connId = 0;
  uint64_t sequenceNo = 0;
  bool doNotTimeout = false;

  // Where it came in, and which lives of that binding, connection and session key those were.
  Connection* conn = nullptr;
  uint32_t bindingEpoch = 0;
  uint32_t myConnId = 0;
  uint32_t keyLineage = 0;
  // The caller's record, for a call within the process.
  RpcWorkArea* localWA = nullptr;

  size_t bodyLen = 0;
  size_t dataLen = 0;
  DataPlace dataPlace = DataPlace::Gone;
  // Who holds the socket while the data is in it.
  Receiver* receiver = nullptr;

  bool isSecure = false;
  // A request to the secure program; its ticket has yet to be accepted.
  bool isAuthRequest = false;
  bool allowImpersonation = false;
  PeerTicket identity;
};

// One received request, lent to its program until that answers it.
//
// The accessors are for whichever thread has the loan.
class RpcCallContext {
 public:
  static constexpr size_t TmpAreaLen = 1536;

  RpcBinding* GetBinding() const { return call.binding; }
  uint32_t getProgramId() const;
  uint16_t getProcedureId() const { return call.procedureId; }
  uint64_t getSequenceNo() const { return call.sequenceNo; }
  bool DoNotTimeout() const { return call.doNotTimeout; }

  // The serialised request message, decrypted.
  std::span<const uint8_t> Body() const { return area.Bytes().first(call.bodyLen); }
  // The bytes that follow the body. Unless they are few, the connection delivers nothing else
  // until GetData has read them or the call is answered.
  size_t DataLen() const { return call.dataLen; }

  // The address that the connection was seen to come from; 0 for a call within the process.
  uint32_t PeerIp() const { return call.peerIp; }
  bool IsFromOwnHost() const;

  bool IsSecure() const { return call.isSecure; }
  // The ticket with which the caller authenticated, and its user. Null on a plain connection.
  const Ticket* GetTicket() const { return call.identity.ticket.get(); }
  const CredentialsMsg* GetCredentials() const;
  // ServerKey when there is no ticket.
  ServerKeyType GetKeyType() const;
  bool IsCrossClusterCall() const;
  // The request may speak for another user. Always so on a plain connection.
  bool AllowImpersonation() const { return call.allowImpersonation; }

  // The rest is the runtime's.

  struct Releaser {
    void operator()(RpcCallContext* context) const { context->Free(); }
  };
  using Ptr = std::unique_ptr<RpcCallContext, Releaser>;

  // From the pool and back to it, on any thread. Nothing of one call shows in the next.
  static Ptr Allocate();
  void Free();

  ReceivedCall call;
  GlobalDispatchWA globalWA;
  // The body, and then the data if that is in the context.
  ByteBuffer<TmpAreaLen> area;

 private:
  RpcCallContext* nextFree_ = nullptr;
  bool isFree_ = false;
};

}  // namespace tovi::fs
