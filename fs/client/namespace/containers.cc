// Operations on a container as a whole.

#include <cerrno>

#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/namespace/requests.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr uint32_t kDanglingMode = 0666;
// Two hours, which is 7200 seconds.
constexpr uint32_t kDanglingLifetimeSecs = 2 * 60 * 60;

}  // namespace

// Asks the container's master for a regular file that carries a deletion time of
// kDanglingLifetimeSecs. The parent is optional and is sent only if given. The caller's fid is
// written only on success.
int TovClient::CreateDanglingWithTimeout(uint32_t cid, const FidMsg* parent, FileSubType subtype,
                                         const CredentialsMsg& creds, FidMsg* fid) {
  // The first group becomes the file's group below, so there must be one.
  if (creds.gids().empty()) return EINVAL;

  CreateDanglingWithTimeoutRequest request;
  request.set_cid(cid);
  request.set_ftype(FTRegular);
  request.set_fsubtype(subtype);
  request.set_deleteaftersecs(kDanglingLifetimeSecs);
  request.set_deleteflags(DeleteTypeMe);
  // Only the child's fid is read from the reply.
  request.set_needrespattrs(false);
  *request.mutable_creds() = creds;
  if (parent != nullptr) {
    *request.mutable_parent() = *parent;
    TRACE(Debug, "CreateDanglingwith parent tableFid %u.%u.%u\n", *parent);
  }

  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(kDanglingMode);
  // The owner comes from the credentials passed in, not from the process, so the file belongs to
  // the user for whom the call is made.
  sattr->set_uid(creds.uid());
  sattr->set_gid(creds.gids(0));
  sattr->set_cancompress(true);
  sattr->set_compressortype(FCT_LZ4);
  sattr->set_chunksize(0);

  // The file has no fid yet, so the call is addressed by a fid made from the container's id.
  const FidMsg container = ContainerFid(cid);
  CreateDanglingWithTimeoutResponse response;
  ServerCall call(*this, CreateDanglingWithTimeoutProc, container, Route::kMaster,
                  {.tracedName = "CreateDanglingWithTimeoutProc,"});
  if (int err = call.Send(request, &response)) {
    TRACE(Err, "CreateDanglingWithTimeoutProc failed with error %s(%lld) for fid %llu.%llu.%llu",
          STRERROR(err), err, container);
    return err;
  }
  *fid = response.child();
  return 0;
}

// Works the size out from the block count in the container's statistics: nblocks times
// kContainerBlockBytes. Of the fid, the request itself carries only the cid. On an error the size
// is set to 0, so the caller must look at the result to tell a failure from an empty container.
int TovClient::GetNameContainerSize(const FidMsg& fid, uint64_t* size) {
  TRACE(Debug, ">GetNameContainerSize: fid %llu.%llu.%llu", fid);
  ContainerStatRequest request;
  request.set_cid(fid.cid());
  AddCredentials(request.mutable_creds());

  ContainerStatResponse response;
  const int err =
      ServerCall(*this, ContainerStatProc, fid, Route::kReplica).Send(request, &response);
  *size = err == 0 ? response.nblocks() * kContainerBlockBytes : 0;
  return err;
}

// The fid is both input and output: its cid names the container to ask about, and on success the
// whole fid is replaced by that of the root. On an error it keeps its old value, which the trace
// relies on.
int TovClient::GetRootInfo(FidMsg* fid) {
  GetRootRequest request;
  request.set_cid(fid->cid());
  AddCredentials(request.mutable_creds());

  GetRootResponse response;
  if (int err = ServerCall(*this, GetRootProc, *fid, Route::kReplica).Send(request, &response)) {
    TRACE(Err, "GetRoot rpc failed, error %lld for fid %llu.%llu.%llu", err, *fid);
    return err;
  }
  *fid = response.fid();
  TRACE(Debug, "root fid : %llu.%llu.%llu", *fid);
  return 0;
}

int TovClient::getContainerInfo(std::span<const int32_t> cidList,
                                duda::ContainerLookupResponse* resp) {
  return cidCache().getContainerInfo(cidList, resp);
}

// An empty list adds nothing to the cache.
void TovClient::AddIpsToCache(uint32_t cid, std::span<const uint64_t> ipPorts) {
  if (!ipPorts.empty()) cidCache().AddEntriesForCid(cid, ipPorts);
}

}  // namespace tovi::fs
