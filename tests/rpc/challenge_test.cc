// The runtime, as the client of a secure server, against a peer that plays the server's side of the
// challenge: it opens the challenge with the user key of the process's ticket, as a server does
// once it has opened the ticket, and answers it sealed with the same key, well or badly.

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/cluster_options.h"
#include "fs/security/random.h"
#include "fs/security/security.h"
#include "fs/security/ticket.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/rpc/scripted_peer.h"

namespace tovi::fs::test {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kUser = 4711;
constexpr uint16_t kPeerProgramId = 77;
constexpr uint16_t kPeerProc = 5;
// Of the calls that the runtime makes to the peer: longer than a test may take, so that only a hang
// reaches it, and no pause of a busy machine.
constexpr std::chrono::seconds kTimeout{RpcBinding::MaxTimeout};

// A sealed region damaged on its way, as by a flipped bit, which its tag then shows.
enum class Damage { kNone, kHeader, kBody };

std::string Damaged(std::string blob) {
  blob[blob.size() / 2] ^= 0x20;
  return blob;
}

std::string Sealed(const Key& key, const RpcHeader& header, const std::string& body,
                   Damage damage = Damage::kNone) {
  const std::string sealedHeader = Encrypted(key, header.SerializeAsString());
  const std::string sealedBody = Encrypted(key, body);
  return EncodeSecureFrame(
      {.header = damage == Damage::kHeader ? Damaged(sealedHeader) : sealedHeader,
       .body = damage == Damage::kBody ? Damaged(sealedBody) : sealedBody});
}

struct Opened {
  RpcHeader header;
  std::string body;
};

Opened Open(const SecureFrame& frame, const Key& key) {
  Opened opened;
  if (!frame.encrypted || !opened.header.ParseFromString(Decrypted(key, frame.header))) {
    throw std::runtime_error("a frame that does not open");
  }
  opened.body = Decrypted(key, frame.body);
  return opened;
}

struct Call : EchoCall {
  using EchoCall::EchoCall;
  std::future<int> result;
};

struct Challenge {
  RpcHeader header;
  AuthenticationReq request;
};

// A secure server on a port of its own, with the runtime's binding to it.
class ScriptedServer {
 public:
  explicit ScriptedServer(const TicketAndKey& ticket)
      : ticket_(ticket),
        binding_(RpcBinding::GetBindingTo({.ips = {&kLoopback, 1},
                                           .port = listener_.Port(),
                                           .clusterName = std::string(kSecureCluster)})) {
    if (!binding_->IsSecure()) throw std::runtime_error("a binding that is not secure");
  }

  // A call on a thread of its own.
  std::unique_ptr<Call> Start(const std::string& name) {
    auto call = std::make_unique<Call>(name, std::string(), 0);
    const RpcRequest request = call->Request(kTimeout / 1s, kPeerProgramId, kPeerProc);
    call->result = std::async(std::launch::async, [this, request, outcome = &call->outcome] {
      return RpcThr::SendRequest(binding_, request, outcome);
    });
    return call;
  }

  // Takes the runtime's next connection, and the challenge that it opens with.
  Challenge TakeChallenge() {
    peer_ = listener_.Accept();
    if (!peer_) throw std::runtime_error("the runtime did not connect");
    const std::optional<SecureFrame> frame = peer_->ReadSecureFrame();
    if (!frame) throw std::runtime_error("no challenge came");
    if (frame->ticket != ticket_.encryptedticket()) throw std::runtime_error("not our ticket");
    const Opened opened = Open(*frame, ticket_.userkey());
    Challenge challenge{.header = opened.header, .request = {}};
    if (opened.header.program_proc() !=
            (uint32_t{SecureServerProgramId} << 16 | ChallengeResponseProc) ||
        !challenge.request.ParseFromString(opened.body) || !challenge.request.has_challenge()) {
      throw std::runtime_error("not a challenge");
    }
    return challenge;
  }

  // What a server that has opened the ticket answers, and `sessionKey` with it.
  static AuthenticationResp GoodAnswer(const Challenge& challenge, const Key& sessionKey) {
    AuthenticationResp answer;
    answer.set_status(0);
    answer.set_challengeresponse(challenge.request.challenge() + 1);
    *answer.mutable_sessionkey() = sessionKey;
    return answer;
  }

  void Send(const RpcHeader& header, const AuthenticationResp& answer, Damage damage) {
    peer_->Write(Sealed(ticket_.userkey(), header, answer.SerializePartialAsString(), damage));
  }

  // Answers the next call, which must come under the session key, with its own name.
  void Serve(const Key& sessionKey) {
    const std::optional<SecureFrame> frame = peer_->ReadSecureFrame();
    if (!frame) throw std::runtime_error("no call came");
    const Opened opened = Open(*frame, sessionKey);
    CredentialsMsg request;
    if (opened.header.program_proc() != (uint32_t{kPeerProgramId} << 16 | kPeerProc) ||
        !request.ParseFromString(opened.body)) {
      throw std::runtime_error("not our call");
    }
    peer_->Write(Sealed(sessionKey, ReplyHeader(opened.header),
                        Message(request.username()).SerializeAsString()));
  }

  // The runtime closes the connection and sends nothing more on it.
  bool Closes() {
    const bool closes = peer_->ClosesWithoutAnswer();
    peer_.reset();
    return closes;
  }

 private:
  const TicketAndKey& ticket_;
  PeerListener listener_;
  std::optional<PeerSocket> peer_;
  RpcBinding* const binding_;
};

class AsSecureClient : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ParseClusterOptions(kSecureCluster, "secure=true"), 0);
    // The peer never opens the ticket, so the key that seals it matters to no one here.
    Key serverKey;
    GenerateRandomKey(&serverKey);
    ASSERT_EQ(GenerateTicketAndKeyUsingServerKey(ServerKey, serverKey, {.uid = kUser}, &ticket_),
              0);
    ASSERT_EQ(Security::GetSecurityInstance().SetTicketAndKey(ServerKey, kSecureCluster, ticket_),
              0);
    ASSERT_GT(RpcThr::Initialize(0), 0);
    GenerateRandomKey(&sessionKey_);
  }

  TicketAndKey ticket_;
  Key sessionKey_;
};

// The calls that wait behind the challenge go once a good answer has come. An answer that fails its
// check or names another call is no answer, and one that lacks what it must say is malformed: the
// calls end as on a lost connection, to be tried again. A server's status is passed on; a challenge
// answered wrong shows a server that cannot read it. Either way the connection is closed, the calls
// never left, and the next call starts over on a new connection, with a new challenge.
TEST_F(AsSecureClient, TheAnswerToTheChallengeDecidesTheCallsBehindIt) {
  using Change = std::function<void(AuthenticationResp&, RpcHeader&)>;
  const struct {
    const char* name;
    Change change;
    Damage damage;
    int err;
  } cases[] = {
      {"a body damaged on the way", {}, Damage::kBody, EPROTO},
      {"a header damaged on the way", {}, Damage::kHeader, EPROTO},
      {"an answer under another sequence number",
       [](AuthenticationResp&, RpcHeader& header) { header.set_sequence(header.sequence() + 1); },
       Damage::kNone, EPROTO},
      {"no status", [](AuthenticationResp& answer, RpcHeader&) { answer.clear_status(); },
       Damage::kNone, EPROTO},
      {"no session key", [](AuthenticationResp& answer, RpcHeader&) { answer.clear_sessionkey(); },
       Damage::kNone, EPROTO},
      {"a session key of 16 bytes",
       [](AuthenticationResp& answer, RpcHeader&) {
         answer.mutable_sessionkey()->mutable_key()->resize(16);
       },
       Damage::kNone, EPROTO},
      {"the challenge sent back as it came",
       [](AuthenticationResp& answer, RpcHeader&) {
         answer.set_challengeresponse(answer.challengeresponse() - 1);
       },
       Damage::kNone, EACCES},
      {"a status", [](AuthenticationResp& answer, RpcHeader&) { answer.set_status(EPERM); },
       Damage::kNone, EPERM},
      {"a good answer", {}, Damage::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ticket_);
    std::unique_ptr<Call> served = server.Start("waiting");
    const Challenge first = server.TakeChallenge();
    AuthenticationResp answer = ScriptedServer::GoodAnswer(first, sessionKey_);
    RpcHeader header = ReplyHeader(first.header);
    if (c.change) c.change(answer, header);
    server.Send(header, answer, c.damage);

    if (c.err != 0) {
      EXPECT_EQ(served->result.get(), c.err);
      EXPECT_FALSE(served->outcome.requestLeft);
      EXPECT_TRUE(server.Closes());

      served = server.Start("next");
      const Challenge second = server.TakeChallenge();
      EXPECT_NE(second.request.challenge(), first.request.challenge());
      server.Send(ReplyHeader(second.header), ScriptedServer::GoodAnswer(second, sessionKey_),
                  Damage::kNone);
    }
    server.Serve(sessionKey_);
    EXPECT_EQ(served->result.get(), 0);
    EXPECT_EQ(served->reply.username(), served->request.username());
  }
}

}  // namespace
}  // namespace tovi::fs::test
