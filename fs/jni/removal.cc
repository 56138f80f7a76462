/*
 * Turns a path into the directory, entry and attributes that a removal needs, and brings the
 * client's caches up to date afterwards. FindRemovalTarget resolves the directory through
 * LookupParent on each pass of its loop, looks the name up under it, and fetches the attributes
 * apart only if that lookup gave no valid ones. ForgetRemoved comes after the removal and takes
 * its result and the directory found here.
 */
#include "fs/jni/removal.h"

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/strerror.h"
#include "fs/common/errors.h"
#include "fs/jni/handles.h"

namespace tovi::fs {

int LookupParent(TovClient& client, const PathSplit& split, std::string* trailPath,
                 FidMsg* parent) {
  const int err =
      client.LookupFid(split.parent, parent, {.resolveLast = true, .trailpath = trailPath});
  // The lookup's trail covers the directory alone, so the name is joined on: a trail /x/d and the
  // name f become /x/d/f.
  if (err == kErrCrossCluster && trailPath != nullptr) {
    *trailPath = JoinPath(*trailPath, split.name);
  }
  return err;
}

int FindRemovalTarget(TovClient& client, std::string_view path, const PathSplit& split,
                      std::string* trailPath, TraceSource source, RemovalTarget* target) {
  // Each flag allows one retry of its own step, so the loop makes three passes at most.
  bool lookupRetried = false;
  bool attrRetried = false;
  for (;;) {
    if (int err = LookupParent(client, split, trailPath, &target->parent)) {
      TRACE_AS(source, TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %lld", path, err);
      return err;
    }
    target->fattr = TovClntFileAttr();
    int err = client.LookupFid(split.name, &target->fid,
                               {.startFid = &target->parent, .fattr = &target->fattr});
    if (Stale(err) && !lookupRetried) {
      lookupRetried = true;
      client.DeletePathFromCache(path);
      client.DeletePathFromCache(split.parent);
      continue;
    }
    if (err != 0) {
      TRACE_AS(source, TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %s(%lld)", path,
               STRERROR(err), err);
      return err;
    }
    if (target->fattr.valid) return 0;

    err = client.GetAttr(target->fid, &target->fattr);
    if (Stale(err) && !attrRetried) {
      attrRetried = true;
      client.DeletePathFromCache(path);
      continue;
    }
    if (err != 0) {
      TRACE_AS(source, TraceLevel::Err, "remove failed for file %s, Getattr rpc error, %s(%lld)",
               path, STRERROR(err), err);
    }
    return err;
  }
}

void ForgetRemoved(TovClient& client, std::string_view path, const FidMsg& parent, int err,
                   TraceSource source) {
  if (err == 0) {
    client.fidCache().PurgeFidCacheEntries({path});
  } else {
    TRACE_AS(source, TraceLevel::Err, "remove: File %s, rpc error, %s(%lld)", path, STRERROR(err),
             err);
  }
  // A failed removal invalidates the directory's attributes too.
  client.itab().Invalidate(parent, false);
}

}  // namespace tovi::fs
