// Telling the servers what to read ahead and what to drop.

#include <algorithm>

#include "fs/client/cache/fidmap.h"
#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/io/file_layout.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// One try, whose failure is not held against the server.
void AdviseExtent(const Inode& inode, const Extent& extent, AdviseFileRequest* request) {
  // Refers into the request itself, where the caller has put the chunk's FID. Only the offset and
  // the count are set here.
  const FidMsg& fid = request->fid();
  TRACE(Debug,
        "AdviseFile: file %s off %lld len %lld req sent for fid %llu.%llu.%llu off %lld len %lld",
        inode.Name(), extent.fileOffset, extent.length, fid, extent.fidOffset, extent.length);
  request->set_offset(extent.fidOffset);
  request->set_count(extent.length);

  ServerCall call(inode.client(), AdviseFileProc, fid, Route::kReplica,
                  {.noServerTrace = NoServerTrace::kNone});
  // Called once and not in a loop, so a piece of advice that gets lost is not sent again.
  if (!call.NextTry()) {
    TRACE(Debug, "AdviseFile: Failed for file %s, no server found for cid %llu", inode.Name(),
          fid.cid());
    return;
  }
  AdviseFileResponse response;
  const int sendError = call.Transmit(*request, &response);
  // The status in the response counts only if the transport reported no error. Either failure is
  // just traced, and the caller goes on with the next extent.
  if (const int err = sendError != 0 ? sendError : response.status()) {
    TRACE(Debug,
          "AdviseFile: Failed for file %s, error %s(%lld), fid %llu.%llu.%llu off %lld len %lld",
          inode.Name(), STRERROR(err), err, fid, extent.fidOffset, extent.length);
  }
}

}  // namespace

int TovClient::AdviseFile(const Inode& inode, AdviseFileType type, uint64_t startOff,
                          uint64_t length) {
  // One request serves all extents: the type and the credentials are set once, the FID and the
  // range anew for each.
  AdviseFileRequest request;
  request.set_type(type);
  AddCredentials(request.mutable_creds());

  const uint64_t fileSize = inode.fileSize();
  uint64_t start = std::min(startOff, fileSize);
  // With `start` already capped, the subtraction cannot wrap, and capping the length keeps the sum
  // within the file. For a size of 1000, offset 900 and length 500 end at 1000; offset 2000 gives
  // start and end 1000, so nothing is sent.
  const uint64_t end = length == 0 ? fileSize : start + std::min(length, fileSize - start);
  while (start < end) {
    const Extent extent = FirstExtent(inode.chunkSize(), start, end - start);
    if (const int err =
            fidmap_->GetFidForOffset(inode, start, /*isUpdate=*/false, request.mutable_fid())) {
      TRACE(Debug, "AdviseFile: GetFidmap failed for file %s at off %lld len %lld error %lld",
            inode.Name(), start, extent.length, err);
      // Gives up the rest of the range, but advice already sent stands and the result is still 0.
      break;
    }
    // A cid of 0 names no container, so there is no server to tell; the loop moves on to the next
    // extent.
    if (request.fid().cid() != 0) AdviseExtent(inode, extent, &request);
    start = extent.FileEnd();
  }
  return 0;
}

}  // namespace tovi::fs
