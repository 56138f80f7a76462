/*
 * Turns server records into RPC bindings and keeps a host name for each binding. Resolve passes
 * the master and the active servers of a container through AddServer, which gets the binding and
 * then records the server in servers_ under mutex_. HostsOf later goes the other way, from the
 * bindings in a location to the names, so it relies on Resolve of the same table having met them
 * first.
 */
#include "fs/client/location/server_table.h"

#include <algorithm>
#include <vector>

#include "fs/client/location/address.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/duda.pb.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);

// The first that is not empty, if any.
std::optional<std::string> HostnameOf(const Server& server) {
  std::optional<std::string> hostname;
  for (const IPAddress& address : server.ips()) {
    // A name that is present but empty is kept for want of a better one, so the result is absent
    // only if no address has the field at all.
    if (address.has_hostname()) hostname = address.hostname();
    if (!address.hostname().empty()) break;
  }
  return hostname;
}

}  // namespace

ServerTable::ServerTable(const std::string& clusterName)
    : clusterName_(clusterName.empty() ? std::nullopt : std::optional(clusterName)) {}

RpcBinding* ServerTable::GetBindingTo(std::span<const uint32_t> ips, uint16_t port) const {
  return RpcBinding::GetBindingTo({.ips = ips, .port = port, .clusterName = clusterName_});
}

RpcBinding* ServerTable::GetBindingTo(uint64_t packedAddress) const {
  const uint32_t ips[] = {IpOf(packedAddress)};
  return GetBindingTo(ips, PortOf(packedAddress));
}

RpcBinding* ServerTable::GetBindingTo(const Server& server) const {
  if (server.ips().empty()) return nullptr;
  std::vector<uint32_t> ips;
  for (const IPAddress& address : server.ips()) ips.push_back(address.host());
  // One port serves for all the addresses: that of the first.
  return GetBindingTo(ips, server.ips(0).port());
}

ContainerLocation ServerTable::Resolve(uint32_t cid, const duda::ContainerInfo& cinfo) {
  ContainerLocation location;
  location.isSnapOrMirror = cinfo.has_snapshotid() || cinfo.has_mirrorcontainer();
  if (cinfo.has_mserver()) location.master = AddServer(cid, cinfo.mserver());

  const int count = std::min<int>(cinfo.aservers_size(), ContainerLocation::MaxReplicas);
  for (int i = 0; i < count; ++i) {
    RpcBinding* binding = AddServer(cid, cinfo.aservers(i));
    // A server without addresses is skipped and leaves no gap, so the first numServers slots are
    // the filled ones.
    if (binding != nullptr) location.server[location.numServers++] = binding;
  }
  // Being stable, the partition keeps the order of the record within the local servers and within
  // the others. It stops at numServers because the predicate needs a binding to call.
  std::ranges::stable_partition(std::span(location.server).first(location.numServers),
                                &RpcBinding::IsPeerLocal);
  return location;
}

RpcBinding* ServerTable::AddServer(uint32_t cid, const Server& server) {
  for (const IPAddress& address : server.ips()) {
    TRACE(Debug, "PopulateEntry: For CID %llu received host IP %llu.%llu.%llu.%llu", cid,
          TraceIp(address.host()));
  }
  RpcBinding* binding = GetBindingTo(server);
  if (binding == nullptr) {
    TRACE(Err, "ContainerInfo reported with a server with no ips for cid: %llu", cid);
    return nullptr;
  }

  const std::lock_guard lock(mutex_);
  // The size is read before the insertion, so the first server gets index 1. For a known binding
  // try_emplace changes nothing, and the server keeps its index.
  const auto [at, added] = servers_.try_emplace(binding, FServer{servers_.size() + 1, {}});
  FServer& known = at->second;
  // A record without a host name leaves the name from an earlier record in place.
  if (auto hostname = HostnameOf(server)) known.hostname = std::move(hostname);

  if (!added) {
    TRACE(Debug,
          "PopulateEntry: Matched binding %p with index %lld and host IP %lld.%lld.%lld.%lld:%lld",
          binding, known.index, TraceAddress(binding->GetPeer()));
    return binding;
  }
  TRACE(Debug,
        "PopulateEntry: Adding binding %p with server index %lld for peer with %lld IPs:", binding,
        known.index, server.ips_size());
  for (const IPAddress& address : server.ips()) {
    TRACE(Debug, "PopulateEntry: binding <%p> IP address: %lld.%lld.%lld.%lld:%lld", binding,
          TraceIp(address.host()), binding->Port());
  }
  return binding;
}

// A replica without a known name is left out, while a master without one is still reported, with
// an empty name and its port. A binding that AddServer has not recorded makes at() throw.
ContainerHosts ServerTable::HostsOf(const ContainerLocation& location) {
  const std::lock_guard lock(mutex_);
  ContainerHosts hosts;
  for (const RpcBinding* replica : location.Replicas()) {
    const std::optional<std::string>& hostname = servers_.at(replica).hostname;
    if (hostname) hosts.replicas.push_back({*hostname, replica->Port()});
  }
  if (const RpcBinding* master = location.master) {
    hosts.master = {servers_.at(master).hostname.value_or(""), master->Port()};
  }
  return hosts;
}

}  // namespace tovi::fs
