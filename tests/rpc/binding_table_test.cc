// Which binding a caller is handed.

#include <vector>

#include <gtest/gtest.h>

#include "fs/rpc/channel.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs::test {
namespace {

constexpr uint16_t kPort = 5660;

RpcBinding* BindTo(const std::vector<uint32_t>& ips, bool secure = false, uint16_t port = kPort) {
  return RpcBinding::GetBindingTo({.ips = ips, .port = port, .secure = secure});
}

size_t NumAddresses(RpcBinding* binding) { return binding->GetChannel().Peers().size(); }

TEST(BindingTable, CallersOfOneServerShareItsBindingWhichGathersItsAddresses) {
  RpcBinding* first = BindTo({0x0a000001});
  EXPECT_EQ(BindTo({0x0a000001}), first);
  EXPECT_EQ(NumAddresses(first), 1u);

  // Known by any of its addresses; the others are added, up to five.
  EXPECT_EQ(BindTo({0x0a000002, 0x0a000001}), first);
  EXPECT_EQ(NumAddresses(first), 2u);
  EXPECT_EQ(BindTo({0x0a000001, 0x0a000003, 0x0a000004, 0x0a000005, 0x0a000006, 0x0a000007}),
            first);
  EXPECT_EQ(NumAddresses(first), 5u);
  EXPECT_EQ(first->GetChannel().Peers()[4].Ip(), 0x0a000005u);

  // Another port is another server.
  EXPECT_NE(BindTo({0x0a000001}, false, kPort + 1), first);
  EXPECT_EQ(BindTo({}), nullptr);
}

TEST(BindingTable, ASecureCallerIsNeverHandedAPlainBinding) {
  RpcBinding* plain = BindTo({0x0b000001});
  RpcBinding* secure = BindTo({0x0b000001}, true);
  EXPECT_NE(secure, plain);
  EXPECT_TRUE(secure->IsSecure());
  EXPECT_FALSE(plain->IsSecure());
  EXPECT_EQ(BindTo({0x0b000001}), plain);
  EXPECT_EQ(BindTo({0x0b000001}, true), secure);

  // Where a plain one would do, a secure one serves.
  RpcBinding* onlySecure = BindTo({0x0b000003}, true);
  EXPECT_EQ(BindTo({0x0b000003}), onlySecure);
}

TEST(BindingTable, InAProcessOfASecureClusterABindingWithoutClusterIsSecure) {
  partOfSecureCluster = true;
  EXPECT_TRUE(BindTo({0x0c000001})->IsSecure());
  partOfSecureCluster = false;
}

}  // namespace
}  // namespace tovi::fs::test
