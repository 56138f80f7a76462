// The tables that a table replicates to, and those that it receives from.

#include <cerrno>

#include "fs/client/identity/credentials.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbreplica.pb.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/call_shapes.h"
#include "fs/table/dbclient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC);

template <typename Request>
Request TableRequest(const FidMsg& tFid) {
  Request request;
  *request.mutable_tablefid() = tFid;
  AddCredentials(request.mutable_creds());
  return request;
}

}  // namespace

int TableClient::AddTableReplica(const FidMsg& tFid, const TableReplicaDesc& desc, uint64_t* vn) {
  TRACE(Debug, "-- Enter AddTableReplica -- table %llu.%llu.%llu", tFid);
  auto request = TableRequest<TableReplicaAddRequest>(tFid);
  *request.mutable_desc() = desc;
  TableReplicaAddResponse response;
  int err = SendAdminCall(client_, TableReplicaAddProc, tFid, request, &response);
  if (err == E2BIG) {
    TRACE(Err,
          "AddTableReplica failed, number of replicas exceeds the maximum supported value (%lld).",
          kMaxTableReplicas);
    err = EINVAL;
  } else if (err != 0) {
    TRACE(Err, "AddTableReplica failed, error %s(%lld)", STRERROR(err), err);
  } else {
    if (vn != nullptr) *vn = response.schemavn();
    TRACE(Debug, "AddTableReplica: success");
  }
  TRACE(Debug, "-- Exit AddTableReplica table %llu.%llu.%llu", tFid);
  return err;
}

int TableClient::EditTableReplica(const FidMsg& tFid, std::string_view replicaClusterName,
                                  std::string_view replicaTablePath, bool allowAllCfs,
                                  const TableReplicaDesc& desc, uint64_t* vn) {
  TRACE(Debug, "-- Enter EditTableReplica -- table %llu.%llu.%llu", tFid);
  auto request = TableRequest<TableReplicaEditRequest>(tFid);
  request.set_replicaclustername(replicaClusterName.data(), replicaClusterName.size());
  request.set_replicatablepath(replicaTablePath.data(), replicaTablePath.size());
  *request.mutable_replica() = desc;
  request.set_allowallcfs(allowAllCfs);
  TableReplicaEditResponse response;
  const int err = SendAdminCall(client_, TableReplicaEditProc, tFid, request, &response);
  if (err != 0) {
    TRACE(Err, "EditTableReplica failed, error %s(%lld)", STRERROR(err), err);
  } else {
    if (vn != nullptr) *vn = response.schemavn();
    TRACE(Debug, "EditTableReplica: success");
  }
  TRACE(Debug, "-- Exit EditTableReplica table %llu.%llu.%llu", tFid);
  return err;
}

int TableClient::RemoveTableReplica(const FidMsg& tFid, const TableReplicaDesc& desc) {
  TRACE(Debug, "-- Enter RemoveTableReplica -- table %llu.%llu.%llu", tFid);
  auto request = TableRequest<TableReplicaRemoveRequest>(tFid);
  *request.mutable_desc() = desc;
  TableReplicaRemoveResponse response;
  const int err = SendAdminCall(client_, TableReplicaRemoveProc, tFid, request, &response);
  if (err != 0) {
    TRACE(Err, "RemoveTableReplica failed, error %s(%lld)", STRERROR(err), err);
  } else {
    TRACE(Debug, "RemoveTableReplica success");
  }
  TRACE(Debug, "-- Exit RemoveTableReplica table %llu.%llu.%llu", tFid);
  return err;
}

int TableClient::ListTableReplicas(const FidMsg& tFid, bool wantStats, bool refreshNow,
                                   TableReplicaListResponse* response) {
  TRACE(Debug, "-- Enter ListTableReplicas -- table %llu.%llu.%llu", tFid);
  auto request = TableRequest<TableReplicaListRequest>(tFid);
  const bool gather = wantStats && refreshNow;
  if (wantStats && !refreshNow) request.set_wantstats(true);
  int err = SendAdminCall(client_, TableReplicaListProc, tFid, request, response);
  if (err != 0) {
    TRACE(Err, "ListTableReplicas failed, error %s(%lld)", STRERROR(err), err);
  } else {
    TRACE(Debug, "TableReplicaList: success");
  }
  if (err == 0 && gather) {
    TableActivity report;
    err = GetTableReplicationStats(tFid, &report);
    if (err != 0) {
      TRACE(Err, "GetTableReplicationStats failed, error %s(%lld)", STRERROR(err), err);
    } else {
      *response->mutable_replicastatus() = report.replicas();
    }
  }
  TRACE(Debug, "-- Exit ListTableReplicas table %llu.%llu.%llu", tFid);
  return err;
}

int TableClient::AddTableUpstream(const FidMsg& tFid, const TableUpstreamDesc& desc, uint64_t* vn) {
  TRACE(Debug, "-- Enter AddTableUpstream -- table %llu.%llu.%llu", tFid);
  auto request = TableRequest<TableUpstreamAddRequest>(tFid);
  *request.mutable_desc() = desc;
  TableUpstreamAddResponse response;
  int err = SendAdminCall(client_, TableUpstreamAddProc, tFid, request, &response);
  if (err == E2BIG) {
    TRACE(Err,
          "AddTableUpstream failed, number of upstreams exceeds the maximum supported value "
          "(%lld).",
          kMaxTableUpstreams);
    err = EINVAL;
  } else if (err != 0) {
    TRACE(Err, "AddTableUpstream failed, error %s(%lld)", STRERROR(err), err);
  } else {
    if (vn != nullptr) *vn = response.schemavn();
    TRACE(Debug, "AddTableUpstream: success");
  }
  TRACE(Debug, "-- Exit AddTableUpstream table %llu.%llu.%llu", tFid);
  return err;
}

int TableClient::RemoveTableUpstream(const FidMsg& tFid, const TableUpstreamDesc& desc) {
  TRACE(Debug, "-- Enter RemoveTableUpstream -- table %llu.%llu.%llu", tFid);
  auto request = TableRequest<TableUpstreamRemoveRequest>(tFid);
  *request.mutable_desc() = desc;
  TableUpstreamRemoveResponse response;
  const int err = SendAdminCall(client_, TableUpstreamRemoveProc, tFid, request, &response);
  if (err != 0) {
    TRACE(Err, "RemoveTableUpstream failed, error %s(%lld)", STRERROR(err), err);
  } else {
    TRACE(Debug, "RemoveTableUpstream success");
  }
  TRACE(Debug, "-- Exit RemoveTableUpstream table %llu.%llu.%llu", tFid);
  return err;
}

int TableClient::ListTableUpstreams(const FidMsg& tFid, TableUpstreamListResponse* response) {
  TRACE(Debug, "-- Enter ListTableUpstreams -- table %llu.%llu.%llu", tFid);
  const auto request = TableRequest<TableUpstreamListRequest>(tFid);
  const int err = SendAdminCall(client_, TableUpstreamListProc, tFid, request, response);
  if (err != 0) {
    TRACE(Err, "ListTableUpstreams failed, error %s(%lld)", STRERROR(err), err);
  } else {
    TRACE(Debug, "TableUpstreamList: success");
  }
  TRACE(Debug, "-- Exit ListTableUpstreams table %llu.%llu.%llu", tFid);
  return err;
}

}  // namespace tovi::fs
