#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fs/rpc/connection.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/session_keys.h"

namespace tovi::fs {

class TicketAndKey;

// What never changes about a binding.
struct BindingTraits {
  uint16_t port = 0;
  uint16_t listenPort = 0;
  // Where the peer's connections come from, when that is not the address that it names.
  uint32_t natIp = 0;
  bool secure = false;
  bool peerLocal = false;
  bool isONC = false;
};

// Which of the process's tickets a binding presents.
struct TicketChoice {
  std::optional<std::string> clusterName;
  ServerKeyType keyType = {};
};

// The runtime's side of a binding: its connections, the calls and replies that wait for one, and
// its keys.
//
//   Disconnect -> Connecting -> [Authenticating ->] Connected
//
// The binding is as far along as its best connection. When the last one closes it fails all that
// it holds and starts over, or becomes Unusable if it is anonymous. Each time round it has a new
// epoch, so that nothing left over from one life is taken for part of the next.
//
// For the RPC thread, except where it says otherwise.
class Channel {
 public:
  using ConnectState = RpcBinding::ConnectState;

  explicit Channel(RpcBinding* binding) : binding_(binding) {}

  // Starts the process's count of epochs from the time of day, so that a restarted process does
  // not repeat those of the last.
  static void SeedEpochs();
  static uint32_t NewEpoch();

  // For the binding table, under its lock.

  void Init(const BindingTraits& traits, ConnectState state = RpcBinding::Disconnect);
  // Not beyond MaxIps.
  Connection& AddPeer(uint32_t ip);
  // Made for a connection that came in, and never connected outwards.
  std::atomic<bool> anon{false};
  TicketChoice ticketChoice;

  // For any thread.

  RpcBinding* Binding() const { return binding_; }
  const BindingTraits& Traits() const { return traits_; }
  bool IsSecure() const { return traits_.secure; }
  ConnectState State() const { return state_; }
  bool IsInProcess() const { return state_ == RpcBinding::Local || state_ == RpcBinding::Program; }
  std::span<Connection> Peers() { return {peer_.data(), numIps_}; }
  std::span<const Connection> Peers() const { return {peer_.data(), numIps_}; }
  uint32_t LowestPeerIp() const;
  uint32_t PeerIp() const;
  AddressText PeerText() const { return {PeerIp(), traits_.port}; }

  bool DoNotTimeout() const { return doNotTimeout_; }
  void SetDoNotTimeout() { doNotTimeout_ = true; }
  void SetAllowImpersonation() { allowImpersonation_ = true; }

  // Has the RPC thread number the call and send it, connecting first if need be.
  static void PostCall(RpcWorkArea* call);

  // Calls and replies.

  uint32_t Epoch() const { return epoch_; }
  uint32_t NextConnId() { return ++nextConnId_; }

  // Starts a challenge, on the connection that it is pinned to.
  void NewPinnedCall(RpcWorkArea* call);
  // Sends a formatted reply.
  void XmitReply(RpcWorkArea* reply);
  // Gives queued frames to the idle connections, in turn.
  void DriveTransmitQueue();
  // A frame whose connection closed under it goes first.
  void Requeue(RpcWorkArea* wa);

  // What the connections report.

  void ConnectionMade(Connection& connection);
  void ConnectionCameIn(Connection& connection);
  // The peer has the session key, as `proof` shows.
  void MarkAuthenticated(Connection& proof);
  void ConnectionClosed(Connection& connection, bool wasConnected, int err);

  void CloseAllConnections(int err);

  // Security.

  SessionKeys& Keys() { return keys_; }
  // The ticket that we present, as the process had it when the binding last connected; or null.
  const TicketAndKey* TicketToUse() const { return ticketAndKeyToUse_.get(); }
  // The ticket that the peer presented. It and its rights last as long as the session key.
  const PeerTicket& TicketObtained() const { return ticketObtained_; }
  void SetTicketObtained(const PeerTicket& ticket, bool mayImpersonate);
  bool AllowsImpersonation() const {
    return !IsSecure() || allowImpersonation_ || peerMayImpersonate_;
  }

 private:
  // What a binding has between two lives. No frame of ours carries it.
  static constexpr uint32_t kNoEpoch = 1;

  void NewCall(RpcWorkArea* call);
  void ConnectToPeer(RpcWorkArea* call);
  int StartConnects();
  void RefreshTicket();
  void FileCall(RpcWorkArea* call);
  void XmitOnAnyConnection(RpcWorkArea* wa);
  bool HasIdleConnection() const;
  Connection* ChooseConnection(const RpcWorkArea& wa);

  void SetConnected(Connection& connection);
  void ProcessConnected();
  static void ProcessConnectedCB(void* arg, int err);

  bool HasConnection(ConnectState state) const;
  void FallBack(int err);
  void DeInit(int err);
  void CloseBinding(int err);

  RpcBinding* const binding_;
  BindingTraits traits_;
  std::atomic<ConnectState> state_{RpcBinding::Disconnect};
  std::atomic<bool> doNotTimeout_{false};
  std::atomic<bool> allowImpersonation_{false};

  // Slots are only ever added, and each is complete before it is counted.
  std::array<Connection, RpcBinding::MaxIps> peer_;
  std::atomic<size_t> numIps_{0};
  std::atomic<size_t> ipsConnected_{0};
  mutable std::atomic<uint32_t> lowestIp_{0};

  uint32_t epoch_ = kNoEpoch;
  uint32_t nextCallId_ = 0;
  uint32_t nextConnId_ = 0;
  size_t nextXmitPeer_ = 0;
  // Waiting for the binding to be Connected. Calls here are not in the calls table yet.
  WorkQueue connectWait_;
  // Waiting for an idle connection.
  WorkQueue xmitQueue_;

  SessionKeys keys_;
  std::shared_ptr<const TicketAndKey> ticketAndKeyToUse_;
  PeerTicket ticketObtained_;
  bool peerMayImpersonate_ = false;
};

}  // namespace tovi::fs
