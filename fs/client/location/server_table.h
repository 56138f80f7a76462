#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "fs/client/location/container_hosts.h"
#include "fs/client/location/container_location.h"

namespace tovi::fs {

class Server;

namespace duda {
class ContainerInfo;
}

// Turns the DUDA's records of one cluster's servers into bindings, and remembers the servers' host
// names. Bindings are shared by the whole process, so nothing is noted in them.
//
// Thread-safe.
class ServerTable {
 public:
  explicit ServerTable(const std::string& clusterName);

  // Null without an address.
  RpcBinding* GetBindingTo(std::span<const uint32_t> ips, uint16_t port) const;
  RpcBinding* GetBindingTo(uint64_t packedAddress) const;
  RpcBinding* GetBindingTo(const Server& server) const;

  // The master and the first active servers of `cinfo`; those on this host go to the front.
  ContainerLocation Resolve(uint32_t cid, const duda::ContainerInfo& cinfo);

  ContainerHosts HostsOf(const ContainerLocation& location);

 private:
  struct FServer {
    // Counted from 1 in the order in which the servers were met, for traces.
    size_t index;
    std::optional<std::string> hostname;
  };

  RpcBinding* AddServer(uint32_t cid, const Server& server);

  const std::optional<std::string> clusterName_;
  std::mutex mutex_;
  std::unordered_map<const RpcBinding*, FServer> servers_;
};

}  // namespace tovi::fs
