/*
 * Answers a ticket challenge with the challenge plus one and the binding's session key.
 * RequestArrived does all the rejecting; RespondToChallenge makes its checks before it changes the
 * channel or the connection, and returns false if one fails. The answer lives in a pooled object
 * from then until the reply's completion callback.
 */
#include "fs/rpc/secure_server.h"

#include <unistd.h>

#include "fs/common/immortal.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/slab.h"
#include "fs/security/security.h"

namespace tovi::fs {
namespace {

// The message and the record of its sending must both last until the reply completes, so they are
// allocated and freed as one.
struct SecureServerWA {
  AuthenticationResp response;
  RpcWorkArea rpcWA;
};

Slab<SecureServerWA>& AnswerSlab() {
  // Made on first use, which lists the pool under the queue of the thread that makes that call.
  static Immortal<Slab<SecureServerWA>> slab("SecureServerWA");
  return *slab;
}

// Runs for a failed reply too, so the object goes back to the pool either way.
void ResponseToChallengeSent(void* arg, int /*err*/) {
  AnswerSlab().Free(static_cast<SecureServerWA*>(arg));
}

uint32_t UidOf(const PeerTicket& presented) { return presented.ticket->usercreds().uid(); }

bool ParseChallenge(std::span<const uint8_t> body, AuthenticationReq* request) {
  if (!ParseBody(body, request)) {
    RPC_LOG(Calls, "SecureServer: Unable to parse authentication request\n");
    return false;
  }
  if (!request->has_challenge()) {
    RPC_LOG(Calls, "SecureServer: Missing challenge in authentication request\n");
    return false;
  }
  return true;
}

}  // namespace

SecureServer::SecureServer() : RpcProgram(SecureServerProgramId), myUid_(getuid()) {}

void SecureServer::RequestArrived(RpcBinding* binding, RpcCallContext* context,
                                  uint16_t procedureId, std::span<const uint8_t> body) {
  if (procedureId != ChallengeResponseProc) return binding->RejectCall(context);
  if (!RespondToChallenge(context, body)) {
    binding->RejectCall(context, RejectReason::NotAuthenticated);
  }
}

bool SecureServer::RespondToChallenge(RpcCallContext* context, std::span<const uint8_t> body) {
  const ReceivedCall& call = context->call;
  const PeerTicket& presented = call.identity;
  Channel& channel = call.binding->GetChannel();

  AuthenticationReq request;
  // The ticket is tested first because the checks below dereference it.
  if (!presented.ticket || !ParseChallenge(body, &request)) return false;
  if (Security::GetSecurityInstance().IsTicketBlacklisted(*presented.ticket)) {
    RPC_LOG(Always, "SecureServer: Ticket from %s for %u has been blacklisted\n",
            channel.PeerText().c_str(), UidOf(presented));
    return false;
  }
  // A key given to a connection that has closed would be left to whoever comes next.
  if (call.conn->MyConnId() != call.myConnId || !MayShareKey(channel, presented)) return false;

  SecureServerWA* wa = AnswerSlab().Alloc();
  // MayShareKey compares with the ticket obtained before, so this one may replace it only after
  // that check.
  channel.SetTicketObtained(presented, MayImpersonate(presented));
  call.conn->SetChallengeAnswered();
  wa->response.set_status(0);
  // A challenge of 41 is answered with 42.
  wa->response.set_challengeresponse(request.challenge() + 1);
  CopyToMessage(channel.Keys().GetOrCreate(), wa->response.mutable_sessionkey());
  call.binding->SendReply(context, {.message = &wa->response}, ResponseToChallengeSent, wa,
                          &wa->rpcWA);
  return true;
}

// Any user of a host can claim the port of another process there, and so reach its binding.
bool SecureServer::MayShareKey(Channel& channel, const PeerTicket& presented) const {
  if (!channel.Keys().Current()) return true;
  const PeerTicket& holder = channel.TicketObtained();
  // It was we who authenticated, so all that is known of the peer is that it is a server.
  if (!holder.ticket) return MayImpersonate(presented);
  // The same user with a ticket of another key type is refused, as is another user with the same
  // type.
  return UidOf(presented) == UidOf(holder) && presented.keyType == holder.keyType;
}

bool SecureServer::MayImpersonate(const PeerTicket& presented) const {
  return UidOf(presented) == myUid_ || presented.keyType == ClusterKey;
}

}  // namespace tovi::fs
