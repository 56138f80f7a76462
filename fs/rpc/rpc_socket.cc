/*
 * Passes a socket's events on to its connection and its receiver, and takes frames out to the
 * kernel. Writing decides what is watched: a frame that did not fit turns write events on, and the
 * next that fits turns them off. Closing goes through the connection, if there is one, and comes
 * back to Shut, which does the work.
 */
#include "fs/rpc/rpc_socket.h"

#include <sys/epoll.h>

#include <cerrno>
#include <utility>

#include "fs/rpc/channel.h"
#include "fs/rpc/socket_set.h"
#include "fs/rpc/sockets.h"

namespace tovi::fs {

RpcSocket::RpcSocket(SocketSet& set, UniqueFd fd, const SocketTraits& traits)
    : set_(set), fd_(std::move(fd)), traits_(traits), receiver_(*this) {}

AddressText RpcSocket::PeerText() const { return {traits_.peerIp, traits_.peerPort}; }

// Takes down the state of the connection and channel as the call arrives. The epoch, connection id
// and key lineage are what a reply is later checked against, so they must be read now. The
// connection must be set, as it is used without a check.
RpcCallContext::Ptr RpcSocket::NewContext() const {
  Channel& channel = connection_->GetChannel();
  RpcCallContext::Ptr context = RpcCallContext::Allocate();
  ReceivedCall& call = context->call;
  call.binding = channel.Binding();
  call.peerIp = traits_.peerIp;
  call.conn = connection_;
  call.bindingEpoch = channel.Epoch();
  call.myConnId = connection_->MyConnId();
  call.keyLineage = channel.Keys().Lineage();
  call.isSecure = traits_.secure;
  call.allowImpersonation = channel.AllowsImpersonation();
  return context;
}

void RpcSocket::HandleEvents(uint32_t events) {
  // Events fetched before the socket was closed may still arrive here.
  if (!IsOpen()) return;
  const bool hungUp = events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP);
  if (hungUp) {
    RPC_LOG(Frames, "Pollerr: sock %d, event %x, epoll: err %x, hup %x, rdhup %x, out %x, in %x\n",
            Fd(), events, events & EPOLLERR, events & EPOLLHUP, events & EPOLLRDHUP,
            events & EPOLLOUT, events & EPOLLIN);
  }

  const bool isConnecting = connection_ && connection_->State() == RpcBinding::Connecting;
  // While connecting, any event is passed on, errors included, since the connection must learn how
  // the connect ended. Afterwards it takes a write event that was asked for, on a socket that has
  // not hung up.
  if (isConnecting || (writeNotifyEnabled_ && (events & EPOLLOUT) && !hungUp)) {
    RPC_LOG(Protocol, "Pollout: sock %d, isONC %d\n", Fd(), traits_.isONC);
    connection_->NotifyReadyToWrite();
  }
  // A peer may answer and hang up in one go, and its answer still counts.
  if (IsOpen() && (hungUp || (events & EPOLLIN))) {
    RPC_LOG(Protocol, "Data: sock %d, isONC %d\n", Fd(), traits_.isONC);
    receiver_.DataArrived(hungUp);
  }
}

void RpcSocket::MarkSocketConnected() { Rewatch("epoll-ctl-mod pollin markconnected"); }

void RpcSocket::ReportAgain() { Rewatch("epoll-ctl-mod pollin/out resume-read-notify"); }

int RpcSocket::Write(OutgoingFrame& frame) {
  // With more work at hand another frame is likely, and the two can then share a packet.
  const bool moreFollows = GlobalDispatch::Queue(GlobalDispatch::CpuQ_Rpc).HasWork();
  const int err = frame.WriteTo(Fd(), moreFollows);
  // Other errors leave the cork and the watch as they were. EAGAIN goes on, because the rest of
  // the frame waits for room.
  if (err && err != EAGAIN) return err;

  set_.SetCorked(this, moreFollows || err == EAGAIN);
  SetWriteNotify(err == EAGAIN);
  return err;
}

void RpcSocket::SetWriteNotify(bool enabled) {
  // The exchange gives the old value, so the event set is told only of a change.
  if (std::exchange(writeNotifyEnabled_, enabled) == enabled) return;
  Rewatch(enabled ? "epoll-ctl-mod pollin/out addwrite" : "epoll-ctl-mod pollin rmwrite");
}

void RpcSocket::Rewatch(const char* what) { set_.Rewatch(this, writeNotifyEnabled_, what); }

void RpcSocket::Close(int err) {
  if (connection_) return connection_->CloseConnection(err);
  if (IsOpen()) Shut(err);
}

void RpcSocket::Shut(int err) {
  connection_ = nullptr;
  // Done while the descriptor is still open, before its number can be reused.
  set_.Remove(this);
  fd_.Reset();
  // Comes last, so that a Close called by those who are failed here finds no connection and no
  // open descriptor, and does nothing.
  receiver_.SocketClosed(err);
}

}  // namespace tovi::fs
