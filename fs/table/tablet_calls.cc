// Tablets: finding them, and telling them of a new schema.

#include <cerrno>
#include <memory>
#include <vector>

#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/io/writequeue.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbimport.pb.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/table/call_shapes.h"
#include "fs/table/dbclient.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"
#include "fs/table/tabletentry.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC);

TabletLookupRequest MakeLookupRequest(const Table& table, StringRef key) {
  TabletLookupRequest request;
  *request.mutable_table() = table.fid();
  request.set_key(key.data(), key.size());
  AddCredentials(request.mutable_creds());
  return request;
}

}  // namespace

int TableClient::SendSegmentImportRequest(const FidMsg& tablet, const ImportSegmentRequest& request,
                                          ImportSegmentResponse* response) {
  const int err = SendToTablet(client_, ImportSegmentProc, tablet, request, response);
  if (err != 0) {
    TRACE(Err, "ImportSegmentProc failed with error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err),
          err, tablet);
  }
  return err;
}

int TableClient::SendBucketImportRequest(const FidMsg& tablet, const ImportBucketRequest& request,
                                         ImportBucketResponse* response) {
  return SendToTablet(client_, ImportBucketProc, tablet, request, response);
}

int TableClient::LookupTabletRPC(Table& table, StringRef key, TabletEntry* tablet, bool isIncrBL) {
  TRACE(Debug, " -- Enter LookupTablet RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
        Printable(key), table.Name(), table.fid());
  const SteadyTime start = SteadyNow();
  const TabletLookupRequest request = MakeLookupRequest(table, key);
  TabletLookupResponse response;
  int err = ServerCall(client_, TabletLookupProc, table.fid(), Route::kReplica,
                       {.stopIfUnknown = true, .traceSlow = false})
                .Send(request, &response);
  // A tablet that does not hold the key would be cached, and asked, for ever.
  if (err == 0 && response.desc_size() == 0) err = EPROTO;
  if (err == 0) {
    const TabletDesc& desc = response.desc(0);
    if (!key.InRange(desc.startkey(), desc.endkey())) err = EPROTO;
  }
  if (err != 0) {
    TRACE(Err,
          "LookupTabletRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = "
          "%lld",
          Printable(key), table.Name(), table.fid(), err);
  } else {
    const TabletDesc& desc = response.desc(0);
    *tablet = {};
    tablet->fid_ = desc.fid();
    tablet->startKey_ = desc.startkey();
    tablet->endKey_ = desc.endkey();
    if (const std::optional<int64_t> millis = SlowMillis(start)) {
      TRACE(Err, "LookupTablet RPC for table %s took %lld ms", table.Name(), *millis);
    }
    if (isIncrBL) err = LookupPartitionRPC(table, tablet);
  }
  TRACE(Debug,
        " -- Exit LookupTablet -- RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = "
        "%lld",
        Printable(key), table.Name(), table.fid(), err);
  return err;
}

int TableClient::LookupPartitionRPC(Table& table, TabletEntry* tablet) {
  TRACE(Debug, " -- Enter LookupPartitionRPC : table name=%s, tablet fid = %llu.%llu.%llu",
        table.Name(), tablet->fid_);
  const SteadyTime start = SteadyNow();
  GetPartitionSplitsRequest request;
  *request.mutable_tablet() = tablet->fid_;
  AddCredentials(request.mutable_creds());
  GetPartitionSplitsResponse response;
  const int err = ServerCall(client_, GetPartitionSplitsProc, tablet->fid_, Route::kMasterOrCopy,
                             {.stopIfUnknown = true, .traceSlow = false})
                      .Send(request, &response);
  if (err != 0) {
    TRACE(Err,
          "LookupPartitionRPC failed for table name=%s, tablet fid = %llu.%llu.%llu, error = %lld",
          table.Name(), tablet->fid_, err);
  } else {
    tablet->partitionStartKeys_.assign(response.startkeys().begin(), response.startkeys().end());
    for (size_t i = 0; i < tablet->partitionStartKeys_.size(); ++i) {
      TRACE(Debug, "Partition %lld got key=[%s]", i, Printable(tablet->partitionStartKeys_[i]));
    }
    if (const std::optional<int64_t> millis = SlowMillis(start)) {
      TRACE(Err, "LookupPartition RPC for table %s took %lld ms", table.Name(), *millis);
    }
  }
  TRACE(Debug, " -- Exit LookupPartitionRPC table name=%s table fid = %llu.%llu.%llu, error = %lld",
        table.Name(), tablet->fid_, err);
  return err;
}

int TableClient::GetTabletsRPC(Table& table, StringRef key, int numFids,
                               TabletLookupResponse* response) {
  TRACE(Debug, " -- Enter GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
        Printable(key), table.Name(), table.fid());
  TabletLookupRequest request = MakeLookupRequest(table, key);
  request.set_numfids(numFids);
  const int err =
      ServerCall(client_, TabletLookupProc, table.fid(), Route::kReplica, {.stopIfUnknown = true})
          .Send(request, response);
  if (err != 0) {
    TRACE(Err,
          "GetTabletsRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = "
          "%lld",
          Printable(key), table.Name(), table.fid(), err);
  }
  TRACE(Debug,
        " -- Exit GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = %lld",
        Printable(key), table.Name(), table.fid(), err);
  return err;
}

int TableClient::SchemaRefresh(const FidMsg& tablet, uint64_t vn) {
  TRACE(Debug, "-- Enter SchemaRefresh -- region %llu.%llu.%llu", tablet);
  SchemaRefreshRequest request;
  *request.mutable_tablet() = tablet;
  request.set_vn(vn);
  AddCredentials(request.mutable_creds());
  SchemaRefreshResponse response;
  const int err =
      ServerCall(client_, SchemaRefreshProc, tablet, Route::kMasterOrCopy, {.stopIfUnknown = true})
          .Send(request, &response);
  if (err != 0) {
    TRACE(Err, "SchemaRefresh failed, error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err), err,
          tablet);
  } else {
    TRACE(Debug, "SchemaRefresh: success");
  }
  TRACE(Debug, "-- Exit SchemaRefresh -- region %llu.%llu.%llu", tablet);
  return err;
}

void TableClient::RefreshSchemaOnAllTablets(Table& table, uint64_t vn) {
  TRACE(Debug, "-- Enter RefreshSchemaOnAllTablets -- table %s", table.Name());
  // The writer threads act for whoever asked.
  CredentialsMsg caller;
  AddCredentials(&caller);

  std::string startKey;
  while (true) {
    TabletLookupResponse page;
    if (GetTabletsRPC(table, startKey, kTabletsPerPage, &page) != 0 || page.status() != 0) break;
    std::vector<std::unique_ptr<AsyncReqBuffer>> refreshes;
    for (const TabletDesc& desc : page.desc()) {
      refreshes.push_back(g_WriteQueue->ScheduleAsyncRequest([this, &caller, &desc, vn] {
        const ScopedIdentity identity(caller);
        (void)SchemaRefresh(desc.fid(), vn);
      }));
    }
    // Each waits for its request as it goes.
    refreshes.clear();
    // A page without tablets cannot say where the next begins.
    if (page.desc_size() == 0 || page.desc().rbegin()->endkey().empty()) break;
    startKey = page.desc().rbegin()->endkey();
  }
  TRACE(Debug, "-- Exit RefreshSchemaOnAllTablets -- table %s", table.Name());
}

}  // namespace tovi::fs
