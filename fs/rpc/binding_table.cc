/*
 * Keeps a hash table from address and port to connections, so that outgoing calls and incoming
 * sockets with matching traits meet in one binding. GetBindingTo claims a binding for good, while
 * those made for incoming sockets start out anonymous; once retired, an anonymous one is unlisted,
 * waits out kReuseDelay and is rebuilt for Allocate to hand out again. wkBindingMtx_ guards the
 * table, the lists, and the anon, ticketChoice and listing fields. Private methods expect it to be
 * held, and it is released before ticket lookups and socket adoption.
 */
#include "fs/rpc/binding_table.h"

#include <algorithm>
#include <ranges>

#include "fs/common/immortal.h"
#include "fs/proto/rpcheader.pb.h"
#include "fs/rpc/rpc_socket.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/sockets.h"
#include "fs/security/security.h"

namespace tovi::fs {
namespace {

bool Contains(std::span<const uint32_t> ips, uint32_t ip) {
  return std::ranges::find(ips, ip) != ips.end();
}

std::span<const uint32_t> FirstFew(std::span<const uint32_t> ips) {
  return ips.first(std::min(ips.size(), RpcBinding::MaxIps));
}

bool IsLocalIP(uint32_t ip) { return RpcServer::Instance().IsLocalIP(ip); }

// Asking before the options have been read prints an error, which is worth it once per binding.
bool MustBeSecure(const BindingTarget& target, bool quietly) {
  // With `quietly`, false can also mean that the options are not parsed yet, which is why
  // GetBindingTo asks again before it makes a binding.
  if (target.secure) return true;
  if (!target.clusterName) return partOfSecureCluster;
  const ToviClusterOptions& options = Security::GetSecurityInstance().ClusterOptions();
  if (isSecurityEnabled) return true;
  return (!quietly || options.IsParsingDone()) && options.IsSecurityEnabled(*target.clusterName);
}

std::shared_ptr<const TicketAndKey> LookUpTicket(const TicketChoice& choice) {
  if (!choice.clusterName) return nullptr;
  auto ticket = std::make_shared<TicketAndKey>();
  const int err = Security::GetSecurityInstance().GetTicketAndKeyForCluster(
      choice.keyType, *choice.clusterName, ticket.get());
  return err ? nullptr : ticket;
}

// Whether every connection that the binding has had came from one of `ips`.
bool CameFrom(const Channel& channel, std::span<const uint32_t> ips) {
  // Addresses that a header merely advertised are not observed and do not count: a peer that names
  // A and B but connected from A passes for a caller whose list has just A.
  return std::ranges::all_of(channel.Peers(), [&](const Connection& peer) {
    return !peer.listing.observed || Contains(ips, peer.Ip());
  });
}

}  // namespace

BindingTable& BindingTable::Instance() {
  static Immortal<BindingTable> table;
  return *table;
}

RpcBinding* BindingTable::GetBindingTo(const BindingTarget& target) {
  if (target.ips.empty()) return nullptr;
  BindingTraits traits{.port = target.port,
                       .listenPort = target.listenPort,
                       .secure = MustBeSecure(target, true),
                       .peerLocal = IsLocalIP(target.ips[0])};
  const TicketChoice choice{target.clusterName, target.keyType};

  // One lock spans lookup and creation, or two callers with the same target could each make a
  // binding.
  std::unique_lock lock(wkBindingMtx_);
  Channel* channel = FindForCaller(target.ips, traits);
  if (!channel) {
    traits.secure = MustBeSecure(target, false);
    channel = &Allocate();
    channel->Init(traits);
  } else if (!channel->anon && channel->Peers().size() == target.ips.size() &&
             channel->ticketChoice.keyType == choice.keyType &&
             (channel->ticketChoice.clusterName || !choice.clusterName)) {
    return channel->Binding();
  }
  // Reached by a new binding, by an anonymous one, and by one whose addresses or ticket choice
  // differ. Clearing anon keeps RetireIfAnon from recycling it, so callers may hold on to the
  // pointer.
  channel->anon = false;
  channel->ticketChoice = choice;
  if (channel->Peers().size() < target.ips.size()) AddAddresses(*channel, target.ips);
  lock.unlock();

  // The first lookup reads the ticket file, which is better done here than on the RPC thread.
  if (channel->IsSecure()) LookUpTicket(choice);
  return channel->Binding();
}

// A caller that need not be secure makes do with a secure binding, but never the other way round.
Channel* BindingTable::FindForCaller(std::span<const uint32_t> ips, BindingTraits traits) {
  for (const uint32_t ip : ips) {
    Channel* channel = LookupWKBinding(ip, traits);
    if (!channel) continue;
    if (!channel->anon || CameFrom(*channel, ips)) return channel;
    // A stranger has merely claimed this address. It keeps its binding, but to itself.
    Unlist(*channel);
  }
  if (traits.secure) return nullptr;
  traits.secure = true;
  return FindForCaller(ips, traits);
}

// Address value 1000 and port 100 give chain 1100 % 513 = 74; List and Unlist must compute the
// same index. The walk starts at the newest entry, so of equal ones the last listed wins. An
// in-process binding matches whatever its security.
Channel* BindingTable::LookupWKBinding(uint32_t ip, const BindingTraits& traits) const {
  const auto& chain = wellKnownConnections_[(ip + traits.port) % BindingTabSize];
  for (const Connection* connection : std::views::reverse(chain)) {
    Channel& channel = connection->GetChannel();
    const BindingTraits& its = channel.Traits();
    if (connection->Ip() == ip && its.port == traits.port && its.listenPort == traits.listenPort &&
        its.natIp == traits.natIp && (its.secure == traits.secure || channel.IsInProcess())) {
      return &channel;
    }
  }
  return nullptr;
}

// Leaves out those that have a binding already.
void BindingTable::AddAddresses(Channel& channel, std::span<const uint32_t> ips) {
  for (const uint32_t ip : FirstFew(ips)) {
    if (channel.Peers().size() == RpcBinding::MaxIps) return;
    if (!LookupWKBinding(ip, channel.Traits())) List(channel.AddPeer(ip));
  }
}

void BindingTable::List(Connection& connection) {
  const uint16_t port = connection.GetChannel().Traits().port;
  wellKnownConnections_[(connection.Ip() + port) % BindingTabSize].push_back(&connection);
  connection.listing.wellKnown = true;
}

// The binding and its open connections live on; lookups just no longer lead to them. Erasing a
// peer that was not listed does nothing.
void BindingTable::Unlist(Channel& channel) {
  for (Connection& peer : channel.Peers()) {
    std::erase(wellKnownConnections_[(peer.Ip() + channel.Traits().port) % BindingTabSize], &peer);
    peer.listing.wellKnown = false;
  }
}

Channel& BindingTable::Allocate() {
  // A deque does not move its elements when it grows at the end, so pointers already handed out
  // stay valid.
  if (availList_.empty()) return bindings_.emplace_back().GetChannel();
  RpcBinding* binding = availList_.back();
  availList_.pop_back();
  return binding->GetChannel();
}

void BindingTable::AddLocal(std::span<const uint32_t> ips, uint16_t port) {
  const std::lock_guard lock(wkBindingMtx_);
  Channel& channel = Allocate();
  channel.Init({.port = port, .listenPort = port, .secure = partOfSecureCluster, .peerLocal = true},
               RpcBinding::Local);
  for (const uint32_t ip : FirstFew(ips)) List(channel.AddPeer(ip));
}

RpcBinding* BindingTable::NewProgramBinding() {
  const std::lock_guard lock(wkBindingMtx_);
  Channel& channel = Allocate();
  channel.Init({.peerLocal = true}, RpcBinding::Program);
  return channel.Binding();
}

Connection* BindingTable::CreateAnon(RpcSocket* socket) {
  const SocketTraits& from = socket->Traits();
  std::unique_lock lock(wkBindingMtx_);
  Channel& channel = Allocate();
  channel.Init({.listenPort = from.srcPort,
                .secure = from.secure,
                .peerLocal = IsLocalIP(from.peerIp),
                .isONC = from.isONC});
  channel.anon = true;
  Connection& connection = channel.AddPeer(from.peerIp);
  lock.unlock();

  connection.Adopt(socket);
  return &connection;
}

// A peer that comes from one of its advertised addresses is filed under that address with natIp 0.
// If it advertises just A but comes from N, it is filed under A with natIp N, which keeps peers
// behind different translators apart even when both call themselves A.
Connection* BindingTable::FindExistingOrCreateAnon(const RpcHeader& header, RpcSocket* socket) {
  const SocketTraits& from = socket->Traits();
  if (!header.has_port() || header.ipaddr().empty()) return CreateAnon(socket);
  const std::span<const uint32_t> ips(header.ipaddr().data(), header.ipaddr().size());
  // A process of this host comes from a loopback address that it does not advertise, which ties
  // it to none of its bindings.
  if (IsLoopback(from.peerIp) && !Contains(ips, from.peerIp)) return CreateAnon(socket);

  const bool behindNat = !Contains(ips, from.peerIp);
  // With several advertised addresses and none of them the source, there is no telling which one
  // this connection belongs to.
  if (behindNat && ips.size() > 1) {
    RPC_LOG(Always, "Connection %d came on %s. But, peer %s did not advertise this ip\n",
            socket->Fd(), AddressText(from.peerIp).c_str(),
            AddressText(ips[0], header.port()).c_str());
    return nullptr;
  }
  const uint32_t ip = behindNat ? ips[0] : from.peerIp;
  const BindingTraits traits{.port = static_cast<uint16_t>(header.port()),
                             .listenPort = from.srcPort,
                             .natIp = behindNat ? from.peerIp : 0,
                             .secure = from.secure,
                             .peerLocal = IsLocalIP(from.peerIp)};

  std::unique_lock lock(wkBindingMtx_);
  const Channel* existing = LookupWKBinding(ip, traits);
  if (existing && existing->IsInProcess()) {
    // CreateAnon takes the same mutex, which is not recursive, so it must be free by then.
    lock.unlock();
    return CreateAnon(socket);
  }
  Connection* slot = FindSlot(ips, ip, traits);
  if (slot) slot->listing.observed = true;
  lock.unlock();

  if (slot) slot->Adopt(socket);
  return slot;
}

// A free slot for `ip` in the binding that has that address, or in a new one that has all of `ips`.
Connection* BindingTable::FindSlot(std::span<const uint32_t> ips, uint32_t ip,
                                   const BindingTraits& traits) {
  Channel* channel = LookupWKBinding(ip, traits);
  if (!channel) {
    channel = &Allocate();
    channel->Init(traits);
    channel->anon = true;
    // AddAddresses looks at the first MaxIps at most. If `ip` lies beyond them it is listed alone,
    // or the new binding would lack the address that the connection came from.
    AddAddresses(*channel, Contains(FirstFew(ips), ip) ? ips : std::span(&ip, 1));
  }

  for (Connection& peer : channel->Peers()) {
    const bool isFree =
        peer.State() == RpcBinding::Disconnect || peer.State() == RpcBinding::Failed;
    if (peer.Ip() == ip && isFree) return &peer;
  }
  // A further connection to a listed address needs no listing of its own, as the existing one
  // already leads to this binding.
  return channel->Peers().size() < RpcBinding::MaxIps ? &channel->AddPeer(ip) : nullptr;
}

bool BindingTable::IsWellKnown(const Connection& connection) {
  const std::lock_guard lock(wkBindingMtx_);
  return connection.listing.wellKnown;
}

std::shared_ptr<const TicketAndKey> BindingTable::FindTicket(const Channel& channel) {
  std::unique_lock lock(wkBindingMtx_);
  const TicketChoice choice = channel.ticketChoice;
  lock.unlock();
  return LookUpTicket(choice);
}

// Unlisting stops new lookups at once, while the object stays in place for those that still hold
// the pointer. It must run once per retirement: anon stays set, so a second call would queue the
// binding twice.
bool BindingTable::RetireIfAnon(Channel& channel) {
  const std::lock_guard lock(wkBindingMtx_);
  if (!channel.anon) return false;
  Unlist(channel);
  unusable_.push_back({channel.Binding(), SteadyNow()});
  return true;
}

void BindingTable::RecycleUnusables() {
  const SteadyTime now = SteadyNow();
  const std::lock_guard lock(wkBindingMtx_);
  // Entries are in order of time, so the first one not yet due ends the loop. One retired at
  // second 100 is recycled by the first run after second 1000.
  for (; !unusable_.empty() && unusable_.front().since + kReuseDelay < now; unusable_.pop_front()) {
    // In place, so that a context that is older still finds a binding there, of another epoch.
    RpcBinding* binding = unusable_.front().binding;
    std::destroy_at(&binding->GetChannel());
    std::construct_at(&binding->GetChannel(), binding);
    availList_.push_back(binding);
  }
}

std::vector<Connection*> BindingTable::WellKnownConnections() {
  const std::lock_guard lock(wkBindingMtx_);
  std::vector<Connection*> connections;
  for (const auto& chain : wellKnownConnections_) {
    connections.insert(connections.end(), chain.rbegin(), chain.rend());
  }
  return connections;
}

}  // namespace tovi::fs
