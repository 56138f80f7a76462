// The natives of KvStoreClient, and the key-value scans of ToviClient. File ids, keys and answers
// cross as serialised messages.

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/path.h"
#include "fs/client/process/startup.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/removal.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/kvstore.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"
#include "java/com_tovi_kvstore_KvStoreClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

// Where a client without an address finds its file server.
constexpr uint32_t kLocalFileServer = INADDR_LOOPBACK;
constexpr uint16_t kLocalFileServerPort = 5660;
constexpr uint32_t kLocalRootCid = 1;

jlong OpenDirectClient(JNIEnv* env, jstring cluster, uint32_t rootCid, uint32_t fsIp,
                       uint16_t fsPort, std::string hostname) {
  if (InitializeFirstStage() < 0) return 0;
  const ClientOptions options{
      .clusterName = JavaString(env, cluster).value().value_or(""),
      .dudaIps = {0},
      .rootCid = rootCid,
      .fsIpAddr = fsIp,
      .fsPort = fsPort,
      .fsHostname = std::move(hostname),
  };
  return reinterpret_cast<jlong>(TovClient::GetClient(options).release());
}

// Parses a message from bytes. Empty bytes give nothing.
template <typename Message>
bool Parse(const std::vector<uint8_t>& bytes, Message* message) {
  return !bytes.empty() && message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The same from a Java array. A null array gives nothing.
template <typename Message>
bool ParseArray(JNIEnv* env, jbyteArray array, Message* message) {
  const auto bytes = ReadByteArray(env, array);
  return bytes && Parse(*bytes, message);
}

int RemoveKvStore(TovClient& client, std::string_view path, const PathSplit& split) {
  RemovalTarget target;
  if (int err = FindRemovalTarget(client, path, split, nullptr, kTraceSource, &target)) {
    return err;
  }
  if (target.fattr.fileType != FTKvstore) {
    TRACE(Err, "remove failed for file %s, it is not a kvstore.", path);
    return EINVAL;
  }
  TRACE(Debug, "remove: File %s", path);
  const int err = client.Unlink(target.parent, split.name);
  ForgetRemoved(client, path, target.parent, err, kTraceSource);
  return err;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jlong JNICALL Java_com_tovi_kvstore_KvStoreClient_OpenClient(JNIEnv* env, jobject,
                                                                       jstring cluster) {
  return Barrier<jlong>(0, [&] {
    return OpenDirectClient(env, cluster, kLocalRootCid, kLocalFileServer, kLocalFileServerPort,
                            "localhost");
  });
}

JNIEXPORT jlong JNICALL Java_com_tovi_kvstore_KvStoreClient_OpenClientWithCid(
    JNIEnv* env, jobject, jstring cluster, jint rootCid, jstring fsH, jint fsPort) {
  return Barrier<jlong>(0, [&]() -> jlong {
    const JavaString host(env, fsH);
    if (!host.ok()) {
      fprintf(stderr, fsH == nullptr ? "Invalid hostname\n" : "Failed to extract hostname\n");
      return 0;
    }
    // Host names are not resolved.
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
      TRACE(Err, "Could not get IP address for host %s", host.view());
      return 0;
    }
    return OpenDirectClient(env, cluster, static_cast<uint32_t>(rootCid), ntohl(address.s_addr),
                            static_cast<uint16_t>(fsPort), std::string(host.view()));
  });
}

JNIEXPORT void JNICALL Java_com_tovi_kvstore_KvStoreClient_CloseClient(JNIEnv*, jobject,
                                                                       jlong clntPtr) {
  if (clntPtr != 0) Barrier([&] { TovClient::PutClient(ClientOf(clntPtr)); });
}

JNIEXPORT jint JNICALL Java_com_tovi_kvstore_KvStoreClient_create(JNIEnv* env, jobject, jlong cptr,
                                                                  jstring jpath, jint mode,
                                                                  jint keytype) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const JavaString path(env, jpath);
    if (!path.ok() || cptr == 0) {
      TRACE(Err, "Create failed, could not get path name");
      return EINVAL;
    }
    const PathSplit split = SplitPath(path.view());
    if (!split.hasSlash || !split.NamesAnEntry()) return EINVAL;
    TRACE(Debug, "parent = %s child string = %s", split.parent, split.name);
    TovClient& client = *ClientOf(cptr);
    FidMsg parent;
    if (int err = client.TraverseAndCreateDirs(split.parent, "", &parent,
                                               {.mode = mode, .createIntermediate = true})) {
      TRACE(Err, "create failed for file %s, parent mkdir error %lld", path.view(), err);
      return err;
    }
    TovClntFileAttr fattr;
    fattr.mode = mode;
    fattr.keytype = keytype;
    return client.CreateKvStore(parent, split.name, fattr);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_kvstore_KvStoreClient_remove(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring jpath) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "remove failed, could not get path name ");
      return -1;
    }
    const PathSplit split = SplitPath(StripTrailingSlashes(path.view()));
    if (!split.hasSlash || !split.NamesAnEntry()) return EINVAL;
    const int err = RemoveKvStore(*ClientOf(clntPtr), path.view(), split);
    TRACE(Debug, " -- Exit JNI remove -- %s", path.view());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_kvstore_KvStoreClient_gettype(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jbyteArray jfid) {
  return Barrier<jint>(InvalidKey, [&]() -> jint {
    FidMsg fid;
    if (clntPtr == 0 || !ParseArray(env, jfid, &fid)) return InvalidKey;
    TovClntFileAttr fattr;
    if (int err = ClientOf(clntPtr)->GetAttr(fid, &fattr)) {
      TRACE(Err, "Gettype failed, Getattr error %s(%lld)", STRERROR(err), err);
      return InvalidKey;
    }
    return fattr.keytype;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_kvstore_KvStoreClient_lookup(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring jpath) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "Open failed, could not get path name");
      return nullptr;
    }
    TovClient& client = *ClientOf(clntPtr);
    InodeRef inode;
    if (client.Open(path.view(), &inode) != 0) return nullptr;
    const FidMsg fid = inode->primaryFid();
    (void)client.Close(std::move(inode));
    return NewMessageArray(env, fid);
  });
}

JNIEXPORT void JNICALL Java_com_tovi_kvstore_KvStoreClient_setNoDelete(JNIEnv*, jobject,
                                                                       jlong clntPtr, jint cid,
                                                                       jboolean val) {
  if (clntPtr == 0) return;
  Barrier([&] { ClientOf(clntPtr)->cidCache().setNoDelete(uint32_t(cid), val != JNI_FALSE); });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_scanKV(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jstring jpath,
                                                                    jbyteArray start,
                                                                    jbyteArray end, jint maxkeys,
                                                                    jobject errorValue) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "scankv failed: Could not get name");
      error.Fill(EINVAL);
      return nullptr;
    }
    if (path.view().empty()) {
      TRACE(Err, "scankv failed, invalid path");
      error.Fill(EINVAL);
      return nullptr;
    }
    TRACE(Debug, " -- Enter JNI scankv -- %s", path.view());
    TovClient& client = *ClientOf(clntPtr);
    KvStoreKey startKey;
    KvStoreKey endKey;
    const bool hasStart = ParseArray(env, start, &startKey);
    const bool hasEnd = ParseArray(env, end, &endKey);
    // A bound that is given must parse.
    if ((!hasStart && start != nullptr && env->GetArrayLength(start) > 0) ||
        (!hasEnd && end != nullptr && env->GetArrayLength(end) > 0)) {
      error.Fill(EINVAL);
      return nullptr;
    }
    FidMsg fid;
    const bool byFid = GetFidFromName(path.view(), &fid);
    std::string trailPath;
    KvList list;
    int err = 0;
    for (bool retried = false;; retried = true) {
      if (!byFid) {
        err = client.LookupFid(path.view(), &fid, {.resolveLast = true, .trailpath = &trailPath});
        if (err != 0) {
          TRACE(Debug, "scankv: LookupFid rpc failed for dir %s, error = %lld", path.view(), err);
          break;
        }
      }
      err = client.ScanKV(fid, path.view(), hasStart ? &startKey : nullptr,
                          hasEnd ? &endKey : nullptr, maxkeys, &list);
      if (!Stale(err) || retried) {
        if (err != 0) {
          TRACE(Err, "scanKv failed for kvstore %s, error = %s(%lld)", path.view(), STRERROR(err),
                err);
        }
        break;
      }
      // By path the store is looked up afresh; by FID the scan is only made again.
      if (!byFid) client.DeletePathFromCache(path.view());
    }
    TRACE(Debug, " -- Exit JNI kvscan -- %s", path.view());
    if (err != 0) {
      error.Fill(Positive(err), trailPath);
      return nullptr;
    }
    return NewMessageArray(env, list);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_scankvgivenfid(
    JNIEnv* env, jobject, jlong clntPtr, jbyteArray jfid, jbyteArray jstkey, jbyteArray jenkey,
    jobject errorValue) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const ErrorValue error(env, errorValue);
    const auto fidBytes = ReadByteArray(env, jfid);
    if (!fidBytes || clntPtr == 0) {
      TRACE(Err, "ScanKV failed, could not get Fid.");
      error.Fill(EINVAL);
      return nullptr;
    }
    const auto startBytes = ReadByteArray(env, jstkey);
    if (!startBytes) {
      TRACE(Err, "ScanKV failed, could not get start key ");
      error.Fill(EINVAL);
      return nullptr;
    }
    FidMsg fid;
    if (!Parse(*fidBytes, &fid)) {
      TRACE(Err, "ScanKV failed, fid could not be parsed.");
      error.Fill(EINVAL);
      return nullptr;
    }
    KvStoreKey startKey;
    if (!Parse(*startBytes, &startKey)) {
      TRACE(Err, "ScanKV failed, start key could not be parsed.");
      error.Fill(EINVAL);
      return nullptr;
    }
    KvStoreKey endKey;
    const bool hasEnd = jenkey != nullptr;
    if (hasEnd && !ParseArray(env, jenkey, &endKey)) {
      TRACE(Err, "ScanKV failed, end key could not be parsed.");
      error.Fill(EINVAL);
      return nullptr;
    }
    TRACE(Debug, " --- Enter JNI ScanKV --%llu.%llu.%llu", fid);
    KvstoreScanResponse resp;
    int err = ClientOf(clntPtr)->ScanKVBatch(fid, startKey, hasEnd ? &endKey : nullptr, &resp);
    // A full page comes with ENOSPC, and is as good as any.
    if (err == 0 && resp.status() != 0 && resp.status() != ENOSPC) err = resp.status();
    if (err != 0) {
      error.Fill(Positive(err));
      return nullptr;
    }
    return NewMessageArray(env, resp);
  });
}
