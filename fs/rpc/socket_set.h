#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "fs/common/unique_fd.h"
#include "fs/rpc/intrusive_list.h"
#include "fs/rpc/rpc_socket.h"

namespace tovi::fs {

// The connection sockets of the process, and the epoll set in which the RPC thread waits for them.
// An event names its socket by address, so a descriptor that has been reused cannot be mistaken.
//
// For the RPC thread, but for Open and AddAccepted.
class SocketSet {
 public:
  // Before any thread uses the set.
  [[nodiscard]] int Open();

  // Any thread. Both close a socket that cannot be watched.
  void AddAccepted(UniqueFd fd, const SocketTraits& traits);
  [[nodiscard]] int AddConnecting(UniqueFd fd, const SocketTraits& traits, RpcSocket** added);

  // Sends what has been held back, then handles the events that come within `timeout`. Returns
  // whether there were any.
  bool Poll(std::chrono::milliseconds timeout);

  // Those that have a socket.
  std::vector<Connection*> Connections();

  // Once a second, `now` in whole seconds: closes every socket whose stream has stopped inside a
  // message for `limit` seconds (RpcSocket::IsStuck), and with it the calls that wait on it.
  void CloseStuck(uint64_t now, uint64_t limit);

  // For the sockets themselves.

  // `what` names the change in messages.
  void Rewatch(RpcSocket* socket, bool forWrite, const char* what);
  void SetCorked(RpcSocket* socket, bool corked);
  // Before the descriptor is closed.
  void Remove(RpcSocket* socket);

 private:
  static constexpr int MaxEvents = 64;

  int Add(std::unique_ptr<RpcSocket> socket, uint32_t events, const char* what);
  int Control(int operation, RpcSocket* socket, uint32_t events, const char* what);

  UniqueFd epollFd_;
  std::mutex socketsMutex_;
  std::map<int, std::unique_ptr<RpcSocket>> sockets_;  // by descriptor
  std::vector<std::unique_ptr<RpcSocket>> closed_;
  IntrusiveList<RpcSocket, &RpcSocket::corkLink> corked_;
};

}  // namespace tovi::fs
