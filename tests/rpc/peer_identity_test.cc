// Which binding an incoming connection joins, from peers on several loopback addresses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/security.pb.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "tests/rpc/echo_program.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/rpc/scripted_peer.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOurIp = 0x7f000001;
constexpr uint32_t kServerIp = 0x7f000002;
constexpr uint32_t kStrangerIp = 0x7f000003;

// On a port asked for by number, so that calls to it stay within the process.
void StartRuntime() {
  if (RpcServer::Instance().IsRunning()) return;
  ExportEchoProgram();
  uint16_t port = 0;
  ListenOnLoopback(&port);
  ASSERT_EQ(RpcThr::Initialize(port), port);
}

// An echo request that claims to come from a process listening on `port` at `ips`.
std::string ClaimingRequest(uint32_t port, const std::vector<uint32_t>& ips, uint64_t sequence) {
  RpcHeader header =
      RequestHeader(kEchoProgramId, kEchoProc, static_cast<uint32_t>(sequence), sequence);
  header.set_port(port);
  for (const uint32_t ip : ips) header.add_ipaddr(ip);
  CredentialsMsg message;
  message.set_uid(0);
  return EncodeFrame(header, message.SerializeAsString());
}

TEST(PeerIdentity, AHeaderLeadsOnlyToABindingThatHoldsTheAddressItCameFrom) {
  StartRuntime();
  PeerListener server(kServerIp);
  RpcBinding* known = RpcBinding::GetBindingTo({.ips = {&kServerIp, 1}, .port = server.Port()});
  const Connection& slot = known->GetChannel().Peers()[0];

  struct Case {
    const char* name;
    uint32_t port;
    std::vector<uint32_t> ips;
  };
  const std::vector<Case> cases = {
      {"the server's address", server.Port(), {kServerIp}},
      {"the server's address among others", server.Port(), {kServerIp, 0x7f000004}},
      {"its own address and the server's", server.Port(), {kStrangerIp, kServerIp}},
      {"our own address and port", ListenPort, {kOurIp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSocket stranger = PeerSocket::Connect(ListenPort, kStrangerIp);
    stranger.Write(ClaimingRequest(c.port, c.ips, 1));
    EXPECT_TRUE(stranger.ReadFrame());
    // The server's binding is as it was: the stranger has its own.
    EXPECT_EQ(RpcBinding::GetBindingTo({.ips = {&kServerIp, 1}, .port = server.Port()}), known);
    EXPECT_EQ(known->GetChannel().Peers().size(), 1u);
    EXPECT_EQ(slot.Socket(), nullptr);
    EXPECT_EQ(RpcBinding::GetBindingTo({.ips = {&kOurIp, 1}, .port = ListenPort})->State(),
              RpcBinding::Local);
  }

  // The server itself joins the binding that we would call it on, which then answers it.
  PeerSocket genuine = PeerSocket::Connect(ListenPort, kServerIp);
  genuine.Write(ClaimingRequest(server.Port(), {kServerIp}, 1));
  ASSERT_TRUE(genuine.ReadFrame());
  EXPECT_NE(slot.Socket(), nullptr);
  EXPECT_EQ(slot.State(), RpcBinding::Connected);
  EXPECT_EQ(RpcBinding::GetBindingTo({.ips = {&kServerIp, 1}, .port = server.Port()}), known);
}

}  // namespace
}  // namespace tovi::fs::test
