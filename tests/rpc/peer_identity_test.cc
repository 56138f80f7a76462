// Which binding an incoming connection joins, from peers on several loopback addresses.

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/immortal.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/cluster_options.h"
#include "fs/security/random.h"
#include "fs/security/ticket.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_process.h"
#include "tests/rpc/echo_program.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/rpc/scripted_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOurIp = 0x7f000001;
constexpr uint32_t kServerIp = 0x7f000002;
constexpr uint32_t kStrangerIp = 0x7f000003;
constexpr uint32_t kUser = 4711;
constexpr uint32_t kRejectedAuthentication = uint32_t{1} << 16 | 3;

constexpr uint16_t kRecorderId = 4243;

// Rejects every call, and remembers the binding of the last.
class Recorder final : public RpcProgram {
 public:
  Recorder() : RpcProgram(kRecorderId) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t /*procedureId*/,
                      std::span<const uint8_t> /*body*/) override {
    last_ = binding;
    binding->RejectCall(context);
  }

  RpcBinding* Last() const { return last_; }

 private:
  std::atomic<RpcBinding*> last_ = nullptr;
};

Recorder& TheRecorder() {
  static Immortal<Recorder> recorder;
  return *recorder;
}

// On a port asked for by number, so that calls to it stay within the process.
void StartRuntime() {
  if (RpcServer::Instance().IsRunning()) return;
  ExportEchoProgram();
  RpcServer::Instance().ExportProgram(&TheRecorder(), GlobalDispatch::CpuQ_Rpc);
  const PortReservation reserved;
  const uint16_t port = reserved.Port();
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
    EXPECT_EQ(RpcBinding::GetBindingTo({.ips = {&kOurIp, 1}, .port = ListenPort})->State(),
              RpcBinding::Local);
  }

  // The server itself joins the binding that we would call it on, which then answers it.
  PeerSocket genuine = PeerSocket::Connect(ListenPort, kServerIp);
  genuine.Write(ClaimingRequest(server.Port(), {kServerIp}, 1));
  ASSERT_TRUE(genuine.ReadFrame());
  EXPECT_EQ(RpcBinding::GetBindingTo({.ips = {&kServerIp, 1}, .port = server.Port()}), known);
  int err = -1;
  std::thread caller([&] {
    EchoCall call(10, 0, 1);
    err = RpcThr::SendRequest(known, call.Request(20));
  });
  const std::optional<WireFrame> request = genuine.ReadFrame();
  ASSERT_TRUE(request);
  genuine.Write(EncodeFrame(ReplyHeader(request->header), request->body));
  caller.join();
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(server.Accept(0ms));
}

// The binding that a peer which advertises nothing was given for its call.
RpcBinding* BindingOfAStranger() {
  PeerSocket stranger = PeerSocket::Connect(ListenPort, kStrangerIp);
  stranger.Write(EncodeFrame(RequestHeader(kRecorderId, 1, 1, 1), "x"));
  if (!stranger.ReadFrame()) throw std::runtime_error("no answer");
  return TheRecorder().Last();
}

TEST(PeerIdentity, TheBindingOfAClosedConnectionIsGivenToAnotherOnlyAfter900Seconds) {
  TestClock& clock = TestClock::Install();
  StartRuntime();
  RpcBinding* first = BindingOfAStranger();
  ASSERT_TRUE(Eventually([&] { return first->State() == RpcBinding::Unusable; }, 10s));

  clock.Advance(899s);
  RpcBinding* second = BindingOfAStranger();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->State(), RpcBinding::Unusable);

  // The runtime looks at its list of unusable bindings whenever it has been woken.
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return BindingOfAStranger() == first; }, 10s));
}

// A client of a secure server, at 127.0.0.3 with a listening port that it advertises, so that all
// its connections belong to one binding there.
class SecureClient {
 public:
  static constexpr uint16_t kItsPort = 7301;

  SecureClient(uint16_t serverPort, TicketAndKey ticket, uint32_t connId)
      : peer_(PeerSocket::Connect(serverPort, kStrangerIp)),
        ticket_(std::move(ticket)),
        connId_(connId) {
    peer_.UseSecurePrefix();
  }

  // The session key that the server answers with, or nothing after a rejection.
  std::optional<Key> Authenticate() {
    AuthenticationReq request;
    request.set_challenge(0x1234);
    peer_.Write(
        EncodeSecureFrame({.ticket = ticket_.encryptedticket(),
                           .header = Encrypted(ticket_.userkey(), Header(4001, 1)),
                           .body = Encrypted(ticket_.userkey(), request.SerializeAsString())}));
    std::string body;
    if (!ReadReply(ticket_.userkey(), &body)) return std::nullopt;
    AuthenticationResp response;
    if (!response.ParseFromString(body) || response.challengeresponse() != 0x1235) {
      throw std::runtime_error("a wrong answer to the challenge");
    }
    return response.sessionkey();
  }

  // A request under the session key: true when it is answered, false when it is rejected.
  bool Call(const Key& sessionKey, uint16_t programId, uint16_t procedureId) {
    CredentialsMsg message;
    message.set_uid(0);
    peer_.Write(EncodeSecureFrame({.header = Encrypted(sessionKey, Header(programId, procedureId)),
                                   .body = Encrypted(sessionKey, message.SerializeAsString())}));
    std::string body;
    return ReadReply(sessionKey, &body);
  }

  void Close() { peer_.Close(); }

 private:
  std::string Header(uint16_t programId, uint16_t procedureId) {
    ++sequence_;
    RpcHeader header =
        RequestHeader(programId, procedureId, static_cast<uint32_t>(sequence_), sequence_, connId_);
    header.set_port(kItsPort);
    header.add_ipaddr(kStrangerIp);
    return header.SerializeAsString();
  }

  // False for an authentication rejection; throws for anything else that is not a reply.
  bool ReadReply(const Key& key, std::string* body) {
    const std::optional<SecureFrame> frame = peer_.ReadSecureFrame();
    if (!frame) throw std::runtime_error("no answer");
    RpcHeader header;
    if (!frame->encrypted) {
      header.ParseFromString(frame->header);
      if (header.program_proc() != kRejectedAuthentication) throw std::runtime_error("not ours");
      return false;
    }
    if (!header.ParseFromString(Decrypted(key, frame->header))) {
      throw std::runtime_error("a header that does not open");
    }
    *body = Decrypted(key, frame->body);
    return true;
  }

  PeerSocket peer_;
  const TicketAndKey ticket_;
  const uint32_t connId_;
  uint64_t sequence_ = 0;
};

class SharedSecureBinding : public testing::Test {
 protected:
  void SetUp() override {
    GenerateRandomKey(&serverKey_);
    ASSERT_EQ(ParseClusterOptions(kSecureCluster, "secure=true"), 0);
    server_.emplace(EchoProcess::Options{.secure = true, .serverKeyHex = HexOf(serverKey_)});
  }

  // Our connection ids, as a runtime would number them.
  SecureClient Client(uint32_t uid, std::optional<uint32_t> connId = std::nullopt) {
    TicketAndKey ticket;
    if (GenerateTicketAndKeyUsingServerKey(ServerKey, serverKey_, {.uid = uid}, &ticket) != 0) {
      throw std::runtime_error("no ticket");
    }
    return SecureClient(server_->Port(), ticket, connId.value_or(++lastConnId_));
  }

  Key serverKey_;
  std::optional<EchoProcess> server_;
  uint32_t lastConnId_ = 0;
};

TEST_F(SharedSecureBinding, OnlyTheUserWhoHoldsItsKeyMayJoin) {
  SecureClient first = Client(kUser);
  const std::optional<Key> sessionKey = first.Authenticate();
  ASSERT_TRUE(sessionKey);
  ASSERT_TRUE(first.Call(*sessionKey, kEchoProgramId, kEchoProc));

  // Another user, on another connection of the same binding, is refused and may try again.
  SecureClient other = Client(kUser + 1);
  EXPECT_FALSE(other.Authenticate());
  EXPECT_FALSE(other.Authenticate());
  // The same user is given the same key. (Replies of the binding may then come on either
  // connection, so the test goes on with the first alone.)
  SecureClient second = Client(kUser);
  const std::optional<Key> secondKey = second.Authenticate();
  ASSERT_TRUE(secondKey);
  EXPECT_EQ(secondKey->key(), sessionKey->key());

  // A challenge without a ticket proves nothing, and leaves the connection serving.
  EXPECT_FALSE(first.Call(*sessionKey, 4001, 1));
  EXPECT_TRUE(first.Call(*sessionKey, kEchoProgramId, kEchoProc));

  // A connection that takes the place of one that closed may use its id: it is no replay.
  first.Close();
  SecureClient again = Client(kUser, 1);
  ASSERT_TRUE(again.Authenticate());
  EXPECT_TRUE(again.Call(*sessionKey, kEchoProgramId, kEchoProc));
  EXPECT_TRUE(again.Call(*sessionKey, kEchoProgramId, kEchoProc));

  // Once they are gone, neither the key nor the binding is left to the next comer.
  again.Close();
  second.Close();
  other.Close();
  std::optional<Key> laterKey;
  ASSERT_TRUE(
      Eventually([&] { return (laterKey = Client(kUser + 1).Authenticate()).has_value(); }, 10s));
  EXPECT_NE(laterKey->key(), sessionKey->key());
}

}  // namespace
}  // namespace tovi::fs::test
