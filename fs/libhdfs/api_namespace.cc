// The C entries for names, attributes, chunk locations and the cluster's figures.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/location/cidcache.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/api_support.h"
#include "fs/libhdfs/entry_checks.h"
#include "fs/libhdfs/namespace_ops.h"
#include "fs/libhdfs/settings.h"
#include "hdfs.h"

using namespace tovi::fs;

namespace {

TRACE_SOURCE(LibHdfsApi, FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_CC);

constexpr tOffset kDefaultBlockSize = 256 << 20;
constexpr std::string_view kClusterPrefix = "/tovi/";

// The handle is the client pointer itself, untyped for C. The cast checks nothing, so an entry
// must refuse a null fs before it uses the result.
TovClient* ClientOf(hdfsFS fs) { return static_cast<TovClient*>(fs); }

// The checks of an entry that takes a path, which is made absolute. False with `errno`.
bool PathGiven(hdfsFS fs, const char* path, std::string* absolute) {
  if (fs == nullptr) REFUSE("NULL fs", false);
  if (path == nullptr || *path == '\0') REFUSE("NULL or Invalid path", false);
  // AbsolutePathOf returns its error code instead of setting errno, so Failed stores it here. The
  // result of Failed is dropped, because this function answers with a bool.
  if (const int err = AbsolutePathOf(path, absolute)) {
    Failed(err);
    return false;
  }
  return true;
}

// -1 when the cluster does not tell.
tOffset DiskFigure(hdfsFS fs, bool capacity) {
  // UINT64_MAX marks a figure that was not filled in, so a call that succeeds without telling it
  // still ends in -1 and not in a made-up number.
  uint64_t value = UINT64_MAX;
  CidCache& cids = ClientOf(fs)->cidCache();
  const int err =
      capacity ? cids.getDiskStatus(&value, nullptr) : cids.getDiskStatus(nullptr, &value);
  if (err != 0) return Failed(err);
  // A figure above INT64_MAX would turn negative in the signed tOffset and read as a failure, so
  // 2^63 bytes is reported as 2^63 - 1.
  return value == UINT64_MAX ? -1 : static_cast<tOffset>(std::min<uint64_t>(value, INT64_MAX));
}

}  // namespace

extern "C" {

int hdfsExists(hdfsFS fs, const char* path) {
  return Guarded(-1, [&]() -> int {
    std::string absolute;
    if (!PathGiven(fs, path, &absolute)) return -1;
    // Any error of the lookup gives -1, so that result alone does not prove that the name is
    // absent.
    return lookupattr(ClientOf(fs), absolute.c_str(), false) == 0 ? 0 : -1;
  });
}

hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path) {
  return Guarded(static_cast<hdfsFileInfo*>(nullptr), [&]() -> hdfsFileInfo* {
    std::string absolute;
    if (!PathGiven(fs, path, &absolute)) return nullptr;
    // The last argument tells getattr whether the path itself starts with the cluster prefix: true
    // for "/tovi/c1/a", false for "/user/a". The caller frees the record with hdfsFreeFileInfo and
    // a count of 1.
    return getattr(ClientOf(fs), absolute.c_str(), absolute.starts_with(kClusterPrefix));
  });
}

hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries) {
  return Guarded(static_cast<hdfsFileInfo*>(nullptr), [&]() -> hdfsFileInfo* {
    if (fs == nullptr) REFUSE("NULL fs", nullptr);
    if (path == nullptr || *path == '\0') REFUSE("NULL or Invalid path", nullptr);
    // Refused before the count is zeroed through the pointer. The zeroing comes ahead of the path,
    // so a path that cannot be parsed leaves the caller a count of 0.
    if (numEntries == nullptr) REFUSE("NULL numEntries", nullptr);
    *numEntries = 0;
    std::string absolute;
    if (const int err = AbsolutePathOf(path, &absolute)) {
      Failed(err);
      return nullptr;
    }
    int err = 0;
    hdfsFileInfo* infos =
        readdirplus(ClientOf(fs), absolute.c_str(), false, false, false, numEntries, &err);
    if (err != 0) errno = err;
    return infos;
  });
}

void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries) {
  if (RefusedInForkedChild()) return;
  if (hdfsInfo == nullptr) {
    TRACE(Err, "NULL hdfsInfo");
    errno = EINVAL;
    return;
  }
  // An empty directory lists as an array of no records, which is freed all the same.
  if (numEntries < 0) {
    TRACE(Err, "numEntries should not be negative");
    errno = EINVAL;
    return;
  }
  // The texts are reached only through the records, so they go before the array. numEntries must
  // be the count that came with it: 1 for hdfsGetPathInfo, *numEntries for hdfsListDirectory. A
  // smaller count leaves texts allocated, and a larger one reads past the end.
  for (int i = 0; i < numEntries; ++i) FreeFileInfoTexts(&hdfsInfo[i]);
  std::free(hdfsInfo);
}

int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes) {
  return Guarded(-1, [&]() -> int {
    std::string absolute;
    if (!PathGiven(fs, path, &absolute)) return -1;

    uint64_t nameSize = 0;
    // The chunk size is handed over in either case, but ChunkSizeBit goes into the mask only when
    // the configuration gave one; otherwise the mask is 0 and names no attribute.
    const int err = mkdirs(ClientOf(fs), absolute.c_str(),
                           chunkSizePresentInConf ? ChunkSizeBit : 0, getModeBits(0777), true,
                           chunkSize, nameSizeInBytes != nullptr ? &nameSize : nullptr);
    // This runs before the error is looked at, so the caller's variable is set after a failed
    // mkdirs as well: from 0 if mkdirs stored nothing.
    if (nameSizeInBytes != nullptr) *nameSizeInBytes = Saturated(nameSize);
    return err != 0 ? Failed(err) : 0;
  });
}

int hdfsCreateDirectory(hdfsFS fs, const char* path) {
  return hdfsCreateDirectory2(fs, path, nullptr);
}

int hdfsDelete(hdfsFS fs, const char* path, int recursive) {
  return Guarded(-1, [&]() -> int {
    std::string absolute;
    if (!PathGiven(fs, path, &absolute)) return -1;
    const int err = tovi::fs::remove(ClientOf(fs), absolute.c_str(), recursive != 0);
    return err != 0 ? Failed(err) : 0;
  });
}

int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  return Guarded(-1, [&]() -> int {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    if (oldPath == nullptr || *oldPath == '\0' || newPath == nullptr || *newPath == '\0') {
      REFUSE("Either oldPath or newPath is invalid", -1);
    }
    std::string oldAbsolute;
    std::string newAbsolute;
    // Both names are made absolute before the client is called, so a name that is too long fails
    // with ENAMETOOLONG before anything is renamed.
    if (const int err = MakeAbsolute(oldPath, &oldAbsolute)) return Failed(err);
    if (const int err = MakeAbsolute(newPath, &newAbsolute)) return Failed(err);
    const int err = tovi::fs::rename(ClientOf(fs), oldAbsolute.c_str(), newAbsolute.c_str());
    return err != 0 ? Failed(err) : 0;
  });
}

int hdfsChmod(hdfsFS fs, const char* path, short mode) {
  return Guarded(-1, [&]() -> int {
    std::string absolute;
    if (!PathGiven(fs, path, &absolute)) return -1;
    const int err =
        setattr(ClientOf(fs), absolute.c_str(), ModeBit, nullptr, nullptr, 0, 0, mode, 0, true, 0);
    return err != 0 ? Failed(err) : 0;
  });
}

int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group) {
  return Guarded(-1, [&]() -> int {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    if (path == nullptr || *path == '\0') REFUSE("NULL or Invalid path", -1);
    if (owner == nullptr && group == nullptr) return Failed(EINVAL);
    std::string absolute;
    if (const int err = AbsolutePathOf(path, &absolute)) return Failed(err);
    // An owner with a null group gives UserBit alone; two names give both bits. The mode goes as
    // kNotGiven, since its bit is not set.
    const int mask = (owner != nullptr ? UserBit : 0) | (group != nullptr ? GroupBit : 0);
    const int err = setattr(ClientOf(fs), absolute.c_str(), mask, owner, group, 0, 0,
                            TovClntFileAttr::kNotGiven, 0, true, 0);
    return err != 0 ? Failed(err) : 0;
  });
}

int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime) {
  return Guarded(-1, [&]() -> int {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    if (path == nullptr || *path == '\0') REFUSE("NULL or Invalid path", -1);
    // 0 stands for a time that is not given, so two zeros leave nothing to set. It follows that
    // the time 0 itself cannot be stored through this entry.
    if (mtime == 0 && atime == 0) return Failed(EINVAL);
    std::string absolute;
    if (const int err = AbsolutePathOf(path, &absolute)) return Failed(err);
    const int mask = (mtime != 0 ? MtimeBit : 0) | (atime != 0 ? AtimeBit : 0);
    // The times are multiplied by 1000, from seconds to milliseconds: 1700000000 becomes
    // 1700000000000. The cast comes first, so the product is computed in 64 bits whatever the
    // width of tTime.
    const int err = setattr(
        ClientOf(fs), absolute.c_str(), mask, nullptr, nullptr, static_cast<uint64_t>(mtime) * 1000,
        static_cast<uint64_t>(atime) * 1000, TovClntFileAttr::kNotGiven, 0, true, 0);
    return err != 0 ? Failed(err) : 0;
  });
}

char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length) {
  return Guarded(static_cast<char***>(nullptr), [&]() -> char*** {
    if (fs == nullptr) REFUSE("NULL fs", nullptr);
    if (path == nullptr || *path == '\0') REFUSE("NULL or Invalid path", nullptr);
    if (start < 0) REFUSE("start offset cannot be negative", nullptr);
    if (length < 0) REFUSE("length cannot be negative", nullptr);
    std::string absolute;
    if (const int err = AbsolutePathOf(path, &absolute)) {
      Failed(err);
      return nullptr;
    }
    return getBlockInfo(ClientOf(fs), absolute.c_str(), start, length, false);
  });
}

void hdfsFreeHosts(char*** blockHosts) {
  if (RefusedInForkedChild()) return;
  if (blockHosts == nullptr) {
    TRACE(Err, "NULL blockHosts");
    errno = EINVAL;
    return;
  }
  FreeHosts(blockHosts);
}

tOffset hdfsGetCapacity(hdfsFS fs) {
  return Guarded(static_cast<tOffset>(-1), [&]() -> tOffset {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    return DiskFigure(fs, true);
  });
}

tOffset hdfsGetUsed(hdfsFS fs) {
  return Guarded(static_cast<tOffset>(-1), [&]() -> tOffset {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    return DiskFigure(fs, false);
  });
}

tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path) {
  return Guarded(static_cast<tSize>(-1), [&]() -> tSize {
    std::string absolute;
    if (!PathGiven(fs, path, &absolute)) return -1;
    TRACE(Debug, " -- Enter libhdfs hdfsGetNameContainerSizeBytes, path = %s", absolute);
    uint64_t size = 0;
    if (const int err = getNameContainerSize(ClientOf(fs), absolute.c_str(), &size)) {
      return Failed(err);
    }
    // The 64-bit size has to fit the narrower tSize of the C interface. A plain cast could turn a
    // large size negative, which would read as a failure.
    const tSize result = Saturated(size);
    TRACE(Debug, " -- Exit libhdfs hdfsGetNameContainerSizeBytes, path = %s, nameSize = %d",
          absolute, result);
    return result;
  });
}

tOffset hdfsGetDefaultBlockSize(hdfsFS fs) {
  return Guarded(static_cast<tOffset>(-1), [&]() -> tOffset {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    return kDefaultBlockSize;
  });
}

tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path) {
  return Guarded(static_cast<tOffset>(-1), [&]() -> tOffset {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    if (path == nullptr) REFUSE("NULL path", -1);
    // Asks for the path and then for its parents until a lookup succeeds, so a file still to be
    // created gets the block size of its nearest existing ancestor. "/a/b/c" is followed by "/a/b"
    // and "/a"; the next cut leaves an empty string, which ends the loop with the default.
    std::string walk = path;
    while (!walk.empty()) {
      if (hdfsFileInfo* info = hdfsGetPathInfo(fs, walk.c_str())) {
        const tOffset blockSize = info->mBlockSize;
        hdfsFreeFileInfo(info, 1);
        return blockSize;
      }
      const size_t slash = walk.rfind('/');
      // A relative name such as "x" has no slash left to cut at. Without this break, resize would
      // be called with npos and throw.
      if (slash == std::string::npos) break;
      walk.resize(slash);
    }
    return kDefaultBlockSize;
  });
}

int hdfsSetReplication(hdfsFS /*fs*/, const char* /*path*/, int16_t /*replication*/) {
  return Guarded(-1, [&]() -> int {
    TRACE(
        Err,
        "Tovi-FS does not allow setting replication on a file.         Please use `tovicli volume "
        "modify` to set replication on a volume");
    return Failed(EOPNOTSUPP);
  });
}

int hdfsCopy(hdfsFS /*srcFS*/, const char* /*src*/, hdfsFS /*dstFS*/, const char* /*dst*/) {
  return Guarded(-1, [&]() -> int {
    // Refused before any argument is looked at, so null handles and paths get EOPNOTSUPP too and
    // not EINVAL.
    TRACE(Err, "This operation is not supported with libToviClient. Please link with libhdfs");
    return Failed(EOPNOTSUPP);
  });
}

int hdfsMove(hdfsFS /*srcFS*/, const char* /*src*/, hdfsFS /*dstFS*/, const char* /*dst*/) {
  return Guarded(-1, [&]() -> int {
    TRACE(Err, "This operation is not supported with libToviClient. Please link with libhdfs");
    return Failed(EOPNOTSUPP);
  });
}

}  // extern "C"
