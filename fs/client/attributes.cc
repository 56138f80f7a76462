// Reading and changing a file's attributes.

#include <cerrno>
#include <tuple>

#include "fs/client/cache/fidmap.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

int TovClient::GetAttr(const FidMsg& fid, TovClntFileAttr* fattr, const char* username) {
  GetattrRequest request;
  // Comes before the cache lookup, so a user whose credentials cannot be added gets EINVAL even
  // when the attributes are cached.
  if (AddCredentials(request.mutable_creds(), username) != 0) return EINVAL;
  TRACE(Debug, ">Getattr: fid %llu.%llu.%llu", fid);
  if (itab_->FillFattrFromInodeCache(fid, fattr)) return 0;

  *request.mutable_node() = fid;
  GetattrResponse response;
  ServerCall call(*this, GetattrProc, fid, Route::kReplica);
  if (const int err = call.Send(request, &response)) return err;
  // A reply without attributes is refused before anything from it reaches the caller or the cache.
  if (!response.has_attr()) return EPROTO;

  GetAttrFromMsg(response.attr(), fattr);
  itab_->CreateOrUpdate(fid, {.fattr = fattr, .touch = true});
  return 0;
}

int TovClient::SetAttr(const FidMsg& fid, const TovClntFileAttr& fattr) {
  SetattrRequest request;
  // Attributes that cannot be converted end the call before any buffer is flushed or any request
  // sent.
  if (const int err = FillSetattrMsg(fattr, request.mutable_sattr())) return err;
  *request.mutable_node() = fid;
  // The attributes in the reply let the cache be refreshed below without a separate Getattr.
  request.set_needrespattrs(true);
  AddCredentials(request.mutable_creds());

  // Earlier writes that arrived after a truncation would bring their data back.
  const bool truncates = (fattr.mask & TruncateBit) != 0;
  // The open file is looked up only for a truncation; other changes leave buffered writes alone.
  if (const InodeRef file = truncates ? itab_->FindOpen(fid) : nullptr) {
    std::ignore = file->FlushBuffers(0, /*wait=*/true);
  }

  SetattrResponse response;
  ServerCall call(*this, SetattrSUProc, fid, Route::kMaster);
  // On failure the cached attributes and the fidmap entries stay as they were.
  if (const int err = call.Send(request, &response)) {
    TRACE(Err, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err), err, fid);
    return err;
  }

  if (response.has_attr()) {
    itab_->CreateOrUpdate(fid,
                          {.attrMsg = &response.attr(), .touch = true, .truncated = truncates});
  } else {
    // The change went through but the new attributes are unknown, so the cached ones can no longer
    // be relied on.
    itab_->Invalidate(fid, /*force=*/false);
  }
  // Entries made before the truncation may describe data that is now gone.
  if (truncates) fidmap_->ClearAllEntriesForFid(fid);
  return 0;
}

}  // namespace tovi::fs
