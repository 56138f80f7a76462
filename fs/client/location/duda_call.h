#pragma once

#include <string>

#include "fs/client/location/duda_list.h"
#include "fs/common/trace/arguments.h"
#include "fs/rpc/rpc_messages.h"

namespace tovi::fs {

// The questions that the client asks the DUDA. Each has its row in the table of retry policies.
enum class DudaQuestion {
  kContainer,
  kContainerList,
  kNodeFailure,
  kVolumeRoot,
  // As kVolumeRoot, while the client is being made.
  kClusterRoot,
  kVolumeProperties,
  kVolumeContainers,
  kClusterInfo,
  kSnapshotRemove,
};

// One question to the DUDA, asked again at the same or the next server as its policy says. Under a
// hard mount that goes on until some DUDA gives an answer. The caller traces each outcome in its
// own words:
//
//   DudaCall call(dudas, DudaQuestion::kClusterInfo, "ClusterInfoRequest RPC");
//   do {
//     if (call.Send(request, &response) == DudaCall::kUnreachable) TRACE(...);
//   } while (call.Retry());
//   return call.Error();
//
// Used by one thread, which sleeps in Retry.
class DudaCall {
 public:
  enum Outcome {
    kAnswered,
    // With a status that no retry would change.
    kRefused,
    // It could not be asked: there is no DUDA or no valid ticket, or the request is too large.
    kNotSent,
    // Any other RPC error.
    kUnreachable,
    // EROFS: this DUDA leaves the question to another.
    kReadOnly,
    // It asks to be asked again.
    kNotReady,
  };

  // `subject` names the question in the advice that is traced when a ticket is lacking.
  DudaCall(DudaList& dudas, DudaQuestion question, std::string subject);

  template <typename Response>
  Outcome Send(const RpcMessage& request, Response* response) {
    response->Clear();
    const int sendError = Transmit(request, response);
    return Handle(sendError, response->status());
  }

  // Whether the question will be asked again; Retry also takes the pause that is due.
  bool WillRetry() const { return willRetry_; }
  [[nodiscard]] bool Retry();

  // Of the last Send: the RPC error, else the status; and the RPC error alone.
  [[nodiscard]] int Error() const { return error_; }
  int SendError() const { return sendError_; }
  // The tries that have failed and cost a pause.
  int NumTries() const { return numTries_; }

  // For traces: the DUDA that is about to be asked, or has just been.
  TraceNumbers<5> Address() const;

 private:
  enum class Pause { kNone, kFast, kRegular, kGrowing };

  int Transmit(const RpcMessage& request, RpcMessage* response);
  Outcome Handle(int sendError, int status);
  Outcome Classify() const;
  void AdviseLogin() const;
  void PlanFailover(bool pauseBeforeNext);
  void PlanNotReady();

  DudaList& dudas_;
  const DudaQuestion question_;
  const std::string subject_;

  DudaList::Position next_;
  RpcBinding* asked_;
  int sendError_ = 0;
  int error_ = 0;
  int numTries_ = 0;

  bool allChecked_ = false;
  bool willRetry_ = false;
  Pause pause_ = Pause::kNone;
};

}  // namespace tovi::fs
