#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovi::fs {

struct HostPort {
  std::string hostname;
  uint16_t port = 0;
};

// "host:port", as Java is told of a server.
inline std::string HostPortText(const HostPort& host) {
  return host.hostname + ":" + std::to_string(host.port);
}

// A container's servers by name.
struct ContainerHosts {
  // In the order in which reads try them. Those that the DUDA gave no name are left out.
  std::vector<HostPort> replicas;
  // The name is empty if unknown; the port is 0 too if there is no master.
  HostPort master;
};

}  // namespace tovi::fs
