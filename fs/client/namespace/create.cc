// Creating files and symbolic links.

#include <cerrno>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/namespace/requests.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr uint32_t kSymlinkMode = 0777;

// Builds the whole request before the first try. Modification and access time get the same stamp,
// which IsOwnCreation later compares with the times of a file that is in the way.
CreateRequest MakeCreateRequest(const FidMsg& parent, std::string_view name,
                                const TovClntFileAttr& fattr, const CreateOptions& options) {
  auto request = EntryRequest<CreateRequest>(parent, name);
  request.set_needrespattrs(true);
  // The size is requested only if the caller gave a place to put it.
  if (options.nameSizeInBytes != nullptr) request.set_needcontainersize(true);

  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(fattr.mode);
  // Without the bit in the mask the field stays unset, and fattr.chunkSize is ignored.
  if (fattr.mask & ChunkSizeBit) sattr->set_chunksize(fattr.chunkSize);
  *sattr->mutable_mtime() = GetTime();
  *sattr->mutable_atime() = sattr->mtime();
  AddCredentials(request.mutable_creds(), sattr);
  return request;
}

// Whether the file in the way was made by an earlier try of this request, whose reply was lost.
bool IsOwnCreation(const AttrMsg& existing, const SetattrMsg& sent) {
  // Both parts of the stamp must agree, since the seconds alone would match files made by others
  // within the same second.
  const auto same = [](const FileTimeMsg& a, const FileTimeMsg& b) {
    return a.sec() == b.sec() && a.husec() == b.husec();
  };
  // A directory made in the same tenth of a millisecond has the same times, and is still not ours.
  return existing.type() == FTRegular && existing.size() == 0 &&
         same(existing.mtime(), sent.mtime()) && same(existing.atime(), sent.atime());
}

bool LooksValid(const FidMsg& fid) {
  // The OR has its top bit set if any of the three numbers has, so one sign test covers them all.
  // A uniq of 0x80000001 makes the result negative, whatever the cid and cinum are.
  return static_cast<int32_t>(fid.cid() | fid.cinum() | fid.uniq()) >= 0;
}

// Opens the entry that the reply describes, and tells the caller and the path cache of it.
InodeRef OpenChild(TovClient& client, std::string_view name, const CreateResponse& response,
                   const CreateOptions& options) {
  const FidMsg& child = response.child();
  const AttrMsg& attr = response.postchildattr();
  // The attributes from the reply go into the inode table at once, and the reference taken here
  // passes to the caller with the returned InodeRef.
  InodeRef inode =
      client.itab().CreateOrUpdate(child, {.attrMsg = &attr, .getRef = true, .touch = true});
  inode->SetName(name);
  if (options.respFattr != nullptr) *options.respFattr = inode->Attr();

  TRACE(Debug, "Create: File %s using chunkSize %llu", name, attr.chunksize());
  if (attr.chunksize() == 0) TRACE(Debug, "Create: File %s, No fidmap for the file", name);
  // A bad fid is only traced; the inode is still returned.
  if (!LooksValid(child)) {
    TRACE(Err, "INVALID_FID: fid %llu.%llu.%llu for the file %s, ppath %s is invalid", child, name,
          options.path);
  }

  const bool isLink = attr.type() == FTSymlink || attr.type() == FTVolLink;
  // A link's own fid is kept out of the path cache, and without a path there is no key to store
  // the child under.
  if (!options.path.empty() && !isLink) client.fidCache().CreateFidCacheEntry(options.path, child);
  return inode;
}

}  // namespace

// Sends the request to the parent's master and opens the child that the reply describes. That
// happens for EEXIST too, so the caller can get the existing entry's inode together with the
// error. The inode is left untouched if the call fails otherwise or the reply lacks the child or
// its attributes.
int TovClient::Create(const FidMsg& parent, std::string_view name, const TovClntFileAttr& fattr,
                      InodeRef* inode, const CreateOptions& options) {
  TRACE(Debug, ">Create: File %s, ppath %s, pfid %llu.%llu.%llu", name, options.path, parent);
  const CreateRequest request = MakeCreateRequest(parent, name, fattr, options);
  CreateResponse response;
  int err = ServerCall(*this, CreateProc, parent, Route::kMaster).Send(request, &response);
  if (err != 0 && err != EEXIST) {
    TRACE(Err, "Create failed for file %s, error %s(%lld) fid %llu.%llu.%llu", name, STRERROR(err),
          err, parent);
    return err;
  }

  if (response.has_child() && response.has_postchildattr()) {
    *inode = OpenChild(*this, name, response, options);
    // Say a first try made the file and its reply was lost: the next try gets EEXIST for an empty
    // regular file with the very times that were sent, and this counts as success. A file with
    // other times or with data in it keeps the error.
    if (err == EEXIST && IsOwnCreation(response.postchildattr(), request.sattr())) err = 0;
  } else {
    TRACE(Err, "Create failed for file %s, No attributes returned in response. fid %llu.%llu.%llu",
          name, parent);
    // Success without a child would leave the caller with no inode, so it becomes an error. EEXIST
    // stays as it is.
    if (err == 0) err = EPROTO;
  }
  ReportContainerSize(response, options.nameSizeInBytes);
  TRACE(Debug, "<Create: File %s, ppath %s, pfid %llu.%llu.%llu", name, options.path, parent);
  return err;
}

// The link's text goes into the request as given, without a check that the target exists. Unlike
// Create, this opens no inode and fills no cache: the new fid is only traced, and the caller gets
// just the error code.
int TovClient::createSymlink(const FidMsg& parent, std::string_view target, std::string_view name) {
  auto request = EntryRequest<SymlinkRequest>(parent, name);
  // The length is passed along because a string_view need not end in a null character.
  request.set_symname(target.data(), target.size());
  request.mutable_sattr()->set_mode(kSymlinkMode);
  SetProcessAsOwner(request.mutable_sattr());
  AddCredentials(request.mutable_creds());

  SymlinkResponse response;
  const int err = ServerCall(*this, SymlinkProc, parent, Route::kMaster).Send(request, &response);
  TRACE(Debug, "createSymlink: Target = %s, File = %s, Err = %lld", target, name, err);
  if (err == 0 && response.has_child()) {
    const FidMsg& link = response.child();
    TRACE(Debug, "createSymlink: resp fid %llu cnum %lld fid %llu.%llu.%llu", link.cid(),
          link.cinum(), link);
  }
  return err;
}

}  // namespace tovi::fs
