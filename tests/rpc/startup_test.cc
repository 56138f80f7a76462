// The start of the RPC runtime, once per process.

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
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

}  // namespace
}  // namespace tovi::fs::test
