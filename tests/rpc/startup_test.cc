// The start of the RPC runtime, once per process.

#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_process.h"
#include "tests/rpc/scripted_peer.h"

namespace tovi::fs::test {
namespace {

TEST(StartUp, ABusyPortFailsAndOfTwoLaterTriesAtOnceOneStarts) {
  uint16_t busy = 0;
  const UniqueFd holder = ListenOnLoopback(&busy, INADDR_ANY);
  EXPECT_EQ(RpcThr::Initialize(busy), -EADDRINUSE);
  EXPECT_FALSE(RpcServer::Instance().IsRunning());

  std::array<int, 2> ports = {};
  std::thread other([&] { ports[1] = RpcThr::Initialize(0); });
  ports[0] = RpcThr::Initialize(0);
  other.join();
  // The one that came second has its own argument back.
  std::ranges::sort(ports);
  EXPECT_EQ(ports[0], 0);
  EXPECT_GT(ports[1], 0);
  EXPECT_TRUE(RpcServer::Instance().IsRunning());
  EXPECT_EQ(RpcThr::Initialize(busy), busy);

  for (int i = 1; i < 4; ++i) EXPECT_GT(RpcServer::Instance().ListenOn(0, true), 0);
  EXPECT_EQ(RpcServer::Instance().ListenOn(0, true), -E2BIG);
}

// The RPC thread stays with the parent, and the connection is the parent's too. A child's call must
// fail at once, and harm neither.
TEST(StartUp, InAForkedChildEveryBlockingCallFailsAtOnce) {
  constexpr uint32_t kLoopback = 0x7f000001;
  ASSERT_GT(RpcThr::Initialize(0), 0);
  const EchoProcess server({});
  RpcBinding* binding = RpcBinding::GetBindingTo({.ips = {&kLoopback, 1}, .port = server.Port()});
  EchoCall before(100, 1000, 1);
  ASSERT_EQ(RpcThr::SendRequest(binding, before.Request(), &before.outcome), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    EchoCall call(100, 1000, 2);
    bool ran = false;
    const bool refused = RpcThr::InForkedChild() &&
                         RpcThr::SendRequest(binding, call.Request(), &call.outcome) == ENOTSUP &&
                         RpcThr::Initialize(0) == -ENOTSUP;
    RpcThr::RunOnRpcThread([&] { ran = true; });
    _exit(refused && !ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  EXPECT_FALSE(RpcThr::InForkedChild());
  EchoCall after(100, 1000, 3);
  EXPECT_EQ(RpcThr::SendRequest(binding, after.Request(), &after.outcome), 0);
  EXPECT_TRUE(after.CameBack());
}

}  // namespace
}  // namespace tovi::fs::test
