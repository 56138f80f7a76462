#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace tovi::fs {

class RpcBinding;

// The servers that hold one container. Of fixed size, so that a copy allocates nothing.
struct ContainerLocation {
  static constexpr size_t MaxReplicas = 7;

  // In the order in which reads try them.
  std::span<RpcBinding* const> Replicas() const { return {server.data(), numServers}; }

  std::array<RpcBinding*, MaxReplicas> server{};
  size_t numServers = 0;
  // Null if there is none. Need not be among the replicas.
  RpcBinding* master = nullptr;
  bool isSnapOrMirror = false;
};

}  // namespace tovi::fs
