// The natives of ToviClient that mount and unmount volumes, link to them, and snapshot them.

#include <string>

#include "fs/client/client.h"
#include "fs/client/path.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// The directory of an entry to make or remove by path, following a link that its path ends in.
// Only a path with a slash and a name after it names an entry.
int LookupEntryParent(TovClient& client, std::string_view path, const char* username,
                      FidMsg* parent, std::string_view* name) {
  const PathSplit split = SplitPath(path);
  if (!split.hasSlash || !split.NamesAnEntry()) return EINVAL;
  *name = split.name;
  return client.LookupFid(split.parent, parent, {.resolveLast = true, .username = username});
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_mountVolume(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jstring vName,
                                                                   jstring mName, jstring juser,
                                                                   jobject userInfo, jint mode) {
  return Barrier<jint>(-1, [&]() -> jint {
    const JavaString volume(env, vName);
    if (!volume.ok() || clntPtr == 0) {
      TRACE(Err, "volume mount failed, could not get volume name");
      return -1;
    }
    const JavaString mountPath(env, mName);
    if (!mountPath.ok()) {
      TRACE(Err, "mount failed for volume %s, could not get mount point name", volume.view());
      return -1;
    }
    const JavaString user(env, juser);
    if (juser != nullptr && !user.ok()) return -1;
    TRACE(Debug, " -- Enter JNI mountVolume -- %s", volume.view());
    TovClient& client = *ClientOf(clntPtr);
    if (int err = SetThreadUser(env, &client, userInfo)) return err;
    FidMsg parent;
    std::string_view name;
    int err = LookupEntryParent(client, mountPath.view(), user.c_str(), &parent, &name);
    if (err != 0) {
      TRACE(Debug, "mountVolume: LookupFid failed for %s, error = %lld", mountPath.view(), err);
      return err;
    }
    err = client.MountVolume(parent, name, mountPath.view(), volume.view(), user.c_str(), mode);
    if (err != 0) {
      TRACE(Err, ": Could not mount volume %s at %s, error = %lld", volume.view(), mountPath.view(),
            err);
    }
    TRACE(Debug, " -- Exit JNI mountVolume -- %s", volume.view());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_unmountVolume(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring vName,
                                                                     jstring mName, jstring juser,
                                                                     jint pCid, jint pCinum,
                                                                     jint pUniq, jobject userInfo) {
  return Barrier<jint>(-1, [&]() -> jint {
    const JavaString volume(env, vName);
    if (!volume.ok() || clntPtr == 0) {
      TRACE(Err, "unmount volume failed, could not get volume name");
      return -1;
    }
    TovClient& client = *ClientOf(clntPtr);
    if (int err = SetThreadUser(env, &client, userInfo)) return err;
    const JavaString mountPath(env, mName);
    if (!mountPath.ok()) {
      TRACE(Err, "unmount volume failed, could not get mount point name");
      return -1;
    }
    const JavaString user(env, juser);
    if (juser != nullptr && !user.ok()) return -1;
    TRACE(Debug, " -- Enter JNI unmountVolume -- %s (path %s)", volume.view(), mountPath.view());
    FidMsg parent;
    parent.set_cid(static_cast<uint32_t>(pCid));
    parent.set_cinum(static_cast<uint32_t>(pCinum));
    parent.set_uniq(static_cast<uint32_t>(pUniq));
    const int err =
        client.UnmountVolume(parent, SplitPath(mountPath.view()).name, volume.view(), user.c_str());
    if (err != 0) {
      TRACE(Err, "unmount volume failed, could not unmount volume at %serror %s(%lld)",
            mountPath.view(), STRERROR(err), err);
    }
    TRACE(Debug, " -- Exit JNI unmountVolume -- %s", volume.view());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_createVolLink(
    JNIEnv* env, jobject, jlong clntPtr, jstring volName, jstring volLink, jboolean writeable,
    jboolean hidden, jobject userInfo) {
  return Barrier<jint>(-1, [&]() -> jint {
    const JavaString volume(env, volName);
    if (!volume.ok() || clntPtr == 0) {
      TRACE(Err, "createVolLink failed, could not extract volume name");
      return -1;
    }
    const JavaString link(env, volLink);
    if (!link.ok()) {
      TRACE(Err, "createVolLink failed for volume %s, could not extract volLink", volume.view());
      return -1;
    }
    TRACE(Debug, " -- Enter JNI createVolLink -- volume %s, volLink %s", volume.view(),
          link.view());
    if (link.view().find('/') == std::string_view::npos) {
      TRACE(Err, "createVolLink failed for volume %s, Invalid path", link.view());
      return -1;
    }
    TovClient& client = *ClientOf(clntPtr);
    if (int err = SetThreadUser(env, &client, userInfo)) return err;
    FidMsg parent;
    std::string_view name;
    int err = LookupEntryParent(client, link.view(), nullptr, &parent, &name);
    if (err != 0) {
      TRACE(Debug, "createVolLink: LookupFid failed for %s, error = %lld", link.view(), err);
      return err;
    }
    err = client.createVolLink(volume.view(), parent, name, writeable, hidden);
    if (err != 0) {
      TRACE(Err, "createVolLink failed for link %s, error %s(%lld)", link.view(), STRERROR(err),
            err);
    }
    TRACE(Debug, " -- Exit JNI createVolLink  -- volume %s ", volume.view());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_deleteVolLink(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jstring volLink,
                                                                     jobject userInfo) {
  return Barrier<jint>(-1, [&]() -> jint {
    const JavaString link(env, volLink);
    if (!link.ok() || clntPtr == 0) {
      TRACE(Err, "deleteVolLink failed, could not extract volume name");
      return -1;
    }
    TRACE(Debug, " -- Enter JNI deleteVolLink -- volLink %s", link.view());
    TovClient& client = *ClientOf(clntPtr);
    if (int err = SetThreadUser(env, &client, userInfo)) return err;
    FidMsg parent;
    std::string_view name;
    if (int err = LookupEntryParent(client, link.view(), nullptr, &parent, &name)) {
      TRACE(Debug, "deleteLink: LookupFid failed for %s, error = %lld", link.view(), err);
      return -1;
    }
    const int err = client.deleteVolLink(parent, name);
    if (err != 0) {
      TRACE(Err, "deleteVolLink failed for volumeLink %s, error %lld", link.view(), err);
    }
    TRACE(Debug, " -- Exit JNI deleteVolLink  -- volLink %s", link.view());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_createSnapshot(
    JNIEnv* env, jobject, jlong clntPtr, jstring volName, jint volId, jint rootCid,
    jstring snapshot, jboolean mirrorSnapshot, jstring juser, jobject userInfo) {
  return Barrier<jint>(-1, [&]() -> jint {
    const JavaString snap(env, snapshot);
    if (!snap.ok() || clntPtr == 0) {
      TRACE(Err, "create snapshot failed, could not get snapshot name");
      return -1;
    }
    const JavaString volume(env, volName);
    if (!volume.ok()) {
      TRACE(Err, "create snapshot failed, could not get volume name");
      return -1;
    }
    const JavaString user(env, juser);
    if (juser != nullptr && !user.ok()) return -1;
    TRACE(Debug, " -- Enter JNI createSnapshot -- volume %s, snapshot %s", volume.view(),
          snap.view());
    TovClient& client = *ClientOf(clntPtr);
    if (int err = SetThreadUser(env, &client, userInfo)) return err;
    const int err = client.createSnapshot(volume.view(), static_cast<uint32_t>(volId),
                                          static_cast<uint32_t>(rootCid), snap.view(),
                                          mirrorSnapshot != JNI_FALSE, user.c_str());
    if (err != 0) {
      TRACE(Err, "create snapshot failed for snapshot %s error %s(%lld)", snap.view(),
            STRERROR(err), err);
    }
    TRACE(Debug, " -- Exit JNI createSnapshot -- ");
    return err;
  });
}
