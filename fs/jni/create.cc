// The natives of ToviClient that make files, directories and symbolic links by path.

#include <string>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/path.h"
#include "fs/client/strerror.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// The path's directory and the entry to make in it. Only a path with a slash and a name after
// its last one names an entry.
std::optional<PathSplit> EntryOf(std::string_view path) {
  const PathSplit split = SplitPath(path);
  if (!split.hasSlash || !split.NamesAnEntry()) return std::nullopt;
  return split;
}

// Finds, or makes, the directory of a new entry. With a path that leaves the cluster the trail
// path ends with the entry's own name.
int EnsureParent(TovClient& client, const PathSplit& split, const MkdirOptions& options,
                 FidMsg* parent) {
  // With an empty second argument the call stops at the parent itself; mkdirs passes the entry's
  // name there instead. That is why the name has to be joined to the trail path here and not in
  // mkdirs.
  const int err = Positive(client.TraverseAndCreateDirs(split.parent, "", parent, options));
  if (err == kErrCrossCluster && options.trailpath != nullptr) {
    *options.trailpath = JoinPath(*options.trailpath, split.name);
  }
  return err;
}

// The text from the last slash of a path on, or "(nil)" when it has none.
std::string_view LastSlashOn(std::string_view path) {
  // Serves only the traces: "/a/b" gives "/b", and "b" gives "(nil)". The result points into
  // `path`, so it must not outlive it.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "(nil)" : path.substr(slash);
}

// The two fields are independent. Opening an existing file again gives an inode together with
// EEXIST, so a non-zero `err` does not mean that there is no inode.
struct Created {
  InodeRef inode;
  int err = 0;
};

// Makes the file in two steps, first its directory and then the entry in it. If the name is taken
// by a regular file, `overwrite` truncates that file and `append` accepts it as it is; in both
// cases the inode is kept and `err` stays EEXIST.
Created CreateFile(TovClient& client, std::string_view path, const PathSplit& split,
                   const TovClntFileAttr& fattr, const MkdirOptions& parentOptions, bool append,
                   bool overwrite) {
  Created result;
  // The two steps share a single retry. If the parent lookup is stale on the first pass and Create
  // is stale on the second, the second error is returned. `continue` still runs the loop's
  // increment, which sets `retried`.
  for (bool retried = false;; retried = true) {
    // Declared inside the loop, so that a retry starts with a fresh id and not with the one just
    // found stale.
    FidMsg parent;
    result.err = EnsureParent(client, split, parentOptions, &parent);
    if (Stale(result.err) && !retried) {
      // Without this the second pass could meet the same cached entry again and fail in the same
      // way.
      client.DeletePathFromCache(split.parent);
      continue;
    }
    if (result.err != 0) {
      TRACE_AT(result.err == EACCES || result.err == kErrCrossCluster ? TraceLevel::Debug
                                                                      : TraceLevel::Err,
               "create failed, parent mkdir error = %lld", result.err);
      return result;
    }
    TovClntFileAttr existing;
    result.err = Positive(client.Create(parent, split.name, fattr, &result.inode,
                                        {.path = path, .respFattr = &existing}));
    if (Stale(result.err) && !retried) {
      client.DeletePathFromCache(split.parent);
      continue;
    }
    if (result.err == 0) TRACE(Debug, "<ToviClient::create %s, inode %p", path, result.inode.get());
    // Success leaves here as well as every error but EEXIST, so the code below deals only with a
    // name that is already taken.
    if (result.err != EEXIST) return result;

    // The name is taken: by a regular file, which may be opened again, or by anything else.
    const bool regular = result.inode && result.inode->fileType() == FTRegular;
    // Tested before `append`, so a call with both flags set truncates the file.
    if (regular && overwrite) {
      TovClntFileAttr truncate;
      truncate.mask = TruncateBit;
      if (const int err = client.SetAttr(result.inode->primaryFid(), truncate)) {
        TRACE(Err, "Create failed for file %s, it could not be truncated, %s(%lld)", path,
              STRERROR(err), err);
        (void)client.Close(std::move(result.inode));
        // Replaces EEXIST, so that the caller learns why the truncation failed and not merely that
        // the file exists.
        result.err = Positive(err);
      }
      return result;
    }
    if (regular && append) return result;
    TRACE(Err, "Create failed for file %s, it already exists %s", path,
          result.inode && result.inode->fileType() == FTDirectory ? "as a directory" : "");
    // Create can return an inode along with EEXIST. This call is refused, so the inode is closed
    // here and not handed to the caller.
    if (result.inode) (void)client.Close(std::move(result.inode));
    return result;
  }
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

// Returns the inode's address as a number, or 0 when there is none, and reports the error
// separately through `errorValue`. A caller has to look at both, since an existing file opened for
// append or overwrite comes back with its inode and EEXIST.
JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_ToviClient_create(
    JNIEnv* env, jobject, jlong cptr, jstring jpath, jint mask, jint mode, jboolean,
    jboolean append, jboolean overwrite, jshort replication, jlong blockSize, jboolean createParent,
    jobject errorValue, jobject userInfo) {
  return Barrier<jlong>(0, [&]() -> jlong {
    // Built before the arguments are checked, so that the early exits below can report their error
    // too.
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    // `cptr` is dereferenced further down without another check, so a zero must be caught here.
    if (!path.ok() || cptr == 0) {
      TRACE(Err, "Create failed, could not get path name");
      error.Fill(EINVAL);
      return 0;
    }
    TRACE(Debug, " -- Enter JNI Create -- %s", path.view());
    if (path.view().empty()) {
      TRACE(Err, "Create failed, invalid path, NULL string");
      error.Fill(EINVAL);
      TRACE(Debug, " -- Exit JNI Create -- %s", path.view());
      return 0;
    }
    const auto split = EntryOf(path.view());
    TRACE(Debug, "start = %s, end = %s", path.view(), LastSlashOn(path.view()));
    // A negative size must be refused before the casts to uint64_t below, which would turn -1 into
    // 18446744073709551615.
    if (!split || blockSize < 0) {
      TRACE(Err, "Create failed, invalid path %s", path.view());
      error.Fill(EINVAL);
      return 0;
    }
    TovClient& client = *ClientOf(cptr);
    // Comes before the first request, so nothing is looked up or made if the user cannot be set.
    if (const int err = SetThreadUser(env, &client, userInfo)) {
      error.Fill(err);
      return 0;
    }
    TovClntFileAttr fattr;
    fattr.mask = mask;
    fattr.replication = replication;
    fattr.chunkSize = static_cast<uint64_t>(blockSize);
    fattr.mode = mode;
    TRACE(Debug, "parent = %s, end = %s", split->parent, LastSlashOn(path.view()));
    std::string trailPath;
    // Directories made on the way get the mask, mode and chunk size of the file. The options hold
    // a pointer to `trailPath`, which must therefore outlive them and is read again by Fill.
    const MkdirOptions parentOptions{.mask = mask,
                                     .mode = mode,
                                     .compress = true,
                                     .chunkSize = static_cast<uint64_t>(blockSize),
                                     .createIntermediate = createParent != JNI_FALSE,
                                     .trailpath = &trailPath};
    Created created = CreateFile(client, path.view(), *split, fattr, parentOptions,
                                 append != JNI_FALSE, overwrite != JNI_FALSE);
    error.Fill(created.err, trailPath);
    TRACE(Debug, " -- Exit JNI Create -- %s", path.view());
    // Gives up ownership: from here on the Java side holds the reference, and nothing in this
    // function releases it.
    return reinterpret_cast<jlong>(created.inode.release());
  });
}

// Makes the directory with one client call that takes parent and name together, where create and
// createSymlink first obtain the parent. The error is both returned and put into `errorValue`.
JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_mkdirs(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jpath, jint mask, jint mode,
                                                              jboolean compress, jlong chunkSize,
                                                              jobject errorValue, jboolean needFid,
                                                              jboolean createParent,
                                                              jobject userInfo) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "mkdirs failed, could not get name");
      error.Fill(EINVAL);
      return EINVAL;
    }
    TRACE(Debug, " -- Enter JNI mkdirs -- %s", path.view());
    if (path.view().empty()) {
      TRACE(Err, "mkdirs failed, invalid path, path name length of 0");
      TRACE(Debug, " -- Exit JNI mkdirs -- %s", path.view());
      error.Fill(EINVAL);
      return EINVAL;
    }
    const auto split = EntryOf(path.view());
    if (!split || chunkSize < 0) {
      TRACE(Err, "mkdirs failed, invalid path %s", path.view());
      error.Fill(EINVAL);
      return EINVAL;
    }
    TovClient& client = *ClientOf(clntPtr);
    FidMsg fid;
    std::string trailPath;
    int err = SetThreadUser(env, &client, userInfo);
    // The condition does two jobs: it skips the work when the user could not be set, and it lets
    // the one retry in after `err` has been put back to 0.
    for (bool retried = false; err == 0;) {
      const MkdirOptions options{.mask = mask,
                                 .mode = mode,
                                 .compress = compress != JNI_FALSE,
                                 .chunkSize = static_cast<uint64_t>(chunkSize),
                                 .createIntermediate = createParent != JNI_FALSE,
                                 .trailpath = &trailPath};
      err = Positive(client.TraverseAndCreateDirs(split->parent, split->name, &fid, options));
      // Leaves with `err` as it stands, be it success, an error that a retry would not cure, or a
      // second stale answer.
      if (!Stale(err) || retried) break;
      client.DeletePathFromCache(split->parent);
      retried = true;
      // Without this the loop condition would end the loop and the stale error would be reported
      // with no second try.
      err = 0;
    }
    if (err == 0) {
      // `fid` fills three of the conversions, so the entry holds two texts and six numbers, within
      // the limit for one entry.
      TRACE(Debug,
            "mkdirs created %s, compress = %s, mask = %o mode = %o, Fid = %llu.%llu.%llu, "
            "chunkSize = %llu",
            path.view(), compress ? "true" : "false", mask, mode, fid, chunkSize);
    } else {
      TRACE_AT(err == kErrCrossCluster ? TraceLevel::Debug : TraceLevel::Err,
               "mkdirs failed for %s, error %lld", path.view(), err);
    }
    TRACE(Debug, " -- Exit JNI mkdirs -- %s", path.view());
    // A caller that did not ask for the id gets a null pointer here.
    error.Fill(err, trailPath, needFid ? &fid : nullptr);
    return err;
  });
}

// Has no return value, so `errorValue` is the only way the caller learns the outcome. Only the
// link's own path, `jsrc`, must name an entry; the target is passed on as it stands and is not
// split or checked for being empty.
JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_createSymlink(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtarget, jstring jsrc, jboolean createParent,
    jint mask, jint mode, jlong chunkSize, jobject errorValue, jobject userInfo) {
  Barrier([&] {
    const ErrorValue error(env, errorValue);
    const JavaString target(env, jtarget);
    if (!target.ok() || clntPtr == 0) {
      TRACE(Err, "Open failed, Could not get target name");
      error.Fill(EINVAL);
      return;
    }
    const JavaString src(env, jsrc);
    if (!src.ok()) {
      TRACE(Err,
            "Open failed, Could not get the character represention of the symlink name from Java");
      error.Fill(EINVAL);
      return;
    }
    TRACE(Debug, " -- Enter JNI CreateSymlink -- %s -> %s", src.view(), target.view());
    if (src.view().empty()) {
      TRACE(Err, "createsymlink failed, invalid path, path name length of 0");
      error.Fill(EINVAL);
      return;
    }
    const auto split = EntryOf(src.view());
    TRACE(Debug, "start = %s, end = %s", src.view(), LastSlashOn(src.view()));
    if (!split || chunkSize < 0) {
      TRACE(Err, "createsymlink failed, invalid path %s", src.view());
      error.Fill(EINVAL);
      return;
    }
    TovClient& client = *ClientOf(clntPtr);
    std::string trailPath;
    int err = SetThreadUser(env, &client, userInfo);
    // As in mkdirs, `err` is both the guard against a failed SetThreadUser and the switch for a
    // second pass. That pass looks the parent up again, because its id may be what was stale.
    for (bool retried = false; err == 0;) {
      TRACE(Debug, "parent = %s, end = %s", split->parent, LastSlashOn(src.view()));
      FidMsg parent;
      err = EnsureParent(client, *split,
                         {.mask = mask,
                          .mode = mode,
                          .compress = true,
                          .chunkSize = static_cast<uint64_t>(chunkSize),
                          .createIntermediate = createParent != JNI_FALSE,
                          .trailpath = &trailPath},
                         &parent);
      if (err != 0) {
        TRACE_AT(err == kErrCrossCluster ? TraceLevel::Debug : TraceLevel::Err,
                 "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld", src.view(), err);
        // Leaves the loop and not the function, so that the trail path still reaches the caller
        // through Fill.
        break;
      }
      err = client.createSymlink(parent, target.view(), split->name);
      if (!Stale(err) || retried) break;
      client.DeletePathFromCache(src.view());
      retried = true;
      err = 0;
    }
    // Also reached when SetThreadUser failed and the loop did not run. A path that leaves the
    // cluster is left out, having been traced at Debug above.
    if (err != 0 && err != kErrCrossCluster) {
      TRACE(Err, "createsymlink failed for file %s, rpc error %s(%lld)", src.view(), STRERROR(err),
            err);
    }
    TRACE(Debug, " -- Exit JNI CreateSymlink -- ");
    error.Fill(err, trailPath);
  });
}
