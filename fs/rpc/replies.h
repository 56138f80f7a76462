// The RPC thread's half of what a program does with a call that came over a connection. Each takes
// the record that RpcBinding's operation has filled, and sees to its completion.

#pragma once

#include "fs/rpc/rpcprogram.h"

namespace tovi::fs {

struct RpcWorkArea;

// These leave the context with the program.
void GetDataStart(RpcWorkArea* read);
void CloseConnectionOfCall(RpcWorkArea* wa);

// These release it.
void NewReply(RpcWorkArea* reply);
void OncReply(RpcWorkArea* reply);
void NewRejection(RpcCallContext* context, RejectReason reason);
void ReleaseResourcesInternal(RpcWorkArea* wa);

}  // namespace tovi::fs
