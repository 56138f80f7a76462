// The natives of ToviClient that say where containers and the chunks of a file live.

#include <algorithm>
#include <string>
#include <vector>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/io/file_layout.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/location/container_hosts.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/java_classes.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/duda.pb.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// The bytes of every file that its primary FID holds.
constexpr uint64_t kPrimaryBytes = 65536;

constinit CachedMethod blockLocationConstructor(
    "<init>", "([Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;JJIIIJ)V");

jobject CreateBlockLocation(JNIEnv* env, const ContainerHosts& hosts, uint64_t offset,
                            uint64_t length, const FidMsg& fid, uint64_t diskBlocks) {
  jmethodID constructor = blockLocationConstructor.Get(env, blockLocationClass.get());
  if (constructor == nullptr) {
    TRACE(Err, "Could not find JNIBlockLocation constructor");
    env->ExceptionClear();
    return nullptr;
  }
  const auto count = static_cast<jsize>(hosts.replicas.size());
  TRACE(Debug, "createJNIBlockLocation: numHosts = %llu offset = %llu len = %llu", count, offset,
        length);
  LocalRef names(env, env->NewObjectArray(count, stringClass.get(), nullptr));
  if (!names) {
    TRACE(Err, "createJNIBlockLocation failed, could not create hostname array");
    return nullptr;
  }
  LocalRef hostNames(env, env->NewObjectArray(count, stringClass.get(), nullptr));
  if (!hostNames) {
    TRACE(Err, "createJNIBlockLocation failed, could not create hosts array");
    return nullptr;
  }
  const std::string masterText = HostPortText(hosts.master);
  LocalRef master(env, NewJavaString(env, masterText));
  if (!master) {
    TRACE(Err, "createJNIBlockLocation failed, could not create master string %s", masterText);
    return nullptr;
  }
  for (jsize i = 0; i < count; ++i) {
    const HostPort& host = hosts.replicas[static_cast<size_t>(i)];
    const std::string nameText = HostPortText(host);
    LocalRef name(env, NewJavaString(env, nameText));
    LocalRef hostName(env, NewJavaString(env, host.hostname));
    if (!name || !hostName) {
      // That server's place stays empty.
      TRACE(Err, "createJNIBlockLocation failed, could not create host string %s", nameText);
      env->ExceptionClear();
      continue;
    }
    TRACE(Debug,
          "createJNIBlockLocation: Name/Host = %s, Host = %s, offset = %llu, len = %llu, Host# "
          "%lld",
          nameText, host.hostname, offset, length, i);
    env->SetObjectArrayElement(names.get(), i, name.get());
    env->SetObjectArrayElement(hostNames.get(), i, hostName.get());
  }
  jobject block =
      env->NewObject(blockLocationClass.get(), constructor, names.get(), hostNames.get(),
                     master.get(), static_cast<jlong>(offset), static_cast<jlong>(length),
                     static_cast<jint>(fid.cid()), static_cast<jint>(fid.cinum()),
                     static_cast<jint>(fid.uniq()), static_cast<jlong>(diskBlocks));
  if (block != nullptr) {
    TRACE(Debug,
          "createJNIBlockLocation: new objected created, numHosts = %llu offset = %llu len = %llu",
          count, offset, length);
  }
  return block;
}

// One piece of a range: where to look it up, and how long it is.
struct Piece {
  uint64_t lookupOffset;
  uint64_t length;
};

Piece NextPiece(uint64_t offset, uint64_t remaining, uint64_t fileSize, uint64_t chunkSize,
                bool usePrimaryFid) {
  if (fileSize <= kPrimaryBytes || chunkSize == 0) return {offset, remaining};
  const uint64_t toChunkEnd = std::min(chunkSize - offset % chunkSize, remaining);
  if (offset >= kPrimaryBytes) return {offset, toChunkEnd};
  if (usePrimaryFid) return {offset, std::min(kPrimaryBytes - offset, remaining)};
  return {kPrimaryBytes, toChunkEnd};
}

// The chunk's disk blocks; 0 when its attributes cannot be had.
uint64_t DiskBlocks(TovClient& client, const Inode& inode, const Piece& piece, const FidMsg& fid,
                    std::string_view path) {
  if (piece.lookupOffset < kPrimaryBytes) return inode.Attr().nblocks;
  TovClntFileAttr fattr;
  if (int err = client.GetAttr(fid, &fattr)) {
    TRACE(Err,
          "getBlockInfo: failed for file %s, Error %s( %lld), Could not get attributes for fid at "
          "offset%llu",
          path, STRERROR(err), err, piece.lookupOffset);
    return 0;
  }
  return fattr.nblocks;
}

// The range of a file that getBlockInfo locates, cut into `pieces` pieces.
struct BlockRange {
  std::string_view path;
  uint64_t start;
  uint64_t len;
  uint64_t fileSize;
  uint64_t chunkSize;
  bool usePrimaryFid;
  bool needDiskBlocks;
  uint64_t pieces;
};

// Fills `blocks` with where each piece lives. A chunk map that cannot be had ends the walk with its
// error, the pieces before it filled.
int LocatePieces(JNIEnv* env, TovClient& client, const Inode& inode, const BlockRange& range,
                 const ContainerHosts& primary, jobjectArray blocks) {
  uint64_t offset = range.start;
  uint64_t remaining = range.len;
  for (uint64_t i = 0; i < range.pieces; ++i) {
    const Piece piece =
        NextPiece(offset, remaining, range.fileSize, range.chunkSize, range.usePrimaryFid);
    TRACE(Debug,
          "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu, fidlen %llu, toWrite "
          "%llu, chunkSize %llu, chunkRemaining %llu",
          range.path, i, offset, piece.lookupOffset, piece.length, piece.length, range.chunkSize,
          remaining);
    ContainerHosts hosts;
    FidMsg fid;
    if (int err = client.GetFidMap(inode, piece.lookupOffset, &hosts, &fid)) {
      TRACE(Err, "getBlockInfo failed for file %s, could not get fidmap", range.path);
      return err;
    }
    uint64_t diskBlocks = 0;
    if (hosts.replicas.empty() || fid.cid() == 0) {
      // A chunk not written yet: the primary's servers stand for it.
      TRACE(Debug,
            "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's",
            range.path, i, offset);
      hosts = primary;
    } else {
      TRACE(Debug, "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu",
            range.path, hosts.replicas[0].hostname, hosts.replicas[0].port, i, offset);
      if (range.needDiskBlocks) diskBlocks = DiskBlocks(client, inode, piece, fid, range.path);
    }
    LocalRef block(env, CreateBlockLocation(env, hosts, offset, piece.length, fid, diskBlocks));
    if (block) env->SetObjectArrayElement(blocks, static_cast<jsize>(i), block.get());
    offset += piece.length;
    remaining -= piece.length;
  }
  return 0;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jlongArray JNICALL Java_com_tovi_fs_jni_ToviClient_getFidServers(JNIEnv* env, jclass,
                                                                           jlong clntPtr,
                                                                           jint cid) {
  if (clntPtr == 0) return nullptr;
  return Barrier<jlongArray>(nullptr, [&]() -> jlongArray {
    TRACE(Debug, " -- Enter JNI getFidServers -- cid = %lld", cid);
    std::vector<uint64_t> ipPorts;
    if (ClientOf(clntPtr)->cidCache().GetIpPortsForCid(uint32_t(cid), &ipPorts) != 0 ||
        ipPorts.empty()) {
      return nullptr;
    }
    jlongArray array = env->NewLongArray(static_cast<jsize>(ipPorts.size()));
    if (array == nullptr) {
      TRACE(Err, "getFidServers failed for cid %lld, could not create Long array", cid);
      return nullptr;
    }
    const std::vector<jlong> values(ipPorts.begin(), ipPorts.end());
    env->SetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    TRACE(Debug, " -- Exit JNI getFidServers -- cid = %lld, numHosts  = %lld", cid, values.size());
    return array;
  });
}

JNIEXPORT jstring JNICALL Java_com_tovi_fs_jni_ToviClient_getServerForCid(JNIEnv* env, jobject,
                                                                          jlong clntPtr, jint cid,
                                                                          jobject errorValue) {
  if (clntPtr == 0) return nullptr;
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    TRACE(Debug, " -- Enter JNI getServerForCid -- %lld", cid);
    ContainerHosts hosts;
    const int err = ClientOf(clntPtr)->cidCache().GetHostsPortsForCid(uint32_t(cid), &hosts);
    if (err != 0 || hosts.master.hostname.empty()) {
      TRACE(Err, "getServerForCid Could not get server info for cid %lld", cid);
      ErrorValue(env, errorValue).Fill(Positive(err));
      return nullptr;
    }
    TRACE(Debug, " -- Exit JNI getServerForCid -- %lld", cid);
    return NewJavaString(env, HostPortText(hosts.master));
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_getContainerInfo(
    JNIEnv* env, jobject, jlong clntPtr, jintArray cidArray, jobject errValue, jobject userInfo) {
  if (clntPtr == 0) return nullptr;
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    TRACE(Debug, " -- Enter JNI getContainerInfo -- ");
    const ErrorValue error(env, errValue);
    TovClient& client = *ClientOf(clntPtr);
    const auto cids = ReadIntArray(env, cidArray);
    int err = cids ? SetThreadUser(env, &client, userInfo) : EINVAL;
    duda::ContainerLookupResponse resp;
    if (err == 0) {
      const std::vector<int32_t> ids(cids->begin(), cids->end());
      err = client.getContainerInfo(ids, &resp);
      if (err != 0) TRACE(Err, "Failed to get the container info err %u", err);
    }
    TRACE(Debug, " -- Exit JNI getContainerInfo -- ");
    if (err != 0) {
      error.Fill(err);
      return nullptr;
    }
    return NewMessageArray(env, resp);
  });
}

JNIEXPORT jobjectArray JNICALL Java_com_tovi_fs_jni_ToviClient_getBlockInfo(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jlong jstart, jlong jlen,
    jboolean jusePrimaryFid, jboolean needDiskBlocks, jobject errorValue) {
  return Barrier<jobjectArray>(nullptr, [&]() -> jobjectArray {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "getBlockInfo failed, could not get name for path");
      return nullptr;
    }
    TRACE(Debug, "-- Enter JNI getBlockInfo --  %s, start %lld, len %lld, usePri %lld", path.view(),
          jstart, jlen, jusePrimaryFid);
    if (path.view().empty() || jstart < 0 || jlen < 0) {
      error.Fill(EINVAL);
      return nullptr;
    }
    TovClient& client = *ClientOf(clntPtr);
    InodeRef inode;
    std::string trailPath;
    if (int err = client.Open(path.view(), &inode, {.trailpath = &trailPath})) {
      TRACE_AT(err == kErrCrossCluster ? TraceLevel::Debug : TraceLevel::Err,
               "getBlockInfo failed, Could not open file %s", path.view());
      error.Fill(Positive(err), trailPath);
      return nullptr;
    }
    // The inode goes back on every path.
    struct Closer {
      TovClient& client;
      InodeRef& inode;
      ~Closer() { (void)client.Close(std::move(inode)); }
    } closer{client, inode};

    const auto start = static_cast<uint64_t>(jstart);
    const auto len = static_cast<uint64_t>(jlen);
    const uint64_t chunkSize = inode->chunkSize();
    const bool usePrimaryFid = jusePrimaryFid || chunkSize <= kPrimaryBytes;
    const bool regular = inode->fileType() == FTRegular;
    const uint64_t fileSize = regular ? inode->fileSize() : 0;
    uint64_t numChunks = 1;
    if (regular) {
      // Nothing of the range lies in the file: no answer, and no error.
      if (start > fileSize || (!usePrimaryFid && fileSize == 0)) return nullptr;
      numChunks = inode->NumChunks(start, len, usePrimaryFid);
    }
    ContainerHosts primary;
    FidMsg primaryFid;
    if (int err = client.GetFidMap(*inode, 0, &primary, &primaryFid)) {
      TRACE(Err, "getBlockInfo failed for file %s, could not get primary's fidmap", path.view());
      error.Fill(Positive(err));
      return nullptr;
    }
    TRACE(Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu", path.view(), numChunks, fileSize);
    LocalRef blocks(
        env, env->NewObjectArray(static_cast<jsize>(numChunks), blockLocationClass.get(), nullptr));
    if (!blocks) {
      TRACE(Err,
            "getBlockInfo failed for file %s, numBlocks %llu, filesize %llucould not create "
            "JNIBlockLocation object array",
            path.view(), numChunks, fileSize);
      return nullptr;
    }

    const BlockRange range{.path = path.view(),
                           .start = start,
                           .len = len,
                           .fileSize = fileSize,
                           .chunkSize = chunkSize,
                           .usePrimaryFid = usePrimaryFid,
                           .needDiskBlocks = needDiskBlocks != JNI_FALSE,
                           .pieces = numChunks};
    if (int err = LocatePieces(env, client, *inode, range, primary, blocks.get())) {
      error.Fill(Positive(err));
      return blocks.release();
    }
    TRACE(Debug, "-- Exit getBlockInfo --  %s, start %lld, len %lld, usePri %lld", path.view(),
          jstart, jlen, jusePrimaryFid);
    return blocks.release();
  });
}
