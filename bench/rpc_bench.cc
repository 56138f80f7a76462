// Calls through the RPC runtime to the echo server, a process of its own, against the bare TCP
// floor of tcp_floor.cc.
//
//   rpc/small         a call with a 64-byte message each way
//   rpc/callersN      the same from N threads on one binding (2, 4 or 8)
//   rpc/read          a small call whose reply brings 128 KiB of data
//   rpc/idle          a process with the runtime started and nothing to do
//   rpc-secure/small  the small call to a secure server

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "bench/bench.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/cluster_options.h"
#include "fs/security/random.h"
#include "fs/security/security.h"
#include "fs/security/ticket.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_process.h"

namespace tovi::fs::bench {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
// With the user id, this makes a message of 64 bytes.
constexpr size_t kSmallPayload = 60;
constexpr size_t kLargeBytes = 128 * 1024;

RpcBinding* BindTo(const test::EchoProcess& server, const std::optional<std::string>& cluster) {
  Require(RpcThr::Initialize(0) > 0, "starting the runtime");
  return RpcBinding::GetBindingTo(
      {.ips = {&kLoopback, 1}, .port = server.Port(), .clusterName = cluster});
}

void MeasureCalls(Runner& runner, RpcBinding* binding, const std::string& name,
                  const Workload& workload, size_t replyDataLen = 0) {
  runner.Measure(name, workload, [&](benchmark::State& state) {
    test::EchoCall call(std::string(kSmallPayload, 'p'), {}, replyDataLen);
    if (replyDataLen) call.request.add_gids(static_cast<uint32_t>(replyDataLen));
    const RpcRequest request = call.Request();
    Require(call.request.ByteSizeLong() >= 64, "a message of 64 bytes");
    for (auto _ : state) Require(RpcThr::SendRequest(binding, request) == 0, "a call");
  });
}

const Group plain("rpc", [](Runner& runner) {
  const test::EchoProcess server({});
  RpcBinding* binding = BindTo(server, std::nullopt);
  MeasureCalls(runner, binding, "small", {});
  for (const int callers : {2, 4, 8}) {
    MeasureCalls(runner, binding, "callers" + std::to_string(callers), {.threads = callers});
  }
  MeasureCalls(runner, binding, "read", {.bytes = kLargeBytes}, kLargeBytes);
  runner.Measure("idle", {.seconds = 1, .repetitions = 1}, [](benchmark::State& state) {
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
});

const Group secure("rpc-secure", [](Runner& runner) {
  Key serverKey;
  GenerateRandomKey(&serverKey);
  std::string hex;
  for (const unsigned char byte : serverKey.key()) {
    hex.push_back("0123456789abcdef"[byte >> 4]);
    hex.push_back("0123456789abcdef"[byte & 15]);
  }
  Require(ParseClusterOptions(test::kSecureCluster, "secure=true") == 0, "a secure cluster");
  TicketAndKey ticket;
  Require(GenerateTicketAndKeyUsingServerKey(ServerKey, serverKey, {.uid = 1}, &ticket) == 0 &&
              Security::GetSecurityInstance().SetTicketAndKey(ServerKey, test::kSecureCluster,
                                                              ticket) == 0,
          "a ticket");

  const test::EchoProcess server({.secure = true, .serverKeyHex = hex});
  RpcBinding* binding = BindTo(server, test::kSecureCluster);
  MeasureCalls(runner, binding, "small", {});
});

const Section section(
    Section::kRpc, "rpc",
    {
        {"small call", Figure::kTime, "rpc/small", "tcp/small", AtMost(2.0)},
        {"small call", Figure::kCpuTime, "rpc/small", "tcp/small"},
        {"8 callers on one binding", Figure::kRate, "rpc/callers8", "tcp/small", AtLeast(1.5)},
        {"8 callers on one binding", Figure::kCpuTime, "rpc/callers8", "tcp/small"},
        {"small call, encrypted", Figure::kTime, "rpc-secure/small", "rpc/small", AtMost(1.15)},
        {"small call, encrypted", Figure::kCpuTime, "rpc-secure/small", "tcp/small"},
        {"128 KiB reply", Figure::kThroughput, "rpc/read", "tcp/read", AtLeast(0.5)},
        {"128 KiB reply", Figure::kCpuTime, "rpc/read", "tcp/read"},
        {"idle process", Figure::kCpuLoad, "rpc/idle"},
    });

}  // namespace
}  // namespace tovi::fs::bench
