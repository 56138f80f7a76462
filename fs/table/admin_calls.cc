// A table's attributes, and its tablets one at a time.

#include <cerrno>

#include "fs/client/identity/credentials.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/table/call_shapes.h"
#include "fs/table/dbclient.h"

namespace tovi::fs {
namespace {

// Reads and changes a table's attributes, and splits, compacts, merges or queries single tablets,
// with one administration call per operation. The methods share one path: fill a request with the
// fid and the credentials, pass it to SendAdminCall under that same fid, trace the outcome and
// return the error, where 0 is success. PackTableRegion checks its argument before it takes that
// path, and SplitTableRegion can turn one kind of refusal into success. The methods have only the
// client in common, so none has to be called before another.
TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC);

// Starts the request of a call to one tablet. It works for a message that has both a tablet and a
// creds field; whatever else the message needs, such as the type of a compaction, the caller sets
// on the returned value.
template <typename Request>
Request TabletRequest(const FidMsg& tablet) {
  Request request;
  *request.mutable_tablet() = tablet;
  AddCredentials(request.mutable_creds());
  return request;
}

}  // namespace

int TableClient::GetTableAttr(const FidMsg& tFid, bool wantUpstreams,
                              GetTableSchemaResponse* response) {
  TRACE(Debug, "-- Enter GetTableAttr -- table %llu.%llu.%llu", tFid);
  GetTableSchemaRequest request;
  *request.mutable_table() = tFid;
  AddCredentials(request.mutable_creds());
  // The column families are left out of the reply; ListColumnFamily fetches those. Attributes and
  // access rules are asked for every time, the upstreams only if the caller wants them.
  request.set_wantcfs(false);
  request.set_wantattr(true);
  request.set_wantaces(true);
  request.set_wantupstreams(wantUpstreams);
  // Names a route of its own, where the other calls here take SendAdminCall's default,
  // kMasterOrCopy.
  const int err =
      SendAdminCall(client_, GetTableSchemaProc, tFid, request, response, Route::kReplica);
  if (err != 0) {
    TRACE(Err, "GetTableAttr failed for table error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err),
          err, tFid);
  } else {
    TRACE(Debug, "GetTableAttr: success");
  }
  TRACE(Debug, "-- Exit GetTableAttr -- table %llu.%llu.%llu", tFid);
  return err;
}

int TableClient::ModifyTableAttr(const FidMsg& tFid, const TableAttr& attr, const TableAces& aces,
                                 uint64_t* vn) {
  TRACE(Debug, "-- Enter ModifyTableAttr -- table %llu.%llu.%llu", tFid);
  AttrModifyRequest request;
  *request.mutable_table() = tFid;
  *request.mutable_attr() = attr;
  // Without rules the table keeps those that it has.
  if (aces.aces_size() > 0 || aces.defaultcolumnfamilyaces_size() > 0) {
    *request.mutable_tableaces() = aces;
  }
  AddCredentials(request.mutable_creds());
  AttrModifyResponse response;
  const int err = SendAdminCall(client_, AttrModifyProc, tFid, request, &response);
  if (err != 0) {
    TRACE(Err, "ModifyTableAttr failed, error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err), err,
          tFid);
  } else {
    // Written only on success: after a failure the caller's variable keeps its old value, which
    // must not be taken for a new schema version.
    if (vn != nullptr) *vn = response.vn();
    TRACE(Debug, "ModifyTableAttr success");
  }
  TRACE(Debug, "-- Exit ModifyTableAttr -- table %llu.%llu.%llu", tFid);
  return err;
}

int TableClient::SplitTableRegion(const FidMsg& tablet, bool ignoreRegionTooSmallError) {
  TRACE(Debug, "-- Enter SplitTableRegion -- region %llu.%llu.%llu", tablet);
  const auto request = TabletRequest<TabletSplitRequest>(tablet);
  TabletSplitResponse response;
  int err = SendAdminCall(client_, TabletSplitProc, tablet, request, &response);
  // EINVAL alone does not say why the server refused, so the reply of the failed call is read too.
  // With the caller's flag set, EINVAL with regiontoosmall becomes 0, while EINVAL without it, or
  // another error such as EACCES, is still returned.
  if (err == EINVAL && ignoreRegionTooSmallError && response.regiontoosmall()) {
    TRACE(Debug,
          "SplitTableRegion failed because region is too small for region %llu.%llu.%llu. "
          "Ignoring the error as caller passed flag to ignore region too small error.",
          tablet);
    // The caller cannot tell this 0 from that of a split that took place; only the trace differs.
    err = 0;
  } else if (err != 0) {
    TRACE(Err, "SplitTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
          STRERROR(err), err, tablet);
  } else {
    TRACE(Debug, "SplitTableRegion success");
  }
  TRACE(Debug, "-- Exit SplitTableRegion -- region %llu.%llu.%llu", tablet);
  return err;
}

int TableClient::PackTableRegion(const FidMsg& tablet, int type) {
  TRACE(Debug, "-- Enter PackTableRegion -- region %llu.%llu.%llu", tablet);
  // Stands as the result if the type fails the check below. Nothing is sent then, but the failure
  // is traced like one from the server.
  int err = EINVAL;
  // The cast below checks nothing itself, so a number outside the enum has to be stopped here.
  if (ForcedCompactionType_IsValid(type)) {
    auto request = TabletRequest<TabletCompactRequest>(tablet);
    request.set_type(static_cast<ForcedCompactionType>(type));
    TabletCompactResponse response;
    err = SendAdminCall(client_, TabletCompactProc, tablet, request, &response);
  }
  if (err != 0) {
    TRACE(Err, "PackTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
          STRERROR(err), err, tablet);
  } else {
    TRACE(Debug, "PackTableRegion success");
  }
  TRACE(Debug, "-- Exit PackTableRegion -- region %llu.%llu.%llu", tablet);
  return err;
}

int TableClient::MergeTableRegion(const FidMsg& tablet) {
  TRACE(Debug, "-- Enter MergeTableRegion -- region %llu.%llu.%llu", tablet);
  const auto request = TabletRequest<TabletMergeRequest>(tablet);
  // Gives the call a place for the reply; only the error goes back to the caller.
  TabletMergeResponse response;
  const int err = SendAdminCall(client_, TabletMergeProc, tablet, request, &response);
  if (err != 0) {
    TRACE(Err, "MergeTableRegion failed with error %s(%lld) for region %llu.%llu.%llu",
          STRERROR(err), err, tablet);
  } else {
    TRACE(Debug, "MergeTableRegion success");
  }
  TRACE(Debug, "-- Exit MergeTableRegion -- region %llu.%llu.%llu", tablet);
  return err;
}

int TableClient::TabletStat(const FidMsg& tablet, TabletStatResponse* response) {
  TRACE(Debug, "-- Enter TabletStat -- table %llu.%llu.%llu", tablet);
  const auto request = TabletRequest<TabletStatRequest>(tablet);
  // The statistics go straight into the caller's response, whereas split, compaction and merge
  // keep their replies to themselves.
  const int err = SendAdminCall(client_, TabletStatProc, tablet, request, response);
  if (err != 0) {
    TRACE(Err, "TabletStat failed, error %s(%lld), tablet %llu.%llu.%llu", STRERROR(err), err,
          tablet);
  } else {
    TRACE(Debug, "TabletStat: success");
  }
  TRACE(Debug, "-- Exit TabletStat -- table %llu.%llu.%llu", tablet);
  return err;
}

}  // namespace tovi::fs
