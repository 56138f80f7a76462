// The operations on attributes, chunk locations and container sizes behind the C entries.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/user_names.h"
#include "fs/client/location/container_hosts.h"
#include "fs/client/strerror.h"
#include "fs/common/scope_exit.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/api_support.h"
#include "fs/libhdfs/namespace_ops.h"
#include "hdfs.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(LibHdfsApiSupport, FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_CC);

// The first 64 KiB of a file are kept with its inode, apart from its first chunk.
constexpr uint64_t kPrimaryBytes = 64 << 10;

// A null-terminated array of host names, the master first. Null when memory runs out.
char** HostArray(const ContainerHosts& hosts) {
  // The pointers borrow from `hosts` until the copies below are made. Ports are compared but not
  // returned, so two servers on one host with different ports put that host name in the array
  // twice.
  std::vector<const std::string*> names;
  if (!hosts.master.hostname.empty()) names.push_back(&hosts.master.hostname);
  for (const HostPort& replica : hosts.replicas) {
    const bool isMaster =
        replica.hostname == hosts.master.hostname && replica.port == hosts.master.port;
    if (!isMaster) names.push_back(&replica.hostname);
  }

  // The extra zeroed slot is the terminator by which FreeHostList and the caller find the end.
  auto* array = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    if ((array[i] = strdup(names[i]->c_str())) == nullptr) {
      // Only the slots before `i` hold copies at this point, so these and the array are all there
      // is to give back.
      for (size_t j = 0; j < i; ++j) std::free(array[j]);
      std::free(array);
      return nullptr;
    }
  }
  return array;
}

// Frees the host names, then each chunk's array, then the list. Both levels end at a null, so a
// list that was filled only in part is freed correctly as long as its unused slots are zero. The
// list itself must not be null, since its first slot is read at once.
void FreeHostList(char*** list) {
  for (char*** chunk = list; *chunk != nullptr; ++chunk) {
    for (char** host = *chunk; *host != nullptr; ++host) std::free(*host);
    std::free(*chunk);
  }
  std::free(list);
}

// The bytes of the chunk at `offset`, and the offset whose FID tells that chunk's servers.
struct ChunkSpan {
  uint64_t bytes;
  // Equal to the chunk's own offset except where the first chunk is reported whole; see SpanAt.
  uint64_t lookupOffset;
};

// Finds where the chunk at `offset` ends, and cuts that to `remaining`. With 256 MiB chunks and a
// 300 MiB file read from 0, `usePrimaryFid` gives three spans: 64 KiB, the rest of the first
// chunk, and 44 MiB. Without it there are two, 256 MiB and 44 MiB, and the first is looked up at
// 64 KiB, because the FID at offset 0 covers only the bytes kept with the inode.
ChunkSpan SpanAt(uint64_t offset, uint64_t remaining, uint64_t chunkSize, uint64_t fileSize,
                 bool usePrimaryFid) {
  ChunkSpan span{remaining, offset};
  // A chunk size of 0 must be caught here, before the modulo below. A file of at most 64 KiB has
  // no bytes beyond those kept with its inode, so one span covers it.
  if (chunkSize == 0 || fileSize <= kPrimaryBytes) {
    span.bytes = remaining;
  } else if (offset >= kPrimaryBytes) {
    // Runs to the next multiple of the chunk size. At offset 65536 with chunks of 268435456 bytes
    // that is 268369920 bytes, so the following span starts exactly on a chunk boundary.
    span.bytes = chunkSize - offset % chunkSize;
  } else if (usePrimaryFid) {
    span.bytes = kPrimaryBytes - offset;
  } else {
    span.bytes = chunkSize - offset;
    span.lookupOffset = kPrimaryBytes;
  }
  span.bytes = std::min(span.bytes, remaining);
  return span;
}

// Which chunk of a file, at which offset, and the offset whose FID tells its servers.
struct ChunkAt {
  // The index and the offset serve the traces; the lookup uses `lookupOffset` alone.
  uint64_t index;
  uint64_t offset;
  uint64_t lookupOffset;
};

// The servers of a chunk, or those of the primary FID when the chunk has none yet. Null with
// `errno`.
char** ChunkHosts(TovClient& owner, Inode& inode, const char* name, const ChunkAt& chunk,
                  const ContainerHosts& primary) {
  ContainerHosts hosts;
  FidMsg fid;
  if (const int err = Positive(owner.GetFidMap(inode, chunk.lookupOffset, &hosts, &fid))) {
    TRACE(Err, "getBlockInfo failed for file %s, could not get fidmap", name);
    errno = err;
    return nullptr;
  }
  // A map without replicas or with container 0 does not count as a location, and the primary's
  // hosts stand in. The test also guards the `front()` in the trace below.
  const bool located = !hosts.replicas.empty() && fid.cid() != 0;
  if (located) {
    TRACE(Debug, "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu", name,
          hosts.replicas.front().hostname, hosts.replicas.front().port, chunk.index, chunk.offset);
  } else {
    TRACE(Debug,
          "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's", name,
          chunk.index, chunk.offset);
  }
  char** array = HostArray(located ? hosts : primary);
  if (array == nullptr) errno = ENOMEM;
  return array;
}

}  // namespace

// Resolves the names to ids, looks up the FID and sends the attributes to it. Returns 0 or a
// positive error and leaves `errno` to the caller. The names are resolved first, so an unknown
// user or group ends the call before the file is looked up.
int setattr(TovClient* client, const char* name, int mask, const char* user, const char* group,
            uint64_t mtime, uint64_t atime, int mode, short replication, bool canCompress,
            uint64_t chunkSize) {
  TRACE(Debug, " -- Enter libhdfs setattr -- %s", name);
  TovClntFileAttr fattr;
  fattr.uid = TovClntFileAttr::kNotGiven;
  fattr.gid = TovClntFileAttr::kNotGiven;
  if (user != nullptr) {
    uid_t uid = 0;
    if (const int err = GetUid(user, &uid)) return Positive(err);
    fattr.uid = static_cast<int>(uid);
  }
  if (group != nullptr) {
    gid_t gid = 0;
    if (const int err = GetGid(group, &gid)) return Positive(err);
    fattr.gid = static_cast<int>(gid);
  }
  fattr.mtime = mtime;
  fattr.atime = atime;
  fattr.canCompress = canCompress;
  fattr.mode = mode;
  fattr.chunkSize = chunkSize;
  fattr.replication = replication;
  fattr.mask = mask;
  fattr.keytype = 0;
  TRACE(Debug, "setattr: File %s, mode %o", name, mode);

  // A link has no permissions of its own, but an owner and times.
  const bool resolveLast = mode != TovClntFileAttr::kNotGiven;
  Target target(*client, name);
  bool retried = false;
  int err = 0;
  while (true) {
    FidMsg fid;
    err = Positive(target.client().LookupFid(
        target.path(), &fid, {.resolveLast = resolveLast, .trailpath = target.trail()}));
    // A crossing does not use up the retry; Target limits the number of crossings itself.
    if (target.Crossed(err)) continue;
    if (err != 0) {
      TRACE(Debug, "setattr: File %s, LookupFid rpc error = %lld", name, err);
      return err;
    }
    err = Positive(target.client().SetAttr(fid, fattr));
    // The server refused a FID that the lookup had just given, so the cached one may be old.
    // Dropping the path from the cache makes the next pass look it up afresh. The flag allows this
    // once for the whole call, so a file that is really gone ends with its error instead of a
    // loop.
    if (IsStale(err) && !retried) {
      retried = true;
      target.client().DeletePathFromCache(target.path());
      continue;
    }
    if (err != 0) TRACE(Err, "setattr failed for file %s, %s(%lld)", name, STRERROR(err), err);
    break;
  }
  TRACE(Debug, " -- Exit libhdfs setattr -- %s", name);
  return err;
}

// Builds one host array for each chunk that the range touches, ended by a null; FreeHosts releases
// it. The file is opened only to learn its type, sizes and FIDs, hence without an access check.
char*** getBlockInfo(TovClient* client, const char* name, int64_t start, int64_t len,
                     bool usePrimaryFid) {
  TRACE(Debug, "-- Enter libhdfs getBlockInfo --  File %s, start %llu, len %lld, usePri %lld", name,
        start, len, usePrimaryFid);
  Target target(*client, name);
  InodeRef inode;
  int err = 0;
  do {
    err = Positive(target.client().Open(
        target.path(), &inode,
        {.access = NO_ACCESS_CHECK, .failIfNotRegular = false, .trailpath = target.trail()}));
  } while (target.Crossed(err));
  if (err != 0) {
    TRACE(Err, "getBlockInfo failed, Could not open file %s", name);
    errno = err;
    return nullptr;
  }
  // Taken after the crossings, since the inode and its FIDs belong to the cluster where the open
  // succeeded.
  TovClient& owner = target.client();
  // Set up only once the open has succeeded, and declared after `inode`, so it runs before that is
  // destroyed, on each return below.
  const ScopeExit close([&] { std::ignore = owner.Close(std::move(inode)); });

  const uint64_t chunkSize = inode->chunkSize();
  // With such small chunks, the "whole first chunk" case of SpanAt would break: for 8 KiB chunks
  // and offset 10000, 8192 - 10000 wraps, and a lookup at 64 KiB would tell another chunk's
  // servers.
  if (chunkSize <= kPrimaryBytes) usePrimaryFid = true;
  uint64_t fileSize = 0;
  uint64_t remaining = static_cast<uint64_t>(len);
  uint64_t numChunks = 1;
  // Anything but a regular file keeps size 0 and one chunk, so SpanAt returns the whole request as
  // a single span.
  if (inode->fileType() == FTRegular) {
    fileSize = inode->fileSize();
    // A negative start becomes a huge number in the cast and is caught here as well. The
    // subtraction below relies on this test.
    if (static_cast<uint64_t>(start) >= fileSize) return nullptr;
    // Only the bytes that the file has are in a chunk.
    remaining = std::min(remaining, fileSize - start);
    // The loop below trusts this count and does not stop when `remaining` reaches 0, so it has to
    // agree with how SpanAt cuts the range.
    numChunks = inode->NumChunks(start, remaining, usePrimaryFid);
  }

  ContainerHosts primary;
  FidMsg primaryFid;
  // Fetched once, before anything is allocated, as the fallback for chunks that have no location
  // yet.
  if ((err = Positive(owner.GetFidMap(*inode, 0, &primary, &primaryFid))) != 0) {
    TRACE(Err, "getBlockInfo failed for file %s, could not get primary's fidmap", name);
    errno = err;
    return nullptr;
  }
  TRACE(Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu", name, numChunks, fileSize);

  // The zeroed slots matter twice: the last one ends the list, and after a failure the first
  // unfilled one stops FreeHostList.
  auto* list = static_cast<char***>(std::calloc(numChunks + 1, sizeof(char**)));
  if (list == nullptr) {
    TRACE(Err, "getBlockInfo failed for file %s, could not allocate result array", name);
    errno = ENOMEM;
    return nullptr;
  }
  uint64_t offset = static_cast<uint64_t>(start);
  for (uint64_t chunk = 0; chunk < numChunks; ++chunk) {
    const ChunkSpan span = SpanAt(offset, remaining, chunkSize, fileSize, usePrimaryFid);
    TRACE(Debug, "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu", name, chunk, offset,
          span.lookupOffset);

    list[chunk] = ChunkHosts(owner, *inode, name, {chunk, offset, span.lookupOffset}, primary);
    if (list[chunk] == nullptr) {
      FreeHostList(list);
      return nullptr;
    }
    offset += span.bytes;
    remaining -= span.bytes;
  }
  TRACE(Debug, "-- Exit libhdfs getBlockInfo --  %s, start %llu, len %lld, usePri %lld", name,
        start, len, usePrimaryFid);
  return list;
}

void FreeHosts(char*** blockHosts) { FreeHostList(blockHosts); }

// Finds the FID of the name and asks the client for the size, with the same single retry as
// setattr. A final symbolic link is not followed, so the answer is about the link itself.
int getNameContainerSize(TovClient* client, const char* path, uint64_t* size) {
  TRACE(Debug, " -- Enter libhdfs getNameContainerSize -- File %s", path);
  *size = 0;
  Target target(*client, path);
  bool retried = false;
  int err = 0;
  while (true) {
    FidMsg fid;
    err = Positive(target.client().LookupFid(target.path(), &fid,
                                             {.resolveLast = false, .trailpath = target.trail()}));
    if (target.Crossed(err)) continue;
    if (err != 0) {
      TRACE(Debug,
            "getNameContainerSize: Received LookupFid rpc error for file %s, error = %s(%lld)",
            path, STRERROR(err), err);
      break;
    }
    err = Positive(target.client().GetNameContainerSize(fid, size));
    if (IsStale(err) && !retried) {
      retried = true;
      target.client().DeletePathFromCache(target.path());
      continue;
    }
    if (err != 0) {
      TRACE(Err, "getNameContainerSize failed for file %s, error %s(%lld)", path, STRERROR(err),
            err);
    }
    break;
  }
  TRACE(Debug, " -- Exit libhdfs getNameContainerSize -- File %s, result %d", path, *size);
  return err;
}

}  // namespace tovi::fs
