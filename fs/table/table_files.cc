// Tables as files: opening them by path, and making them.

#include <cerrno>

#include "fs/client/cache/inode.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/namespace/failure_trace.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/table/call_shapes.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC);

bool IsTable(const TovClntFileAttr& fattr) {
  return fattr.fileType == FTKvstore && fattr.filesubType == FSTKvTable;
}

// Finds the path and its attributes, asking once more when the path cache proves stale.
int FindWithAttributes(TovClient& client, std::string_view path, bool forOpen,
                       TovClntFileAttr* fattr, std::string* trailpath) {
  for (int pass = 0;; ++pass) {
    FidMsg fid;
    if (int err = client.LookupFid(path, &fid,
                                   {.resolveLast = true, .fattr = fattr, .trailpath = trailpath})) {
      if (forOpen) {
        TRACE_AT(LookupFailureLevel(err),
                 "OpenTable failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
                 path, STRERROR(err), err, fid);
      } else {
        TRACE(Err,
              "GetParentFid failed for path %s, LookupFid error %s(%lld) for fid %llu.%llu.%llu",
              path, STRERROR(err), err, fid);
      }
      return err;
    }
    if (fattr->valid) return 0;

    const int err = client.GetAttr(fid, fattr);
    if (err == 0) {
      fattr->fid = fid;
      return 0;
    }
    if ((err == ENOENT || err == ESTALE) && pass == 0) {
      client.DeletePathFromCache(path);
      continue;
    }
    if (forOpen) {
      TRACE(Err,
            "OpenTable failed for path %s, Gettatr failed error %s(%lld) for fid %llu.%llu.%llu",
            path, STRERROR(err), err, fid);
    } else {
      TRACE(Err,
            "GetParentFid failed for path %s, Gettatr failed error %s(%lld)for fid %llu.%llu.%llu",
            path, STRERROR(err), err, fid);
    }
    return err;
  }
}

}  // namespace

InodeRef TableClient::OpenTable(std::string_view path, int* ret, std::string* trailpath) {
  TRACE(Debug, "-- Enter OpenTable -- path %s", path);
  // The extension must be there before the flusher that calls it.
  client_.StartPeriodicFlusher();

  TovClntFileAttr fattr;
  *ret = FindWithAttributes(client_, path, /*forOpen=*/true, &fattr, trailpath);
  if (*ret != 0) return nullptr;
  if (!IsTable(fattr)) {
    TRACE(Err, "OpenTable failed for file %s, attempt to open a %s for fid %llu.%llu.%llu", path,
          FileKindName(fattr.fileType), fattr.fid);
    *ret = EINVAL;
    return nullptr;
  }

  InodeRef inode = client_.itab().CreateOrUpdate(fattr.fid, {.fattr = &fattr, .getRef = true});
  inode->SetName(path);
  Table& table = Table::Of(*inode);
  if (int err = table.schema().UpdateSchema()) {
    TRACE(Err,
          "Failed to retrieve columnfamily information for table name=%s,            fid = "
          "%llu.%llu.%llu, error = %lld",
          path, fattr.fid, err);
    (void)client_.Close(std::move(inode));
    *ret = err;
    return nullptr;
  }
  TRACE(Debug, "-- Exit OpenTable -- %s, allocated inode %p", path, inode.get());
  *ret = 0;
  return inode;
}

int TableClient::GetParentFid(std::string_view path, FidMsg* pfid, TovClntFileAttr* fattr) {
  TRACE(Debug, "-- GetParentFid  %s", path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return EINVAL;
  if (int err =
          FindWithAttributes(client_, path.substr(0, slash), /*forOpen=*/false, fattr, nullptr)) {
    return err;
  }
  *pfid = fattr->fid;
  return 0;
}

namespace {

// Fills in the request's identity and owner. EINVAL for a user unknown here, whom the server would
// take for root.
template <typename Request>
int AddCreator(Request* request, const char* user, int mode) {
  request->mutable_sattr()->set_mode(mode);
  return AddCredentials(request->mutable_creds(), user, request->mutable_sattr()) == 0 ? 0 : EINVAL;
}

}  // namespace

int TableClient::CreateTableRPC(const NewTable& table, FidMsg* fid) {
  TRACE(Debug, "-- Enter CreateTable -- table %s, pfid %llu.%llu.%llu", table.name, table.parent);
  TableCreateRequest request;
  *request.mutable_parent() = table.parent;
  request.set_name(table.name.data(), table.name.size());
  *request.mutable_tattr() = table.attr;
  *request.mutable_tableaces() = table.aces;
  int err = AddCreator(&request, table.user, table.mode);
  TableCreateResponse response;
  if (err == 0) {
    err = SendAdminCall(client_, TableCreateProc, table.parent, request, &response);
  }
  if (err != 0) {
    TRACE(Err, "CreateTable failed for table %s, error %s(%lld) for fid %llu.%llu.%llu", table.name,
          STRERROR(err), err, table.parent);
  } else {
    *fid = response.child();
  }
  TRACE(Debug, "-- Exit CreateTable -- table %s, pfid %llu.%llu.%llu, error = %lld", table.name,
        table.parent, err);
  return err;
}

int TableClient::CreatePreSplitTableRPC(const NewTable& table, std::span<const StringRef> splitKeys,
                                        FidMsg* fid) {
  TRACE(Debug, "-- Enter CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu", table.name,
        table.parent);
  const int err = CreateInPieces(table, splitKeys, fid);
  TRACE(Debug, "-- Exit CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu, error = %lld",
        table.name, table.parent, err);
  return err;
}

int TableClient::CreateInPieces(const NewTable& table, std::span<const StringRef> splitKeys,
                                FidMsg* fid) {
  // An empty key would start a tablet that overlaps the first.
  for (size_t i = 0; i < splitKeys.size(); ++i) {
    if (splitKeys[i].empty() || (i > 0 && splitKeys[i].cmp(splitKeys[i - 1]) <= 0)) {
      TRACE(Err,
            "CreatePreSplitTable name %s, pfid %llu.%llu.%llu splitKeys not sorted, key at idx "
            "%lld <= key at idx %lld",
            table.name, table.parent, i, i == 0 ? 0 : i - 1);
      return EINVAL;
    }
  }

  // Made without a name, so that no path leads to it until it is whole.
  TableCreateRequest create;
  *create.mutable_parent() = table.parent;
  create.set_skipdirconnect(true);
  *create.mutable_tattr() = table.attr;
  *create.mutable_tableaces() = table.aces;
  if (!splitKeys.empty()) {
    create.set_endkeyforinitialtablet(splitKeys[0].data(), splitKeys[0].size());
  }
  if (int err = AddCreator(&create, table.user, table.mode)) return err;
  TableCreateResponse created;
  if (int err = SendAdminCall(client_, TableCreateProc, table.parent, create, &created)) {
    TRACE(Err, "CreateTable failed name %s, pfid %llu.%llu.%llu, error = %lld", table.name,
          table.parent, err);
    return err;
  }
  const FidMsg tableFid = created.child();

  TabletCraftRequest craft;
  *craft.mutable_table() = tableFid;
  (void)AddCredentials(craft.mutable_creds(), table.user);
  uint32_t prevCid = created.tablet().cid();
  for (size_t c = 0; c < splitKeys.size(); ++c) {
    craft.set_startkey(splitKeys[c].data(), splitKeys[c].size());
    if (c + 1 < splitKeys.size()) {
      craft.set_endkey(splitKeys[c + 1].data(), splitKeys[c + 1].size());
    } else {
      craft.clear_endkey();
    }
    craft.set_prevcid(prevCid);
    TRACE(Debug, "Creating tablet for split %lld", c);
    TabletCraftResponse crafted;
    if (int err = SendAdminCall(client_, TabletCraftProc, table.parent, craft, &crafted)) {
      TRACE(Err, "CreateTablet failed name %s, pfid %llu.%llu.%llu, error = %lld", table.name,
            table.parent, err);
      return err;
    }
    prevCid = crafted.tablet().cid();
  }

  DirConnectRequest connect;
  *connect.mutable_parent() = table.parent;
  *connect.mutable_child() = tableFid;
  connect.set_name(table.name.data(), table.name.size());
  (void)AddCredentials(connect.mutable_creds(), table.user);
  DirConnectResponse connected;
  const int err = ServerCall(client_, DirConnectProc, table.parent, Route::kMasterOrCopy,
                             {.stopIfUnknown = true})
                      .Send(connect, &connected);
  if (err != 0) {
    TRACE(Err, "DirConnect failed for table %s, pfid %llu.%llu.%llu, error = %lld", table.name,
          table.parent, err);
    return err;
  }
  *fid = tableFid;
  return 0;
}

}  // namespace tovi::fs
