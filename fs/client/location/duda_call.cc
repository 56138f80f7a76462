/*
 * Decides, after each attempt to ask a DUDA, whether to try again, whom to ask and how long to
 * pause. Handle sorts the result into an outcome and plans the next step from the question's
 * policy; Retry then carries the plan out. The two must alternate, because Handle resets the plan
 * and Retry acts on the latest one. `asked_` is the DUDA of the last attempt and `next_` the
 * candidate for the following one, and they differ between a failover and Retry.
 */
#include "fs/client/location/duda_call.h"

#include <cerrno>
#include <utility>

#include "fs/client/location/address.h"
#include "fs/client/location/backoff.h"
#include "fs/client/process/settings.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/constants.h"
#include "fs/proto/duda.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);

// What a soft mount does when a DUDA is unreachable or read-only. The list moves on in any case.
enum class Failover {
  // Gives up, after a pause if some DUDA has not been tried.
  kOneTry,
  // Gives up, always after a pause.
  kOneTryAndPause,
  // Asks each of the others in turn, without a pause.
  kEveryDuda,
};

// What follows ESRCH, which also makes the mount hard unless that is disabled.
enum class NotReady {
  // A pause, and under a hard mount the current DUDA again.
  kWait,
  // The same, also for ErrServerRetry.
  kWaitAlsoOnRetry,
  // A failover, with a pause before the next DUDA.
  kMoveOn,
  // The same; but where hard mounts are disabled, the same DUDA until it is ready.
  kMoveOnOrPersist,
};

struct Policy {
  duda::DUDAProg procedure;
  Failover failover;
  NotReady notReady;
};

// The switch has no default and ends in __builtin_unreachable, so a new question needs its own row
// here.
constexpr Policy PolicyOf(DudaQuestion question) {
  using enum Failover;
  using enum NotReady;
  switch (question) {
    case DudaQuestion::kContainer:
      return {duda::ContainerLookupProc, kOneTry, kWait};
    case DudaQuestion::kContainerList:
      return {duda::ContainerLookupProc, kOneTryAndPause, kWaitAlsoOnRetry};
    case DudaQuestion::kNodeFailure:
      return {duda::ContainerOnFileServerFailProc, kOneTry, kWait};
    case DudaQuestion::kVolumeRoot:
      return {duda::ContainerRootLookupProc, kEveryDuda, kMoveOn};
    case DudaQuestion::kClusterRoot:
      return {duda::ContainerRootLookupProc, kEveryDuda, kMoveOnOrPersist};
    case DudaQuestion::kVolumeProperties:
      return {duda::VolumePropertiesLookupProc, kEveryDuda, kMoveOn};
    case DudaQuestion::kVolumeContainers:
      return {duda::VolumeContainersMapProc, kOneTry, kWait};
    case DudaQuestion::kClusterInfo:
      return {duda::ClusterInfoProc, kOneTry, kMoveOn};
    case DudaQuestion::kSnapshotRemove:
      return {duda::SnapshotRemoveProc, kOneTryAndPause, kWaitAlsoOnRetry};
  }
  __builtin_unreachable();
}

}  // namespace

DudaCall::DudaCall(DudaList& dudas, DudaQuestion question, std::string subject)
    : dudas_(dudas),
      question_(question),
      subject_(std::move(subject)),
      next_(dudas.CurrentDuda()),
      asked_(next_.binding) {}

TraceNumbers<5> DudaCall::Address() const {
  return TraceAddress(asked_ != nullptr ? asked_->GetPeer() : 0);
}

int DudaCall::Transmit(const RpcMessage& request, RpcMessage* response) {
  // Classify sees the missing binding and makes this kNotSent, so it is not retried even under a
  // hard mount.
  if (asked_ == nullptr) return ENOTCONN;
  return RpcThr::SendRequest(asked_, DudaProgramId, PolicyOf(question_).procedure, request,
                             response);
}

DudaCall::Outcome DudaCall::Handle(int sendError, int status) {
  sendError_ = sendError;
  // A status means something only if the message got through, so a send error takes precedence.
  error_ = sendError != 0 ? sendError : status;
  willRetry_ = false;
  pause_ = Pause::kNone;

  const Outcome outcome = Classify();
  switch (outcome) {
    case kAnswered:
      // No failover has been planned for this attempt, so `next_` is still the DUDA that answered.
      dudas_.SetLastGoodDUDA(next_);
      break;
    case kRefused:
      break;
    case kNotSent:
      AdviseLogin();
      break;
    case kUnreachable:
    case kReadOnly:
      PlanFailover(PolicyOf(question_).failover != Failover::kEveryDuda);
      break;
    case kNotReady:
      PlanNotReady();
      break;
  }
  return outcome;
}

DudaCall::Outcome DudaCall::Classify() const {
  if (sendError_ != 0) {
    // These would fail with another DUDA just the same: there is nobody to ask, no usable ticket,
    // or the request is too big.
    const bool hopeless = asked_ == nullptr || sendError_ == kErrNoTicket ||
                          sendError_ == kErrInvalidTicket || sendError_ == E2BIG;
    return hopeless ? kNotSent : kUnreachable;
  }
  switch (error_) {
    case 0:
      return kAnswered;
    case EROFS:
      return kReadOnly;
    case ESRCH:
      return kNotReady;
    case ErrServerRetry:
      // Only questions with kWaitAlsoOnRetry wait on this status; for the others it is final.
      return PolicyOf(question_).notReady == NotReady::kWaitAlsoOnRetry ? kNotReady : kRefused;
    default:
      return kRefused;
  }
}

void DudaCall::AdviseLogin() const {
  if (sendError_ == kErrNoTicket) {
    TRACE(Err,
          "%s failed since there is no ticket to reach DUDA. Use tovilogin to obtain a ticket and "
          "retry",
          subject_);
  } else if (sendError_ == kErrInvalidTicket) {
    TRACE(Err,
          "%s failed due to an invalid ticket to reach DUDA. Use tovilogin to obtain a ticket and "
          "retry",
          subject_);
  }
}

// With kEveryDuda on a soft mount, failures lead to the next DUDA until MoveToNextDuda reports
// that all were checked; that failure is then final. With kOneTry the first failure is final, yet
// the list has moved on, so a later call starts elsewhere.
void DudaCall::PlanFailover(bool pauseBeforeNext) {
  const Failover failover = PolicyOf(question_).failover;
  const bool hardMount = dudas_.IsHardMount();
  allChecked_ = dudas_.MoveToNextDuda(&next_);

  willRetry_ = hardMount || (failover == Failover::kEveryDuda && !allChecked_);
  // A pause can be planned without a retry: a soft kOneTry question pauses before it gives up if
  // some DUDA is still unchecked.
  if (hardMount || failover == Failover::kOneTryAndPause || (pauseBeforeNext && !allChecked_)) {
    pause_ = Pause::kFast;
  }
}

void DudaCall::PlanNotReady() {
  // Done before IsHardMount is read below, so the very ESRCH that hardens a soft mount is already
  // retried. ErrServerRetry does not harden it.
  if (error_ == ESRCH) dudas_.SetHardMountUnlessDisabled();

  const NotReady rule = PolicyOf(question_).notReady;
  if (rule == NotReady::kWait || rule == NotReady::kWaitAlsoOnRetry) {
    willRetry_ = dudas_.IsHardMount();
    pause_ = Pause::kRegular;
  } else if (rule == NotReady::kMoveOnOrPersist && disableHardMount) {
    willRetry_ = true;
    // Leaves `next_` alone, so the same DUDA is asked again.
    pause_ = Pause::kGrowing;
  } else {
    PlanFailover(true);
  }
}

// Pauses even when it returns false, so that a caller who repeats a failed operation at once does
// not flood the DUDAs.
bool DudaCall::Retry() {
  switch (pause_) {
    case Pause::kNone:
      break;
    case Pause::kFast:
      // Counts the pauses, not the attempts: a failover without a pause leaves the number as it
      // was.
      DudaFastBackoff(allChecked_, ++numTries_, dudas_.IsHardMount());
      break;
    case Pause::kRegular:
      DudaBackoff(++numTries_, dudas_.IsHardMount());
      // Read after the pause, during which another thread may have moved the list on.
      next_ = dudas_.CurrentDuda();
      break;
    case Pause::kGrowing:
      DudaBackoff(++numTries_, true);
      break;
  }
  // Unchanged when the loop ends, so that Address goes on naming the DUDA of the final attempt.
  if (willRetry_) asked_ = next_.binding;
  return willRetry_;
}

}  // namespace tovi::fs
