#pragma once

#include <cstdint>
#include <memory>

#include "fs/rpc/intrusive_list.h"
#include "fs/rpc/outgoing_frame.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcworkarea.h"

namespace tovi::fs {

class Channel;
class RpcHeader;
class RpcSocket;

using WorkQueue = IntrusiveList<RpcWorkArea, &RpcWorkArea::queueLink>;

// A binding's slot for one address of its peer, and the TCP connection that is in it, if any. It
// writes one frame at a time.
//
// For the RPC thread; any thread may read the address.
class Connection {
 public:
  using ConnectState = RpcBinding::ConnectState;

  // How the slot stands in the binding table, under whose lock this is.
  struct Listing {
    // The binding is found under this address.
    bool wellKnown = false;
    // A connection came in from this address; the others are only the peer's word.
    bool observed = false;
  };

  void Init(Channel* channel, uint32_t ip);

  Channel& GetChannel() const { return *channel_; }
  uint32_t Ip() const { return ip_; }
  ConnectState State() const { return state_; }
  RpcSocket* Socket() const { return open_.socket; }
  // 0 while there is no connection. No two of a binding's connections ever have the same.
  uint32_t MyConnId() const { return open_.myConnId; }
  bool IsOutgoing() const { return open_.outgoing; }
  // A whole frame has been written, so the peer knows which binding the connection belongs to.
  bool HasSent() const { return open_.sentRequest; }
  uint64_t NextSequence() { return ++open_.sequence; }

  // Opening and closing.

  // Starts a connect. After an immediate failure the slot is Failed.
  [[nodiscard]] int Connect();
  // Takes a socket that came in. On a secure binding the peer has yet to show the session key.
  void Adopt(RpcSocket* socket);
  // The connection now carries calls.
  void MarkConnected() { state_ = RpcBinding::Connected; }

  // Closes the socket, moves the frame being written to another connection, and lets the binding
  // draw its conclusions.
  void CloseConnection(int err);
  // Closes for good.
  void Remove();

  // Writing.

  bool IsIdle() const { return !open_.xmitQ && !open_.rest; }
  // On an idle connection.
  void Transmit(RpcWorkArea* wa);
  // For a record that can use no other connection: ahead of the binding's queue.
  void TransmitPinned(RpcWorkArea* wa);
  // The socket has room again, or its connect has ended.
  void NotifyReadyToWrite();
  // Fails the record that is being written, and closes.
  void AbortTransmission(int err);
  // Ends the record that is being written, whose time is up. The rest of its frame still goes out,
  // from a copy, as nothing else can go on the stream before it, and the connection stays open for
  // the replies that are still to come; one whose data comes from a file cannot be copied, and
  // closes the connection.
  void TimeOutTransmission(int err);

  // Authentication.

  // Our challenge is under way here, so its answer will come under the user key.
  bool IsChallenging() const { return open_.challenging; }
  void SetChallenging(bool challenging) { open_.challenging = challenging; }
  // The peer was given the session key here, or has shown that it has it.
  bool HoldsSessionKey() const {
    return open_.challengeAnswered || state_ == RpcBinding::Connected;
  }
  void SetChallengeAnswered() { open_.challengeAnswered = true; }

  // Checks an encrypted request against those before it, and remembers it.
  [[nodiscard]] bool IsReplayAttack(const RpcHeader& header);

  Listing listing;

 private:
  // Everything that ends with the socket.
  struct OpenState {
    RpcSocket* socket = nullptr;
    RpcWorkArea* xmitQ = nullptr;
    // The end of the frame of a record that timed out as it was written.
    std::unique_ptr<OutgoingFrame> rest;
    uint32_t myConnId = 0;
    uint64_t sequence = 0;
    bool outgoing = false;
    bool sentRequest = false;
    bool challenging = false;
    bool challengeAnswered = false;
    bool knowPeerId = false;
    uint32_t peerConnId = 0;
    uint64_t lastSeenSequence = 0;
  };

  void NotifyConnected();
  bool InitiateCall(RpcWorkArea* call);
  void SendOne();
  void FrameSent(RpcWorkArea* wa);
  void RecoverUnsent(RpcWorkArea* wa, int err);
  bool LearnPeerId(uint32_t peerConnId);

  Channel* channel_ = nullptr;
  uint32_t ip_ = 0;
  ConnectState state_ = RpcBinding::Disconnect;
  OpenState open_;
  WorkQueue pinned_;
};

}  // namespace tovi::fs
