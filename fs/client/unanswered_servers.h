#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tovi::fs {

class RpcBinding;

// The servers on this host that left a try in place unanswered, and have answered nothing since.
// Such a server may have stopped dead, and each further try in place would lose its pages to it:
// until it answers again, the client's calls reach it through the socket, which loses none.
//
// Owned by the client, whose callers' threads all use it. Thread-safe; while it is empty, as it
// nearly always is, it takes no lock.
class UnansweredServers {
 public:
  void Remember(const RpcBinding* server);
  // A reply came from `server`, whether or not it could be taken.
  void Forget(const RpcBinding* server);
  [[nodiscard]] bool Contains(const RpcBinding* server) const;

 private:
  mutable std::mutex mutex_;
  // Few: a client meets few servers on its own host.
  std::vector<const RpcBinding*> servers_;
  // The size of `servers_`, changed under the lock.
  std::atomic<size_t> count_{0};
};

}  // namespace tovi::fs
