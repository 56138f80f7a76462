#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "fs/bulkload/spill/block_builder.h"
#include "fs/bulkload/spill/bloom.h"
#include "fs/bulkload/spill/table_builder.h"
#include "fs/bulkload/spill/tablewriter.h"
#include "fs/bulkload/spill/write_region.h"

namespace tovi::fs {

class FamilyInfoBuilder;
class FidMsg;
class KvMsg;
class Spill;
class SpillMapEntry;

// What a spill file takes up, as its map entry reports it.
struct DBSpaceUsage {
  void AddNumBlocks(uint64_t numLogicalBlocks, uint64_t numPhysicalBlocks) {
    numLogicalBlocks_ += static_cast<int64_t>(numLogicalBlocks);
    numPhysicalBlocks_ += static_cast<int64_t>(numPhysicalBlocks);
  }

  int64_t numLogicalBlocks_ = 0;
  int64_t numPhysicalBlocks_ = 0;
  int64_t numRows_ = 0;
  int64_t numRowsWithDelete_ = 0;
  bool hasValidRowsWithDelete_ = false;
};

// Lays one finished spill out as a spill file, handing it out one write region at a time: it writes
// nothing itself. A spill alone in a new file:
//
//   0        spill header, 12 bytes: "SPIL" | key index length | spill index | map entry size | 0
//   12       key index: index block, then data region
//   ...      the serialized spill map entry (2016 bytes reserved), then a sorted bucket's bloom
//            filter
//   512 KiB  family data, one run per family; a compressed one starts on a 64 KiB boundary
//
// The family data starts later when the key index and what follows it need more room. A further
// spill may be appended to a file, behind the key index and the family data already there.
//
// The regions point into the spill and into the writer, which must both stay until the last region
// is written. The writer holds half a megabyte, so it belongs on the heap. Used by one thread.
class SpillWriter {
 public:
  enum SpillWriterState {
    StateUpdateSpillFid = 0,
    StateGetFamily = 1,
    StateGetSpillHeader = 2,
    StateGetKeyIndex = 3,
    StateGetSpillMapEntry = 4,
    StateCreateBloomFilterInSortedBucket = 5,
    StateUpdateSpillMapEntry = 6,
  };

  static constexpr uint32_t kSpillHeaderMagic = 0x4C495053;  // "SPIL"
  static constexpr uint32_t kSpillHeaderSize = 12;
  static constexpr uint32_t kMaxSmeSize = 2016;  // reserved for the serialized map entry
  static constexpr uint32_t kFamilyDataStart = 512 * 1024;
  static constexpr uint32_t kRunAlignment = 64 * 1024;
  static constexpr uint32_t kMaxBloomLen = 512 * 1024;
  static constexpr uint32_t kBloomLen = 1000;        // of the bloom in the map entry
  static constexpr uint32_t kLocalCid = 0xFFFFFFFF;  // the container that holds the entry

  SpillWriter();
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  ~SpillWriter();

  // Builds the bloom filter and the key index and places everything. `*createNewSpill` comes back
  // true when the caller must create the file and bind it with UpdateSpillFid, false when the spill
  // goes behind the spills of `oldSpillFid` (whose key index ends at `oldKeyIdxEnd` and family data
  // at `oldCFEnd`), to which it is then bound.
  void Init(Spill* spill, bool addSpillHeader, const FidMsg* segFid, uint32_t spillId,
            const FidMsg* oldSpillFid, uint32_t oldKeyIdxEnd, uint32_t oldCFEnd,
            FamilyInfoBuilder* familyInfoBuilder, bool canSplitSpillMapEntry,
            bool shouldLocalizeSpillMapEntry, bool isSortedBucket, bool* createNewSpill);
  void UpdateSpillFid(const FidMsg* spillFid);

  // The next region, until one has writeDone; a region of length 0 is not written. E2BIG when the
  // map entry does not fit the room that the file keeps for it.
  [[nodiscard]] int GetNextWriteRegion(SpillWriteRegion* r);
  // After each flush, the blocks that it wrote.
  void AddSpillUsageNumBlocks(uint64_t numPhysicalBlocks, uint64_t numLogicalBlocks);

  // Complete once the last region is out.
  const SpillMapEntry& GetSpillMapEntry() const { return *spillEntry_; }
  // Holds the bloom filter when the entry was split, else null.
  const SpillMapEntry* GetSpillMapEntryExtn() const;
  uint32_t GetSpillHeaderSmeSize() const { return smeSize_; }
  const char* GetState() const;
  uint32_t BloomLen() const { return bloomLen_; }

  // Frees the key index, once written.
  void FreeMem();

 private:
  void GetFamilyData(SpillWriteRegion* r);
  [[nodiscard]] int GetSpillHeader(SpillWriteRegion* r);
  void GetKeyIndex(SpillWriteRegion* r);
  void GetSpillMapEntryRegion(SpillWriteRegion* r);
  void GetBloomFilter(SpillWriteRegion* r);
  void UpdateSpillMapEntry(SpillWriteRegion* r);
  void Localize(FidMsg* fid) const;
  const FidMsg& TraceFid() const;

  const FidMsg* segFid_ = nullptr;
  uint32_t spillId_ = 0;
  FamilyInfoBuilder* familyInfoBuilder_ = nullptr;
  Spill* spill_ = nullptr;
  SpillWriterState state_ = StateUpdateSpillFid;
  SpillWriterState nextState_ = StateUpdateSpillFid;
  const FidMsg* spillFid_ = nullptr;
  DBSpaceUsage spillUsage_;
  uint32_t familyIdx_ = 0;

  bool addSpillHeader_ = false;
  bool spillEntryExtnValid_ = false;
  bool canSplitSpillMapEntry_ = false;
  bool spillMapUsageUpdated_ = false;
  bool ldbWriterInitDone_ = false;
  bool shouldLocalizeSpillMapEntry_ = false;
  bool isSortedBucket_ = false;
  bool ldbWriteDone_ = false;

  std::unique_ptr<SpillMapEntry> spillEntry_;
  std::unique_ptr<SpillMapEntry> spillEntryExtn_;

  int bloomBitsPerKey_ = 0;
  BloomFilter bloom_;
  uint32_t bloomOffset_ = 0;
  uint32_t bloomLen_ = 0;

  uint32_t spillHdrSize_ = 0;
  uint32_t keyIndexOffset_ = 0;
  uint32_t keyIndexSize_ = 0;
  uint32_t keyIndexSizeWithHeader_ = 0;
  uint64_t cfOffset_ = 0;  // where the next family run goes

  std::optional<LDBTableBuilder> ldbTable_;
  LDBTableWriter ldbTableWriter_;
  BlockHandle idxHandle_;

  uint32_t smeSize_ = 0;
  char spillHdr_[kSpillHeaderSize];
  char smeBuf_[kMaxSmeSize];
  iovec shIov_;
  iovec smeIov_;
  iovec iblIov_;
  char bloomBuf_[kMaxBloomLen];
};

// Reads the stored map entry of spill `index` from `kv` into `e`, or merges in its extension, which
// is stored under `index` with bit 31 set. False, after an error trace, for a damaged record, and
// quietly for a record of another spill.
bool FillSpillMapEntry(const KvMsg& kv, uint32_t index, SpillMapEntry* e);

}  // namespace tovi::fs
