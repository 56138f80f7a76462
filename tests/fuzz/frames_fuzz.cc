// Sends the bytes to the process's own RPC runtime over a loopback connection, as a peer would,
// and waits until the runtime has closed it. Frames are found, checked and taken apart by the
// runtime's reader on its own thread, which serves the reading program of loopback_peer.h.

#include <cstdlib>

#include "fs/rpc/rpcthr.h"
#include "tests/fuzz/loopback_peer.h"

namespace tovi::fs::fuzz {
namespace {

uint16_t StartRuntime() {
  ExportReadingProgram();
  const int port = RpcThr::Initialize(0);
  if (port <= 0) std::abort();
  return static_cast<uint16_t>(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = StartRuntime();
  const UniqueFd peer = Connect(port);
  (void)SendAll(peer.Get(), {data, size});
  shutdown(peer.Get(), SHUT_WR);
  AwaitClose(peer.Get());
  return 0;
}

}  // namespace tovi::fs::fuzz
