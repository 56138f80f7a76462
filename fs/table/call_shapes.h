// The shapes of the table calls that are more than ServerCall::Send.

#pragma once

#include <cerrno>

#include "fs/client/server_call.h"

namespace tovi::fs {

// An administration call: to the master, or to a copy of a snapshot or mirror, and over at once at
// a server that lacks the procedure.
template <typename Response>
[[nodiscard]] int SendAdminCall(TovClient& client, DBProg procedure, const FidMsg& fid,
                                const RpcMessage& request, Response* response,
                                Route route = Route::kMasterOrCopy) {
  return ServerCall(client, procedure, fid, route, {.stopIfUnknown = true}).Send(request, response);
}

// A call to one tablet whose caller looks the tablet up anew after ESTALE or ERANGE, which
// therefore end the call at once.
template <typename Response>
[[nodiscard]] int SendToTablet(TovClient& client, DBProg procedure, const FidMsg& tablet,
                               const RpcMessage& request, Response* response) {
  ServerCall call(client, procedure, tablet, Route::kMasterOrCopy,
                  {.noServerTrace = NoServerTrace::kCidOnly, .traceSlow = false});
  while (call.NextTry()) {
    const int sendError = call.Transmit(request, response);
    if (sendError == 0 && (response->status() == ESTALE || response->status() == ERANGE)) {
      return response->status();
    }
    call.HandleRpcReply(sendError, response->status());
  }
  return call.Result();
}

}  // namespace tovi::fs
