// Questions to a file's server about the FIDs of its chunks.

#include <algorithm>
#include <cerrno>

#include "fs/client/cache/fidmap.h"
#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// Asks about fids.size() consecutive chunks, so that `fids[i]` belongs to chunk `chunkIndex` + i.
// On an error neither `fids` nor `numFetched` is written.
int TovClient::FetchFidsForChunks(const Inode& inode, uint64_t chunkIndex, std::span<FidMsg> fids,
                                  size_t* numFetched) {
  GetFidMapRequest request;
  *request.mutable_primaryfid() = inode.primaryFid();
  request.set_chunkindex(chunkIndex);
  request.set_nchunks(fids.size());
  AddCredentials(request.mutable_creds());

  GetFidMapResponse response;
  ServerCall call(*this, GetFidMapProc, inode.primaryFid(), Route::kReplica);
  if (const int err = call.Send(request, &response)) {
    TRACE(Err, "Getfidmap failed for file %s, rpc error %s(%lld) for fid %llu.%llu.%llu",
          inode.Name(), STRERROR(err), err, inode.primaryFid());
    return err;
  }

  // The end-of-file mark is only traced. A caller learns of a short answer from `numFetched`.
  if (response.has_eof()) {
    TRACE(Debug, "GetFidMap: File %s, eof: %lld", inode.Name(), response.eof());
  }
  TRACE(Debug, "GetFidMap: File %s, numfids %lld", inode.Name(), response.fid_size());
  *numFetched = std::min<size_t>(response.fid_size(), fids.size());
  // The count is the smaller of what was sent and what there is room for, which keeps the writes
  // inside `fids`. With room for 8, an answer of 5 fills 5 and an answer of 10 fills 8.
  for (size_t i = 0; i < *numFetched; ++i) {
    fids[i] = response.fid(static_cast<int>(i));
    TRACE(Debug, "GetFidMap: %lld FETCHFID: %llu.%llu.%llu for chunk %lld", i, fids[i],
          chunkIndex + i);
  }
  return 0;
}

// Has the server provide a FID for one chunk. Unlike the fetch above it asks for Route::kMaster,
// as it changes the file. `newFid` is written only on success.
int TovClient::AllocateFid(const Inode& inode, uint64_t chunkIndex, FidMsg* newFid) {
  TRACE(Debug, ">AllocateFid: File %s, primaryFid %llu.%llu.%llu, cIdx %llu", inode.Name(),
        inode.primaryFid(), chunkIndex);
  AllocateFidRequest request;
  *request.mutable_primaryfid() = inode.primaryFid();
  request.set_chunkindex(chunkIndex);
  AddCredentials(request.mutable_creds());
  request.set_checkpermsforowner(true);

  AllocateFidResponse response;
  ServerCall call(*this, AllocateFidProc, inode.primaryFid(), Route::kMaster);
  int err = call.Send(request, &response);
  // An answer without a container is turned into an error, because a cid of 0 elsewhere in the
  // client stands for a chunk that has no container to go to.
  if (err == 0 && response.fid().cid() == 0) err = EPROTO;
  if (err != 0) {
    TRACE(Err, "AllocateFid failed, File %s, error %s(%lld), primaryFid %lld.%lld.%lld",
          inode.Name(), STRERROR(err), err, inode.primaryFid());
    return err;
  }

  *newFid = response.fid();
  TRACE(Debug, "AllocateFid File %s, resp.fid() %llu.%llu.%llu", inode.Name(), *newFid);
  // The container's details may come with the answer. Handing them to the cache lets later calls
  // to the new chunk look there first.
  if (response.has_cinfo()) cidCache_->AddContainerInfo(newFid->cid(), response.cinfo());
  return 0;
}

// Works in two steps: the FID map turns the offset into the chunk's FID, then the container cache
// turns its cid into hosts. The hosts are emptied first, so none from an earlier call remain when
// either step ends early.
int TovClient::GetFidMap(const Inode& inode, uint64_t start, ContainerHosts* hosts, FidMsg* fid) {
  TRACE(Debug, "GetFidMap: %s, %llu.%llu.%llu  getting fid for offset %llu", inode.Name(),
        inode.primaryFid(), start);
  TRACE(Debug, "GetFidMap: %s, %llu.%llu.%llu  looking up offset %llu", inode.Name(),
        inode.primaryFid(), start);
  *hosts = {};
  if (const int err = fidmap_->GetFidForOffset(inode, start, /*isUpdate=*/false, fid)) {
    TRACE(Err,
          "GetFidMap failed for file %s, Could not get fid for offset %llu, err %lldfor fid "
          "%llu.%llu.%llu",
          inode.Name(), start, err, inode.primaryFid());
    return err;
  }
  // A chunk without a container is a success with no hosts, so callers must look at the cid before
  // they use them. If the host lookup fails, its error is returned although `fid` is already
  // filled.
  return fid->cid() == 0 ? 0 : cidCache_->GetHostsPortsForCid(fid->cid(), hosts);
}

}  // namespace tovi::fs
