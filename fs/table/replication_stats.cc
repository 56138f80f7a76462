// Replication statistics, gathered from every container of a table's volume.

#include <algorithm>
#include <memory>
#include <vector>

#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/io/writequeue.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbreplica.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/error.pb.h"
#include "fs/table/call_shapes.h"
#include "fs/table/dbclient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC);

// One container's request, run on a writer thread.
struct StatsOnCid {
  uint32_t cid = 0;
  int err = 0;
  TableActivity report;
  std::unique_ptr<AsyncReqBuffer> request;
};

void Merge(const TableReplicaStatus& incoming, TableReplicaStatus* into) {
  if (into->minpendingts() == 0 ||
      (incoming.minpendingts() != 0 && incoming.minpendingts() < into->minpendingts())) {
    into->set_minpendingts(incoming.minpendingts());
  } else {
    into->set_minpendingts(into->minpendingts());
  }
  into->set_maxpendingts(std::max(into->maxpendingts(), incoming.maxpendingts()));
  into->set_bucketspending(into->bucketspending() + incoming.bucketspending());
  into->set_bytespending(into->bytespending() + incoming.bytespending());
  into->set_putspending(into->putspending() + incoming.putspending());
  // One error of each kind is enough.
  for (const ExtendedError& error : incoming.eerrors()) {
    const auto& known = into->eerrors();
    if (std::ranges::none_of(known,
                             [&](const ExtendedError& e) { return e.ecode() == error.ecode(); })) {
      *into->add_eerrors() = error;
    }
  }
}

// Adds one container's report to `aggregate`, by replica.
void MergeTableActivityReports(const TableActivity& report, TableActivity* aggregate) {
  for (const TableReplicaStatus& incoming : report.replicas()) {
    auto& replicas = *aggregate->mutable_replicas();
    const auto same = std::ranges::find_if(replicas, [&](const TableReplicaStatus& r) {
      return r.replicaidx() == incoming.replicaidx();
    });
    if (same == replicas.end()) {
      *aggregate->add_replicas() = incoming;
    } else {
      Merge(incoming, &*same);
    }
  }
}

}  // namespace

int TableClient::GetTableReplicationStats(const FidMsg& tFid, TableActivity* report) {
  TRACE(Debug, "-- Enter GetTableReplicationStats -- table %llu.%llu.%llu", tFid);
  // The writer threads ask as the caller.
  CredentialsMsg caller;
  AddCredentials(&caller);

  for (uint32_t startCid = 0;;) {
    duda::VolumeContainersMapResponse page;
    if (int err = client_.cidCache().ListVolumeContainers(tFid.cid(), startCid, &page)) return err;

    std::vector<std::unique_ptr<StatsOnCid>> asked;
    for (const duda::ContainerInfo& info : page.containers()) {
      const auto cid = static_cast<uint32_t>(info.containerid());
      client_.cidCache().AddContainerInfo(cid, info);
      if (cid == tFid.cid()) continue;
      auto& item = asked.emplace_back(std::make_unique<StatsOnCid>());
      item->cid = cid;
      item->request = g_WriteQueue->ScheduleAsyncRequest([this, &tFid, &caller, item = item.get()] {
        const ScopedIdentity identity(caller);
        item->err = GetTableReplicationStatsOnCid(tFid, item->cid, &item->report);
      });
    }

    int pageError = 0;
    for (auto item = asked.rbegin(); item != asked.rend(); ++item) {
      (*item)->request->WaitOnCompletion();
      if (pageError != 0) continue;
      pageError = (*item)->err;
      if (pageError == 0) MergeTableActivityReports((*item)->report, report);
    }
    if (pageError != 0) return pageError;
    // A page without containers cannot say where the next begins.
    if (!page.hasmorecontainers() || page.containers_size() == 0) break;
    startCid = static_cast<uint32_t>(page.containers().rbegin()->containerid()) + 1;
  }
  TRACE(Debug, "-- Exit GetTableReplicationStats -- table %llu.%llu.%llu", tFid);
  return 0;
}

int TableClient::GetTableReplicationStatsOnCid(const FidMsg& tFid, uint32_t cid,
                                               TableActivity* report) {
  TRACE(Debug, "-- Enter GetTableReplicationStatsOnCid -- table %llu.%llu.%llu cid %llu", tFid,
        cid);
  TableReplicaStatsRequest request;
  request.set_cid(cid);
  *request.mutable_tablefid() = tFid;
  AddCredentials(request.mutable_creds());
  TableReplicaStatsResponse response;
  const int err =
      SendAdminCall(client_, TableReplicaStatsProc, ContainerFid(cid), request, &response);
  if (err != 0) {
    TRACE(Err, "TableReplicaStatsProc failed error %s(%lld) on cid %lld", STRERROR(err), err, cid);
  } else {
    *report = response.treport();
    TRACE(Debug, "TableReplicaStatsProc: success");
  }
  TRACE(Debug, "-- Exit GetTableReplicationStatsOnCid -- table %llu.%llu.%llu cid %llu", tFid, cid);
  return err;
}

}  // namespace tovi::fs
