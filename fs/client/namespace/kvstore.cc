// Key-value stores.

#include <cerrno>
#include <utility>

#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/namespace/requests.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kvstore.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

KvstoreScanRequest MakeScanRequest(const FidMsg& fid, const KvStoreKey* startKey,
                                   const KvStoreKey* endKey) {
  KvstoreScanRequest request;
  *request.mutable_fid() = fid;
  if (startKey != nullptr) *request.mutable_startkey() = *startKey;
  if (endKey != nullptr) *request.mutable_endkey() = *endKey;
  AddCredentials(request.mutable_creds());
  return request;
}

// Makes the tries for one page. Each outcome is handed to the shared call, which alone decides
// whether another try follows and what the result is. A nonzero result ends the whole scan in
// ScanKV.
int FetchPage(ServerCall& call, const KvstoreScanRequest& request, KvstoreScanResponse* page) {
  while (call.NextTry()) {
    const int sendError = call.Transmit(request, page);
    // ENOSPC only says that the page is full.
    const int status = page->status() == ENOSPC ? 0 : page->status();
    if (sendError != 0) {
      TRACE(Err, "KvstoreScan RPC failed with an error %lld", sendError);
    } else if (status != 0) {
      TRACE(Err, "Kvstore rpc status is non zero %lld", status);
    }
    call.HandleRpcReply(sendError, status);
  }
  return call.Result();
}

// Whether a scan that goes on from the page's cookie gets any further.
bool Advances(const KvstoreScanRequest& request, const KvstoreScanResponse& page) {
  // An absent start key serializes to the empty string, so an empty cookie on the first page
  // counts as no progress too. Without this test, a server that hands back the key just asked for
  // would keep ScanKV in its loop for ever.
  return page.has_cookie() &&
         page.cookie().SerializeAsString() != request.startkey().SerializeAsString();
}

}  // namespace

int TovClient::CreateKvStore(const FidMsg& parent, std::string_view name,
                             const TovClntFileAttr& fattr) {
  // Tested before the request is built, so that a bad key type costs no call and the cast to
  // FSKeyType below is in range.
  if (!FSKeyType_IsValid(fattr.keytype)) return EINVAL;

  auto request = EntryRequest<CreateKvstoreRequest>(parent, name);
  AddCredentials(request.mutable_creds());
  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(fattr.mode);
  SetProcessAsOwner(sattr);
  // With InvalidKey the field is left unset rather than sent.
  if (fattr.keytype != InvalidKey) sattr->set_keytype(static_cast<FSKeyType>(fattr.keytype));
  *sattr->mutable_mtime() = GetTime();
  TRACE(Debug, "sec = %llu husec = %llu", sattr->mtime().sec(), sattr->mtime().husec());

  CreateKvstoreResponse response;
  const int err =
      ServerCall(*this, CreateKvstoreProc, parent, Route::kMaster).Send(request, &response);
  TRACE(Debug, "CreateKvstore: File %s, resp status %lld", name, err);
  // The new store's FID is only traced. A caller that needs it has to look the name up.
  if (response.has_child()) {
    TRACE(Debug, "CreateKvstore: File %s, resp fid %llu.%llu.%llu", name, response.child());
  }
  return err;
}

// Asks for one key and may be served by a replica, unlike CreateKvStore and ScanKV, which are
// routed to the master.
int TovClient::LookupKV(const FidMsg& fid, const KvStoreKey& key, KvstoreLookupResponse* resp) {
  TRACE(Debug, "-- Enter LookupKV for fid %llu.%llu.%llu", fid);
  KvstoreLookupRequest request;
  *request.mutable_fid() = fid;
  *request.mutable_key() = key;
  AddCredentials(request.mutable_creds());

  if (int err = ServerCall(*this, KvstoreLookupProc, fid, Route::kReplica).Send(request, resp)) {
    TRACE(Err, "LookupKV failed with error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err), err,
          fid);
    return err;
  }
  TRACE(Debug, "LookupKV: success");
  return 0;
}

// Collects pages until the server has no more, maxKeys entries are there, or a page fails. After a
// failure, kvlist still holds the entries of the pages that came before it.
int TovClient::ScanKV(const FidMsg& fid, std::string_view name, const KvStoreKey* startKey,
                      const KvStoreKey* endKey, int maxKeys, KvList* kvlist) {
  KvstoreScanRequest request = MakeScanRequest(fid, startKey, endKey);
  request.set_keysonly(false);
  kvlist->Clear();

  // One call serves all pages, so that its limit on failed tries holds for the whole scan.
  ServerCall call(*this, KvstoreScanProc, fid, Route::kMaster,
                  {.noServerTrace = NoServerTrace::kNone, .tracedName = ""});
  KvstoreScanResponse page;
  while (FetchPage(call, request, &page) == 0) {
    for (KvMsg& entry : *page.mutable_kvmsg()) {
      *kvlist->add_entries() = std::move(entry);
      // A maxKeys of 0 sets no limit. With maxKeys 5 and pages of 3 entries, the second page gives
      // two and its third entry is dropped.
      if (maxKeys != 0 && kvlist->entries_size() >= maxKeys) return 0;
    }
    // Tested before the cookie, as the last page need not carry one.
    if (!page.hasmore()) return 0;
    if (!Advances(request, page)) return EIO;
    *request.mutable_startkey() = page.cookie();
  }

  // The loop has ended on a failed page. A scan that found no server gives -1, which is not an
  // errno value; other failures give the call's own result.
  if (!call.FoundNoServer()) return call.Result();
  TRACE(Err, "Scan failed on kvstore %s, no server found for cid %llu", name, fid.cid());
  return -1;
}

// Fetches a single page and leaves the paging to the caller, who finds hasmore and the cookie in
// resp and passes the cookie as the next startKey. A null endKey leaves that bound unset.
int TovClient::ScanKVBatch(const FidMsg& fid, const KvStoreKey& startKey, const KvStoreKey* endKey,
                           KvstoreScanResponse* resp) {
  TRACE(Debug, "-- Enter ScanKVBatch for fid %llu.%llu.%llu", fid);
  const KvstoreScanRequest request = MakeScanRequest(fid, &startKey, endKey);
  if (int err = ServerCall(*this, KvstoreScanProc, fid, Route::kReplica).Send(request, resp)) {
    TRACE(Err, "ScanKVBatch failed with error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err), err,
          fid);
    return err;
  }
  TRACE(Debug, "ScanKVBatch: success");
  return 0;
}

}  // namespace tovi::fs
