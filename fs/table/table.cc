// Tables as files: the inode's extension, and opening a table by its path.

#include "fs/table/table.h"

#include <cerrno>

#include "fs/client/cache/inode.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/namespace/failure_trace.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/table/dbclient.h"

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

TableClient& TableClient::Of(TovClient& client) { return client.Extension<TableClient>(); }

bool Table::IsValidTable(const Inode& inode) {
  return inode.IsValid() && inode.fileType() == FTKvstore && inode.filesubType() == FSTKvTable;
}

Table& Table::Of(Inode& inode) { return inode.Extension<Table>(); }

Table::Table(Inode& inode)
    : inode_(inode), client_(TableClient::Of(inode.client())), fid_(inode.primaryFid()) {}

std::string Table::Name() const { return inode_.Name(); }

void Table::ResetTable() {
  tablets_.ClearTabletCache();
  schema_.Reset();
}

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

}  // namespace tovi::fs
