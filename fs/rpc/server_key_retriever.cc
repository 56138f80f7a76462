/*
 * Asks a list of DUDAs for a key, one at a time, until one gives a final answer. Start hands the
 * object over to the RPC thread, where SendReqToDUDA and CallDone take turns: a failed call or a
 * DUDA that is not the master moves on to the next, and one that is becoming master is asked again
 * after a pause. Every outcome after the start goes through Callback to Complete, which frees the
 * object.
 */
#include "fs/rpc/server_key_retriever.h"

#include <cerrno>

#include "fs/proto/common.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/security/security_log.h"

namespace tovi::fs {
namespace {

using enum SecurityLevel;

// What a DUDA answers when it is not the master, or not yet.
constexpr int kNotMaster = EROFS;
// Kept apart from kNotMaster because it leads to a wait for the same DUDA, not to the next one.
constexpr int kBecomingMaster = ESRCH;

}  // namespace

ServerKeyRetriever::ServerKeyRetriever(const char* requestName, uint16_t procedureId, uint32_t uid,
                                       const RpcMessage* request, RpcMessage* reply)
    : requestName_(requestName),
      uid_(uid),
      call_{.programId = DudaProgramId,
            .procedureId = procedureId,
            .message = request,
            .reply = reply} {}

void ServerKeyRetriever::Start(std::unique_ptr<ServerKeyRetriever> retriever,
                               std::span<RpcBinding* const> dudas, Completion completion) {
  // This runs the callback on the caller's own thread, whatever completion.qid says, and the
  // retriever is freed on return.
  if (!RpcServer::Instance().IsRunning()) return completion.cb(completion.arg, ENOTCONN);

  retriever->bindings_.assign(dudas.begin(), dudas.end());
  // SendReqToDUDA dereferences each entry without a test, so null ones must go before the first
  // step.
  std::erase(retriever->bindings_, nullptr);
  retriever->completion_ = completion;
  // From here the object owns itself, until Complete wraps it in a unique_ptr again.
  ServerKeyRetriever* self = retriever.release();
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, SendReqToDUDA, self, 0, &self->globWA_);
}

void ServerKeyRetriever::SendReqToDUDA(void* self, int /*err*/) {
  auto& r = *static_cast<ServerKeyRetriever*>(self);
  // With two bindings, index 2 ends the search; an empty list ends it at index 0, with the same
  // result.
  if (r.curBindingIndex_ == r.bindings_.size()) return r.Callback(kNotMaster);
  r.bindings_[r.curBindingIndex_]->SendRequest(&r.call_, CallDone, self, &r.rpcWA_);
}

void ServerKeyRetriever::CallDone(void* self, int err) {
  auto& r = *static_cast<ServerKeyRetriever*>(self);
  SecurityLog(Debug, "Received the call back from the duda request\n");
  // Zero only means that a reply came. Whether the DUDA granted the request is in the reply's
  // status.
  if (err == 0) return r.HandleReply();

  SecurityLog(Info, "RPC to DUDA %s failed with error: %d. Will try the next DUDA..\n\n",
              r.bindings_[r.curBindingIndex_]->PeerText().c_str(), err);
  r.TryNextDUDA();
}

void ServerKeyRetriever::HandleReply() {
  const AddressText duda = bindings_[curBindingIndex_]->PeerText();
  const int status = Status();
  switch (status) {
    case 0:
      return Callback(Install());
    case kBecomingMaster:
    case kNotMaster:
      SecurityLog(Info, "%s RPC to DUDA %s failed with status: %d. Will try the next DUDA..\n\n",
                  requestName_, duda.c_str(), status);
      // Sleep leaves curBindingIndex_ alone, so the retry goes to this DUDA.
      return status == kBecomingMaster ? Sleep() : TryNextDUDA();
    case EPERM:
      SecurityLog(Error,
                  "%s RPC to DUDA %s failed with status: %d. The provided uid %d lacks privileges "
                  "to send this RPC.\n\n",
                  requestName_, duda.c_str(), status, static_cast<int>(uid_));
      return Callback(status);
    default:
      SecurityLog(Error, "%s RPC to DUDA %s failed with status: %d. Exiting..\n\n", requestName_,
                  duda.c_str(), status);
      return Callback(status);
  }
}

void ServerKeyRetriever::TryNextDUDA() {
  SecurityLog(Debug, "Trying the next DUDA.\n");
  ++curBindingIndex_;
  SendReqToDUDA(this, 0);
}

void ServerKeyRetriever::Sleep() {
  const int seconds = MIN_WAITING_TIME_IN_SECS.count();
  SecurityLog(Debug, "Waiting for %d secs as DUDA is becoming master.\n", seconds);
  SecurityLog(Debug, "Sleeping for %d before retrying for server key\n", seconds);
  // globWA_ also serves Start and Callback. That works because the retriever has one step pending
  // at a time.
  GlobalDispatch::AddTimed(MIN_WAITING_TIME_IN_SECS, SendReqToDUDA, this, 0, &globWA_);
}

void ServerKeyRetriever::Callback(int outcome) {
  if (completion_.qid == GlobalDispatch::CpuQ_Rpc) return Complete(this, outcome);
  SecurityLog(Debug, "Dispatching to CPU %d for the call back\n",
              static_cast<int>(completion_.qid));
  // Complete may free the object on another thread at once, so nothing may touch it after this.
  GlobalDispatch::ExecuteAt(completion_.qid, Complete, this, outcome, &globWA_);
}

void ServerKeyRetriever::Complete(void* self, int outcome) {
  std::unique_ptr<ServerKeyRetriever> finished(static_cast<ServerKeyRetriever*>(self));
  const Completion completion = finished->completion_;
  // The completion was copied out first, so the callback runs when the retriever and its messages
  // are already gone.
  finished.reset();
  completion.cb(completion.arg, outcome);
}

}  // namespace tovi::fs
