/*
 * Authenticates a connection by sending the server a random number and checking its answer.
 * StartAuthentication fills a slab-held block and pins the call to the connection.
 * ConnectionAuthenticated then checks that binding and connection are still the same ones, and
 * either installs the session key and marks the binding authenticated, or closes the outgoing
 * connections that still wait for it.
 */
#include "fs/rpc/challenge.h"

#include <cerrno>

#include "fs/common/immortal.h"
#include "fs/common/scope_exit.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/slab.h"
#include "fs/security/random.h"

namespace tovi::fs {
namespace {

// Holds the messages and the call together, since they must stay in place until the call
// completes. epoch and connId record which life of the binding and of the connection it belongs
// to.
struct AuthenticationWA {
  Connection* conn = nullptr;
  uint32_t epoch = 0;
  uint32_t connId = 0;
  AuthenticationReq request;
  AuthenticationResp response;
  RpcRequest call;
  RpcWorkArea rpcWA;
};

Slab<AuthenticationWA>& AuthenticationSlab() {
  static Immortal<Slab<AuthenticationWA>> slab("AuthenticationWA");
  return *slab;
}

// An answer that lacks what it must say is the peer's fault, as a reply that does not parse is; one
// that gets the challenge wrong shows that the peer cannot read it.
int GetAuthenticationMessageError(const AuthenticationWA& wa) {
  const AuthenticationResp& answer = wa.response;
  if (!answer.has_status()) return EPROTO;
  if (answer.status() != 0) return answer.status();
  if (!answer.has_challengeresponse() || !ToSessionKey(answer.sessionkey())) return EPROTO;
  // A challenge of 41 must come back as 42.
  return answer.challengeresponse() == wa.request.challenge() + 1 ? 0 : EACCES;
}

void FailAuthentication(Channel& channel, int err) {
  RPC_LOG(Calls, "Authentication to %s failed with %d\n", channel.PeerText().c_str(), err);
  for (Connection& connection : channel.Peers()) {
    if (connection.IsOutgoing() && connection.State() == RpcBinding::Authenticating) {
      connection.CloseConnection(err);
    }
  }
}

void ConnectionAuthenticated(void* arg, int err) {
  auto* wa = static_cast<AuthenticationWA*>(arg);
  const ScopeExit release([wa] { AuthenticationSlab().Free(wa); });
  Connection& connection = *wa->conn;
  Channel& channel = connection.GetChannel();

  const bool isOpen = connection.MyConnId() == wa->connId;
  // Cleared before any return, but just for the connection that set it: the slot may by now hold
  // another one.
  if (isOpen) connection.SetChallenging(false);
  // The binding has started over, or the peer has authenticated to us in the meantime.
  if (channel.Epoch() != wa->epoch || channel.State() == RpcBinding::Connected) return;

  if (!err) err = isOpen ? GetAuthenticationMessageError(*wa) : ECONNRESET;
  if (err) return FailAuthentication(channel, err);

  // The error check has already shown that the key converts, so the dereference holds. The keys go
  // in before the binding is marked authenticated.
  channel.Keys().Install(*ToSessionKey(wa->response.sessionkey()));
  channel.MarkAuthenticated(connection);
}

}  // namespace

void StartAuthentication(Connection& connection) {
  Channel& channel = connection.GetChannel();
  AuthenticationWA* wa = AuthenticationSlab().Alloc();
  wa->conn = &connection;
  wa->epoch = channel.Epoch();
  wa->connId = connection.MyConnId();
  wa->request.set_challenge(GenerateRandomNumber());
  wa->call = {.programId = SecureServerProgramId,
              .procedureId = ChallengeResponseProc,
              .message = &wa->request,
              .reply = &wa->response};

  connection.SetChallenging(true);
  wa->rpcWA.BeginCall(channel.Binding(), &wa->call, ConnectionAuthenticated, wa);
  wa->rpcWA.conn = &connection;
  channel.NewPinnedCall(&wa->rpcWA);
}

}  // namespace tovi::fs
