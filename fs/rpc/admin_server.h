#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fs/rpc/connection_admin.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcprogram.h"

namespace tovi::fs {

class QueryBindingsRequest;
class QueryBindingsResponse;

// The program through which an operator looks into a running process: it reads and sets the RPC
// trace level, lists the connections, and closes those to one address.
//
// In a process that serves or calls a secure cluster, changes are only for callers on the same
// host and those whose ticket lets them speak for others. Every RPC server exports one, and it
// runs on the RPC thread.
class RpcAdminServer final : public RpcProgram {
 public:
  RpcAdminServer();

  void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t procedureId,
                      std::span<const uint8_t> body) override;

 private:
  static constexpr size_t MAX_CONNECTIONS_IN_PROTOBUF = 1000;
  static constexpr std::chrono::milliseconds kSnapshotLifetime{2000};

  int QueryBindingsProc(const QueryBindingsRequest& request, QueryBindingsResponse* response);
  void CopyPage(size_t start, QueryBindingsResponse* response) const;
  static void InvalidateQueryBindings(void* self, int err);

  // The listing that is being paged through. There is one at a time.
  std::optional<std::vector<ConnectionInfo>> snapshot_;
  GlobalDispatchWA timerWA_;
};

}  // namespace tovi::fs
