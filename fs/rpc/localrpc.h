// Calls within the process, on a Local or Program binding. The program sees the request as if it
// had come from the network, but no socket is involved and nothing times out: the reply is copied
// as an object, and data from one side's buffers to the other's.
//
// Each step runs on the thread that asks for it, and completes the records that it is given.

#pragma once

namespace tovi::fs {

class RpcCallContext;
struct RpcWorkArea;

// ENOSYS when the program is not exported, or the request could not have gone in a frame.
void LocalRequest(RpcWorkArea* call);

void LocalGetData(RpcWorkArea* read);

// Both sides get -1 for a reply that cannot be serialised, and -2 for one that does not parse.
void LocalReply(RpcWorkArea* reply);

void LocalReject(RpcCallContext* context);

}  // namespace tovi::fs
