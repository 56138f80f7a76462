/*
 * Carries one request to the server of a container and decides after each try whether another is
 * worthwhile. NextTry picks the procedure and binds a server, Transmit sends, and HandleRpcReply
 * sorts the outcome into success, server status or send error. The handlers return the result so
 * far; only those that go through Finish end the loop, by a flag that the following NextTry
 * consumes. Retries are steered by `route_`, which may turn from master to replica but not back,
 * and by `numTries_`. The location cache and the flags for newer procedures belong to the client,
 * so what one call learns also changes its other calls.
 */
#include "fs/client/server_call.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "fs/client/client.h"
#include "fs/client/io/shmem.h"
#include "fs/client/location/address.h"
#include "fs/client/location/backoff.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/settings.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/constants.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);
constexpr TraceSource kTableCallSource{Module::Client, FileId::FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC};

// SetRpcTimeout divides an operation's time by a count of its own in settings.cc; the two must
// agree for the total to hold.
constexpr int kSoftMountTries = 3;
// A hard mount never gives up; its count stops here, and so its pauses stop growing.
constexpr int kHardMountMaxCount = 9;
// Reads and writes made the older way before the newer is tried again.
constexpr int kOldRWProcRun = 8192;

// Stands for five numbers in a trace, so a format needs five conversions in its place, just as
// `fid_` needs three.
TraceNumbers<5> AddressOf(const RpcBinding* server) { return TraceAddress(server->GetPeer()); }

}  // namespace

void TovClient::CheckIfNewRpcsEnabled() {
  // fetch_add returns the count before the addition: 8192 calls see 0 to 8191 and return, and the
  // next one sees 8192 and switches the newer procedures on again. Nothing is counted while they
  // are in use.
  if (UseMCProc() || numOldRWProc_.fetch_add(1, std::memory_order_relaxed) < kOldRWProcRun) return;
  numOldRWProc_ = 0;
  useMCProc_ = true;
}

ServerCall::ServerCall(TovClient& client, FSProg procedure, const FidMsg& fid, Route route,
                       CallOptions options)
    : ServerCall(client, FileServerProgramId, procedure, fid, route, options) {}

ServerCall::ServerCall(TovClient& client, DBProg procedure, const FidMsg& fid, Route route,
                       CallOptions options)
    : ServerCall(client, DBServerProgramId, procedure, fid, route, options) {}

// The parts of `fid` are copied, so the message may go away, but the client is held by reference
// and must outlive the call.
ServerCall::ServerCall(TovClient& client, uint16_t program, uint16_t procedure, const FidMsg& fid,
                       Route route, CallOptions options)
    : client_(client),
      cidCache_(client.cidCache()),
      program_(program),
      namedProcedure_(procedure),
      fid_{fid.cid(), fid.cinum(), fid.uniq()},
      options_(options),
      route_(route),
      procedure_(procedure) {}

bool ServerCall::IsTableCall() const { return program_ == DBServerProgramId; }

bool ServerCall::NextTry() {
  // Clearing the flag while reporting the end lets the same object start another call with the
  // next NextTry.
  if (std::exchange(finished_, false)) return false;

  // A try that is to be repeated leaves a nonzero result, whereas a first try or one after a
  // success finds 0.
  resent_ = result_ != 0;
  // Chosen anew for each try, since the last one, or another call of the client, may have found
  // that the server lacks the newer form.
  procedure_ = ChooseProcedure();
  if (Bind()) return true;
  result_ = -ENOENT;
  return false;
}

uint16_t ServerCall::ChooseProcedure() const {
  // With stopIfUnknown the caller wants to hear that the named procedure is unknown, so no older
  // one may take its place.
  if (IsTableCall() || options_.stopIfUnknown) return namedProcedure_;
  switch (namedProcedure_) {
    case FileReadMCProc:
      return client_.useMCProc_ ? FileReadMCProc : FileReadProc;
    case FileWriteMCProc:
      return client_.useMCProc_ ? FileWriteMCProc : FileWriteProc;
    case MkdirSUProc:
      return client_.useSUProc_ ? MkdirSUProc : MkdirProc;
    case SetattrSUProc:
      return client_.useSUProc_ ? SetattrSUProc : SetattrProc;
    default:
      return namedProcedure_;
  }
}

// Makes the client's later calls use the older form of the procedure. False if it has none.
bool ServerCall::AvoidNewerProcedure() {
  if (IsTableCall()) return false;
  // Looks at the procedure that was sent, not the one that was named. If the older form itself is
  // rejected this gives false, and the caller treats it as a failure of the server.
  switch (procedure_) {
    case FileReadMCProc:
    case FileWriteMCProc:
      client_.useMCProc_ = false;
      return true;
    case MkdirSUProc:
    case SetattrSUProc:
      client_.useSUProc_ = false;
      return true;
    default:
      return false;
  }
}

bool ServerCall::CanTurnToReplica() {
  // False once the route is kReplica, so a call turns at most once and the loop in Bind ends.
  return route_ == Route::kMasterOrCopy && cidCache_.IsSnapOrMirror(fid_.cid);
}

bool ServerCall::Bind() {
  // A kMasterOrCopy call on a snapshot or mirror gets a second lookup, among the replicas. If that
  // fails too, `binding_` stays null, which is what FoundNoServer reports.
  while ((binding_ = cidCache_.GetBinding(fid_.cid, route_)) == nullptr) {
    TraceNoServer();
    if (!CanTurnToReplica()) return false;
    route_ = Route::kReplica;
  }
  return true;
}

void ServerCall::TraceNoServer() const {
  if (options_.noServerTrace == NoServerTrace::kNone) return;

  if (!IsTableCall()) {
    TRACE(Err, "Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu", program_,
          procedure_, fid_.cid, fid_);
  } else if (options_.noServerTrace == NoServerTrace::kCidOnly) {
    TRACE_AS(kTableCallSource, TraceLevel::Err,
             "Rpc failed, %lld.%lld, no server found for cid %llu", program_, procedure_, fid_.cid);
  } else {
    TRACE_AS(kTableCallSource, TraceLevel::Err,
             "Rpc failed, %lld.%lld, no server found for cid %llu fid %llu.%llu.%llu", program_,
             procedure_, fid_.cid, fid_);
  }
}

int ServerCall::Transmit(const RpcMessage& request, RpcMessage* response, RpcRequest extras) {
  if (!IsTableCall()) {
    // An unset name also differs from "", so it gets here and the procedure's own name is traced.
    if (options_.tracedName != "") {
      TRACE(Debug, "Rpc: %s to Fileserver: %d.%d.%d.%d:%d for fid: %llu.%llu.%llu",
            options_.tracedName.value_or(FSProg_Name(procedure_)), AddressOf(binding_), fid_);
    }
  } else if (slowOpsTraceThreshold > 0) {
    // Taken afresh for each try, so the duration leaves out earlier tries and pauses.
    sentAt_ = SteadyNow();
  }

  extras.programId = program_;
  // Of the caller's `procedureId` only the time-out bit survives; the number is the one that
  // NextTry chose.
  extras.procedureId = procedure_ | (extras.procedureId & kDoNotTimeoutBit);
  extras.message = &request;
  extras.reply = response;
  const int err = RpcThr::SendRequest(binding_, extras, &outcome_);
  // Even an answer that ends in an error shows that the server is alive, so it may get pages in
  // place again.
  if (outcome_.answered) client_.unansweredInPlace_.Forget(binding_);
  return err;
}

bool ServerCall::MaySharePages() const {
  return binding_->IsPeerLocal() && !client_.unansweredInPlace_.Contains(binding_);
}

bool ServerCall::MayStillBeHeld(int sendError) const {
  return sendError != 0 && !outcome_.answered && outcome_.requestLeft;
}

void ServerCall::LeaveWithServer(std::span<const iovec> shared) {
  // Both steps are needed: the first keeps these pages from being reused under the server, the
  // second makes MaySharePages refuse it further ones.
  shmem->Withhold(shared);
  client_.unansweredInPlace_.Remember(binding_);
}

void ServerCall::HandleRpcReply(int sendError, int status) {
  if (sendError == 0 && status == 0) {
    result_ = OnSuccess();
    return;
  }
  // From here on, this failure too counts as that of a read.
  if (CanTurnToReplica()) route_ = Route::kReplica;
  // A send error goes before the status, which means nothing without a reply. Because the route
  // may just have become kReplica, IsUpdate can now be false for a call that began as
  // kMasterOrCopy, and its failure is then not reported as that of a master.
  result_ = sendError != 0 ? OnSendError(sendError) : OnStatus(status);
}

int ServerCall::OnSuccess() {
  TRACE(Debug,
        "Successfully received response to rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid "
        "%llu.%llu.%llu",
        program_, procedure_, AddressOf(binding_), fid_);
  if (sentAt_) NoteDuration(SteadyNow() - *sentAt_);
  return Finish(0);
}

void ServerCall::NoteDuration(Duration took) {
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Cleared after a fast try, so that a slow page of a scan does not pass its time on to the next.
  // Milliseconds are cut off, not rounded: with a threshold of 500, 499.9 ms counts as 499 and is
  // not slow.
  slowMillis_ = millis >= slowOpsTraceThreshold ? std::optional(millis) : std::nullopt;
  if (!slowMillis_ || !options_.traceSlow) return;
  TRACE_AS(kTableCallSource, TraceLevel::Err,
           "RPC %lld.%lld to server %lld.%lld.%lld.%lld:%lld took %lld ms", program_, procedure_,
           AddressOf(binding_), millis);
}

int ServerCall::OnStatus(int status) {
  switch (status) {
    case NoMasterForContainer:
      // The try is counted before anything else, so the last failure neither touches the cache nor
      // sleeps.
      if (!CountTry()) return Finish(EAGAIN);
      cidCache_.RemoveEntryForCid(fid_.cid);
      DudaBackoff(numTries_, cidCache_.isHardMount());
      return status;

    case ContainerNotOnNode:
      // The order matters: when the tries are used up, the server is not dropped. On a soft mount
      // the first failure moves on at once, the second after a second, and the third gives EAGAIN.
      if (!CountTry() || !DropServer()) return Finish(EAGAIN);
      if (numTries_ > 1) SleepFor(std::chrono::seconds(1));
      return EAGAIN;

    case ErrServerRetry:
      // An update stays with its server, which only asked for patience; a read drops it and looks
      // for another.
      if (!CountTry() || (!IsUpdate() && !DropServer())) return Finish(EAGAIN);
      DudaBackoff(numTries_, cidCache_.isHardMount());
      return EAGAIN;

    default:
      return Finish(status);
  }
}

int ServerCall::OnSendError(int err) {
  TRACE(Debug,
        "rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld, failed err %lld",
        program_, procedure_, AddressOf(binding_), fid_, IsUpdate(), err);
  // The request is at fault, and would fail at every server.
  if (err == E2BIG) return Finish(err);
  if (err == ENOSYS) {
    // Called before the test of stopIfUnknown, so that the client's later calls avoid the newer
    // form even when this one ends here.
    const bool hasOlderForm = AvoidNewerProcedure();
    if (options_.stopIfUnknown) return Finish(err);
    // Neither counted nor paused for, and the server is kept: it works, and the next try sends it
    // the older form.
    if (hasOlderForm) return EAGAIN;
  }

  // Only a call's first failure is traced as an error, so long retries do not fill the trace.
  if (numTries_ == 0) {
    TRACE(Err,
          "rpc err %s(%lld) %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld",
          STRERROR(err), err, program_, procedure_, AddressOf(binding_), fid_, IsUpdate());
  }
  cidCache_.RemoveServer(fid_.cid, binding_, IsUpdate());
  // A read just goes on to another server. An update depends on the master, so its failure is
  // reported to the DUDA, whose answer decides about the retry.
  return IsUpdate() ? OnMasterFailure(err) : RetryAfter(DudaBackoff, EAGAIN);
}

int ServerCall::OnMasterFailure(int err) {
  switch (cidCache_.ReportNodeFailure(fid_.cid, binding_)) {
    case 0:
      return RetryAfter(DudaBackoffDecreasing, EAGAIN);

    case EAGAIN:
      if (numTries_ == 0) {
        TRACE(Err,
              "rpc %lld.%lld (ReportNodeFailure) failed, EAGAIN for update on fid: %llu.%llu.%llu "
              "for server: %lld.%lld.%lld.%lld:%lld, sleeping...",
              program_, procedure_, fid_, AddressOf(binding_));
      }
      return RetryAfter(DudaBackoff, EAGAIN);

    case ECONNRESET:
      if (numTries_ == 0) {
        TRACE(Err,
              "rpc %lld.%lld failed, DUDA not reachable at %lld.%lld.%lld.%lld:%lld for fid "
              "%llu.%llu.%llu, sleeping...",
              program_, procedure_, AddressOf(binding_), fid_);
      }
      // Keeps ECONNRESET as the result, so that if the tries run out the caller can tell an
      // unreachable DUDA from a busy server.
      return RetryAfter(DudaBackoffDecreasing, ECONNRESET);

    default:
      TRACE(Err, "rpc %lld.%lld, failing update on fid %llu.%llu.%llu", program_, procedure_, fid_);
      // The caller gets the error of the send, not that of the report.
      return Finish(err);
  }
}

int ServerCall::Finish(int result) {
  finished_ = true;
  return result;
}

int ServerCall::RetryAfter(void (*backoff)(int numTries, bool isHardMount), int result) {
  // The last failure returns without a pause. Otherwise the backoff sees the count with this
  // failure included: 1, then 2 on a soft mount.
  if (!CountTry()) return Finish(result);
  backoff(numTries_, cidCache_.isHardMount());
  return result;
}

// False when that was the last try.
bool ServerCall::CountTry() {
  // Failures 1 and 2 give true and the third gives false. A hard mount gets true each time, with
  // the count held at 9.
  if (!cidCache_.isHardMount()) return ++numTries_ < kSoftMountTries;
  if (numTries_ < kHardMountMaxCount) ++numTries_;
  return true;
}

// False when a soft mount has no server left to try.
bool ServerCall::DropServer() {
  // The cache is the client's, so its other calls lose this server for the container as well.
  cidCache_.RemoveServer(fid_.cid, binding_, IsUpdate());
  return cidCache_.isHardMount() || cidCache_.NumFileServers(fid_.cid) > 0;
}

}  // namespace tovi::fs
