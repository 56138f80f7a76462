#include "fs/rpc/rpcserver.h"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>

#include "fs/common/check.h"
#include "fs/common/stats.h"
#include "fs/common/thread.h"
#include "fs/proto/constants.h"
#include "fs/rpc/admin_server.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_wheel.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/secure_server.h"
#include "fs/rpc/socket_set.h"
#include "fs/rpc/sockets.h"
#include "fs/security/security.h"

namespace tovi::fs {
namespace {

using std::chrono::milliseconds;

// How long the RPC thread keeps looking for work after the last. A reply or the caller's next call
// often comes that soon, and then costs no wake-up.
constexpr std::chrono::microseconds kPollTime{50};

// On one processor, polling would only keep the awaited thread from running.
Duration ChoosePollTime() {
  cpu_set_t cpus;
  const bool isAlone = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;
  return isAlone ? Duration::zero() : kPollTime;
}

}  // namespace

RpcServer& RpcServer::Instance() {
  static Immortal<RpcServer> server;
  return *server;
}

RpcServer::RpcServer() : sockets_(std::make_unique<SocketSet>()), acceptor_(*sockets_) {
  ExportBuiltInPrograms();
}

RpcServer::~RpcServer() = default;

void RpcServer::ExportBuiltInPrograms() {
  static Immortal<RpcAdminServer> adminServer;
  static Immortal<SecureServer> secureServer;
  ExportProgram(&*adminServer, GlobalDispatch::CpuQ_Rpc);
  ExportProgram(&*secureServer, GlobalDispatch::CpuQ_Rpc);
}

// A start that failed for want of a thread keeps what it has achieved, for the next try.
int RpcServer::Start(uint16_t port, const std::optional<std::string>& clusterName) {
  if (ListenPort == 0) {
    if (int err = Open(port, clusterName)) return -err;
  }
  if (!accepting_) {
    if (int err = StartDetachedThread("tovi-accept", [this] { acceptor_.AcceptRequests(); })) {
      return -err;
    }
    accepting_ = true;
  }

  // SIGPIPE keeps the host's disposition, which every program it runs inherits. No socket of the
  // library raises it on a host's thread, each send there saying MSG_NOSIGNAL; sendfile, which has
  // no such flag, runs on the RPC thread alone, which blocks it as every thread of the library does
  // (fs/common/thread.h).
  GlobalDispatch::Queue(GlobalDispatch::CpuQ_Rpc).SetWaker([] { Instance().Poke(); });
  running_ = true;
  if (int err = StartDetachedThread("tovi-rpc", [this] { Runner(); })) {
    running_ = false;
    return -err;
  }
  // Connects the wake-up socket while descriptors are to be had.
  Poke();
  return ListenPort;
}

int RpcServer::Open(uint16_t port, const std::optional<std::string>& clusterName) {
  ReadSettings(clusterName);
  Channel::SeedEpochs();
  if (int err = sockets_->Open()) return err;
  const int result = ListenOn(port, false);
  if (result < 0) return -result;
  ListenPort = static_cast<uint16_t>(result);
  return 0;
}

void RpcServer::ReadSettings(const std::optional<std::string>& clusterName) {
  if (const char* level = std::getenv("TOVI_RPCTRACE")) {
    RpcTrace::SetLevel(std::strtol(level, nullptr, 10));
  }
  const ToviClusterOptions& options = Security::GetSecurityInstance().ClusterOptions();
  partOfSecureCluster = clusterName && options.IsSecurityEnabled(*clusterName);

  const char* subnetsText = std::getenv("TOVI_SUBNETS");
  const SubnetList subnets(subnetsText ? subnetsText : "", Acceptor::MaxSubnets);
  for (const SubnetList::Subnet& subnet : subnets.Entries()) {
    RPC_LOG(Calls, "SUBNET: prefix %x, shift %d\n", subnet.prefix, subnet.shift);
  }
  ip_ = FindLocalAddresses(subnets, RpcBinding::MaxIps);
  advertisedIps_ = ip_;
  std::erase_if(advertisedIps_, IsLoopback);
}

int RpcServer::ListenOn(uint16_t port, bool isWellKnownServer) {
  for (const uint32_t ip : ip_) RPC_LOG(Calls, "Using IP %s\n", AddressText(ip, port).c_str());
  const int bound = acceptor_.Listen(port, false);
  if (bound > 0) {
    BindingTable::Instance().AddLocal(ip_, isWellKnownServer ? static_cast<uint16_t>(bound) : port);
  }
  return bound;
}

void RpcServer::ExportProgram(RpcProgram* program, uint32_t cpuQ) {
  TOVI_CHECK(program->programId() != ReservedProgramId);
  program->SetCpuQ(cpuQ);
  const std::lock_guard lock(programsMutex_);
  programs_[program->programId()] = program;
}

RpcProgram* RpcServer::LookupProgram(uint32_t programId) {
  const std::lock_guard lock(programsMutex_);
  const auto found = programs_.find(programId);
  return found == programs_.end() ? nullptr : found->second;
}

bool RpcServer::IsLocalIP(uint32_t ip) const {
  return running_ && std::ranges::find(ip_, ip) != ip_.end();
}

std::span<const uint32_t> RpcServer::GetLocalIpAddresses() const {
  return running_ ? advertisedIps_ : std::span<const uint32_t>();
}

void RpcServer::Poke() {
  if (poked_.exchange(true)) return;
  ++serverStats->rpc.pokes;

  const std::lock_guard lock(pokeMtx_);
  if (SendWakeUp()) return;
  wakeupSock_.Reset();
  // If this fails too, the RPC thread finds its work at the next tick.
  if (ConnectTo(kLoopbackIp, ListenPort, false, &wakeupSock_) == 0) SendWakeUp();
}

bool RpcServer::SendWakeUp() {
  static constexpr std::array<uint8_t, kSecurePrefixLen> kZeros = {};
  const ssize_t length = PrefixLen(partOfSecureCluster);
  return wakeupSock_ &&
         send(wakeupSock_.Get(), kZeros.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT) == length;
}

void RpcServer::Runner() {
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
  DispatchThreaded& queue = GlobalDispatch::Queue(GlobalDispatch::CpuQ_Rpc);
  pollTime_ = ChoosePollTime();
  KickTimer();
  for (;;) {
    try {
      RunOneTurn(queue);
    } catch (const std::exception& failure) {
      // Every call of the process depends on this thread.
      RPC_LOG(Always, "RPC thread: %s\n", failure.what());
    }
  }
}

void RpcServer::RunOneTurn(DispatchThreaded& queue) {
  const bool ranItems = queue.RunPass();
  const bool sleeps = !ranItems && MachineNow() >= pollUntil_ && queue.TryGoIdle();
  // The call timer is always pending.
  const Duration wait = sleeps ? TimeToBlock(*queue.FirstDueTime()) : Duration::zero();
  const bool hadEvents = sockets_->Poll(std::chrono::ceil<milliseconds>(wait));
  if (ranItems || hadEvents) pollUntil_ = MachineNow() + pollTime_;
}

void RpcServer::KickTimer() {
  GlobalDispatch::AddTimed(CallWheel::Instance().TimeToNextEra(), Tick, this, 0, &callTimerWA_);
}

void RpcServer::Tick(void* server, int /*err*/) {
  auto* self = static_cast<RpcServer*>(server);
  self->KickTimer();
  // A wake-up frame that was lost must not stop all later ones.
  self->WakeUpArrived();
  CallWheel& wheel = CallWheel::Instance();
  wheel.RunCallTimer();
  const int limit = std::clamp(RpcBinding::timeoutSeconds_.load(), 1, RpcBinding::MaxTimeout);
  self->sockets_->CloseStuck(wheel.Era(), limit);
  BindingTable::Instance().RecycleUnusables();
}

}  // namespace tovi::fs
