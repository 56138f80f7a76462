#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fs/client/cache/inode_ref.h"
#include "fs/client/client_extension.h"
#include "fs/common/string_ref.h"
#include "fs/table/open_buffers.h"

namespace tovi::fs {

class AppendRequest;
class AppendResponse;
class Arena;
class CheckAndPutRequest;
class CheckAndPutResponse;
class ColumnFamilyAttr;
class ColumnFamilyScanResponse;
class FidMsg;
class GetRequest;
class GetResponse;
class GetTableSchemaResponse;
class ImportBucketRequest;
class ImportBucketResponse;
class ImportSegmentRequest;
class ImportSegmentResponse;
class IncrementRequest;
class IncrementResponse;
class PutRequest;
class PutResponse;
class ScanBuffer;
class ScanRequest;
class ScanResponse;
class Table;
class TableAces;
class TableActivity;
class TableAttr;
class TableReplicaDesc;
class TableReplicaListResponse;
class TableUpstreamDesc;
class TableUpstreamListResponse;
class TabletLookupResponse;
class TabletStatResponse;
class TovClient;
struct TabletEntry;
struct TovClntFileAttr;

// The most that a table can have of each.
inline constexpr int kMaxColumnFamilies = 64;
inline constexpr int kMaxTableReplicas = 64;
inline constexpr int kMaxTableUpstreams = 64;

// How many tablets a listing asks for at a time.
inline constexpr int kTabletsPerPage = 50;

// A table that is to be created.
struct NewTable {
  // Its name in the directory `parent`.
  std::string_view name;
  const FidMsg& parent;
  // Who asks and becomes the owner, if not the calling thread's user. EINVAL if unknown.
  const char* user = nullptr;
  int mode = 0;
  const TableAttr& attr;
  const TableAces& aces;
};

// The table operations of one TovClient, which owns it. They are defined in files by concern, named
// in the headings below.
//
// Thread-safe. Operations block the calling thread and act for its identity. They return 0, the
// server's status or an error of ServerCall, which is -ENOENT when no server is known. Those that
// move no rows end at once with ENOSYS at a server that lacks the procedure.
class TableClient final : public ClientExtension {
 public:
  static TableClient& Of(TovClient& client);

  explicit TableClient(TovClient& client) : client_(client) {}

  // Opening and creating: table_files.cc.

  // Opens the table and loads its schema; see Table. Returns null, with the error in `ret`: EINVAL
  // for another kind of file, or kErrCrossCluster with the rest of the path in `trailpath`.
  //
  // TovClient::Close reports a failed flush of the table, whoever put the rows. A caller that has
  // put none drops the reference instead, which leaves that error to those who have.
  InodeRef OpenTable(std::string_view path, int* ret, std::string* trailpath = nullptr);

  // Finds what comes before the last slash of `path`. EINVAL if there is none.
  [[nodiscard]] int GetParentFid(std::string_view path, FidMsg* pfid, TovClntFileAttr* fattr);

  // With a single tablet.
  [[nodiscard]] int CreateTableRPC(const NewTable& table, FidMsg* fid);
  // With a further tablet from each of the keys on; EINVAL unless they ascend and none is empty.
  // The table gets its name last, so a failure on the way leaves one that no path leads to.
  [[nodiscard]] int CreatePreSplitTableRPC(const NewTable& table,
                                           std::span<const StringRef> splitKeys, FidMsg* fid);

  // Rows: row_calls.cc. Each sets the request's `tablet`, and the first four its `creds`; the
  // caller fills in the rest and reads the results of the rows. ESTALE and ERANGE ask the caller
  // for TabletCache::RefreshTabletEntry, after which the same request can be sent again.

  // Points `data` at the cells, decrypted, in `allocator`. Every row with status 0 lies within
  // them: a reply that says otherwise is EPROTO. `data` is left alone when there are none.
  [[nodiscard]] int DBGetRPC(Table& table, const FidMsg& tablet, GetRequest* request,
                             GetResponse* response, StringRef* data, Arena* allocator);
  // These three are sent again when the connection fails, so they may take effect twice.
  [[nodiscard]] int DBIncrementRPC(Table& table, const FidMsg& tablet, IncrementRequest* request,
                                   IncrementResponse* response);
  [[nodiscard]] int DBAppendRPC(Table& table, const FidMsg& tablet, AppendRequest* request,
                                AppendResponse* response);
  [[nodiscard]] int DBCheckAndPutRPC(Table& table, const FidMsg& tablet,
                                     CheckAndPutRequest* request, CheckAndPutResponse* response);
  // For Scanner. Points `data` at the rows, decrypted, in `buffer`; checked as for a get.
  [[nodiscard]] int DBScanRPC(Table& table, const FidMsg& tablet, ScanRequest* request,
                              ScanResponse* response, ScanBuffer* buffer, StringRef* data);
  // For the put buffers. E2BIG for more data than can be sent, or encrypted, at once.
  [[nodiscard]] int DBPutRPC(Table& table, const FidMsg& tablet, PutRequest* request,
                             PutResponse* response, std::span<const iovec> data);

  // Tablets: tablet_calls.cc.

  // For TabletCache. EPROTO unless the answer is a tablet that holds `key`.
  [[nodiscard]] int LookupTabletRPC(Table& table, StringRef key, TabletEntry* tablet,
                                    bool isIncrBL);
  [[nodiscard]] int LookupPartitionRPC(Table& table, TabletEntry* tablet);
  // Lists up to `numFids` tablets, from the one that holds `key` on.
  [[nodiscard]] int GetTabletsRPC(Table& table, StringRef key, int numFids,
                                  TabletLookupResponse* response);

  // Tells a tablet that its table's schema has reached version `vn`.
  [[nodiscard]] int SchemaRefresh(const FidMsg& tablet, uint64_t vn);
  // Tells them all, a page at a time on the writer threads. Failures are only traced.
  void RefreshSchemaOnAllTablets(Table& table, uint64_t vn);

  // For the bulk loader, which fills in the whole request. ESTALE and ERANGE come back at once.
  [[nodiscard]] int SendSegmentImportRequest(const FidMsg& tablet,
                                             const ImportSegmentRequest& request,
                                             ImportSegmentResponse* response);
  [[nodiscard]] int SendBucketImportRequest(const FidMsg& tablet,
                                            const ImportBucketRequest& request,
                                            ImportBucketResponse* response);

  // Column families: family_calls.cc. An open table learns of a change at its next UpdateSchema.

  // `cfname` replaces any name in `attr`. EINVAL for a family too many.
  [[nodiscard]] int CreateColumnFamily(const FidMsg& tFid, std::string_view cfname,
                                       const ColumnFamilyAttr& attr);
  // A name in `attr` is the family's new one.
  [[nodiscard]] int ModifyColumnFamily(const FidMsg& tFid, std::string_view cfname,
                                       const ColumnFamilyAttr& attr);
  [[nodiscard]] int DeleteColumnFamily(const FidMsg& tFid, std::string_view cfname);
  // The families are in `cfAttrList`, also when an older server has sent only `sfList`.
  [[nodiscard]] int ListColumnFamily(const FidMsg& tFid, bool wantAces,
                                     ColumnFamilyScanResponse* response);

  // Attributes and regions, which is to say tablets: admin_calls.cc. Here and below, `vn` may be
  // null; it gets the schema's new version, for RefreshSchemaOnAllTablets.

  // The attributes and access rules, without the families.
  [[nodiscard]] int GetTableAttr(const FidMsg& tFid, bool wantUpstreams,
                                 GetTableSchemaResponse* response);
  [[nodiscard]] int ModifyTableAttr(const FidMsg& tFid, const TableAttr& attr,
                                    const TableAces& aces, uint64_t* vn);
  [[nodiscard]] int SplitTableRegion(const FidMsg& tablet, bool ignoreRegionTooSmallError);
  // EINVAL unless `type` is a ForcedCompactionType.
  [[nodiscard]] int PackTableRegion(const FidMsg& tablet, int type);
  [[nodiscard]] int MergeTableRegion(const FidMsg& tablet);
  [[nodiscard]] int TabletStat(const FidMsg& tablet, TabletStatResponse* response);

  // Replicas and upstreams: replica_calls.cc. Adding one too many is EINVAL.

  [[nodiscard]] int AddTableReplica(const FidMsg& tFid, const TableReplicaDesc& desc, uint64_t* vn);
  [[nodiscard]] int EditTableReplica(const FidMsg& tFid, std::string_view replicaClusterName,
                                     std::string_view replicaTablePath, bool allowAllCfs,
                                     const TableReplicaDesc& desc, uint64_t* vn);
  [[nodiscard]] int RemoveTableReplica(const FidMsg& tFid, const TableReplicaDesc& desc);
  // With `wantStats`, the statistics that the server has; with `refreshNow` too, those of
  // GetTableReplicationStats.
  [[nodiscard]] int ListTableReplicas(const FidMsg& tFid, bool wantStats, bool refreshNow,
                                      TableReplicaListResponse* response);
  [[nodiscard]] int AddTableUpstream(const FidMsg& tFid, const TableUpstreamDesc& desc,
                                     uint64_t* vn);
  [[nodiscard]] int RemoveTableUpstream(const FidMsg& tFid, const TableUpstreamDesc& desc);
  [[nodiscard]] int ListTableUpstreams(const FidMsg& tFid, TableUpstreamListResponse* response);

  // Replication statistics: replication_stats.cc.

  // Asks every other container of the table's volume, on the writer threads, and merges their
  // answers into `report`.
  [[nodiscard]] int GetTableReplicationStats(const FidMsg& tFid, TableActivity* report);
  [[nodiscard]] int GetTableReplicationStatsOnCid(const FidMsg& tFid, uint32_t cid,
                                                  TableActivity* report);

  // For PutRouter.
  OpenBuffers& openBuffers() { return openBuffers_; }

 private:
  void FlushAgedBuffers() override;
  int CreateInPieces(const NewTable& table, std::span<const StringRef> splitKeys, FidMsg* fid);

  TovClient& client_;
  OpenBuffers openBuffers_;
};

}  // namespace tovi::fs
