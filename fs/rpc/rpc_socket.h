#pragma once

#include <cstdint>

#include "fs/common/unique_fd.h"
#include "fs/rpc/intrusive_list.h"
#include "fs/rpc/receiver.h"
#include "fs/rpc/rpc_log.h"
#include "fs/rpc/rpccallcontext.h"

namespace tovi::fs {

class Connection;
class OutgoingFrame;
class SocketSet;

struct SocketTraits {
  // As the kernel has it, not as any header claims.
  uint32_t peerIp = 0;
  uint16_t peerPort = 0;
  // The listening port that took it, if it came in.
  uint16_t srcPort = 0;
  // Its frames have the secure prefix.
  bool secure = false;
  bool isONC = false;
};

// A non-blocking TCP socket in the RPC thread's event set, and the one owner of its descriptor. One
// that came in belongs to no connection until its first frame.
//
// For the RPC thread. A closed socket lives on until the events already fetched have been seen.
class RpcSocket {
 public:
  RpcSocket(SocketSet& set, UniqueFd fd, const SocketTraits& traits);

  int Fd() const { return fd_.Get(); }
  bool IsOpen() const { return static_cast<bool>(fd_); }
  const SocketTraits& Traits() const { return traits_; }
  AddressText PeerText() const;

  Connection* GetConnection() const { return connection_; }
  void SetConnection(Connection* connection) { connection_ = connection; }
  // For a request that has come in on the socket, which has its connection by then.
  RpcCallContext::Ptr NewContext() const;

  void HandleEvents(uint32_t events);
  // As Receiver::IsStuck.
  bool IsStuck(uint64_t now, uint64_t limit) { return receiver_.IsStuck(now, limit); }
  // Its connect has succeeded.
  void MarkSocketConnected();
  // Has the event set look at the socket again, for what was left unread.
  void ReportAgain();

  // As OutgoingFrame::WriteTo. After EAGAIN the connection hears when there is room.
  [[nodiscard]] int Write(OutgoingFrame& frame);
  bool WriteNotifyEnabled() const { return writeNotifyEnabled_; }

  // Closes the socket, through its connection if it has one.
  void Close(int err);
  // The connection's way to do so.
  void Shut(int err);

  // In the set's list of sockets whose last frame the kernel may be holding back.
  ListLink<RpcSocket> corkLink;

 private:
  void SetWriteNotify(bool enabled);
  void Rewatch(const char* what);

  SocketSet& set_;
  UniqueFd fd_;
  const SocketTraits traits_;
  Connection* connection_ = nullptr;
  bool writeNotifyEnabled_ = false;
  Receiver receiver_;
};

}  // namespace tovi::fs
