// Listing a directory.

#include <cerrno>
#include <optional>
#include <utility>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/namespace/path_walk.h"
#include "fs/client/path.h"
#include "fs/client/server_call.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr uint32_t kBatchEntries = 16384;
constexpr uint32_t kBatchBytes = 1 << 20;

// Turns the entries of one directory into the records that callers get.
struct EntryReader {
  // None for an entry that is left out.
  std::optional<TovClntFileAttr> Read(const ReaddirEnt& entry) const {
    if (entry.name() == "." || entry.name() == "..") return std::nullopt;
    TRACE(Debug, "Readdirplus: entry %s, fid %llu.%llu.%llu, cookie %llx", entry.name(),
          entry.node(), entry.cookie());

    TovClntFileAttr fattr;
    const bool isVolumeLink = entry.attr().type() == FTVolLink;
    if (isVolumeLink) {
      if (!FillFromVolume(entry, &fattr)) return std::nullopt;
    } else if (entry.has_attr()) {
      GetAttrFromMsg(entry.attr(), &fattr);
      fattr.fid = entry.node();
    }
    fattr.name = entry.name();
    TRACE(Debug, "Readdirplus: name = %s", fattr.name);

    if (entry.has_attr() && !isVolumeLink && !options.dontCacheFids) Cache(fattr);
    return fattr;
  }

  bool FillFromVolume(const ReaddirEnt& link, TovClntFileAttr* fattr) const {
    TovClntVolAttr volume = DescribeVolumeLink(link.node(), link.attr());
    TRACE(Debug, "Readdirplus: Vollink for vol %s vtype %lld in Rdplus", volume.volName,
          volume.volLinkAttrType);

    FidMsg root;
    if (int err = client.GetVolumeRootFidAndAttr(volume.volName, volume.volLinkAttrType, &root,
                                                 fattr, &dirFid)) {
      TRACE(Err, "Failed to fetch attributes for volume %s, error %lldfor fid %llu.%llu.%llu",
            volume.volName, err, dirFid);
      return false;
    }
    fattr->fid = root;
    fattr->volAttr.reset();
    if (options.showVols) {
      fattr->fileType = FTVolLink;
      fattr->volAttr = std::move(volume);
    }
    return true;
  }

  void Cache(const TovClntFileAttr& fattr) const {
    if (fattr.fileType != FTSymlink) {
      client.fidCache().CreateFidCacheEntry(JoinPath(dirname, fattr.name), fattr.fid);
    }
    client.itab().CreateOrUpdate(fattr.fid, {.fattr = &fattr, .touch = true});
  }

  TovClient& client;
  const FidMsg& dirFid;
  std::string_view dirname;
  ReaddirOptions options;
};

}  // namespace

int TovClient::ReaddirPlus(const FidMsg& dirFid, std::string_view dirname,
                           std::vector<TovClntFileAttr>* fattrs, const ReaddirOptions& options) {
  ReaddirRequest request;
  *request.mutable_parent() = dirFid;
  request.set_cookie(0);
  request.set_needrespattrschild(true);
  request.set_dircount(kBatchEntries);
  request.set_bytecount(kBatchBytes);
  if (options.showHidden) request.set_showhidden(true);
  AddCredentials(request.mutable_creds());

  // The request's copy of the FID stays where it is when `fattrs` grows; the caller's may not.
  const EntryReader reader{*this, request.parent(), dirname, options};
  ReaddirResponse response;
  do {
    ServerCall call(*this, ReaddirProc, request.parent(), Route::kReplica);
    if (int err = call.Send(request, &response)) return err;
    TRACE(Debug, "Readdirplus: resp Dir = %s, eod = %lld, numents = %lld", dirname, response.eod(),
          response.ent_size());

    const uint64_t batchStart = request.cookie();
    for (const ReaddirEnt& entry : response.ent()) {
      if (auto fattr = reader.Read(entry)) fattrs->push_back(std::move(*fattr));
      request.set_cookie(entry.cookie());
    }
    // The same request again would get the same answer, for ever.
    if (!response.eod() && request.cookie() == batchStart) return EIO;
  } while (!response.eod());

  TRACE(Debug, "Readdirplus: resp status %lld", response.status());
  return 0;
}

}  // namespace tovi::fs
