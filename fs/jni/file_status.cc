// The natives of ToviClient that describe a path, or every entry of a directory, as JNIFileStatus
// objects.

#include <cstdio>
#include <string>
#include <vector>

#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/path.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/compression_names.h"
#include "fs/jni/handles.h"
#include "fs/jni/java_classes.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

// Turns the attributes of files into JNIFileStatus objects, for one path in getattr and for a
// whole directory in readdirplus. Both set the thread's user, look up the FID and fetch
// attributes, and both drop the cached path and try once more when the FID proves stale. The
// results then go through CreateFileStatus, with a StatusContext holding what stays the same
// during the call. Lookup and attribute errors reach Java through errorValue, with the trail path
// that the lookup filled in.
TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// The descriptor must agree in order and type with the arguments of NewObject in CreateFileStatus.
// Those are passed as C varargs, which the compiler does not check against it, so a change to the
// Java constructor has to be made in both places.
constinit CachedMethod fileStatusConstructor(
    "<init>",
    "(JZZIJJJSLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/String;ZLjava/lang/String;IIILjava/lang/String;IIIIZ)V");

// What every object of one call shares.
struct StatusContext {
  // Held by reference, so a context must not outlive the native call that built it.
  TovClient& client;
  // When true, the client's ClusterPathSlash() is put in front of the path of each status.
  bool needSlashTovi;
  // The caller's, else the client's.
  std::optional<std::string> authority;
};

// The target of a symbolic link, or null.
jstring LinkTarget(JNIEnv* env, TovClient& client, const FidMsg& fid) {
  std::string target;
  // A link that cannot be read is not an error for the caller: its status is still built, with a
  // null target.
  if (client.Readlink(fid, &target) != 0) return nullptr;
  return NewJavaString(env, target);
}

// Builds one status from attributes already fetched. Null means failure, and a Java exception may
// then be pending, which getattr leaves for Java and readdirplus clears.
jobject CreateFileStatus(JNIEnv* env, const StatusContext& context, std::string_view path,
                         const TovClntFileAttr& fattr, jstring target) {
  TRACE(Debug, " -- Enter createJNIFileStatus -- ");
  jmethodID constructor = fileStatusConstructor.Get(env, fileStatusClass.get());
  if (constructor == nullptr) {
    TRACE(Err, "Could not find JNIFileStatus constructor");
    std::fputs("Could not find JNIFileStatus constructor", stderr);
    // A failed lookup of a method leaves an exception pending in the JVM. Clearing it makes this
    // case a plain null for the caller.
    env->ExceptionClear();
    return nullptr;
  }
  // Each string is held in a LocalRef so that it is freed on return. In a large listing the
  // references would otherwise pile up until the native returns to Java.
  LocalRef owner(env, NewJavaString(env, CachedUserName(static_cast<uid_t>(fattr.uid))));
  LocalRef group(env, NewJavaString(env, CachedGroupName(static_cast<gid_t>(fattr.gid))));
  LocalRef compression(env, NewJavaString(env, CompressionName(fattr.compressorType)));
  // Without volume attributes the numbers come from a default TovClntVolAttr, and the null volume
  // name is what marks their absence.
  const TovClntVolAttr volume = fattr.volAttr.value_or(TovClntVolAttr{});
  LocalRef volumeName(env, fattr.volAttr ? NewJavaString(env, volume.volName) : nullptr);
  LocalRef pathString(env,
                      NewJavaString(env, context.needSlashTovi
                                             ? context.client.ClusterPathSlash() + std::string(path)
                                             : std::string(path)));
  LocalRef authority(env, context.authority ? NewJavaString(env, *context.authority) : nullptr);
  // Making the strings can throw, and JNI does not allow NewObject to be called while an exception
  // is pending.
  if (env->ExceptionCheck()) return nullptr;
  // The replication goes through int16_t first, which keeps its sign: a stored 65535 arrives in
  // Java as -1.
  jobject status = env->NewObject(
      fileStatusClass.get(), constructor, static_cast<jlong>(fattr.fileSize),
      static_cast<jboolean>(fattr.fileType == FTDirectory),
      static_cast<jboolean>(fattr.fileType == FTKvstore && fattr.filesubType == FSTKvTable),
      static_cast<jint>(static_cast<int16_t>(fattr.replication)),
      static_cast<jlong>(fattr.chunkSize), static_cast<jlong>(fattr.mtime),
      static_cast<jlong>(fattr.atime), static_cast<jshort>(fattr.mode), owner.get(), group.get(),
      authority.get(), target, pathString.get(), static_cast<jboolean>(fattr.canCompress),
      compression.get(), static_cast<jint>(fattr.fid.cid()), static_cast<jint>(fattr.fid.cinum()),
      static_cast<jint>(fattr.fid.uniq()), volumeName.get(), static_cast<jint>(volume.cid),
      static_cast<jint>(volume.cinum), static_cast<jint>(volume.uniq),
      static_cast<jint>(volume.volLinkAttrType), static_cast<jboolean>(fattr.wireSecurityEnabled));
  if (status != nullptr) TRACE(Debug, "Created JNIFileStatus obj");
  TRACE(Debug, " -- Exit createJNIFileStatus -- ");
  return status;
}

// A null, unreadable or empty authority from Java falls back to the client's, which may itself be
// absent and then becomes a null string in the status.
std::optional<std::string> AuthorityFor(JNIEnv* env, TovClient& client, jstring jauthority) {
  const JavaString authority(env, jauthority);
  if (authority.ok() && !authority.view().empty()) return std::string(authority.view());
  return client.Authority();
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jobject JNICALL Java_com_tovi_fs_jni_ToviClient_getattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean needSlashTovi, jstring authority,
    jobject errorValue, jobject userInfo) {
  return Barrier<jobject>(nullptr, [&]() -> jobject {
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "getattr failed, could not get name");
      return nullptr;
    }
    TRACE(Debug, " -- Enter JNI getattr -- %s", path.view());
    TovClient& client = *ClientOf(clntPtr);
    std::string trailPath;
    TovClntFileAttr fattr;
    FidMsg fid;
    if (path.view().empty()) TRACE(Err, "getattr failed, invalid path, path name length of 0");
    int err = path.view().empty() ? EINVAL : Positive(SetThreadUser(env, &client, userInfo));
    // At most two passes. A stale FID on the first one removes the path from the cache and repeats
    // the lookup; a second stale answer is reported like other errors.
    for (bool retried = false; err == 0;) {
      err = client.LookupFid(path.view(), &fid, {.fattr = &fattr, .trailpath = &trailPath});
      if (err != 0) {
        TRACE(Debug, "getattr: File %s, LookupFid rpc error = %lld", path.view(), err);
        break;
      }
      // The lookup can deliver the attributes along with the FID, which saves the separate GetAttr
      // request.
      if (fattr.valid) break;
      err = client.GetAttr(fid, &fattr);
      // Success leaves the loop here too, which is why the trace inside tests err again.
      if (!Stale(err) || retried) {
        if (err != 0) {
          TRACE(Err, "getattr failed for file %s, rpc error %s(%lld)", path.view(), STRERROR(err),
                err);
        }
        break;
      }
      client.DeletePathFromCache(path.view());
      retried = true;
      // Without this reset the loop condition would end the loop before the second pass.
      err = 0;
    }
    TRACE(Debug, " -- Exit JNI getattr -- %s", path.view());
    if (err != 0) {
      ErrorValue(env, errorValue).Fill(Positive(err), trailPath);
      return nullptr;
    }
    // CreateFileStatus takes the FID from the attributes, so the one found by the lookup is stored
    // there first.
    fattr.fid = fid;
    LocalRef target(env, fattr.fileType == FTSymlink ? LinkTarget(env, client, fid) : nullptr);
    const StatusContext context{client, needSlashTovi != JNI_FALSE,
                                AuthorityFor(env, client, authority)};
    return CreateFileStatus(env, context, path.view(), fattr, target.get());
  });
}

// Lists a directory as an array with one slot per entry, in the order ReaddirPlus returned them. A
// slot stays null if its object could not be built, so the Java side must expect gaps.
JNIEXPORT jobjectArray JNICALL Java_com_tovi_fs_jni_ToviClient_readdirplus(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean showVols, jboolean needSlashTovi,
    jboolean showHidden, jstring authority, jobject errorValue, jobject userInfo) {
  return Barrier<jobjectArray>(nullptr, [&]() -> jobjectArray {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "readdirplus failed: Could not get name");
      error.Fill(EINVAL);
      return nullptr;
    }
    TRACE(Debug, " -- Enter JNI readdirplus -- %s", path.view());
    TovClient& client = *ClientOf(clntPtr);
    std::string trailPath;
    std::vector<TovClntFileAttr> entries;
    FidMsg dir;
    // If the path is itself the text of a FID, dir is already known. The lookup and the cache
    // removal are then skipped, and a retry reads the same FID again.
    const bool byFid = GetFidFromName(path.view(), &dir);
    if (path.view().empty()) TRACE(Err, "readdirplus failed, invalid path, path name length of 0");
    int err = path.view().empty() ? EINVAL : SetThreadUser(env, &client, userInfo);
    for (bool retried = false; err == 0;) {
      if (!byFid) {
        err = client.LookupFid(path.view(), &dir, {.resolveLast = true, .trailpath = &trailPath});
        if (err != 0) {
          TRACE(Debug, "readdirplus: LookupFid rpc failed for dir %s, error = %lld", path.view(),
                err);
          break;
        }
      }
      // A stale first attempt may have left entries behind, and the second must not add to them.
      entries.clear();
      err = client.ReaddirPlus(dir, path.view(), &entries,
                               {.showVols = showVols != JNI_FALSE,
                                .showHidden = showHidden != JNI_FALSE,
                                .dontCacheFids = true});
      if (!Stale(err) || retried) {
        if (err != 0) {
          TRACE(Err, "readdirplus failed for dir %s, error = %s(%lld)", path.view(), STRERROR(err),
                err);
        }
        break;
      }
      if (!byFid) client.DeletePathFromCache(path.view());
      retried = true;
      err = 0;
    }
    if (err != 0) {
      error.Fill(err, trailPath);
      return nullptr;
    }

    LocalRef statuses(env, env->NewObjectArray(static_cast<jsize>(entries.size()),
                                               fileStatusClass.get(), nullptr));
    if (!statuses) {
      TRACE(Err, "readdirplus failed, could not create new object array for dir %s", path.view());
      return nullptr;
    }
    // Built once before the loop, so the authority is worked out a single time for the whole
    // listing.
    const StatusContext context{client, needSlashTovi != JNI_FALSE,
                                AuthorityFor(env, client, authority)};
    for (size_t i = 0; i < entries.size(); ++i) {
      const TovClntFileAttr& entry = entries[i];
      const std::string fullPath = JoinPath(path.view(), entry.name);
      TRACE(Debug, "readdirplus: name = %s, type = %lld, Creating JNIFileStatus obj", entry.name,
            entry.fileType);
      // A link is read by its own FID, which a path through a FID path could not reach.
      LocalRef target(env,
                      entry.fileType == FTSymlink ? LinkTarget(env, client, entry.fid) : nullptr);
      LocalRef status(env, CreateFileStatus(env, context, fullPath, entry, target.get()));
      if (!status) {
        TRACE(Err, "readdirplus failed, could not create JNIFileStatus object for %s", fullPath);
        // One bad entry does not fail the listing. The exception has to be cleared because the
        // next pass makes further JNI calls, which are not allowed while one is pending.
        env->ExceptionClear();
        continue;
      }
      env->SetObjectArrayElement(statuses.get(), static_cast<jsize>(i), status.get());
    }
    TRACE(Debug, " -- Exit JNI readdirplus -- %s", path.view());
    // The release keeps LocalRef from deleting the reference that is being returned to Java.
    return statuses.release();
  });
}
