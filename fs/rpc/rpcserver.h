#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/immortal.h"
#include "fs/common/unique_fd.h"
#include "fs/rpc/acceptor.h"
#include "fs/rpc/dispatch.h"

namespace tovi::fs {

class RpcProgram;

// The process's one RPC endpoint: its ports, its programs, and the RPC thread, which runs dispatch
// queue 1 and owns every connection. Most code needs only RpcThr.
//
// Thread-safe, and never destroyed.
class RpcServer {
 public:
  static RpcServer& Instance();

  // Reads the settings, listens on `port` and starts the threads. Returns the port or a negated
  // error. For one thread at a time, and only until it has succeeded.
  [[nodiscard]] int Start(uint16_t port, const std::optional<std::string>& clusterName);
  bool IsRunning() const { return running_; }

  // After the start: one more port, as Acceptor::Listen. Calls to our own addresses and `port`, or
  // for a well-known server the port that it got, stay within the process.
  [[nodiscard]] int ListenOn(uint16_t port, bool isWellKnownServer);
  // For the ONC port, and for who may connect.
  Acceptor& GetAcceptor() { return acceptor_; }

  // The program's requests run on queue `cpuQ`, unless it has a dispatcher. It replaces any of the
  // same number, which must not be ReservedProgramId.
  void ExportProgram(RpcProgram* program, uint32_t cpuQ);
  RpcProgram* LookupProgram(uint32_t programId);

  // Both know of no address before the start. The list leaves out loopback addresses.
  bool IsLocalIP(uint32_t ip) const;
  std::span<const uint32_t> GetLocalIpAddresses() const;

  // Wakes the RPC thread, by sending an empty frame to our own port. At most one is under way.
  void Poke();
  void WakeUpArrived() { poked_ = false; }

  SocketSet& Sockets() { return *sockets_; }

 private:
  friend class Immortal<RpcServer>;

  RpcServer();
  ~RpcServer();

  int Open(uint16_t port, const std::optional<std::string>& clusterName);
  void ReadSettings(const std::optional<std::string>& clusterName);
  void ExportBuiltInPrograms();
  bool SendWakeUp();

  [[noreturn]] void Runner();
  void RunOneTurn(DispatchThreaded& queue);
  void KickTimer();
  static void Tick(void* server, int err);

  const std::unique_ptr<SocketSet> sockets_;
  Acceptor acceptor_;

  // Fixed once running_ is set.
  std::vector<uint32_t> ip_;
  std::vector<uint32_t> advertisedIps_;
  bool accepting_ = false;
  std::atomic<bool> running_{false};

  std::mutex programsMutex_;
  std::map<uint32_t, RpcProgram*> programs_;

  std::atomic<bool> poked_{false};
  std::mutex pokeMtx_;
  UniqueFd wakeupSock_;

  // The RPC thread's own.
  GlobalDispatchWA callTimerWA_;
  Duration pollTime_ = {};
  SteadyTime pollUntil_ = {};
};

}  // namespace tovi::fs
