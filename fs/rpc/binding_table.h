#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fs/common/clock.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs {

class RpcHeader;
class RpcSocket;

// Owns every binding of the process, and finds them by their well-known addresses.
//
// A peer's connections share the binding that we would use to call that peer, but what a header
// says of its sender is never believed beyond that: it leads to no binding that lacks the address
// from which the connection came, and it changes none that exists.
//
// Thread-safe, but that what takes a socket, a connection or a channel is for the RPC thread.
class BindingTable {
 public:
  // Callers may go on using the pointer to an Unusable binding for this long.
  static constexpr std::chrono::seconds kReuseDelay{900};

  static BindingTable& Instance();

  RpcBinding* GetBindingTo(const BindingTarget& target);
  // Makes calls to these addresses and `port` stay within the process.
  void AddLocal(std::span<const uint32_t> ips, uint16_t port);
  RpcBinding* NewProgramBinding();

  // Both give a socket that came in its connection. The first shares no binding. The second is
  // null when the header does not fit the socket's address, or the binding has no slot left.
  Connection* CreateAnon(RpcSocket* socket);
  Connection* FindExistingOrCreateAnon(const RpcHeader& header, RpcSocket* socket);

  bool IsWellKnown(const Connection& connection);
  // The ticket that the process now holds for the binding, or null.
  std::shared_ptr<const TicketAndKey> FindTicket(const Channel& channel);

  // When its last connection is gone. False, with nothing done, unless the binding is anonymous.
  [[nodiscard]] bool RetireIfAnon(Channel& channel);
  void RecycleUnusables();

  std::vector<Connection*> WellKnownConnections();

 private:
  static constexpr size_t BindingTabSize = 513;

  struct Retired {
    RpcBinding* binding;
    SteadyTime since;
  };

  Channel& Allocate();
  Channel* LookupWKBinding(uint32_t ip, const BindingTraits& traits) const;
  Channel* FindForCaller(std::span<const uint32_t> ips, BindingTraits traits);
  void AddAddresses(Channel& channel, std::span<const uint32_t> ips);
  void List(Connection& connection);
  void Unlist(Channel& channel);
  Connection* FindSlot(std::span<const uint32_t> ips, uint32_t ip, const BindingTraits& traits);

  std::mutex wkBindingMtx_;
  // By address plus port; the newest of a chain is its last.
  std::array<std::vector<Connection*>, BindingTabSize> wellKnownConnections_;
  std::deque<RpcBinding> bindings_;
  std::vector<RpcBinding*> availList_;
  std::deque<Retired> unusable_;  // oldest first
};

}  // namespace tovi::fs
