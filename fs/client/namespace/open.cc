// Opening a file: finding its FID and attributes, and taking a reference to its inode. The servers
// are not told.

#include <algorithm>
#include <cerrno>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/namespace/failure_trace.h"
#include "fs/client/namespace/path_walk.h"
#include "fs/client/path.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr int kOwnerShift = 6;
constexpr int kGroupShift = 3;

// A path that is not cached, but whose directory is, takes only a walk of its last name.
bool FindCachedParent(FidCache& cache, std::string_view path, FidMsg* parent) {
  // A path that is cached itself is left to LookupFid, which looks in the cache first.
  if (FidMsg own; cache.GetFidFromCache(path, &own)) return false;
  TRACE(Debug, ">Open: file %s not found in cache", path);

  const PathSplit split = SplitPath(path);
  if (!split.hasSlash) return false;
  if (cache.GetFidFromCache(split.parent, parent)) return true;
  TRACE(Debug, ">Open: parent dir %s not found in cache", split.parent);
  return false;
}

int FindFile(TovClient& client, std::string_view path, TovClntFileAttr* fattr,
             std::string* trailpath) {
  // The short walk below sees only the last name, so its own length test would miss a whole path
  // that is too long.
  if (path.size() > kMaxPathLength) return ENAMETOOLONG;

  FidMsg fid;
  if (FidMsg parent; FindCachedParent(client.fidCache(), path, &parent)) {
    const PathSplit split = SplitPath(path);
    PathWalk walk(
        client, {.resolveLast = true, .startFid = &parent, .fattr = fattr, .trailpath = trailpath});
    const int err = walk.Run(split.name, &fid);
    // A walk with a startFid adds nothing to the path cache, so the entry is made here, under the
    // whole path. After a symbolic link there is none, since a later lookup that wants the link
    // would be given its target.
    if (err == 0 && !walk.EndedInSymlink()) client.fidCache().CreateFidCacheEntry(path, fid);
    if (err != ESTALE) return err;
    // ESTALE means that the cached parent is out of date. Its entry is dropped, and the whole path
    // is looked up anew.
    client.DeletePathFromCache(split.parent);
  }
  return client.LookupFid(path, &fid,
                          {.resolveLast = true, .fattr = fattr, .trailpath = trailpath});
}

}  // namespace

// Just one set of bits counts: the owner's, else the group's, else the others'. An owner who lacks
// a right does not get it through the group. With mode 0640, the owner has 0640 >> 6 = 6, read and
// write; a member of the group has 0640 >> 3 = 064, whose last digit, 4, allows reading only.
bool TovClient::CheckUserAccess(const TovClntFileAttr& fattr, AccessCheckType access) {
  if (access == NO_ACCESS_CHECK) return true;

  const Identity& user = ThreadIdentity();
  int permissions = fattr.mode;
  if (user.uid == static_cast<uid_t>(fattr.uid)) {
    permissions >>= kOwnerShift;
  } else if (std::ranges::count(user.groups, static_cast<gid_t>(fattr.gid)) > 0) {
    permissions >>= kGroupShift;
  }
  // A value that is neither read nor write is tested as execute.
  const bool readOrWrite = access == READ_ACCESS_CHECK || access == WRITE_ACCESS_CHECK;
  return (permissions & (readOrWrite ? access : EXECUTE_ACCESS_CHECK)) != 0;
}

// The steps that return errors come before CreateOrUpdate, so a failed Open takes no reference and
// leaves *inode as it was. FindFile hands back no FID of its own; the walk has put it in fattr.
int TovClient::Open(std::string_view path, InodeRef* inode, const OpenOptions& options) {
  TRACE(Debug, ">Open: file %s", path);
  TovClntFileAttr fattr;
  if (int err = FindFile(*this, path, &fattr, options.trailpath)) {
    TRACE_AT(LookupFailureLevel(err), "Open failed for file %s, LookupFid error %s(%lld)", path,
             STRERROR(err), err);
    return err;
  }
  // Tested before the type, so a directory that the user may not access gives EACCES and not
  // EINVAL.
  if (!CheckUserAccess(fattr, options.access)) {
    TRACE(Err, "User does not have access to open file %s", path);
    return EACCES;
  }
  if (options.failIfNotRegular && fattr.fileType != FTRegular && fattr.fileType != FTSymlink) {
    TRACE(Err, "Open failed for file %s, attempt to open a %s", path, FileKindName(fattr.fileType));
    return EINVAL;
  }

  *inode = itab().CreateOrUpdate(fattr.fid, {.fattr = &fattr, .getRef = true});
  (*inode)->SetName(path);
  TRACE(Debug, "<Open: File %s, chunksize %llu, allocated inode %p", path, fattr.chunkSize,
        inode->get());
  return 0;
}

int TovClient::OpenFid(const FidMsg& pfid, std::string_view file, std::span<const uint64_t> ipPorts,
                       InodeRef* inode) {
  TRACE(Debug, ">OpenFid: file %s, pfid %llu.%llu.%llu, numIps %lld", file, pfid, ipPorts.size());
  // Done before the lookup, whose first request is for this container.
  AddIpsToCache(pfid.cid(), ipPorts);

  FidMsg fid;
  TovClntFileAttr fattr;
  // resolveLast stays false, so a symbolic link as the last name is not followed and fails the
  // type test below with EINVAL.
  if (int err = LookupFid(file, &fid, {.startFid = &pfid, .fattr = &fattr})) {
    TRACE_AT(LookupFailureLevel(err), "OpenFid failed for file %s, LookupFid error %s(%lld)", file,
             STRERROR(err), err);
    return err;
  }
  if (fattr.fileType != FTRegular) {
    TRACE(Err, "OpenFid failed for file %s, attempt to open a %s", file,
          FileKindName(fattr.fileType));
    return EINVAL;
  }

  *inode = itab().CreateOrUpdate(fid, {.fattr = &fattr, .getRef = true});
  TRACE(Debug, "<OpenFid: file %s, pfid %llu.%llu.%llu, allocated inode %p", file, pfid,
        inode->get());
  return 0;
}

// Opens without a lookup or an access check. The inode is described by the caller's two sizes as a
// regular file, and the other attributes keep their defaults, so the caller must already know that
// the FID is such a file.
InodeRef TovClient::OpenFidWithParams(const FidMsg& fid, std::span<const uint64_t> ipPorts,
                                      uint64_t chunkSize, uint64_t fileSize) {
  TRACE(Debug, ">OpenFid: Fid %llu.%llu.%llu, chunksize %llu, filesize %llu", fid, chunkSize,
        fileSize);
  AddIpsToCache(fid.cid(), ipPorts);

  TovClntFileAttr fattr;
  fattr.chunkSize = chunkSize;
  fattr.fileSize = fileSize;
  fattr.fileType = FTRegular;
  fattr.fid = fid;
  InodeRef inode =
      itab().CreateOrUpdate(fid, {.fattr = &fattr, .getRef = true, .updateIfCreated = true});
  TRACE(Debug, "<OpenFid: Fid %llu.%llu.%llu, chunksize %llu,filszie %llu, allocated inode %p", fid,
        chunkSize, fileSize, inode.get());
  return inode;
}

}  // namespace tovi::fs
