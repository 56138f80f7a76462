/*
 * Looks up facts of a received call, and recycles call contexts through a mutex-guarded free list,
 * making a new one when the list is empty.
 */
#include "fs/rpc/rpccallcontext.h"

#include <mutex>
#include <utility>

#include "fs/common/check.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/sockets.h"

namespace tovi::fs {
namespace {

constinit std::mutex availMutex;
// Contexts are never given back to the system.
RpcCallContext* avail = nullptr;

}  // namespace

uint32_t RpcCallContext::getProgramId() const {
  // A frame that failed authentication is rejected without its program being known.
  return call.program ? call.program->programId() : 0;
}

bool RpcCallContext::IsFromOwnHost() const {
  // A call within the process has peerIp 0, so localWA tells it instead.
  return call.localWA || IsLoopback(call.peerIp) || RpcServer::Instance().IsLocalIP(call.peerIp);
}

const CredentialsMsg* RpcCallContext::GetCredentials() const {
  return GetTicket() ? &GetTicket()->usercreds() : nullptr;
}

ServerKeyType RpcCallContext::GetKeyType() const {
  return GetTicket() ? call.identity.keyType : ServerKey;
}

bool RpcCallContext::IsCrossClusterCall() const { return GetKeyType() == ClusterKey; }

RpcCallContext::Ptr RpcCallContext::Allocate() {
  std::unique_lock lock(availMutex);
  if (!avail) {
    lock.unlock();
    return Ptr(new RpcCallContext);
  }
  Ptr context(std::exchange(avail, avail->nextFree_));
  context->isFree_ = false;
  return context;
}

void RpcCallContext::Free() {
  // Freed twice, a context would be in the list twice and be lent to two calls.
  TOVI_CHECK(!isFree_);
  isFree_ = true;
  // Lets go of the ticket, and ahead of the lock, so that no other thread waits for the clean-up.
  call = {};
  area.Reset(0);

  const std::lock_guard lock(availMutex);
  nextFree_ = std::exchange(avail, this);
}

}  // namespace tovi::fs
