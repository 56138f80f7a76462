// The natives of ToviClient that remove, rename, read links and change attributes by path.

#include <optional>
#include <string>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/user_names.h"
#include "fs/client/path.h"
#include "fs/client/strerror.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/compression_names.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/removal.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// The mask bit of setattr that makes the path a file id; it goes no further.
constexpr int kFidPathBit = 0x400;

// The directory of an entry, and the entry. Trailing slashes are no part of the name, and a path
// that names no entry ("", "/", "d/.", "d/..") or has no directory is refused.
std::optional<PathSplit> EntryOf(std::string_view path) {
  // "/a/b//" is split as the parent /a and the name b. A bare "b" has no slash, hence no
  // directory, and gives nothing, which the natives report as EINVAL.
  const PathSplit split = SplitPath(StripTrailingSlashes(path));
  if (!split.hasSlash || !split.NamesAnEntry()) return std::nullopt;
  return split;
}

// Finds the entry first, since its type picks the request: whatever is not a directory is
// unlinked, and `recursive` counts for directories alone. A failure to find it returns before
// ForgetRemoved, which needs the directory that was found.
int RemoveEntry(TovClient& client, std::string_view path, const PathSplit& split, bool recursive,
                std::string* trailPath) {
  RemovalTarget target;
  if (int err = FindRemovalTarget(client, path, split, trailPath, kTraceSource, &target)) {
    return err;
  }
  int err;
  if (target.fattr.fileType != FTDirectory) {
    TRACE(Debug, "remove: File %s", path);
    err = client.Unlink(target.parent, split.name);
  } else if (recursive) {
    TRACE(Debug, "remove: Dir %s, doing recursive rmdir", path);
    err = client.Rmdirs(target.parent, split.name);
  } else {
    TRACE(Debug, "remove: Dir %s, doing non-recursive rmdir", path);
    err = client.Rmdir(target.parent, split.name);
  }
  ForgetRemoved(client, path, target.parent, err, kTraceSource);
  return err;
}

// Works in passes of up to three lookups and one rename: the source's directory, then the
// destination as a directory, then, failing that, the destination's parent. Only a stale answer
// from the rename itself starts a second pass; an error from a lookup that must succeed is
// returned at once.
int RenameEntry(TovClient& client, std::string_view src, std::string_view dst,
                const PathSplit& from, const PathSplit& to, std::string* trailPath) {
  for (bool retried = false;; retried = true) {
    FidMsg srcParent;
    if (int err = LookupParent(client, from, trailPath, &srcParent)) {
      TRACE(Debug, "rename: File %s, LookupFid rpc error = %lld", src, err);
      return err;
    }
    // Onto a directory, the entry moves into it under its own name.
    FidMsg dstParent;
    std::string_view newName = from.name;
    TovClntFileAttr dstAttr;
    // A failed lookup is no error here, as the destination need not exist. Moving /a/f to /c/b
    // gives the directory /c/b and the name f if /c/b is a directory; otherwise the second lookup
    // fills dstParent with /c and the name becomes b.
    if (client.LookupFid(dst, &dstParent, {.resolveLast = true, .fattr = &dstAttr}) != 0 ||
        dstAttr.fileType != FTDirectory) {
      newName = to.name;
      // The trail of the destination goes to a local string, so that trailPath speaks only for the
      // source.
      std::string ignored;
      if (int err = client.LookupFid(to.parent, &dstParent,
                                     {.resolveLast = true, .trailpath = &ignored})) {
        TRACE_AT(err == kErrCrossCluster ? TraceLevel::Debug : TraceLevel::Err,
                 "rename: File %s, LookupFid rpc error = %lld", dst, err);
        return err;
      }
    }
    TRACE(Debug, "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu", src, dst,
          srcParent, dstParent);
    const int err = client.Rename(srcParent, dstParent, from.name, newName);
    if (err == 0) {
      // Both paths may have cached entries that the move made untrue: src no longer names the
      // entry, and dst may have named something else.
      client.fidCache().PurgeFidCacheEntries({src, dst});
      return 0;
    }
    // A first stale answer, such as 116, drops src from the path cache and runs the lookups again;
    // a second one is returned to the caller.
    if (!Stale(err) || retried) {
      TRACE(Debug, "rename: file %s, errno %lld", src, err);
      return err;
    }
    client.DeletePathFromCache(src);
  }
}

// The record of a setattr call. A bit that selects the owner, the group or the mode needs its
// value: without one the call is refused, not sent.
int SetattrRecord(JNIEnv* env, jint mask, jstring user, jstring group, jlong mtime, jlong atime,
                  jint mode, jshort replication, jboolean canCompress, jstring compressionName,
                  jlong chunkSize, jboolean wireSecurityEnabled, TovClntFileAttr* fattr) {
  fattr->mask = mask & ~kFidPathBit;
  fattr->uid = TovClntFileAttr::kNotGiven;
  fattr->gid = TovClntFileAttr::kNotGiven;
  // A name that is given is resolved whether or not the mask selects it, so a failure of GetUid
  // ends the call even without UserBit.
  if (user != nullptr) {
    const JavaString name(env, user);
    uid_t uid = 0;
    if (!name.ok()) {
      TRACE(Err, "GetUid failed, could not get username from java string ");
      return -1;
    }
    if (int err = GetUid(name.c_str(), &uid)) return err;
    fattr->uid = static_cast<int>(uid);
  }
  if (group != nullptr) {
    const JavaString name(env, group);
    gid_t gid = 0;
    if (!name.ok()) {
      TRACE(Err, "GetGid failed, could not get groupname from java string ");
      return -1;
    }
    if (int err = GetGid(name.c_str(), &gid)) return err;
    fattr->gid = static_cast<int>(gid);
  }
  if (compressionName != nullptr) {
    const JavaString name(env, compressionName);
    if (!name.ok()) {
      TRACE(Err, "GetCompressionId failed, could not get name from java string ");
      return -1;
    }
    if (int err = CompressionId(name.view(), &fattr->compressorType)) return err;
  }
  // Checked before the casts to unsigned, whatever the mask selects: an mtime of -1 would
  // otherwise become 18446744073709551615.
  if (mtime < 0 || atime < 0 || chunkSize < 0) return EINVAL;
  fattr->mtime = static_cast<uint64_t>(mtime);
  fattr->atime = static_cast<uint64_t>(atime);
  fattr->canCompress = canCompress != JNI_FALSE;
  fattr->wireSecurityEnabled = wireSecurityEnabled != JNI_FALSE;
  fattr->chunkSize = static_cast<uint64_t>(chunkSize);
  fattr->replication = replication;
  fattr->mode = mode;
  // With UserBit set and a null user, uid still holds the kNotGiven set at the start, and the
  // result is EINVAL. The mode is a plain number with no null, so its own value says that it is
  // absent.
  if (((mask & UserBit) && fattr->uid == TovClntFileAttr::kNotGiven) ||
      ((mask & GroupBit) && fattr->gid == TovClntFileAttr::kNotGiven) ||
      ((mask & ModeBit) && mode == TovClntFileAttr::kNotGiven)) {
    return EINVAL;
  }
  return 0;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_remove(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jpath, jboolean recursive,
                                                              jobject errorValue,
                                                              jobject userInfo) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "remove failed, could not get path name ");
      error.Fill(EINVAL);
      return -1;
    }
    TRACE(Debug, " -- Enter JNI remove -- %s", path.view());
    // Only traced here: EntryOf refuses the empty path, and err becomes EINVAL below.
    if (path.view().empty()) TRACE(Err, "remove failed, invalid path, path name length of 0");
    TovClient& client = *ClientOf(clntPtr);
    const auto split = EntryOf(path.view());
    std::string trailPath;
    // The user is set before the lookups begin. err can be 0 only if split has a value, which is
    // what makes *split below valid.
    int err = split ? SetThreadUser(env, &client, userInfo) : EINVAL;
    if (err == 0) {
      // The path is stripped as EntryOf stripped it, so that /a/b/ and /a/b drop the same path
      // from the cache.
      err = RemoveEntry(client, StripTrailingSlashes(path.view()), *split, recursive != JNI_FALSE,
                        &trailPath);
    }
    TRACE(Debug, " -- Exit JNI remove -- %s", path.view());
    error.Fill(err, trailPath);
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_rename(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jsrc, jstring jdst,
                                                              jobject errorValue,
                                                              jobject userInfo) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const ErrorValue error(env, errorValue);
    const JavaString src(env, jsrc);
    const JavaString dst(env, jdst);
    if (!src.ok() || !dst.ok() || clntPtr == 0) {
      TRACE(Err, "rename failed, could not get name");
      error.Fill(-1);
      return -1;
    }
    TRACE(Debug, " -- Enter JNI rename -- %s <-> %s", src.view(), dst.view());
    if (src.view().empty()) {
      TRACE(Err, "rename failed, invalid source, NULL source path name");
    } else if (dst.view().empty()) {
      TRACE(Err, "rename failed, invalid destination, NULL destination path name");
    }
    TovClient& client = *ClientOf(clntPtr);
    // RenameEntry uses both paths whole, in the lookup of dst and as cache paths, so they are
    // stripped here and not only inside EntryOf.
    const std::string_view from = StripTrailingSlashes(src.view());
    const std::string_view to = StripTrailingSlashes(dst.view());
    const auto fromSplit = EntryOf(from);
    const auto toSplit = EntryOf(to);
    std::string trailPath;
    // One refused path refuses the call before the user is set or a lookup made, and err 0 means
    // that both splits have a value.
    int err = fromSplit && toSplit ? SetThreadUser(env, &client, userInfo) : EINVAL;
    if (err == 0) err = RenameEntry(client, from, to, *fromSplit, *toSplit, &trailPath);
    TRACE(Debug, " -- Exit JNI rename -- ");
    error.Fill(err, trailPath);
    return err;
  });
}

// Looks the path up, reads the link by its file id, and returns the text only if both succeeded;
// otherwise the result is null.
JNIEXPORT jstring JNICALL Java_com_tovi_fs_jni_ToviClient_readlink(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring jpath,
                                                                   jobject errorValue) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "readlink failed, could not get path name");
      return nullptr;
    }
    TRACE(Debug, " -- Enter JNI readlink -- %s", path.view());
    if (path.view().empty()) TRACE(Err, "readlink failed, invalid path, path name length of 0");
    TovClient& client = *ClientOf(clntPtr);
    std::string trailPath;
    std::string target;
    int err = path.view().empty() ? EINVAL : 0;
    // An empty path arrives here with EINVAL and so skips the loop, but still reaches the trace
    // and the filling of the error below.
    for (bool retried = false; err == 0;) {
      FidMsg fid;
      err = client.LookupFid(path.view(), &fid, {.trailpath = &trailPath});
      if (err != 0) {
        TRACE(Debug, "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)",
              path.view(), STRERROR(err), err);
        break;
      }
      err = client.Readlink(fid, &target);
      if (!Stale(err) || retried) break;
      client.DeletePathFromCache(path.view());
      retried = true;
      // The loop runs only while err is 0, so the stale code is cleared to allow the second pass.
      err = 0;
    }
    // kErrCrossCluster is left out of the error trace; it is handed to the caller together with
    // trailPath.
    if (err != 0 && err != kErrCrossCluster) {
      TRACE(Err, "readlink failed for file %s, rpc error %s(%lld)", path.view(), STRERROR(err),
            err);
    }
    TRACE(Debug, " -- Exit JNI readlink -- ");
    error.Fill(err, trailPath);
    return err == 0 ? NewJavaString(env, target) : nullptr;
  });
}

// Sets the user and builds the record before the path is looked up, so a refused value never gets
// as far as SetAttr. A failure in these steps keeps the loop from running, and its code is
// reported at the end.
JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_setattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jint mask, jstring user, jstring group,
    jlong mtime, jlong atime, jint mode, jshort replication, jboolean canCompress,
    jstring compressionName, jlong chunkSize, jboolean wireSecurityEnabled, jobject errorValue,
    jobject userInfo) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "setattr failed, could not get name");
      return -1;
    }
    TRACE(Debug, " -- Enter JNI setattr -- %s", path.view());
    if (path.view().empty()) TRACE(Err, "setattr failed, invalid path, path name length of 0");
    TovClient& client = *ClientOf(clntPtr);
    const bool byFid = (mask & kFidPathBit) != 0;
    FidMsg fid;
    TovClntFileAttr fattr;
    std::string trailPath;
    int err = path.view().empty() ? EINVAL : SetThreadUser(env, &client, userInfo);
    // With kFidPathBit the text in jpath is a file id, parsed once here; the loop then does no
    // lookup and trailPath stays empty.
    if (err == 0 && byFid) err = CreateFidFromStr(path.view(), &fid);
    if (err == 0) {
      err = SetattrRecord(env, mask, user, group, mtime, atime, mode, replication, canCompress,
                          compressionName, chunkSize, wireSecurityEnabled, &fattr);
    }
    TRACE(Debug, "setattr: File %s, mode %o", path.view(), mode);
    for (bool retried = false; err == 0;) {
      // Without a new mode the change is to a symbolic link itself, with one to its target.
      if (!byFid) {
        // Only the value of mode decides whether the link is followed, not ModeBit in the mask. A
        // second pass sends the same record but looks the file id up anew.
        err = client.LookupFid(
            path.view(), &fid,
            {.resolveLast = mode != TovClntFileAttr::kNotGiven, .trailpath = &trailPath});
        if (err != 0) {
          TRACE(Debug, "setattr: File %s, LookupFid rpc error = %lld", path.view(), err);
          break;
        }
      }
      err = client.SetAttr(fid, fattr);
      // A stale answer for a file id that the caller gave is final, since there is no path to drop
      // and walk again.
      if (byFid || !Stale(err) || retried) break;
      client.DeletePathFromCache(path.view());
      retried = true;
      err = 0;
    }
    if (err != 0 && err != kErrCrossCluster) {
      TRACE(Err, "setattr failed for file %s, %s(%lld)", path.view(), STRERROR(err), err);
    }
    TRACE(Debug, " -- Exit JNI setattr -- %s", path.view());
    error.Fill(err, trailPath);
    return err;
  });
}
