/*
 * Passes each new call to the program's dispatcher, on the calling thread, or else through a
 * dispatch queue to RequestArrived, which rejects it unless overridden.
 */
#include "fs/rpc/rpcprogram.h"

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"

namespace tovi::fs {
namespace {

void DefaultNewCallDispatcher(void* arg, int /*err*/) {
  auto* context = static_cast<RpcCallContext*>(arg);
  context->call.program->RequestArrived(context->GetBinding(), context, context->getProcedureId(),
                                        context->Body());
}

}  // namespace

void RpcProgram::RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t procedureId,
                                std::span<const uint8_t> /*body*/) {
  RPC_LOG(Calls, "unrecognized program invoked: program %u, procedure %d\n", programId_,
          procedureId);
  binding->RejectCall(context);
}

void RpcProgram::DispatchNewCall(RpcCallContext* context) {
  // The dispatcher gets the context with globalWA unused, and may chain it through that.
  if (dispatchFunc_) return dispatchFunc_(context->GetBinding(), context);
  // The work item is inside the context, so it needs no allocation.
  GlobalDispatch::CallOrExecuteAt(CpuQ(context->getProcedureId()), DefaultNewCallDispatcher,
                                  context, 0, &context->globalWA);
}

}  // namespace tovi::fs
