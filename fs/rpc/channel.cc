// A binding's identity, and the life of its connections. Its calls are in channel_calls.cc.

#include "fs/rpc/channel.h"

#include <algorithm>
#include <cerrno>

#include "fs/common/check.h"
#include "fs/common/errors.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_table.h"
#include "fs/rpc/challenge.h"

namespace tovi::fs {
namespace {

uint32_t RpcBindingEpoch = 0;

}  // namespace

void Channel::SeedEpochs() {
  constexpr int64_t kMicrosPerSecond = 1'000'000;
  const int64_t now = NowMicros();
  RpcBindingEpoch = static_cast<uint32_t>(now / kMicrosPerSecond * 100 + now % kMicrosPerSecond);
}

uint32_t Channel::NewEpoch() {
  return RpcBindingEpoch = std::max(RpcBindingEpoch + 1, kNoEpoch + 1);
}

void Channel::Init(const BindingTraits& traits, ConnectState state) {
  traits_ = traits;
  state_ = state;
  if (IsInProcess()) doNotTimeout_ = allowImpersonation_ = true;
}

Connection& Channel::AddPeer(uint32_t ip) {
  TOVI_CHECK(numIps_ < peer_.size());
  Connection& connection = peer_[numIps_];
  connection.Init(this, ip);
  ++numIps_;
  return connection;
}

uint32_t Channel::LowestPeerIp() const {
  const std::span<const Connection> peers = Peers();
  const size_t numCandidates = std::min(std::max<size_t>(ipsConnected_, 1), peers.size());
  uint32_t lowest = 0;
  for (const Connection& peer : peers.first(numCandidates)) {
    if (peer.Ip() != 0 && (lowest == 0 || peer.Ip() < lowest)) lowest = peer.Ip();
  }
  return lowest;
}

uint32_t Channel::PeerIp() const {
  if (uint32_t unset = 0; lowestIp_ == unset) {
    lowestIp_.compare_exchange_strong(unset, LowestPeerIp());
  }
  return lowestIp_;
}

void Channel::SetTicketObtained(const PeerTicket& ticket, bool mayImpersonate) {
  ticketObtained_ = ticket;
  peerMayImpersonate_ = mayImpersonate;
}

void Channel::ConnectionMade(Connection& connection) {
  if (state_ == RpcBinding::Connecting) epoch_ = NewEpoch();
  // Once there is a session key, a new connection shows it with its first request.
  if (!IsSecure() || state_ == RpcBinding::Connected) return SetConnected(connection);

  state_ = RpcBinding::Authenticating;
  if (std::ranges::none_of(Peers(), &Connection::IsChallenging)) StartAuthentication(connection);
}

void Channel::ConnectionCameIn(Connection& connection) {
  if (epoch_ == kNoEpoch) epoch_ = NewEpoch();
  if (!IsSecure()) return SetConnected(connection);
  if (state_ != RpcBinding::Connected) state_ = RpcBinding::Authenticating;
}

void Channel::MarkAuthenticated(Connection& proof) {
  RPC_LOG(Calls, "Authentication complete for %s\n", PeerText().c_str());
  // We know where our own connections lead. Of those that came in, each must speak for itself.
  for (Connection& connection : Peers()) {
    const bool isProven = &connection == &proof || connection.IsOutgoing();
    if (isProven && connection.State() == RpcBinding::Authenticating) SetConnected(connection);
  }
}

void Channel::SetConnected(Connection& connection) {
  connection.MarkConnected();
  ++ipsConnected_;
  state_ = RpcBinding::Connected;
  ProcessConnected();
}

bool Channel::HasConnection(ConnectState state) const {
  return std::ranges::any_of(Peers(),
                             [state](const Connection& peer) { return peer.State() == state; });
}

void Channel::ConnectionClosed(Connection& connection, bool wasConnected, int err) {
  if (wasConnected) --ipsConnected_;
  RPC_LOG(Protocol, "Closing conn %x, anon %d ipsConn %zu\n", connection.Ip(), anon.load(),
          ipsConnected_.load());

  // The reply to a call may yet come on another connection, and if not the call times out. These
  // have nothing to wait for, or nothing to end their wait; and a call that asked the server for
  // all the time it needs is tried again at once, as its server may never answer it now.
  CallTable::Instance().FailAll(
      [&](const RpcWorkArea& call) {
        return call.conn == &connection && call.state == RpcWorkArea::State::WaitingForReply &&
               (call.isPinned || err == kErrInvalidTicket || call.doNotTimeout ||
                !call.wheelLink.IsLinked());
      },
      err);

  if (ipsConnected_ == 0) return FallBack(err);
  DriveTransmitQueue();
}

void Channel::FallBack(int err) {
  if (std::ranges::none_of(Peers(), &Connection::HoldsSessionKey)) DeInit(err);

  if (HasConnection(RpcBinding::Authenticating)) {
    state_ = RpcBinding::Authenticating;
  } else if (HasConnection(RpcBinding::Connecting)) {
    state_ = RpcBinding::Connecting;
  } else {
    return CloseBinding(err);
  }

  // Filed again when the binding is connected, which may be under another epoch.
  while (RpcWorkArea* wa = xmitQueue_.Back()) {
    wa->queueLink.Unlink();
    wa->callLink.Unlink();
    connectWait_.PushFront(wa);
  }
}

void Channel::DeInit(int err) {
  if (!keys_.Current()) return;
  keys_.Clear();
  SetTicketObtained({}, false);

  // Nobody can read these any more.
  for (WorkQueue* queue : {&xmitQueue_, &connectWait_}) {
    for (RpcWorkArea *wa = queue->Front(), *next = nullptr; wa; wa = next) {
      next = WorkQueue::Next(wa);
      if (wa->kind == RpcWorkArea::Kind::Reply) wa->CallAllCBs(err);
    }
  }
}

void Channel::CloseBinding(int err) {
  if (state_ == RpcBinding::Unusable) return;
  RPC_LOG(Calls, "Closing binding, e:%d\n", epoch_);
  epoch_ = kNoEpoch;
  // Settled first, because a caller that is woken below may try again at once.
  state_ =
      BindingTable::Instance().RetireIfAnon(*this) ? RpcBinding::Unusable : RpcBinding::Disconnect;

  while (RpcWorkArea* wa = xmitQueue_.Front()) wa->CallAllCBs(err);
  while (RpcWorkArea* wa = connectWait_.Front()) wa->CallAllCBs(err);
  CallTable::Instance().FailAll(
      [this](const RpcWorkArea& call) { return call.callBinding == binding_; }, err);
}

void Channel::CloseAllConnections(int err) {
  RPC_LOG(Calls, "Closing all connections of %s with err %d\n", PeerText().c_str(), err);
  for (Connection& connection : Peers()) connection.CloseConnection(err);
}

}  // namespace tovi::fs
