// From paths, links and volume names to FIDs.

#include <cerrno>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/namespace/path_walk.h"
#include "fs/client/path.h"
#include "fs/client/process/settings.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

int TovClient::LookupFid(std::string_view path, FidMsg* fid, const LookupOptions& options) {
  TRACE(Debug, "Lookupfid : start = %s, end = %s", path, "(nil)");
  // A walk keeps its names, link counts and last reply in the object, so each lookup gets a new
  // one.
  return PathWalk(*this, options).Run(path, fid);
}

int TovClient::Readlink(const FidMsg& fid, std::string* target) {
  ReadlinkRequest request;
  *request.mutable_node() = fid;
  AddCredentials(request.mutable_creds());

  ReadlinkResponse response;
  int err = ServerCall(*this, ReadlinkProc, fid, Route::kReplica).Send(request, &response);
  // PathWalk refuses paths above the same limit. Made an error here, such a target leaves *target
  // untouched, as other failures do.
  if (err == 0 && response.symname().size() > kMaxPathLength) err = ENAMETOOLONG;
  if (err != 0) {
    TRACE(Err, "Readlink failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err), err, fid);
    return err;
  }

  TRACE(Debug, "Readlink: resp status %lld for fid %llu.%llu.%llu", response.status(), fid);
  // A reply without a target still gives 0 and leaves *target as it was. PathWalk passes in an
  // empty string and takes an empty result for ENOENT.
  if (response.has_symname()) {
    *target = response.symname();
    TRACE(Debug, "Readlink: resp target %s", *target);
  }
  return 0;
}

int TovClient::GetRootFid(FidMsg* fid) {
  // With dontCache_ set, a failure reaches the caller. The way below returns 0 in any case, as it
  // falls back on rootCid_.
  if (dontCache_) return GetVolumeRootFidAndAttr(rootVolumeName_, VolLinkAttrTypeMirror, fid);

  // When the DUDA cannot say, the root that was known serves on.
  if (!rootVolumeName_.empty() && LocationExpired(rootCidLastRefreshed_) &&
      GetVolumeRootFidAndAttr(rootVolumeName_, VolLinkAttrTypeMirror, fid) == 0) {
    // Only a refresh that worked moves the time on, so after a failure the next call tries again.
    rootCid_ = fid->cid();
    rootCidLastRefreshed_ = NowSeconds();
  }
  *fid = VolumeRootFid(rootCid_);
  return 0;
}

// The FID is set before the attributes are fetched, so it may have changed even when GetAttr's
// error is returned. A null fattr skips that step.
int TovClient::GetVolumeRootFidAndAttr(std::string_view volName, VolLinkAttributeType vtype,
                                       FidMsg* fid, TovClntFileAttr* fattr, const FidMsg* pfid) {
  uint32_t cid = 0;
  if (int err = cidCache().GetCidForVolume(volName, vtype, &cid, pfid)) return err;
  *fid = VolumeRootFid(cid);
  return fattr != nullptr ? GetAttr(*fid, fattr) : 0;
}

void TovClient::DeletePathFromCache(std::string_view path) {
  FidMsg fid;
  // The cache entry yields the FID to invalidate, so a path that is not cached leaves the inode
  // table alone.
  if (fidCache().DeleteFidCacheEntry(path, &fid)) itab().Invalidate(fid, /*force=*/true);
}

}  // namespace tovi::fs
