// Calls to the process's own programs, which use no socket.

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fs/common/stats.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcthr.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_program.h"
#include "tests/rpc/scripted_peer.h"

namespace tovi::fs::test {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// Only a port asked for by number leads to the process itself.
TEST(LocalCalls, ACallToOurOwnAddressStaysInTheProcessAndNeverTimesOut) {
  ExportEchoProgram();
  const PortReservation reserved;
  const uint16_t port = reserved.Port();
  ASSERT_EQ(RpcThr::Initialize(port), port);
  RpcBinding* self = RpcBinding::GetBindingTo({.ips = {&kLoopback, 1}, .port = port});
  ASSERT_EQ(self->State(), RpcBinding::Local);
  const uint64_t localCalls = serverStats->rpc.localCallsRecd.Get();
  const uint64_t bytesSent = serverStats->rpc.bytesSent.Get();

  // Longer than its time-out, with data both ways.
  EchoCall call(2000, 100000, 1, 2500);
  EXPECT_EQ(RpcThr::SendRequest(self, call.Request(1), &call.outcome), 0);
  EXPECT_TRUE(call.CameBack());
  EXPECT_EQ(serverStats->rpc.localCallsRecd.Get(), localCalls + 1);

  EchoCall unknown(10, 0, 2);
  EXPECT_EQ(RpcThr::SendRequest(self, unknown.Request({}, kEchoProgramId, 99)), ENOSYS);
  EXPECT_EQ(RpcThr::SendRequest(self, unknown.Request({}, 999)), ENOSYS);
  // Nothing went to a socket.
  EXPECT_EQ(serverStats->rpc.bytesSent.Get(), bytesSent);
}

// A program may answer with the bytes of a message; the caller still gets a message.
TEST(LocalCalls, ARawReplyIsParsedForTheCallerAndOneThatDoesNotParseFailsBothSides) {
  constexpr uint16_t kRawProgram = 5151;
  ASSERT_EQ(RpcThr::ExportProgram(kRawProgram), 0);
  const PortReservation reserved;
  const uint16_t port = reserved.Port();
  ASSERT_EQ(RpcThr::Initialize(port), port);
  RpcBinding* self = RpcBinding::GetBindingTo({.ips = {&kLoopback, 1}, .port = port});

  CredentialsMsg answer;
  answer.set_username("raw");
  std::string body = answer.SerializeAsString();
  int replySent = 0;
  const auto serve = [&] {
    RpcCallContext* context = RpcThr::JavaFetchNewCall();
    iovec bytes{body.data(), body.size()};
    replySent = RpcThr::SendReply(context->GetBinding(), context, {.data = {&bytes, 1}});
  };

  CredentialsMsg request;
  CredentialsMsg reply;
  const RpcRequest call{
      .programId = kRawProgram, .procedureId = 1, .message = &request, .reply = &reply};
  std::thread server(serve);
  EXPECT_EQ(RpcThr::SendRequest(self, call), 0);
  server.join();
  EXPECT_EQ(replySent, 0);
  EXPECT_EQ(reply.username(), "raw");

  body = "\xff";
  server = std::thread(serve);
  EXPECT_EQ(RpcThr::SendRequest(self, call), -2);
  server.join();
  EXPECT_EQ(replySent, -2);
}

}  // namespace
}  // namespace tovi::fs::test
