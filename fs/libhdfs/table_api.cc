// The table entries for C++ hosts that encode their own rows. Each works through the client of the
// table's own inode, which is that of the cluster where the table was opened.

#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fs/client/cache/inode.h"
#include "fs/common/immortal.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/api_support.h"
#include "fs/libhdfs/entry_checks.h"
#include "fs/libhdfs/inode_plus.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"
#include "tovi/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(LibHdfsApiSupport, FS_CLIENT_FILECLIENT_CC_LIBDB_DBAPI_CC);

Table& TableOf(InodePlus* inodep) { return Table::Of(inodep->inode()); }

// A table handle has no close, so it lives as long as the process, and is kept here for that
// time. Never destroyed: the library's threads may still flush the tables at exit.
InodePlus* Keep(std::unique_ptr<InodePlus> handle) {
  static std::mutex mutex;
  static Immortal<std::vector<std::unique_ptr<InodePlus>>> handles;
  const std::lock_guard lock(mutex);
  return handles->emplace_back(std::move(handle)).get();
}

// Runs a call, positive; an exception is ENOMEM or EIO, as for every entry.
template <typename Call>
int Reported(Call call) {
  const int result = Guarded(-1, [&] { return Positive(call()); });
  return result == -1 ? errno : result;
}

}  // namespace

InodePlus* OpenTable(TovClient* tovClient, const char* name, int* perr) {
  int err = 0;
  InodePlus* table = Guarded<InodePlus*>(nullptr, [&]() -> InodePlus* {
    TRACE(Debug, " -- Enter libhdfs OpenTable -- %s", name);
    std::string path;
    if ((err = AbsolutePathOf(name, &path)) != 0) return nullptr;
    Target target(*tovClient, std::move(path));
    InodeRef inode;
    do {
      inode = TableClient::Of(target.client()).OpenTable(target.path(), &err, target.trail());
      err = Positive(err);
    } while (target.Crossed(err));
    TRACE(Debug, "-- Exit libhdfs OpenTable -- %s, inode %p, err %lld", name, inode.get(), err);
    if (err != 0 || inode == nullptr) return nullptr;
    return Keep(std::make_unique<InodePlus>(std::move(inode)));
  });
  if (table == nullptr && err == 0) err = errno;
  if (perr != nullptr) *perr = err;
  return table;
}

const FidMsg* GetPrimaryFid(InodePlus* inodep) { return &inodep->inode().primaryFid(); }

int GetTableAttr(TovClient*, InodePlus* inodep, GetTableSchemaResponse* schemaResp) {
  return Reported([&] {
    Table& table = TableOf(inodep);
    return table.client().GetTableAttr(table.fid(), /*wantUpstreams=*/true, schemaResp);
  });
}

int ListColumnFamily(TovClient*, InodePlus* inodep, ColumnFamilyScanResponse* scanResp) {
  return Reported([&] {
    Table& table = TableOf(inodep);
    // A failure leaves the copy as it was, and the listing asks the server anyway.
    (void)table.schema().UpdateSchema();
    return table.client().ListColumnFamily(table.fid(), /*wantAces=*/true, scanResp);
  });
}

int PutRow(TovClient*, InodePlus* inodep, uint64_t streamId, CompressedRow* crow, iovec* iov,
           int niov, bool, CallbackFunc* cb, void* cbarg) {
  if (niov < 0) return EINVAL;
  return Reported([&] {
    return TableOf(inodep).puts().PutRow(
        streamId, *crow, std::span<const iovec>(iov, static_cast<size_t>(niov)), cb, cbarg);
  });
}

int Flush(TovClient*, InodePlus* inodep, uint64_t streamId) {
  return Reported([&] { return TableOf(inodep).puts().FlushPutBuffers(streamId); });
}

}  // namespace tovi::fs
