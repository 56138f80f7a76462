/*
 * Handles the operator's calls: the procedure number picks an instance of Serve, which parses the
 * request, runs a procedure that returns an errno value, and sends that value as the response's
 * status. Changes are checked against the caller first, while reads are open to anyone. Connection
 * listings are cut into pages from one snapshot that all callers share and a timer drops; neither
 * has a lock, so both depend on running on a single thread.
 */
#include "fs/rpc/admin_server.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "fs/proto/common.pb.h"
#include "fs/proto/rpcadminserver.pb.h"
#include "fs/rpc/rpc_log.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcworkarea.h"

namespace tovi::fs {
namespace {

// Answers a call with the status that `procedure(request, &response)` returns.
template <typename Request, typename Response, typename Procedure>
void Serve(RpcCallContext* context, const char* name, Procedure procedure) {
  // Response and work area share one allocation because both must outlive this function: the send
  // refers to them until replySent runs.
  struct RpcAdminWA {
    Response response;
    RpcWorkArea rpcWA;
  };
  auto wa = std::make_unique<RpcAdminWA>();

  if (Request request; ParseBody(context->Body(), &request)) {
    wa->response.set_status(procedure(request, &wa->response));
  } else {
    RPC_LOG(Calls, "rpcadmin: Unable to parse %s proc request\n", name);
    wa->response.set_status(EINVAL);
  }

  const auto replySent = [](void* arg, int /*err*/) {
    const std::unique_ptr<RpcAdminWA> done(static_cast<RpcAdminWA*>(arg));
  };
  // The callback takes ownership back, whatever the error, so nothing here may touch the block
  // after SendReply.
  RpcAdminWA* sending = wa.release();
  context->GetBinding()->SendReply(context, {.message = &sending->response}, replySent, sending,
                                   &sending->rpcWA);
}

// A client listens without asking for tickets, even when all its servers are secure.
bool UsesSecureCluster() {
  return partOfSecureCluster || isSecurityEnabled ||
         std::ranges::any_of(QueryBindings(0),
                             [](const ConnectionInfo& info) { return info.binding->IsSecure(); });
}

// A ticket alone is not enough: without AllowImpersonation the caller must be on this host, or the
// process must have no secure ties.
bool MayChangeThings(const RpcCallContext& context) {
  const bool isPrivileged = context.GetTicket() != nullptr && context.AllowImpersonation();
  return isPrivileged || context.IsFromOwnHost() || !UsesSecureCluster();
}

int DoTraceLevelProc(const RpcCallContext& context, const RpcTraceRequest& request,
                     RpcTraceResponse* response) {
  // A negative level only asks: -1 returns the current level with status 0, while 0 is a real
  // change. A refused change reports the unchanged level along with EPERM.
  const bool isChange = request.level() >= 0;
  const bool isRefused = isChange && !MayChangeThings(context);
  if (isChange && !isRefused) RpcTrace::SetLevel(request.level());
  response->set_level(RpcTrace::GetLevel());
  return isRefused ? EPERM : 0;
}

int RemoveBindingProc(const RpcCallContext& context, const RemoveBindingRequest& request) {
  if (!MayChangeThings(context)) return EPERM;
  const auto host = static_cast<uint32_t>(request.host());
  RPC_LOG_STAMPED(Always, "rpcadmin: remove connection to %s\n", AddressText(host, 0).c_str());
  return RemoveConnFromBinding(host);
}

void Write2Protobuf(const ConnectionInfo& info, RpcConnectionInfo* message) {
  message->set_binding(reinterpret_cast<uintptr_t>(info.binding));
  message->set_ip(static_cast<int32_t>(info.ip));
  message->set_port(info.port);
  message->set_sock(info.sock);
  message->set_state(info.state);
  message->set_wkconnection(info.wellKnown);
  message->set_anon(info.anon);
  message->set_onc(info.onc);
  message->set_writenotifyenabled(info.writeNotifyEnabled);
  // A socket stays registered for reading as long as it is open.
  message->set_readnotifydisabled(false);
}

}  // namespace

RpcAdminServer::RpcAdminServer() : RpcProgram(RpcAdminServerProgramId) {}

void RpcAdminServer::RequestArrived(RpcBinding* binding, RpcCallContext* context,
                                    uint16_t procedureId, std::span<const uint8_t> /*body*/) {
  switch (procedureId) {
    case TraceLevelProc:
      return Serve<RpcTraceRequest, RpcTraceResponse>(
          context, "trace level", [&](const auto& request, auto* response) {
            return DoTraceLevelProc(*context, request, response);
          });
    case QueryBindingProc:
      return Serve<QueryBindingsRequest, QueryBindingsResponse>(
          context, "query bindings", [&](const auto& request, auto* response) {
            return QueryBindingsProc(request, response);
          });
    case RemoveIpFromBindingProc:
      return Serve<RemoveBindingRequest, RemoveBindingResponse>(
          context, "remove binding",
          [&](const auto& request, auto*) { return RemoveBindingProc(*context, request); });
    default:
      RPC_LOG(Always, "rpcadmin: Got a request for proc %d\n", procedureId);
      binding->RejectCall(context);
  }
}

// Start 0 opens a listing, and gets EAGAIN while an earlier snapshot lives, even one already read
// to its end. A later start continues the listing within kSnapshotLifetime of its first page,
// since paging does not renew the timer; once the snapshot is gone it gets EINVAL.
int RpcAdminServer::QueryBindingsProc(const QueryBindingsRequest& request,
                                      QueryBindingsResponse* response) {
  if (request.start() == 0) {
    if (snapshot_) return EAGAIN;
    snapshot_ = QueryBindings(static_cast<uint32_t>(request.host()));
    // timerWA_ is queued once at a time, because the EAGAIN above bars a new start until the timer
    // has cleared snapshot_.
    GlobalDispatch::AddTimed(kSnapshotLifetime, InvalidateQueryBindings, this, 0, &timerWA_);
  } else if (request.start() < 0 || !snapshot_) {
    return EINVAL;
  }
  CopyPage(request.start(), response);
  return 0;
}

// With 2500 connections, start 0 copies 0 to 999 and returns start 1000, start 1000 returns 2000,
// and start 2000 copies the last 500 with hasmore false. A start past the end copies nothing and
// also ends the listing. The caller has ruled out a negative start and an unset snapshot_.
void RpcAdminServer::CopyPage(size_t start, QueryBindingsResponse* response) const {
  const size_t end = std::min(start + MAX_CONNECTIONS_IN_PROTOBUF, snapshot_->size());
  for (size_t i = start; i < end; ++i) Write2Protobuf((*snapshot_)[i], response->add_connections());

  response->set_hasmore(end < snapshot_->size());
  if (response->hasmore()) response->set_start(static_cast<int32_t>(end));
}

void RpcAdminServer::InvalidateQueryBindings(void* self, int /*err*/) {
  static_cast<RpcAdminServer*>(self)->snapshot_.reset();
}

}  // namespace tovi::fs
