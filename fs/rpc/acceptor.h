#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>

#include "fs/common/unique_fd.h"
#include "fs/rpc/subnets.h"

namespace tovi::fs {

class SocketSet;

// The listening sockets, and the thread that accepts their connections and passes them on to the
// RPC thread's set.
//
// Thread-safe, and never destroyed once it runs.
class Acceptor {
 public:
  static constexpr size_t MaxPorts = 4;
  static constexpr size_t MaxSubnets = 4;

  explicit Acceptor(SocketSet& sockets) : sockets_(sockets) {}

  // Listens on `port` of every address; 0 takes a free one. Returns that port or a negated error,
  // -E2BIG when there are MaxPorts already, or an ONC port.
  [[nodiscard]] int Listen(uint16_t port, bool isONC);

  // From now on only these subnets, and loopback, may connect to the ordinary ports.
  void InitWhiteList(std::string_view subnets);
  // The same for the ONC port, where the default is loopback alone. EINVAL for a list that names no
  // subnet; the list in force then stays, or else the default applies.
  [[nodiscard]] int AcceptONCRequestsOnlyFrom(std::optional<std::string_view> subnets);

  // The accept thread. There must be a port.
  [[noreturn]] void AcceptRequests();

 private:
  struct Listener {
    UniqueFd sock;
    uint16_t port = 0;
    bool isONC = false;
  };

  int Open(Listener& listener);
  void Reopen(Listener& listener, uint32_t events);
  void Accept(const Listener& listener);
  bool Admits(uint32_t peerIp, bool isONC);

  SocketSet& sockets_;
  std::mutex mutex_;
  UniqueFd epollAcceptFd_;
  std::list<Listener> listeners_;
  SubnetList whiteList_;
  SubnetList oncSubnets_;
};

}  // namespace tovi::fs
