#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/client/cache/inode_ref.h"
#include "fs/client/client_extension.h"
#include "fs/client/identity/impersonation.h"
#include "fs/client/io/file_io.h"
#include "fs/client/namespace/options.h"
#include "fs/client/unanswered_servers.h"

namespace tovi::fs {

class CidCache;
class CredentialsMsg;
class FidCache;
class Fidmap;
class FidMsg;
class InodeTab;
class KvList;
class KvStoreKey;
class KvstoreLookupResponse;
class KvstoreScanResponse;
class PeriodicTask;
struct ContainerHosts;
struct TovClntFileAttr;
enum AdviseFileType : int;
enum FileSubType : int;
enum VolLinkAttributeType : int;

namespace duda {
class ContainerLookupResponse;
}

struct ClientOptions {
  // May be empty; the client is then unsecured.
  std::string clusterName = {};
  // The cluster's DUDAs, as packed addresses (see location/address.h).
  std::vector<uint64_t> dudaIps = {};

  // A non-zero `rootCid` or `fsIpAddr` binds the client to that one file server, without a DUDA.
  uint32_t rootCid = 0;
  uint32_t fsIpAddr = 0;
  uint16_t fsPort = 0;
  std::string fsHostname = {};

  // Of the URI that the caller opened. The client only keeps it.
  std::optional<std::string> authority = {};
  // Cache neither paths nor volume names.
  bool dontCache = false;
};

// The client of one cluster: the owner of its caches, and the name under which every operation on
// its files goes. The operations are defined in files by concern, named in the headings below.
//
// Thread-safe. Operations block the calling thread and act for its identity (see
// identity/credentials.h). They return 0 or an errno-style code, which is -ENOENT when no server is
// known for a container.
class TovClient {
 public:
  // Needs at least the first stage of start-up. Returns null on failure; `retErr` gets 0 or the
  // error. The client made last decides the process's identity.
  static std::unique_ptr<TovClient> GetClient(const ClientOptions& options, int* retErr = nullptr);
  // Destroys a client that was released to serve as a handle. Null is ignored.
  static void PutClient(TovClient* client);

  TovClient(const TovClient&) = delete;
  TovClient& operator=(const TovClient&) = delete;
  // Writes out what open files and tables have buffered. Their inodes go with the client.
  ~TovClient();

  const std::string& ClusterName() const { return clusterName_; }
  // "/tovi/NAME/", or empty for a client without a cluster name.
  const std::string& ClusterPathSlash() const { return clusterPathSlash_; }
  const std::optional<std::string>& Authority() const { return authority_; }
  bool SecurityEnabled() const { return securityEnabled_; }
  // The data of files and tables that ask for wire security is encrypted.
  bool DataSecurityOn() const { return securityEnabled_; }

  Impersonation& impersonation() { return impersonation_; }
  CidCache& cidCache() { return *cidCache_; }
  InodeTab& itab() { return *itab_; }
  Fidmap& fidmap() { return *fidmap_; }
  FidCache& fidCache() { return *fidCache_; }

  // Attributes: attributes.cc.

  // `username` is whom to ask as, if not the calling thread's user.
  [[nodiscard]] int GetAttr(const FidMsg& fid, TovClntFileAttr* fattr,
                            const char* username = nullptr);
  // Changes what the mask of `fattr` selects.
  [[nodiscard]] int SetAttr(const FidMsg& fid, const TovClntFileAttr& fattr);

  // Finding: namespace/lookup.cc. Paths start at the cluster's root. One that leaves the cluster by
  // a symbolic link gives kErrCrossCluster; see namespace/options.h for the trail path.

  // The empty path is the root, so the `parent` of any PathSplit can be looked up. ELOOP at the
  // 32nd symbolic link or volume link, ENAMETOOLONG if the path is or grows over kMaxPathLength.
  [[nodiscard]] int LookupFid(std::string_view path, FidMsg* fid,
                              const LookupOptions& options = {});
  // The text of a symbolic link. ENAMETOOLONG if it is over kMaxPathLength.
  [[nodiscard]] int Readlink(const FidMsg& fid, std::string* target);
  [[nodiscard]] int GetRootFid(FidMsg* fid);
  // `fattr` may be null. `pfid` is the directory that holds the link to the volume, if any.
  [[nodiscard]] int GetVolumeRootFidAndAttr(std::string_view volName, VolLinkAttributeType vtype,
                                            FidMsg* fid, TovClntFileAttr* fattr = nullptr,
                                            const FidMsg* pfid = nullptr);
  // For a path whose FID proved stale. If it was cached, its inode leaves the table even if open.
  void DeletePathFromCache(std::string_view path);

  // Listing: namespace/readdir.cc.

  // Appends every entry but "." and "..", in the server's order; a failure leaves those that came
  // before it. A link to a volume that cannot be found is left out. `dirname` is the directory's
  // path, for the path cache.
  [[nodiscard]] int ReaddirPlus(const FidMsg& dirFid, std::string_view dirname,
                                std::vector<TovClntFileAttr>* fattrs,
                                const ReaddirOptions& options = {});

  // Opening: namespace/open.cc. `inode` is set only on success.

  // Follows a final symbolic link.
  [[nodiscard]] int Open(std::string_view path, InodeRef* inode, const OpenOptions& options = {});
  // A regular file below the directory `pfid`, without an access check. `ipPorts` are the packed
  // addresses of that directory's servers, if the caller knows them.
  [[nodiscard]] int OpenFid(const FidMsg& pfid, std::string_view file,
                            std::span<const uint64_t> ipPorts, InodeRef* inode);
  // Takes the caller's word for the sizes, unless the inode is cached, and sends nothing.
  [[nodiscard]] InodeRef OpenFidWithParams(const FidMsg& fid, std::span<const uint64_t> ipPorts,
                                           uint64_t chunkSize, uint64_t fileSize);
  // Whether the mode bits allow the calling thread's user this access. Root is a user like any.
  static bool CheckUserAccess(const TovClntFileAttr& fattr, AccessCheckType access);

  // Reading: io/read.cc and io/advise.cc.

  // Returns how many bytes there were, or a negative error: -1 if there is no server, -EIO if the
  // data keeps arriving damaged. To see its own writes the caller flushes the range first.
  [[nodiscard]] int ReadRPC(Inode& inode, const FileRead& read, ReadOutcome* outcome);
  [[nodiscard]] int ReadRPC(const UnopenedFile& file, const FileRead& read, ReadOutcome* outcome);
  // A `length` of 0 means to the end of the file. Nothing is retried, and the result is always 0.
  int AdviseFile(const Inode& inode, AdviseFileType type, uint64_t startOff, uint64_t length);

  // Writing and closing: io/write.cc. See Inode for flushing.

  // Copies the bytes of `iov`, which may be cut anywhere, into the file's buffers. Returns their
  // number, at most INT_MAX, or a negative error, which may be that of an earlier write.
  [[nodiscard]] int WriteBuffered(Inode& inode, uint64_t startOff, std::span<const iovec> iov,
                                  const std::optional<WriteCompression>& compression = {});
  // Starts sending all that is buffered. Returns 0.
  int FlushBuffersNoWait(Inode& inode);
  // Writes out what is buffered and drops the reference. Returns the file's write error, which is
  // negative, else the result of a table's puts.
  [[nodiscard]] int Close(InodeRef inode);

  // Chunks: io/chunk_fids.cc.

  // The FID that holds the byte at `start`, and its servers. A hole has container 0 and none.
  [[nodiscard]] int GetFidMap(const Inode& inode, uint64_t start, ContainerHosts* hosts,
                              FidMsg* fid);
  // These ask the server, for the Fidmap. There may be fewer chunks than `fids` has room for.
  [[nodiscard]] int FetchFidsForChunks(const Inode& inode, uint64_t chunkIndex,
                                       std::span<FidMsg> fids, size_t* numFetched);
  [[nodiscard]] int AllocateFid(const Inode& inode, uint64_t chunkIndex, FidMsg* newFid);

  // Creating: namespace/create.cc and namespace/mkdir.cc. A `name` is one entry of `parent`.

  // Takes the mode from `fattr`, and the chunk size if ChunkSizeBit is set. `inode` is set on
  // success, and also with EEXIST if the server says what has the name. That may be of any type,
  // and a link is not followed.
  [[nodiscard]] int Create(const FidMsg& parent, std::string_view name,
                           const TovClntFileAttr& fattr, InodeRef* inode,
                           const CreateOptions& options = {});
  // The link belongs to the process's user, whoever the thread acts for.
  [[nodiscard]] int createSymlink(const FidMsg& parent, std::string_view target,
                                  std::string_view name);
  // A link that has the name is followed, and is a success if it leads to a directory. Anything
  // else that has it gives EEXIST, with the FID of a directory and an empty `childFid` otherwise.
  [[nodiscard]] int Mkdir(const FidMsg& parent, std::string_view name, FidMsg* childFid,
                          const MkdirOptions& options);
  // Mkdir for callers that go on in the directory: 0 exactly if there is one now.
  [[nodiscard]] int MkdirIfMissing(const FidMsg& parent, std::string_view name, FidMsg* childFid,
                                   const MkdirOptions& options);
  // Finds the path `parentName`, then makes sure of the directory `childName` in it unless that is
  // empty, and gives the FID of the last. A trail path includes `childName`. EINVAL if the two
  // together are over kMaxPathLength.
  [[nodiscard]] int TraverseAndCreateDirs(std::string_view parentName, std::string_view childName,
                                          FidMsg* fid, const MkdirOptions& options);

  // Removing and renaming: namespace/remove.cc. The caller purges the path cache afterwards. A
  // removal refuses the names "", "." and ".." with EINVAL.

  [[nodiscard]] int Unlink(const FidMsg& parent, std::string_view name);
  [[nodiscard]] int Rmdir(const FidMsg& parent, std::string_view name);
  // Removes the directory at the relative path `name` with all that is in it, or without a name
  // just empties `parent`. Stops at the first failure. Descends through volume links but never
  // through symbolic ones: ENOTDIR if `name` is one.
  [[nodiscard]] int Rmdirs(const FidMsg& parent, std::optional<std::string_view> name);
  [[nodiscard]] int Rename(const FidMsg& srcParent, const FidMsg& dstParent, std::string_view src,
                           std::string_view dst);

  // Volumes: namespace/volumes.cc. `username` is whom to act for, if not the calling thread's user;
  // an unknown one gives EINVAL.

  [[nodiscard]] int MountVolume(const FidMsg& parent, std::string_view dirEntryName,
                                std::string_view mountPath, std::string_view volName,
                                const char* username, int mode);
  [[nodiscard]] int UnmountVolume(const FidMsg& parent, std::string_view dirEntryName,
                                  std::string_view volName, const char* username);
  // A link that is not `writeable` leads to a mirror.
  [[nodiscard]] int createVolLink(std::string_view volName, const FidMsg& parent,
                                  std::string_view name, bool writeable, bool hidden);
  [[nodiscard]] int deleteVolLink(const FidMsg& parent, std::string_view name);
  // EEXIST only for a snapshot that this call did not make. An unfinished one of its own is deleted
  // and asked for again, as often as a call has tries; then EAGAIN. `volName` serves the traces.
  [[nodiscard]] int createSnapshot(std::string_view volName, uint32_t volId, uint32_t rootCid,
                                   std::string_view snapName, bool mirrorSnapshot,
                                   const CredentialsMsg& creds);
  [[nodiscard]] int createSnapshot(std::string_view volName, uint32_t volId, uint32_t rootCid,
                                   std::string_view snapName, bool mirrorSnapshot,
                                   const char* username);
  // The path from the cluster's root through the volumes' mount points. None on any failure.
  std::optional<std::string> GetMountPath(const FidMsg& fid, const char* username = nullptr);

  // Containers: namespace/containers.cc.

  // Makes a regular file without a name, which its server deletes after two hours. It belongs to
  // the user and first group of `creds` (EINVAL without a group), and to `parent` unless null.
  [[nodiscard]] int CreateDanglingWithTimeout(uint32_t cid, const FidMsg* parent,
                                              FileSubType subtype, const CredentialsMsg& creds,
                                              FidMsg* fid);
  // The bytes used by the container of `fid`; 0 on failure.
  [[nodiscard]] int GetNameContainerSize(const FidMsg& fid, uint64_t* size);
  // Replaces `fid` with the root directory of its container.
  [[nodiscard]] int GetRootInfo(FidMsg* fid);
  [[nodiscard]] int getContainerInfo(std::span<const int32_t> cidList,
                                     duda::ContainerLookupResponse* resp);
  // Saves asking the DUDA. The addresses are packed, and there may be none.
  void AddIpsToCache(uint32_t cid, std::span<const uint64_t> ipPorts);

  // Key-value stores: namespace/kvstore.cc.

  // Takes the mode and the key type from `fattr`. EINVAL if that is no FSKeyType.
  [[nodiscard]] int CreateKvStore(const FidMsg& parent, std::string_view name,
                                  const TovClntFileAttr& fattr);
  [[nodiscard]] int LookupKV(const FidMsg& fid, const KvStoreKey& key, KvstoreLookupResponse* resp);
  // Replaces `kvlist` with a range, of at most `maxKeys` entries unless that is 0. Either key may
  // be null. A failure leaves the pages that came before it, and is -1 if there is no server.
  // `name` serves the traces.
  [[nodiscard]] int ScanKV(const FidMsg& fid, std::string_view name, const KvStoreKey* startKey,
                           const KvStoreKey* endKey, int maxKeys, KvList* kvlist);
  // One page, whose cookie is the next `startKey`. ENOSPC comes with a usable page too.
  [[nodiscard]] int ScanKVBatch(const FidMsg& fid, const KvStoreKey& startKey,
                                const KvStoreKey* endKey, KvstoreScanResponse* resp);

  // Older servers: server_call.cc, which falls back to the procedures that they know.

  // Whether reads and writes use the procedures that allow every codec.
  bool UseMCProc() const { return useMCProc_.load(std::memory_order_relaxed); }
  // Called before each read and write, so that those procedures get another chance now and then.
  void CheckIfNewRpcsEnabled();

  // The table layer: client.cc.

  // The client's extension, made as T(*this) at the first call. All callers name the same T.
  template <typename T>
  T& Extension() {
    std::call_once(extensionMade_, [this] { extension_ = std::make_unique<T>(*this); });
    return static_cast<T&>(*extension_);
  }
  // From now on a thread calls the extension, which must exist, every
  // PUT_BUFFER_PERIODIC_FLUSH_INTERVAL seconds. Does nothing if that thread runs already, or for a
  // client bound to one file server.
  void StartPeriodicFlusher();

 private:
  friend class ServerCall;

  explicit TovClient(const ClientOptions& options);

  [[nodiscard]] int Init(const ClientOptions& options);
  [[nodiscard]] int PopulateServerTicketAndKey(const std::vector<uint64_t>& dudaIps);

  const std::string clusterName_;
  const std::string clusterPathSlash_;
  const std::optional<std::string> authority_;
  // Empty for a client bound to one file server.
  const std::string rootVolumeName_;
  // The root container is looked up at every use.
  const bool dontCache_;
  const bool securityEnabled_;
  Impersonation impersonation_;
  // Why the client could not take the identity of its ticket; Init fails with it.
  int identityError_ = 0;

  // The root volume's root container, and when it was looked up (see NowSeconds).
  std::atomic<uint32_t> rootCid_{0};
  std::atomic<int64_t> rootCidLastRefreshed_{0};

  std::atomic<bool> useMCProc_{true};
  std::atomic<bool> useSUProc_{true};
  std::atomic<int> numOldRWProc_{0};
  // Local servers that get no pages in place from this client's calls, for now.
  UnansweredServers unansweredInPlace_;

  // From here on, each member may use those before it, and is destroyed before them.
  const std::unique_ptr<CidCache> cidCache_;
  const std::unique_ptr<InodeTab> itab_;
  const std::unique_ptr<Fidmap> fidmap_;
  const std::unique_ptr<FidCache> fidCache_;

  std::once_flag extensionMade_;
  std::unique_ptr<ClientExtension> extension_;
  const std::unique_ptr<PeriodicTask> periodicFlusher_;
};

}  // namespace tovi::fs
