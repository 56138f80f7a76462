// How a call or a reply finds its way to one of its binding's connections.

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "fs/common/errors.h"
#include "fs/common/immortal.h"
#include "fs/common/stats.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_table.h"
#include "fs/rpc/call_wheel.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/localrpc.h"
#include "fs/rpc/slab.h"

namespace tovi::fs {
namespace {

// Carries a channel through the dispatch queue. It comes from a slab because the post outlives the
// function that makes it: ProcessConnected fills it in and ProcessConnectedCB frees it.
struct ConnectionWA {
  Channel* channel = nullptr;
  GlobalDispatchWA globalWA;
};

Slab<ConnectionWA>& ConnectionSlab() {
  static Immortal<Slab<ConnectionWA>> slab("RpcConnectionWA");
  return *slab;
}

// Both halves matter. A connection in the middle of a challenge can be idle, but only pinned
// frames may use it until it is Connected.
bool TakesFrames(const Connection& connection) {
  return connection.State() == RpcBinding::Connected && connection.IsIdle();
}

}  // namespace

void Channel::PostCall(RpcWorkArea* call) {
  call->PostToRpcThread([](void* arg, int /*err*/) {
    auto* wa = static_cast<RpcWorkArea*>(arg);
    wa->callBinding->GetChannel().NewCall(wa);
  });
}

// The call is numbered and remembered by the wheel before any path that can fail it or make it
// wait. A pinned call skips connectWait_, since a challenge runs while the binding is not yet
// Connected and would otherwise wait for itself. Its `conn` must be set already.
void Channel::NewCall(RpcWorkArea* call) {
  if (IsInProcess()) return LocalRequest(call);
  call->callId = ++nextCallId_;
  call->state = RpcWorkArea::State::WaitingToXmit;
  CallWheel::Instance().RememberWA(call);

  if (call->isPinned) {
    FileCall(call);
    return call->conn->TransmitPinned(call);
  }
  ConnectToPeer(call);
}

void Channel::NewPinnedCall(RpcWorkArea* call) {
  call->isPinned = true;
  NewCall(call);
}

// A call goes straight out only if nobody is ahead of it. Just after the binding connects,
// connectWait_ may still hold earlier calls until ProcessConnectedCB runs, and a new one joins
// them at the back to keep the order.
void Channel::ConnectToPeer(RpcWorkArea* call) {
  if (state_ == RpcBinding::Unusable) return call->CallAllCBs(EADDRNOTAVAIL);
  if (state_ == RpcBinding::Connected && connectWait_.Empty()) {
    FileCall(call);
    return XmitOnAnyConnection(call);
  }

  // Queued before the connects start, so that CloseBinding finds this call too and fails it when
  // none can be started.
  connectWait_.PushBack(call);
  if (state_ != RpcBinding::Disconnect) return;
  if (int err = StartConnects()) return CloseBinding(err);
  state_ = RpcBinding::Connecting;
}

// Returns 0 if at least one connect is under way, else the last error. With three addresses of
// which only the first gets going, `err` ends as the third one's error, but the result is still 0.
int Channel::StartConnects() {
  if (anon) return EADDRNOTAVAIL;
  if (IsSecure()) {
    RefreshTicket();
    if (!ticketAndKeyToUse_) {
      RPC_LOG(Calls, "Unable to connect to the peer %s as ticket is not present\n",
              PeerText().c_str());
      return kErrNoTicket;
    }
  }

  int err = ECONNREFUSED;  // when the administrator has removed every address
  for (Connection& connection : Peers()) {
    if (connection.State() == RpcBinding::BlackList) continue;
    if (BindingTable::Instance().IsWellKnown(connection)) err = connection.Connect();
  }
  return HasConnection(RpcBinding::Connecting) ? 0 : err;
}

// When the table has no ticket to give, the one from an earlier connect stays in use.
void Channel::RefreshTicket() {
  if (auto ticket = BindingTable::Instance().FindTicket(*this)) ticketAndKeyToUse_ = ticket;
}

void Channel::ProcessConnected() {
  // Posted, since writing can close a connection, and this one may be in the middle of a frame.
  ConnectionWA* cwa = ConnectionSlab().Alloc();
  cwa->channel = this;
  GlobalDispatch::Execute(ProcessConnectedCB, cwa, 0, &cwa->globalWA);
}

void Channel::ProcessConnectedCB(void* arg, int /*err*/) {
  auto* cwa = static_cast<ConnectionWA*>(arg);
  Channel& channel = *cwa->channel;
  ConnectionSlab().Free(cwa);
  // The binding may have closed or fallen back between the post and this run. What waits then
  // stays in connectWait_ for the next time it connects.
  if (channel.state_ != RpcBinding::Connected) return;

  while (RpcWorkArea* wa = channel.connectWait_.PopFront()) {
    // Replies move to the transmit queue without being filed, as the calls table is for calls that
    // await an answer.
    if (wa->kind == RpcWorkArea::Kind::Request) channel.FileCall(wa);
    channel.xmitQueue_.PushBack(wa);
  }
  channel.DriveTransmitQueue();
}

void Channel::FileCall(RpcWorkArea* call) {
  // A binding that the peer connected has had no reason to look its ticket up.
  if (IsSecure() && !ticketAndKeyToUse_) RefreshTicket();

  // Stamped here and not in NewCall, because a call that waited for the connection must carry the
  // epoch that the connection brought. The stamp comes before the call enters the table.
  call->callEpoch = epoch_;
  CallTable::Instance().SaveCallWA(call);
  ++serverStats->rpc.callsMade;
  if (IsTraced(call->programId, call->procedureId)) {
    RPC_LOG_STAMPED(Calls, ">Rpc %s %d.%d e:%d seq:%" PRIu64 ", in pkt %p\n", PeerText().c_str(),
                    call->programId, call->procedureId, epoch_, call->seqNo, call);
  }
}

void Channel::XmitReply(RpcWorkArea* reply) {
  serverStats->rpc.bytesSent += reply->frame.Length();
  reply->state = RpcWorkArea::State::WaitingToXmit;
  CallWheel::Instance().RememberWA(reply);

  // A pinned reply belongs to a challenge, so it must not wait for the state that the challenge
  // leads to.
  if (reply->isPinned) return reply->conn->TransmitPinned(reply);
  if (state_ != RpcBinding::Connected) return connectWait_.PushBack(reply);
  XmitOnAnyConnection(reply);
}

void Channel::XmitOnAnyConnection(RpcWorkArea* wa) {
  xmitQueue_.PushBack(wa);
  DriveTransmitQueue();
}

// Sends nothing itself. CloseConnection calls the channel's ConnectionClosed afterwards, which
// drives the queue or moves it back to connectWait_.
void Channel::Requeue(RpcWorkArea* wa) {
  wa->state = RpcWorkArea::State::WaitingToXmit;
  xmitQueue_.PushFront(wa);
}

// A frame that no idle connection may carry is passed over, not waited for, so an encrypted reply
// cannot hold up the requests behind it. After each transmission the scan starts again from the
// front.
void Channel::DriveTransmitQueue() {
  RpcWorkArea* wa = xmitQueue_.Front();
  while (wa && HasIdleConnection()) {
    Connection* connection = ChooseConnection(*wa);
    if (!connection) {
      wa = WorkQueue::Next(wa);
      continue;
    }
    wa->queueLink.Unlink();
    connection->Transmit(wa);
    // A failed write rearranges the queue.
    wa = xmitQueue_.Front();
  }
}

bool Channel::HasIdleConnection() const { return std::ranges::any_of(Peers(), TakesFrames); }

// Takes the connections in turn, from where the last search stopped. With three peers and
// nextXmitPeer_ at 2 it tries 2, 0, 1; if 0 takes the frame, the next search begins at 1. Null
// means that none will do for this frame now, though another frame might still go.
Connection* Channel::ChooseConnection(const RpcWorkArea& wa) {
  // The peer cannot tell the key of a connection of ours until a request has introduced it.
  const bool needsIntroduction = wa.kind == RpcWorkArea::Kind::Reply && wa.encryptMsg;
  const std::span<Connection> peers = Peers();
  for (size_t tried = 0; tried < peers.size(); ++tried) {
    Connection& connection = peers[nextXmitPeer_];
    nextXmitPeer_ = (nextXmitPeer_ + 1) % peers.size();
    if (needsIntroduction && connection.IsOutgoing() && !connection.HasSent()) continue;
    if (TakesFrames(connection)) return &connection;
  }
  return nullptr;
}

}  // namespace tovi::fs
