/*
 * Keeps a duplicate-free list of server pointers under a mutex and mirrors its size in an atomic,
 * so that forgetting or looking up a server on an empty list costs one relaxed load. Servers are
 * compared by address, never dereferenced.
 */
#include "fs/client/unanswered_servers.h"

#include <algorithm>

namespace tovi::fs {

void UnansweredServers::Remember(const RpcBinding* server) {
  const std::lock_guard lock(mutex_);
  if (std::ranges::find(servers_, server) != servers_.end()) return;
  servers_.push_back(server);
  count_.store(servers_.size(), std::memory_order_relaxed);
}

void UnansweredServers::Forget(const RpcBinding* server) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  const std::lock_guard lock(mutex_);
  std::erase(servers_, server);
  count_.store(servers_.size(), std::memory_order_relaxed);
}

bool UnansweredServers::Contains(const RpcBinding* server) const {
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  const std::lock_guard lock(mutex_);
  return std::ranges::find(servers_, server) != servers_.end();
}

}  // namespace tovi::fs
