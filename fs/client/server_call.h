#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "fs/client/location/route.h"
#include "fs/common/clock.h"
#include "fs/rpc/rpc_messages.h"
#include "fs/rpc/rpcthr.h"

namespace tovi::fs {

class CidCache;
class FidMsg;
class RpcBinding;
class TovClient;
enum DBProg : int;
enum FSProg : int;

// What "Rpc failed, ..., no server found for cid" goes on to name.
enum class NoServerTrace {
  kWithFid,
  kCidOnly,
  // Not traced: the operation has a text of its own for FoundNoServer.
  kNone,
};

struct CallOptions {
  // A server that rejects the procedure ends the call with ENOSYS. Otherwise that counts as a
  // failure of the server, or leads to the older procedure where there is one.
  bool stopIfUnknown = false;
  NoServerTrace noServerTrace = NoServerTrace::kWithFid;
  // For table calls. False if the operation has a text of its own for SlowMillis.
  bool traceSlow = true;
  // For file server calls: what "Rpc: ... to Fileserver" names in place of the procedure. Empty
  // leaves that line out.
  std::optional<std::string_view> tracedName = {};
};

// A call to the file or table server that holds a container: picks the server, sends, and tries
// again for as long as that can help, mending the location cache and pausing on the way. A soft
// mount makes three tries and then gives EAGAIN; a hard mount goes on until a server answers.
//
//   int err = ServerCall(client, UnlinkProc, parent, Route::kMaster).Send(request, &response);
//
// An operation whose request depends on the server writes the loop out, and may leave it any time:
//
//   ServerCall call(client, FileWriteMCProc, fid, Route::kMaster);
//   while (call.NextTry()) {
//     request.set_isremote(!call.Server().IsPeerLocal());
//     call.Try(request, &response, {.data = pieces});
//   }
//   return call.Result();
//
// Of a pair of procedures, such as MkdirSUProc and MkdirProc, name the newer.
//
// Used by one thread. When a call has succeeded the object can make another, as for the next page
// of a scan; their failed tries add up.
class ServerCall {
 public:
  // The container of `fid` chooses the server.
  ServerCall(TovClient& client, FSProg procedure, const FidMsg& fid, Route route,
             CallOptions options = {});
  ServerCall(TovClient& client, DBProg procedure, const FidMsg& fid, Route route,
             CallOptions options = {});

  // The whole loop; returns Result. `extras` are as for Transmit.
  template <typename Response>
  [[nodiscard]] int Send(const RpcMessage& request, Response* response,
                         const RpcRequest& extras = {}) {
    while (NextTry()) Try(request, response, extras);
    return Result();
  }

  // Picks the server and procedure of the next try. False when the call is over.
  [[nodiscard]] bool NextTry();

  // Transmit, then HandleRpcReply.
  template <typename Response>
  void Try(const RpcMessage& request, Response* response, const RpcRequest& extras = {}) {
    const int sendError = Transmit(request, response, extras);
    HandleRpcReply(sendError, response->status());
  }

  // Try, for a request whose server reads or writes `shared`, pages of the pool, in place. The
  // header asks the server to give it all the time it needs, and the try times out here like any
  // other. If it ends without a reply once some of its request has left (its time-out, the
  // connection reset or closed by the server, closed here because its stream cannot be trusted),
  // the server may still hold the request and use the pages later: they are then withheld from
  // the pool for good, the next tries and their success notwithstanding, and the server gets no
  // more pages from this client until it answers again. A try whose request never left, as at a
  // refused connection, withholds nothing; nor does one that was answered, though its reply could
  // not be taken.
  template <typename Response>
  void TryInPlace(const RpcMessage& request, Response* response, std::span<const iovec> shared,
                  RpcRequest extras = {}) {
    extras.procedureId |= kDoNotTimeoutBit;
    extras.timeOutHere = true;
    const int sendError = Transmit(request, response, extras);
    if (MayStillBeHeld(sendError)) LeaveWithServer(shared);
    HandleRpcReply(sendError, response->status());
  }

  // Whether the current try may leave its data in the pool, for TryInPlace: its server is on this
  // host, and has answered something since it last left a try of this client in place unanswered.
  // One that has not may have stopped, and each further try in place would lose its pages to it;
  // through the socket none are lost.
  bool MaySharePages() const;

  // Sends once, and returns the RPC error. `extras` holds the data buffers either way and the
  // callback; kDoNotTimeoutBit as its `procedureId` marks the call as one without a time-out.
  [[nodiscard]] int Transmit(const RpcMessage& request, RpcMessage* response,
                             RpcRequest extras = {});
  // Decides whether the call is over, and if not prepares for the next try, which may take a pause.
  // `status` counts only without a `sendError`.
  void HandleRpcReply(int sendError, int status);

  // Of the current or last try.
  RpcBinding& Server() const { return *binding_; }
  // The procedure that was named, or its older form.
  int Procedure() const { return procedure_; }
  // The bytes that were put into the reply's buffers.
  size_t DataReceived() const { return outcome_.dataReceived; }
  // An earlier try failed, so the server may have acted on this request already.
  bool Resent() const { return resent_; }

  // 0; the server's status; EAGAIN when the tries ran out; ECONNRESET when the DUDA could not be
  // reached either; the RPC error where no retry can help; or -ENOENT if FoundNoServer.
  [[nodiscard]] int Result() const { return result_; }
  bool FoundNoServer() const { return binding_ == nullptr; }
  // How long the successful try of a table call took, if that reaches slowOpsTraceThreshold.
  std::optional<int64_t> SlowMillis() const { return slowMillis_; }

 private:
  struct Fid {
    uint32_t cid;
    uint32_t cinum;
    uint32_t uniq;
  };

  ServerCall(TovClient& client, uint16_t program, uint16_t procedure, const FidMsg& fid,
             Route route, CallOptions options);

  // Whether the server may yet act on the request of a try that ended with `sendError`. Only a
  // reply to it says that it will not, a rejection too, and one that could not be taken; any other
  // error may have come while the request was held there, once some of it had left.
  bool MayStillBeHeld(int sendError) const;
  void LeaveWithServer(std::span<const iovec> shared);

  bool IsUpdate() const { return route_ != Route::kReplica; }
  bool IsTableCall() const;
  bool CanTurnToReplica();
  bool Bind();
  void TraceNoServer() const;
  uint16_t ChooseProcedure() const;
  bool AvoidNewerProcedure();

  // Each returns the result so far, and says through Finish that the call is over.
  int OnSuccess();
  int OnStatus(int status);
  int OnSendError(int err);
  int OnMasterFailure(int err);
  int Finish(int result);
  int RetryAfter(void (*backoff)(int numTries, bool isHardMount), int result);

  void NoteDuration(Duration took);
  bool CountTry();
  bool DropServer();

  TovClient& client_;
  CidCache& cidCache_;
  const uint16_t program_;
  const uint16_t namedProcedure_;
  const Fid fid_;
  const CallOptions options_;
  Route route_;

  int numTries_ = 0;
  bool finished_ = false;
  bool resent_ = false;
  int result_ = 0;

  RpcBinding* binding_ = nullptr;
  uint16_t procedure_;
  RpcCallOutcome outcome_;
  std::optional<SteadyTime> sentAt_;
  std::optional<int64_t> slowMillis_;
};

}  // namespace tovi::fs
