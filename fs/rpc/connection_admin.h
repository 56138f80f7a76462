// What the administration program and the blacklist do to the process's connections.
//
// For the RPC thread; RpcThr::RunOnRpcThread leads there.

#pragma once

#include <cstdint>
#include <vector>

#include "fs/rpc/rpcbinding.h"

namespace tovi::fs {

struct ConnectionInfo {
  const RpcBinding* binding = nullptr;
  uint32_t ip = 0;
  uint16_t port = 0;
  int sock = -1;
  RpcBinding::ConnectState state = RpcBinding::Disconnect;
  bool wellKnown = false;
  bool anon = false;
  bool onc = false;
  bool writeNotifyEnabled = false;
};

// The connections to well-known addresses, then the open ones that came in. A `host` other than 0
// selects the bindings that have that address, each with all its connections.
std::vector<ConnectionInfo> QueryBindings(uint32_t host);

// Closes every connection to `host` with ECONNREFUSED, never to be made again. ENOENT when there
// is none.
[[nodiscard]] int RemoveConnFromBinding(uint32_t host);

// Closes, with ECONNABORTED, the connections whose peer presented a ticket that is now blacklisted.
// Does nothing while no RPC thread runs.
void CloseBlacklistedConnections();

}  // namespace tovi::fs
