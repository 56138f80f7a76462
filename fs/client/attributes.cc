// Reading and changing a file's attributes.

#include <cerrno>

#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

int TovClient::GetAttr(const FidMsg& fid, TovClntFileAttr* fattr, const char* username) {
  GetattrRequest request;
  if (AddCredentials(request.mutable_creds(), username) != 0) return EINVAL;
  TRACE(Debug, ">Getattr: fid %llu.%llu.%llu", fid);

  *request.mutable_node() = fid;
  GetattrResponse response;
  ServerCall call(*this, GetattrProc, fid, Route::kReplica);
  if (const int err = call.Send(request, &response)) return err;
  if (!response.has_attr()) return EPROTO;

  GetAttrFromMsg(response.attr(), fattr);
  return 0;
}

int TovClient::SetAttr(const FidMsg& fid, const TovClntFileAttr& fattr) {
  SetattrRequest request;
  if (const int err = FillSetattrMsg(fattr, request.mutable_sattr())) return err;
  *request.mutable_node() = fid;
  request.set_needrespattrs(true);
  AddCredentials(request.mutable_creds());

  SetattrResponse response;
  ServerCall call(*this, SetattrSUProc, fid, Route::kMaster);
  if (const int err = call.Send(request, &response)) {
    TRACE(Err, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err), err, fid);
    return err;
  }
  return 0;
}

}  // namespace tovi::fs
