#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/bulkload/spill/family_info.h"
#include "fs/bulkload/spill/spill.h"
#include "fs/bulkload/spill/spillwriter.h"
#include "fs/client/cache/inode_ref.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/dbschema.pb.h"

namespace tovi::fs {

class BulkLoader;
class ImportBucketRequest;
class ImportSegment;
class Inode;
class TovClient;
struct BulkLoadRow;
struct TabletEntry;

// The rows of one key range of one tablet in a bulk load (in an incremental load, of one partition
// of a tablet), collected in memory and then written as one spill file in the tablet's container.
//
// Used by one thread at a time: the appending thread while it collects, then one worker.
class BulkLoadSpill final : public TableSchemaBase {
 public:
  BulkLoadSpill(BulkLoader& loader, Inode& table, TovClient& client, const TabletEntry& tablet,
                StringRef firstKey);
  BulkLoadSpill(const BulkLoadSpill&) = delete;
  BulkLoadSpill& operator=(const BulkLoadSpill&) = delete;
  ~BulkLoadSpill();

  // The row's families must be the table's, each once.
  void AppendRow(const BulkLoadRow& row);
  // Copies one row of another spill, leaving the time ranges alone.
  void AppendRowOf(const Spill& other, const Spill::IdxEntry& entry, std::unique_ptr<char[]>* buf,
                   size_t* bufLen);
  // Whether a later key may join the spill.
  bool IsKeyInSpill(StringRef key) const;
  size_t Size() const { return spill_->TotCFSize() + spill_->TotKeySize(); }
  int NumKeys() const { return spill_->NumKeys(); }
  StringRef FirstKey() const;
  StringRef LastKey() const;
  const Spill& Rows() const { return *spill_; }

  const FidMsg& GetTabletFid() const { return tabletFid_; }
  const FidMsg& GetSpillFid() const { return spillFid_; }
  bool IsIncrBLSpill() const { return isIncr_; }
  bool IsFirstSpill() const { return isFirstSpill_; }
  void SetFirstSpill(bool first) { isFirstSpill_ = first; }

  const SchemaFamily* FindFamily(int familyId) const override;

  // Creates a new spill file, fills it and starts flushing it; the file stays open. 0 or an error.
  [[nodiscard]] int WriteToFile();
  // Writes the spill again into a new file.
  [[nodiscard]] int ReWriteToFile() { return WriteToFile(); }
  // Closes the spill file and returns its write error; 0 when none is open.
  [[nodiscard]] int FlushFile();

  void AddSpillImportInfo(ImportSegment* segment) const;
  void AddBucketImportInfo(ImportBucketRequest* request) const;
  // Widens the time ranges by those of `other`.
  void UpdateTimeRangeInfo(const BulkLoadSpill& other);

  // Looks the tablet of the first key up again, asking the server when the cache still has the
  // same one.
  [[nodiscard]] int RefreshTablet();
  // After a stale answer: adopts the tablet that now holds the first key. ESTALE when it is the
  // same.
  [[nodiscard]] int CheckStale();

  // How often the spill was sent back for another import since a split last made it smaller.
  int retriesWithoutProgress = 0;

 private:
  int LookUp(TabletEntry* tablet) const;
  // Hands the open run to the file client: because `nextRegion` does not continue it, or, without
  // one, at a flush.
  int WriteRun(std::optional<uint64_t> nextRegion);

  BulkLoader& loader_;
  Inode& table_;
  TovClient& client_;
  const bool isIncr_;
  // Filled by FindFamily, which the collector calls as it is made.
  mutable SchemaFamily schemaFamily_;
  std::unique_ptr<Spill> spill_;
  FidMsg tabletFid_;
  FidMsg spillFid_;
  InodeRef spillInode_;
  bool isFirstSpill_ = false;
  std::string maxAllowedKey_;  // exclusive; empty for none
  // Its half megabyte of bloom filter comes with the spill, which every file of it reuses.
  SpillWriter spillWriter_;
  uint32_t totalNumLogicalBlocks_ = 0;
  FamilyInfoBuilder familyInfoBuilder_;

  // The run being gathered for one write.
  FixedIOVWriter run_{8192};
  uint64_t runStart_ = 0;
  bool runOpen_ = false;
  bool runCanCompress_ = false;
  bool runCompressFailed_ = false;
  uint8_t runCompressor_ = 0;
  uint32_t blocksSinceFlush_ = 0;
};

}  // namespace tovi::fs
