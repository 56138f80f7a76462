/*
 * Looks up, lists, creates, removes and renames names, and turns the client's attributes into the
 * C structure hdfsFileInfo. Most operations share one loop: look up a FID through a Target, repeat
 * in the next cluster if a link crosses over, then act on the FID, and on a stale error drop the
 * path from the FID cache and try once more. Renaming keeps to the caller's cluster instead.
 * Results for C callers are allocated with malloc or calloc, and a failure gives back what was
 * allocated so far. Some functions return a positive error, others return null with `errno` or an
 * error argument.
 */
#include "fs/libhdfs/namespace_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/user_names.h"
#include "fs/client/path.h"
#include "fs/client/strerror.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/api_support.h"
#include "fs/libhdfs/entry_checks.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(LibHdfsApiSupport, FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_CC);

constexpr std::string_view kClusterPrefix = "/tovi/";
constexpr uint64_t kMillisPerSecond = 1000;

// Copies by length, since a view need not end in a null, and uses malloc so that `free` can
// release the copy. Returns null when memory runs out.
char* CopyText(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Returns 0 or ENOMEM, leaving nothing allocated then.
int FillFileInfo(const TovClient& client, std::string_view name, const TovClntFileAttr& fattr,
                 bool needSlashTovi, hdfsFileInfo* info) {
  *info = {};
  const std::string shown = needSlashTovi && !name.starts_with(kClusterPrefix)
                                ? std::string(kClusterPrefix) + client.ClusterName() + "/" += name
                                : std::string(name);
  info->mName = CopyText(shown);
  info->mOwner = CopyText(GetUserName(fattr.uid));
  info->mGroup = CopyText(GetGroupName(fattr.gid));
  // The three copies are checked together: freeing a null is harmless, so it does not matter which
  // of them failed.
  if (info->mName == nullptr || info->mOwner == nullptr || info->mGroup == nullptr) {
    FreeFileInfoTexts(info);
    return ENOMEM;
  }
  // Whatever is not a directory is reported as a file, a symbolic link included.
  info->mKind = fattr.fileType == FTDirectory ? kObjectKindDirectory : kObjectKindFile;
  info->mSize = static_cast<tOffset>(fattr.fileSize);
  // Milliseconds become whole seconds and the rest is cut off: 1999 gives 1.
  info->mLastMod = static_cast<tTime>(fattr.mtime / kMillisPerSecond);
  info->mLastAccess = static_cast<tTime>(fattr.atime / kMillisPerSecond);
  info->mReplication = static_cast<short>(fattr.replication);
  info->mBlockSize = static_cast<tOffset>(fattr.chunkSize);
  info->mPermissions = static_cast<short>(fattr.mode);
  return 0;
}

// The parent directory of a path, found from the root.
int LookupParent(Target& target, FidMsg* parentFid) {
  int err = 0;
  do {
    // Split on each pass, because a crossing changes the path.
    const PathSplit split = SplitPath(target.path());
    // A parent named by a symbolic link is the directory that it leads to.
    err = Positive(target.client().LookupFid(split.parent, parentFid,
                                             {.resolveLast = true, .trailpath = target.trail()}));
    // Only the parent was looked up, so the last name has to be added to the trail path. On return
    // the target still holds the full path, and callers must split it again to get the name that
    // belongs to `parentFid`.
    if (target.Crossed(err, split.name)) continue;
    break;
  } while (true);
  return err;
}

}  // namespace

// Frees the texts but not the structure, which may be an element of an array. The pointers are
// cleared, so a second call does nothing.
void FreeFileInfoTexts(hdfsFileInfo* info) {
  std::free(info->mName);
  std::free(info->mOwner);
  std::free(info->mGroup);
  info->mName = info->mOwner = info->mGroup = nullptr;
}

// Fills the attributes and the FID of the name. A final symbolic link is not followed, so a link
// is described itself. Returns 0 or a positive error.
int lookupattr(TovClient* client, const char* name, bool /*needSlashTovi*/, TovClntFileAttr* fattr,
               FidMsg* fid) {
  Target target(*client, name);
  bool retried = false;
  while (true) {
    int err = Positive(target.client().LookupFid(
        target.path(), fid, {.resolveLast = false, .fattr = fattr, .trailpath = target.trail()}));
    if (target.Crossed(err)) continue;
    if (err != 0) {
      TRACE(Debug, "lookupattr: File %s, LookupFid rpc error = %lld", name, err);
      return err;
    }
    // The lookup may already have brought the attributes along, which saves the second call.
    if (fattr->valid) return 0;

    err = Positive(target.client().GetAttr(*fid, fattr));
    if (err == 0) return 0;
    // Goes back to the lookup, not just to GetAttr, because it is the FID that may be out of date.
    if (IsStale(err) && !retried) {
      retried = true;
      target.client().DeletePathFromCache(target.path());
      continue;
    }
    TRACE(Err, "lookupattr failed for file %s, rpc error %s(%lld)", name, STRERROR(err), err);
    return err;
  }
}

// For callers that need only the result code; the attributes and the FID are dropped.
int lookupattr(TovClient* client, const char* name, bool needSlashTovi) {
  TRACE(Debug, " -- Enter libhdfs lookupattr -- %s", name);
  TovClntFileAttr fattr;
  FidMsg fid;
  const int err = lookupattr(client, name, needSlashTovi, &fattr, &fid);
  TRACE(Debug, " -- Exit libhdfs lookupattr -- %s", name);
  return err;
}

hdfsFileInfo* createHdfsFileInfo(TovClient* client, const char* name, const TovClntFileAttr& fattr,
                                 bool needSlashTovi) {
  auto* info = static_cast<hdfsFileInfo*>(std::calloc(1, sizeof(hdfsFileInfo)));
  if (info == nullptr || FillFileInfo(*client, name, fattr, needSlashTovi, info) != 0) {
    // FillFileInfo leaves no text behind when it fails, so the structure is all there is to free,
    // and it may itself be null.
    std::free(info);
    errno = ENOMEM;
    return nullptr;
  }
  return info;
}

hdfsFileInfo* getattr(TovClient* client, const char* name, bool needSlashTovi) {
  TRACE(Debug, " -- Enter libhdfs getattr -- %s", name);
  TovClntFileAttr fattr;
  FidMsg fid;
  hdfsFileInfo* info = nullptr;
  if (const int err = lookupattr(client, name, needSlashTovi, &fattr, &fid)) {
    // The lookup returns its error, while this function's caller expects null and `errno`;
    // createHdfsFileInfo sets `errno` itself.
    errno = err;
  } else {
    info = createHdfsFileInfo(client, name, fattr, needSlashTovi);
  }
  TRACE(Debug, " -- Exit libhdfs getattr -- %s", name);
  return info;
}

// Reads the whole directory first and then converts it into one array, whose length goes to
// `*numEntries`. The result is all or nothing: null comes with `*perr` set and a count of 0.
hdfsFileInfo* readdirplus(TovClient* client, const char* name, bool showVols, bool needSlashTovi,
                          bool showHidden, int* numEntries, int* perr) {
  TRACE(Debug, " -- Enter libhdfs readdirplus -- %s", name);
  *numEntries = 0;
  *perr = 0;

  Target target(*client, name);
  std::vector<TovClntFileAttr> entries;
  bool retried = false;
  while (true) {
    FidMsg dirFid;
    // A final link is followed here, so listing a link to a directory lists that directory.
    int err = Positive(target.client().LookupFid(
        target.path(), &dirFid, {.resolveLast = true, .trailpath = target.trail()}));
    if (target.Crossed(err)) continue;
    if (err != 0) {
      TRACE(Debug, "readdirplus: LookupFid rpc failed for dir %s, error = %lld", name, err);
      *perr = err;
      return nullptr;
    }
    // A failed attempt may have left entries behind, which the retry would otherwise report twice.
    entries.clear();
    err = Positive(target.client().ReaddirPlus(dirFid, target.path(), &entries,
                                               {.showVols = showVols, .showHidden = showHidden}));
    if (err == 0) break;
    if (IsStale(err) && !retried) {
      retried = true;
      target.client().DeletePathFromCache(target.path());
      continue;
    }
    TRACE(Err, "readdirplus failed for dir %s, error = %s(%lld)", name, STRERROR(err), err);
    *perr = err;
    return nullptr;
  }

  // Never empty, so that an empty directory is told from a failure.
  auto* infos = static_cast<hdfsFileInfo*>(
      std::calloc(std::max<size_t>(entries.size(), 1), sizeof(hdfsFileInfo)));
  if (infos == nullptr) {
    TRACE(Err, "readdirplus failed, could not create new object array for dir %s", name);
    *perr = ENOMEM;
    return nullptr;
  }
  // Entries are reported under the name that the caller gave the directory.
  const std::string_view dir = name;
  // Both the number of finished entries and the index of the one being filled. It grows only after
  // success, so the cleanup below frees exactly the finished ones; FillFileInfo has already
  // cleaned up the one that failed.
  int stored = 0;
  for (const TovClntFileAttr& entry : entries) {
    const std::string path = JoinPath(dir.empty() ? "/" : dir, entry.name);
    TRACE(Debug, "readdirplus: name = %s, type = %lld", path, entry.fileType);
    // One path that is too long fails the listing, for the same reason as running out of memory
    // does.
    int err = path.size() > kMaxPathLength ? ENAMETOOLONG : 0;
    if (err == 0) err = FillFileInfo(target.client(), path, entry, needSlashTovi, &infos[stored]);
    if (err != 0) {
      // A listing that lacked an entry would pass for the whole directory.
      TRACE(Err, "readdirplus failed, could not create hdfsFileInfo object for %s", path);
      for (int i = 0; i < stored; ++i) FreeFileInfoTexts(&infos[i]);
      std::free(infos);
      *perr = err;
      return nullptr;
    }
    ++stored;
  }
  *numEntries = stored;
  TRACE(Debug, " -- Exit libhdfs readdirplus -- %s", name);
  return infos;
}

// Creates the directory together with the parents that are missing. Parent and last name go down
// in one call, unlike in create, where the parent is made first and the file after it.
int mkdirs(TovClient* client, const char* name, int mask, int mode, bool compress,
           uint64_t chunkSize, uint64_t* nameSizeInBytes) {
  TRACE(Debug, " -- Enter libhdfs mkdirs -- %s", name);
  Target target(*client, name);
  bool retried = false;
  FidMsg fid;
  int err = 0;
  while (true) {
    const PathSplit split = SplitPath(target.path());
    err = Positive(target.client().TraverseAndCreateDirs(split.parent, split.name, &fid,
                                                         {.mask = mask,
                                                          .mode = mode,
                                                          .compress = compress,
                                                          .chunkSize = chunkSize,
                                                          .createIntermediate = true,
                                                          .trailpath = target.trail(),
                                                          .nameSizeInBytes = nameSizeInBytes}));
    // No name is added here, since the call was given the last name too and its trail path covers
    // the whole rest.
    if (target.Crossed(err)) continue;
    if (IsStale(err) && !retried) {
      retried = true;
      // Drops the parent, the part of the path that existed before and may have been cached with
      // an old FID.
      target.client().DeletePathFromCache(split.parent);
      continue;
    }
    break;
  }
  if (err != 0) {
    TRACE(Err, "mkdirs failed for %s, error %s(%lld)", name, STRERROR(err), err);
  } else {
    TRACE(Debug, "mkdirs created %s, compress = %s, mode = %o, Fid=%llu.%llu.%llu", name,
          compress ? "true" : "false", mode, fid);
  }
  TRACE(Debug, " -- Exit libhdfs mkdirs -- %s", name);
  return err;
}

// Finds the parent, looks up the name in it, and picks the removal call by type. The type has to
// be known first, because files and directories are removed by different calls. Returns 0 or a
// positive error.
int remove(TovClient* client, const char* name, bool recursive) {
  // "/a//" is "/a", and the root has no name to remove.
  Target target(*client, std::string(StripTrailingSlashes(name)));
  // Checked before the first lookup, so that a path such as "/" cannot get as far as a removal.
  if (!SplitPath(target.path()).NamesAnEntry()) {
    TRACE(Err, "remove: File %s, refusing a path without a last name", name);
    return EINVAL;
  }

  // Looking up the name and fetching its attributes may each find an outdated FID, so each has one
  // retry. Both start over from the parent.
  bool lookupRetried = false;
  bool getattrRetried = false;
  FidMsg parentFid;
  int err = 0;
  while (true) {
    if ((err = LookupParent(target, &parentFid)) != 0) {
      TRACE(Debug, "remove: File %s, LookupFid rpc error = %lld", name, err);
      return err;
    }
    // Taken after LookupParent, which may have moved the target to another cluster and path.
    const PathSplit split = SplitPath(target.path());
    TovClntFileAttr fattr;
    FidMsg fid;
    // Starts at the parent's FID with only the last name, so the entry examined is the one in the
    // directory that the removal will use. A link is not followed: the link is removed, not what
    // it leads to.
    err = Positive(target.client().LookupFid(
        split.name, &fid, {.resolveLast = false, .startFid = &parentFid, .fattr = &fattr}));
    if (IsStale(err) && !lookupRetried) {
      lookupRetried = true;
      target.client().DeletePathFromCache(target.path());
      // The FID that is out of date may be the parent's, so that path is dropped too, if there is
      // one.
      if (split.hasSlash) target.client().DeletePathFromCache(split.parent);
      continue;
    }
    if (err != 0) {
      TRACE(Debug, "remove: File %s, LookupFid rpc error = %s(%lld)", name, STRERROR(err), err);
      return err;
    }
    if (!fattr.valid) {
      err = Positive(target.client().GetAttr(fid, &fattr));
      if (IsStale(err) && !getattrRetried) {
        getattrRetried = true;
        target.client().DeletePathFromCache(target.path());
        continue;
      }
      if (err != 0) {
        TRACE(Err, "remove failed for file %s, Getattr rpc error, %s(%lld)", name, STRERROR(err),
              err);
        return err;
      }
    }

    if (fattr.fileType != FTDirectory) {
      TRACE(Debug, "remove: File %s", name);
      err = target.client().Unlink(parentFid, split.name);
    } else if (recursive) {
      TRACE(Debug, "remove: Dir %s, doing recursive rmdir", name);
      err = target.client().Rmdirs(parentFid, split.name);
    } else {
      TRACE(Debug, "remove: Dir %s, doing non-recursive rmdir", name);
      err = target.client().Rmdir(parentFid, split.name);
    }
    err = Positive(err);
    // The removal is sent once and not repeated, whatever its result.
    break;
  }

  if (err == 0) {
    // The name is gone, so a cached FID for it would lead later lookups to an object that no
    // longer exists.
    target.client().fidCache().PurgeFidCacheEntries({target.path()});
  } else {
    TRACE(Err, "remove: File %s, rpc error, %s(%lld)", name, STRERROR(err), err);
  }
  // Done after a failure as well. The inode table is that of the target's client, the cluster in
  // which `parentFid` is valid.
  target.client().itab().Invalidate(parentFid, /*force=*/false);
  TRACE(Debug, " -- Exit libhdfs remove -- %s", name);
  return err;
}

// Looks up both parent directories and sends one request with the two names. No Target is used:
// one request carries both FIDs, so they have to come from the same cluster. Returns 0 or a
// positive error, which is EXDEV if a parent lies in another cluster.
int rename(TovClient* client, const char* srcp, const char* dstp) {
  TRACE(Debug, " -- Enter libhdfs rename -- %s <-> %s", srcp, dstp);
  const PathSplit src = SplitPath(srcp);
  bool retried = false;
  int err = 0;
  while (true) {
    // The new name would be resolved in the wrong cluster.
    const auto local = [](int lookupErr) {
      return lookupErr == kErrCrossCluster ? EXDEV : lookupErr;
    };
    FidMsg srcParentFid;
    err = local(Positive(client->LookupFid(src.parent, &srcParentFid, {.resolveLast = true})));
    if (err != 0) {
      TRACE(Debug, "rename: File %s, LookupFid rpc error = %lld", srcp, err);
      break;
    }

    FidMsg dstParentFid;
    TovClntFileAttr dstAttr;
    std::string_view newName;
    // An existing directory as destination takes the source in under its own name: "/a/f" to "/b"
    // becomes "/b/f". If "/b" is a file or does not exist, the new name is "b" in "/". An error of
    // this first lookup is not reported, since a destination that is not there is the usual case;
    // the lookup of its parent below decides.
    if (client->LookupFid(dstp, &dstParentFid, {.resolveLast = true, .fattr = &dstAttr}) == 0 &&
        dstAttr.fileType == FTDirectory) {
      newName = src.name;
    } else {
      const PathSplit dst = SplitPath(dstp);
      newName = dst.name;
      // Overwrites whatever the first attempt left in `dstParentFid`.
      err = local(Positive(client->LookupFid(dst.parent, &dstParentFid, {.resolveLast = true})));
      if (err != 0) {
        TRACE(Debug, "rename: File %s, LookupFid rpc error = %lld", dstp, err);
        break;
      }
    }
    TRACE(Debug, "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu", src.name,
          newName, srcParentFid, dstParentFid);

    err = Positive(client->Rename(srcParentFid, dstParentFid, src.name, newName));
    if (err == 0) {
      // Both names are purged: the old one no longer exists, and the new one may have been cached
      // for a file that was replaced.
      client->fidCache().PurgeFidCacheEntries({srcp, dstp});
      break;
    }
    // The next pass looks up both parents again and decides anew whether the destination is a
    // directory.
    if (IsStale(err) && !retried) {
      retried = true;
      client->DeletePathFromCache(srcp);
      continue;
    }
    TRACE(Debug, "rename: file %s, errno %lld", srcp, err);
    break;
  }
  TRACE(Debug, " -- Exit libhdfs rename -- ");
  return err;
}

// Returns the link's text as it is stored, unresolved, in memory that the caller frees, or null
// with `errno`.
char* readlink(TovClient* client, const char* path) {
  // Asked here, before the trace, since this function does its own check for a forked child.
  if (RefusedInForkedChild()) return nullptr;
  TRACE(Debug, " -- Enter libhdfs readlink -- File %s", path);
  Target target(*client, path);
  bool retried = false;
  char* result = nullptr;
  while (true) {
    FidMsg fid;
    // The last name must not be followed, or the lookup would return what the link leads to
    // instead of the link. Links earlier in the path are still crossed.
    int err = Positive(target.client().LookupFid(
        target.path(), &fid, {.resolveLast = false, .trailpath = target.trail()}));
    if (target.Crossed(err)) continue;
    if (err != 0) {
      TRACE(Debug, "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)", path,
            STRERROR(err), err);
      errno = err;
      break;
    }
    std::string text;
    err = Positive(target.client().Readlink(fid, &text));
    if (err == 0) {
      // The text was read, but a failed copy still has to be told apart from success, so `errno`
      // is set along with the null.
      if ((result = CopyText(text)) == nullptr) errno = ENOMEM;
      break;
    }
    // The FID may have come from an old cache entry; one fresh lookup is allowed before the error
    // is reported.
    if (IsStale(err) && !retried) {
      retried = true;
      target.client().DeletePathFromCache(target.path());
      continue;
    }
    TRACE(Err, "readlink failed for file %s, rpc error %s(%lld)", path, STRERROR(err), err);
    errno = err;
    break;
  }
  TRACE(Debug, " -- Exit libhdfs readlink -- File %s", path);
  return result;
}

}  // namespace tovi::fs
