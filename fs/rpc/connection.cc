/*
 * Looks after one socket to a peer, from connect or adoption to close, and writes frames to it one
 * at a time. Connect and NotifyConnected bring up an outgoing connection, Adopt one that came in;
 * the channel then decides when either is Connected. Transmit puts a work area in open_.xmitQ,
 * SendOne writes what the socket will take, and NotifyReadyToWrite goes on from there and fetches
 * more. What belongs to one socket's life is kept in open_, so CloseConnection can drop it in one
 * step before it hands unsent work back. IsReplayAttack checks the headers of requests against the
 * same state.
 */
#include "fs/rpc/connection.h"

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <new>
#include <utility>

#include "fs/common/errors.h"
#include "fs/common/stats.h"
#include "fs/proto/rpcheader.pb.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/frame_writer.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/socket_set.h"
#include "fs/rpc/sockets.h"

namespace tovi::fs {

void Connection::Init(Channel* channel, uint32_t ip) {
  channel_ = channel;
  ip_ = ip;
}

// Returning 0 means only that the connect has started. The first write wakeup leads to
// NotifyConnected, which learns how it ended.
int Connection::Connect() {
  const uint16_t port = channel_->Traits().port;
  UniqueFd fd;
  int err = ConnectTo(ip_, port, true, &fd);
  RPC_LOG(Frames, "Connect to peer %x %d, sock %d, err %d\n", ip_, port, fd.Get(), err);

  const SocketTraits traits{.peerIp = ip_, .peerPort = port, .secure = channel_->IsSecure()};
  if (!err)
    err = RpcServer::Instance().Sockets().AddConnecting(std::move(fd), traits, &open_.socket);
  if (err) {
    state_ = RpcBinding::Failed;
    return err;
  }
  open_.socket->SetConnection(this);
  open_.outgoing = true;
  state_ = RpcBinding::Connecting;
  return 0;
}

void Connection::NotifyConnected() {
  const uint16_t port = channel_->Traits().port;
  const int sock = open_.socket->Fd();
  const int err = TakeSocketError(sock);
  RPC_LOG(Events, "NOTIFY CONNECTED, ip %x, port %d, sock %d, err %d\n", ip_, port, sock, err);
  if (err) {
    RPC_LOG(Events, "connect failed, ip %x, port %d, sock %d, err %d\n", ip_, port, sock, err);
    // The channel must hear of this failure, as calls may be waiting for this connect. Closing
    // tells it, where setting the state alone would not.
    return CloseConnection(err);
  }
  open_.socket->MarkSocketConnected();
  open_.myConnId = channel_->NextConnId();
  // Set before the channel is told, since ConnectionMade may move the state on to Connected at
  // once, and this would overwrite it.
  state_ = RpcBinding::Authenticating;
  channel_->ConnectionMade(*this);
}

// `outgoing` stays false here, so on a secure binding MarkAuthenticated will not count this
// connection as proven by another's challenge.
void Connection::Adopt(RpcSocket* socket) {
  socket->SetConnection(this);
  open_.socket = socket;
  open_.myConnId = channel_->NextConnId();
  state_ = RpcBinding::Authenticating;
  channel_->ConnectionCameIn(*this);
}

void Connection::CloseConnection(int err) {
  // A second close, perhaps from a callback of the first, ends here.
  if (!open_.socket) return;
  const bool wasConnected = state_ == RpcBinding::Connected;
  // Emptied before anything is shut or called back, so that code which comes back to this
  // connection finds it closed already. `wasConnected` has to be read before the state changes.
  const OpenState closed = std::exchange(open_, {});
  state_ = RpcBinding::Disconnect;

  closed.socket->Shut(err);
  // Unsent work goes back before ConnectionClosed runs, so that the channel finds it in its queue
  // when it drives that queue or falls back.
  if (closed.xmitQ) RecoverUnsent(closed.xmitQ, err);
  while (RpcWorkArea* wa = pinned_.PopFront()) wa->CallAllCBs(err);
  channel_->ConnectionClosed(*this, wasConnected, err);
}

// Decides what becomes of a frame whose write was cut short. A call that has its reply ends with
// its own result, and one whose reply is being read waits on. A pinned frame has no use on another
// connection and fails; any other is rewound, to be sent again from its first byte.
void Connection::RecoverUnsent(RpcWorkArea* wa, int err) {
  if (wa->responseReceived) return wa->CallAllCBs(wa->err);
  if (wa->receiver) {
    // Its reply is coming in on another connection.
    wa->state = RpcWorkArea::State::InDataRead;
    return;
  }
  if (wa->isPinned) return wa->CallAllCBs(err);
  wa->frame.Rewind();
  channel_->Requeue(wa);
}

void Connection::Remove() {
  CloseConnection(ECONNREFUSED);
  // Must follow the close, which leaves the state at Disconnect. StartConnects passes over a
  // connection in this state.
  state_ = RpcBinding::BlackList;
}

void Connection::Transmit(RpcWorkArea* wa) {
  RPC_LOG_STAMPED(Calls, ">>> xmit to %s, pkt %p\n",
                  AddressText(ip_, channel_->Traits().port).c_str(), wa);
  wa->conn = this;
  // When InitiateCall fails it has already finished the call, so `wa` must not be touched again.
  if (wa->kind == RpcWorkArea::Kind::Request && !InitiateCall(wa)) return;
  wa->state = RpcWorkArea::State::Xmitting;
  open_.xmitQ = wa;
  SendOne();
}

// May be used before the connection is Connected, which is how a challenge gets through. A pinned
// frame that has to wait goes out ahead of the channel's queue.
void Connection::TransmitPinned(RpcWorkArea* wa) {
  if (IsIdle()) return Transmit(wa);
  pinned_.PushBack(wa);
}

bool Connection::InitiateCall(RpcWorkArea* call) {
  // FormatRequest reports errors as negative numbers, while callbacks take them as positive. A
  // missing ticket costs the connection as well; other errors fail only this call.
  const int err = -FormatRequest(*this, call);
  if (err) {
    call->CallAllCBs(err);
    if (err == kErrNoTicket) CloseConnection(err);
    return false;
  }
  serverStats->rpc.bytesSent += call->frame.Length();
  return true;
}

void Connection::SendOne() {
  // The rest of a timed-out frame has no work area any more, and xmitQ is null while it is being
  // written.
  OutgoingFrame& frame = open_.rest ? *open_.rest : open_.xmitQ->frame;
  const int err = open_.socket->Write(frame);
  // Once a socket has taken a byte of the request, the peer may get it, whatever becomes of this.
  if (!open_.rest && frame.HasBegun()) open_.xmitQ->requestLeft = true;
  // The frame stays where it is, and the next write wakeup continues it.
  if (err == EAGAIN) return;
  if (err) {
    RPC_LOG(Always, "ntrw: Hard error %d, sock %d\n", err, open_.socket->Fd());
    // The peer's going away has one code, whether a read or a write notices it.
    return CloseConnection(err == EPIPE ? ECONNRESET : err);
  }
  open_.sentRequest = true;
  if (open_.rest) {
    open_.rest.reset();
    return;
  }
  // Taken out of xmitQ first, because the callbacks in FrameSent may send again or close the
  // connection, and must not find the finished frame there.
  FrameSent(std::exchange(open_.xmitQ, nullptr));
}

void Connection::FrameSent(RpcWorkArea* wa) {
  const bool isReply = wa->kind == RpcWorkArea::Kind::Reply;
  // The reply can arrive before the write of the request is seen to end. Then there is nothing
  // left to wait for, and the call finishes below with the result already in `err`.
  if (!isReply && !wa->responseReceived) {
    wa->state = wa->receiver ? RpcWorkArea::State::InDataRead : RpcWorkArea::State::WaitingForReply;
    return;
  }
  RPC_LOG(Writes, "<%s Sent %sfor %d.%d seq:%" PRIu64 " on sock %d\n",
          isReply ? "Reply" : "Request", channel_->PeerText().c_str(), wa->programId,
          wa->procedureId, wa->seqNo, open_.socket->Fd());
  wa->CallAllCBs(isReply ? 0 : wa->err);
}

void Connection::NotifyReadyToWrite() {
  if (state_ == RpcBinding::Connecting) return NotifyConnected();
  // SendOne needs a frame in hand: with neither a rest nor an xmitQ it would follow a null
  // pointer.
  if (IsIdle()) {
    RPC_LOG(Always, "\t*********** spurious write wakeup %s***********\n",
            state_ == RpcBinding::Authenticating ? "in authenticating state " : "");
    return;
  }
  // The frame in progress comes first, then pinned ones, then the channel's queue. If the write
  // fails, the connection is closed by the time this returns.
  SendOne();
  while (IsIdle() && !pinned_.Empty()) Transmit(pinned_.PopFront());
  channel_->DriveTransmitQueue();
}

// Part of the frame may be on the wire, and the peer would take whatever followed for the
// remainder, so the socket has to go too. Clearing xmitQ first keeps CloseConnection from queuing
// the ended call again.
void Connection::AbortTransmission(int err) {
  std::exchange(open_.xmitQ, nullptr)->CallAllCBs(err);
  CloseConnection(err);
}

// Ends a call whose frame is still being written, without losing the connection. The frame moves
// to open_.rest, and SendOne finishes it after the work area is gone. Needs a frame in xmitQ.
void Connection::TimeOutTransmission(int err) {
  RpcWorkArea* wa = open_.xmitQ;
  try {
    // If the allocation fails, the frame has not been moved yet and is still the work area's.
    open_.rest = std::make_unique<OutgoingFrame>(std::move(wa->frame));
  } catch (const std::bad_alloc&) {
    return AbortTransmission(err);
  }
  if (!open_.rest->KeepRest()) {
    // The work area gets its frame back before its callbacks run.
    wa->frame = std::move(*std::exchange(open_.rest, nullptr));
    return AbortTransmission(err);
  }
  RPC_LOG(Calls, "Timed out %d.%d as it was written to %s, the rest of its frame goes on\n",
          wa->programId, wa->procedureId, channel_->PeerText().c_str());
  open_.xmitQ = nullptr;
  if (wa->receiver) wa->receiver->AbandonRead();
  // All of it goes out, though nobody waits for the reply.
  wa->requestLeft = true;
  wa->CallAllCBs(err);
}

// True means that the request must be refused. The first header fixes the peer's connection id,
// and later ones must repeat it.
bool Connection::IsReplayAttack(const RpcHeader& header) {
  if (!header.has_connid()) {
    RPC_LOG(Protocol, "Connection id missing in Rpc header from %d\n", open_.socket->Fd());
    return true;
  }
  if (!open_.knowPeerId && !LearnPeerId(header.connid())) return true;
  if (header.connid() != open_.peerConnId) {
    RPC_LOG(Protocol, "Connection id is incorrect in Rpc header, expected %u, got %u\n",
            open_.peerConnId, header.connid());
    return true;
  }
  // Sequence numbers must rise but may skip: after 7, another 7 is refused, while 8 or 12 is
  // accepted.
  if (header.sequence() <= open_.lastSeenSequence) {
    RPC_LOG(Protocol,
            "Sequence number of request went back in time, last seen %" PRIu64 ", got %" PRIu64
            "\n",
            open_.lastSeenSequence, header.sequence());
    return true;
  }
  open_.lastSeenSequence = header.sequence();
  return false;
}

// Ids are compared across the binding's connections because NextConnId counts for the whole
// binding, so two of its connections should not show the same one. This connection does not match
// itself, as its own knowPeerId is still false.
bool Connection::LearnPeerId(uint32_t peerConnId) {
  for (const Connection& other : channel_->Peers()) {
    if (!other.open_.knowPeerId || other.open_.peerConnId != peerConnId) continue;
    RPC_LOG(Protocol,
            "Connection from %x has a connection id that matches the connection id of another "
            "known connection %x. This indicates a replay attack\n",
            ip_, other.ip_);
    return false;
  }
  open_.knowPeerId = true;
  open_.peerConnId = peerConnId;
  return true;
}

}  // namespace tovi::fs
