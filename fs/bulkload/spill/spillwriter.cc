/*
 * Lays out a collected spill in a file and hands it to the caller as a series of write regions.
 * Init builds the bloom filter and the key index, whose size helps decide the offsets and whether
 * an old spill file can be extended; UpdateSpillFid then starts the map entry for the chosen file.
 * From there each GetNextWriteRegion runs one step of a state machine: family runs, spill header,
 * key index, map entry, bloom filter, and finally the usage. The steps share the offsets and
 * spillEntry_, which is filled in along the way, so their order matters.
 */
#include "fs/bulkload/spill/spillwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/bulkload/spill/coding.h"
#include "fs/bulkload/spill/family_info.h"
#include "fs/bulkload/spill/spill.h"
#include "fs/client/fid.h"
#include "fs/common/check.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbspill.pb.h"
#include "fs/proto/kvstore.pb.h"

namespace tovi::fs {

TRACE_SOURCE(DB, FS_SERVER_DB_SPILLWRITER_CC);

namespace {

constexpr uint32_t kKeyIndexAlignment = 8192;  // of a key index appended to a file
constexpr uint64_t kMaxAppendedFamilyData = 4 * 1024 * 1024;
constexpr uint32_t kExtensionBit = 0x80000000;

// A value that is already a multiple stays: with 8192, 20000 becomes 24576, while 8192 and 0 are
// unchanged.
constexpr uint64_t RoundUp(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

SpillWriter::SpillWriter()
    : spillEntry_(std::make_unique<SpillMapEntry>()),
      spillEntryExtn_(std::make_unique<SpillMapEntry>()) {}

SpillWriter::~SpillWriter() = default;

// Leaves createNewSpill true when the spill needs a file of its own, whose fid the caller must
// then pass to UpdateSpillFid before taking regions; when the old file is extended, Init makes
// that call itself. The spill, segFid and the family info builder are kept as pointers and must
// outlive the writing.
void SpillWriter::Init(Spill* spill, bool addSpillHeader, const FidMsg* segFid, uint32_t spillId,
                       const FidMsg* oldSpillFid, uint32_t oldKeyIdxEnd, uint32_t oldCFEnd,
                       FamilyInfoBuilder* familyInfoBuilder, bool canSplitSpillMapEntry,
                       bool shouldLocalizeSpillMapEntry, bool isSortedBucket,
                       bool* createNewSpill) {
  if (segFid != nullptr) {
    TRACE(Debug, "Init writing the spill for segfid %u.%u.%u, spillId %u", *segFid, spillId);
  }
  spill_ = spill;
  segFid_ = segFid;
  spillId_ = spillId;
  familyInfoBuilder_ = familyInfoBuilder;
  spillFid_ = nullptr;
  state_ = nextState_ = StateUpdateSpillFid;
  spillUsage_ = {};
  spillUsage_.hasValidRowsWithDelete_ = true;
  addSpillHeader_ = addSpillHeader;
  canSplitSpillMapEntry_ = canSplitSpillMapEntry;
  shouldLocalizeSpillMapEntry_ = shouldLocalizeSpillMapEntry;
  isSortedBucket_ = isSortedBucket;
  spillEntryExtnValid_ = spillMapUsageUpdated_ = ldbWriterInitDone_ = ldbWriteDone_ = false;
  *createNewSpill = true;
  spillEntry_->Clear();
  std::memset(spillHdr_, 0, sizeof(spillHdr_));
  EncodeFixed32(spillHdr_, kSpillHeaderMagic);
  smeSize_ = 0;

  const uint64_t n = static_cast<uint64_t>(spill->NumKeys());
  if (isSortedBucket) {
    bloomBitsPerKey_ = 7;
    // Seven bits per key: 100000 keys need 700000 bits, or 87500 bytes, with kBloomLen as the
    // least. From 599187 keys on, the length is kMaxBloomLen.
    bloomLen_ = 7 * n > 4194303 ? kMaxBloomLen
                                : static_cast<uint32_t>(std::max<uint64_t>(kBloomLen, 7 * n / 8));
  } else {
    // Here the length is fixed and the bits are shared out: 100 keys get 80 each. Treating 0 keys
    // like 1 avoids a division by zero.
    bloomBitsPerKey_ = n <= 1 ? 8000 : static_cast<int>(8000 / n);
    bloomLen_ = kBloomLen;
  }
  std::memset(bloomBuf_, 0, bloomLen_);
  bloom_.Init(bloomBuf_, bloomLen_, bloomBitsPerKey_);

  ldbTable_.emplace(8192);
  for (const Spill::IdxEntry* e = spill->FirstEntry(); e != nullptr; e = e->next) {
    bloom_.Add(e->key);
    ldbTable_->Add(e->key, e->data);
  }
  keyIndexSize_ = ldbTable_->Finish();
  keyIndexSizeWithHeader_ = keyIndexSize_;
  spillHdrSize_ = 0;
  if (addSpillHeader) {
    spillHdrSize_ = kSpillHeaderSize;
    // The map entry's size is not known yet, so the most it may take is set aside.
    keyIndexSizeWithHeader_ += kSpillHeaderSize + kMaxSmeSize;
  }
  if (isSortedBucket) keyIndexSizeWithHeader_ += bloomLen_;

  // Key indexes fill the file below kFamilyDataStart and family data follows from there, so an
  // append must fit in both areas. An old index that ends at 20000 puts the new one at 24576.
  // TotCFSize includes inlined values, so it can overstate what the runs need. Spill 1, or a file
  // whose cid differs from the segment's, gets a new file.
  const uint64_t keyIndexStart = RoundUp(oldKeyIdxEnd, kKeyIndexAlignment);
  const bool append =
      oldSpillFid != nullptr && spillId != 1 && segFid != nullptr &&
      oldSpillFid->cid() == segFid->cid() &&
      RoundUp(oldCFEnd, kRunAlignment) + spill->TotCFSize() <= kMaxAppendedFamilyData &&
      keyIndexStart + keyIndexSizeWithHeader_ <= kFamilyDataStart;
  if (append) {
    keyIndexOffset_ = static_cast<uint32_t>(keyIndexStart) + spillHdrSize_;
    *createNewSpill = false;
    cfOffset_ = oldCFEnd == 0 ? kFamilyDataStart : RoundUp(oldCFEnd, kRunAlignment);
    UpdateSpillFid(oldSpillFid);
    return;
  }
  keyIndexOffset_ = spillHdrSize_;
  // An index too large for the area below kFamilyDataStart pushes the family runs back behind
  // itself.
  cfOffset_ = keyIndexSizeWithHeader_ < kFamilyDataStart
                  ? kFamilyDataStart
                  : RoundUp(keyIndexSizeWithHeader_, kRunAlignment);
}

// Must come before the family step, since it starts the map entry anew. The fid is kept as a
// pointer that later steps read, so it has to stay valid until the writing ends.
void SpillWriter::UpdateSpillFid(const FidMsg* spillFid) {
  TOVI_CHECK(state_ == StateUpdateSpillFid);
  spillFid_ = spillFid;
  spillEntry_->Clear();
  *spillEntry_->mutable_fid() = *spillFid;
  spillEntry_->set_bloombitsperkey(bloomBitsPerKey_);
  spillEntry_->set_keyidxoffset(keyIndexOffset_);
  spillEntry_->set_keyidxlength(keyIndexSize_);
  spillEntry_->set_ldbidxlength(static_cast<uint32_t>(ldbTable_->IndexBlock().CurrentOffset()));
  spillEntry_->set_keyidxfmtversion(spill_->FmtVersion());
  if (isSortedBucket_) {
    spillEntry_->set_bloomlength(bloomLen_);
    // Provisional: the header step settles the entry's size, and with it this offset.
    spillEntry_->set_bloomoffset(
        static_cast<int32_t>(keyIndexOffset_ + keyIndexSize_ + spillEntry_->ByteSizeLong()));
  }
  familyIdx_ = 0;
  nextState_ = StateGetFamily;
  if (segFid_ != nullptr) {
    TRACE(Debug, "Updating the spillfid %u.%u.%u for segfid %u.%u.%u", *spillFid, *segFid_);
  }
}

int SpillWriter::GetNextWriteRegion(SpillWriteRegion* r) {
  // A step moves on by setting nextState_. One that leaves it alone, like the family step while
  // runs remain, is entered again at the next call.
  state_ = nextState_;
  switch (state_) {
    case StateUpdateSpillFid:
    case StateGetFamily:
      GetFamilyData(r);
      return 0;
    case StateGetSpillHeader:
      return GetSpillHeader(r);
    case StateGetKeyIndex:
      GetKeyIndex(r);
      return 0;
    case StateGetSpillMapEntry:
      GetSpillMapEntryRegion(r);
      return 0;
    case StateCreateBloomFilterInSortedBucket:
      GetBloomFilter(r);
      return 0;
    case StateUpdateSpillMapEntry:
      UpdateSpillMapEntry(r);
      return 0;
  }
  TOVI_CHECK(!"a valid spill writer state");
  return EINVAL;
}

void SpillWriter::GetFamilyData(SpillWriteRegion* r) {
  const std::span<const Spill::FamilyWriter> families = spill_->Families();
  for (; familyIdx_ < families.size(); ++familyIdx_) {
    const Spill::FamilyWriter& fw = families[familyIdx_];
    // The size counts inlined values too, so a family that has only those still gets an entry,
    // without an offset or length.
    if (fw.sz == 0) continue;

    SpillMapEntry_FamilyEntry* entry = spillEntry_->add_families();
    entry->set_id(fw.id);
    if (spill_->FmtVersion() > 0) {
      const FamilyInfoBuilder::Info* fi =
          familyInfoBuilder_ != nullptr ? familyInfoBuilder_->Get(fw.id) : nullptr;
      TOVI_CHECK(fi != nullptr);
      // A family whose cells all carry the default time stamp has no range to record.
      if (fi->timeRange.mints_ <= fi->timeRange.maxts_) {
        entry->mutable_timerange()->set_mints(fi->timeRange.mints_);
        entry->mutable_timerange()->set_maxts(fi->timeRange.maxts_);
        TRACE(Debug, "Set time range %lld %lld for famId %d %u.%u.%u", fi->timeRange.mints_,
              fi->timeRange.maxts_, fw.id, TraceFid());
      }
    }
    const uint64_t len = fw.fiov.CurrentOffset();
    if (len == 0) continue;  // all of its values are inline

    const SchemaFamily* family = spill_->Schema()->FindFamily(fw.id);
    const bool compressible =
        family != nullptr && family->has_compression() && family->compression() != FCT_OFF;
    // A compressible run starts on a boundary and is padded to the next: one that ends 7 bytes
    // short gets a padLen of 7. Other runs follow the one before without a gap.
    if (compressible) cfOffset_ = RoundUp(cfOffset_, kRunAlignment);
    const uint64_t end = cfOffset_ + len;
    const uint64_t next = compressible ? RoundUp(end, kRunAlignment) : end;
    entry->set_offset(static_cast<uint32_t>(cfOffset_));
    entry->set_length(static_cast<uint32_t>(len));
    r->Init(cfOffset_, static_cast<uint32_t>(len), static_cast<uint32_t>(next - end),
            fw.fiov.Vectors(), compressible, !compressible, false, false,
            compressible ? static_cast<uint8_t>(family->compression()) : 0);
    TRACE(Debug, "SpillWrite: fid %u.%u.%u off 0x%llx, len %u, padLen %u", TraceFid(), cfOffset_,
          len, r->padLen);
    // The return skips the loop's own increment, and without this the same run would come out
    // again.
    ++familyIdx_;
    cfOffset_ = next;
    return;
  }
  r->InitZeroLen(true, false);
  nextState_ = StateGetSpillHeader;
  TRACE(Debug, "SpillWrite: fid %u.%u.%u family write done", TraceFid());
}

void SpillWriter::Localize(FidMsg* fid) const {
  if (shouldLocalizeSpillMapEntry_ && segFid_ != nullptr && fid->cid() == segFid_->cid()) {
    fid->set_cid(kLocalCid);
  }
}

int SpillWriter::GetSpillHeader(SpillWriteRegion* r) {
  // The fid is settled before the size is taken, as its encoded length can change with its cid,
  // and both the header and the bloom offset depend on that size.
  Localize(spillEntry_->mutable_fid());
  size_t size = spillEntry_->ByteSizeLong();
  if (isSortedBucket_) {
    spillEntry_->mutable_fid()->set_cid(kLocalCid);
    size = spillEntry_->ByteSizeLong();
    // A fixed-width field: the size stays as it is.
    bloomOffset_ = keyIndexOffset_ + keyIndexSize_ + static_cast<uint32_t>(size);
    // UpdateSpillFid has already set this field, so the size above includes it and the cached
    // sizes still hold for the serialization below.
    spillEntry_->set_bloomoffset(static_cast<int32_t>(bloomOffset_));
  }
  if (addSpillHeader_) {
    if (size > kMaxSmeSize) {
      TRACE(Err, "Spill map entry of %llu bytes for %u.%u.%u passes its %u bytes", size, TraceFid(),
            kMaxSmeSize);
      return E2BIG;
    }
    smeSize_ = static_cast<uint32_t>(size);
    // Behind the magic lie the key index's size at byte 4, the low byte of the spill id at 8 and
    // the map entry's size at 9.
    EncodeFixed32(spillHdr_ + 4, keyIndexSize_);
    spillHdr_[8] = static_cast<char>(spillId_);
    EncodeFixed16(spillHdr_ + 9, static_cast<uint16_t>(smeSize_));
    spillHdr_[11] = 0;
    // The file's copy of the entry is fixed here, before UpdateSpillMapEntry adds usage and bloom,
    // so it carries neither.
    spillEntry_->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(smeBuf_));
    // The iovec is a member, not a local, so that it outlives this call along with the region.
    shIov_ = {spillHdr_, kSpillHeaderSize};
    r->Init(keyIndexOffset_ - kSpillHeaderSize, kSpillHeaderSize, 0, {&shIov_, 1}, false, true,
            false, false, 0);
    TRACE(Debug, "SpillWrite Spill header fid %u.%u.%u off 0x%x, len %u", TraceFid(), r->offset,
          r->len);
  } else {
    r->InitZeroLen(false, false);
  }
  ldbWriterInitDone_ = true;
  ldbWriteDone_ = false;
  ldbTableWriter_.Init(&*ldbTable_, &TraceFid(), keyIndexOffset_, &idxHandle_);
  nextState_ = StateGetKeyIndex;
  return 0;
}

void SpillWriter::GetKeyIndex(SpillWriteRegion* r) {
  if (!ldbWriteDone_) {
    ldbTableWriter_.GetNextWriteRegion(r);
    // The end of the key index is not the end of the spill, so the flag is remembered here and
    // cleared in the region. The next call then returns an empty region and moves on.
    ldbWriteDone_ = r->writeDone;
    r->needFlush = false;
    r->writeDone = false;
    TRACE(Debug, "SpillWrite key index fid %u.%u.%u off 0x%x, len %u, padLen %u", TraceFid(),
          r->offset, r->len, r->padLen);
    return;
  }
  TRACE(Debug, "SpillWrite done writing keyindex fid %u.%u.%u", TraceFid());
  r->InitZeroLen(false, false);
  nextState_ = StateGetSpillMapEntry;
}

void SpillWriter::GetSpillMapEntryRegion(SpillWriteRegion* r) {
  if (addSpillHeader_) {
    smeIov_ = {smeBuf_, smeSize_};
    // The entry sits right behind the key index: an index of 5000 bytes at 1000 puts it at 6000,
    // and if it takes 120 bytes, a sorted bucket's filter follows at 6120.
    r->Init(keyIndexOffset_ + keyIndexSize_, smeSize_, 0, {&smeIov_, 1}, false, true, false, false,
            0);
    TRACE(Debug, "SpillWrite SpillMapEntry fid %u.%u.%u off 0x%x, len %u, padLen %u", TraceFid(),
          r->offset, r->len, r->padLen);
  } else {
    r->InitZeroLen(false, false);
  }
  nextState_ = StateCreateBloomFilterInSortedBucket;
}

void SpillWriter::GetBloomFilter(SpillWriteRegion* r) {
  if (isSortedBucket_) {
    TRACE(Debug, "BloomWrite: %u.%u.%u off 0x%x len %lu", TraceFid(), bloomOffset_, bloomLen_);
    iblIov_ = {bloomBuf_, bloomLen_};
    r->Init(bloomOffset_, bloomLen_, 0, {&iblIov_, 1}, false, true, true, false, 0);
  } else {
    r->InitZeroLen(true, false);
  }
  nextState_ = StateUpdateSpillMapEntry;
}

void SpillWriter::UpdateSpillMapEntry(SpillWriteRegion* r) {
  // Adds to the counts and sets no next state, so this step must run only once for each spill.
  spillUsage_.numRows_ += spill_->NumKeys();
  spillUsage_.numRowsWithDelete_ += spill_->NumKeysWithDelete();
  SpaceUsage* usage = spillEntry_->mutable_usage();
  usage->set_numlogicalblocks(spillUsage_.numLogicalBlocks_);
  usage->set_numphysicalblocks(spillUsage_.numPhysicalBlocks_);
  usage->set_numrows(spillUsage_.numRows_);
  if (spillUsage_.hasValidRowsWithDelete_) {
    usage->set_numrowswithdelete(spillUsage_.numRowsWithDelete_);
  }

  const size_t size = spillEntry_->ByteSizeLong();
  // An entry that would reach kMaxSmeSize with its bloom is split if the caller allows it: the
  // bloom moves to an extension entry, which repeats the fid so that FillSpillMapEntry can match
  // the two.
  if (spill_->FmtVersion() > 0 && size + kBloomLen > kMaxSmeSize - 1 && canSplitSpillMapEntry_) {
    spillEntryExtnValid_ = true;
    spillEntryExtn_->Clear();
    *spillEntryExtn_->mutable_fid() = *spillFid_;
    spillEntryExtn_->set_bloom(bloomBuf_, kBloomLen);
    Localize(spillEntryExtn_->mutable_fid());
    TRACE(Debug, "splitting spillMapEntry %d spillFid %u.%u.%u size %d", spillId_, *spillFid_,
          size);
  } else {
    spillEntry_->set_bloom(bloomBuf_, kBloomLen);
  }
  r->InitZeroLen(false, true);
}

// Block counts must be reported before the last step, which copies them into the map entry; later
// ones do not reach it.
void SpillWriter::AddSpillUsageNumBlocks(uint64_t numPhysicalBlocks, uint64_t numLogicalBlocks) {
  spillUsage_.AddNumBlocks(numLogicalBlocks, numPhysicalBlocks);
  spillMapUsageUpdated_ = true;
}

const SpillMapEntry* SpillWriter::GetSpillMapEntryExtn() const {
  return spillEntryExtnValid_ ? spillEntryExtn_.get() : nullptr;
}

// Names the step that made the latest region, not the one that comes next.
const char* SpillWriter::GetState() const {
  switch (state_) {
    case StateUpdateSpillFid:
      return "StateUpdateSpillFid";
    case StateGetFamily:
      return "StateGetFamily";
    case StateGetSpillHeader:
      return "StateGetSpillHeader";
    case StateGetKeyIndex:
      return "StateGetKeyIndex";
    case StateGetSpillMapEntry:
      return "StateGetSpillMapEntry";
    case StateCreateBloomFilterInSortedBucket:
      return "StateCreateBloomFilterInSortedBucket";
    case StateUpdateSpillMapEntry:
      return "StateUpdateSpillMapEntry";
  }
  return "Invalid";
}

// The table writer was given a pointer to the table, so it lets go first. Call this only once the
// key index is written, as the earlier steps still read the table.
void SpillWriter::FreeMem() {
  ldbTableWriter_.FreeMem();
  ldbTable_.reset();
}

const FidMsg& SpillWriter::TraceFid() const {
  // Until UpdateSpillFid has run there is no fid, and the default instance stands in for it.
  return spillFid_ != nullptr ? *spillFid_ : FidMsg::default_instance();
}

// Builds one map entry from up to two records, which must come in order: for index 5, the entry
// itself under key 5 and then its extension, if any, under 0x80000005. Any other key returns false
// without a trace. A failure on the first record may leave `e` partly filled.
bool FillSpillMapEntry(const KvMsg& kv, uint32_t index, SpillMapEntry* e) {
  const uint32_t k = kv.key().intkey();
  if (k == index) {
    if (!e->ParseFromString(kv.value())) {
      TRACE(Err, "Invalid SpillMapEntry: parse failed");
      return false;
    }
    if (!e->has_fid()) {
      TRACE(Err, "Invalid SpillMapEntry: no fid");
      return false;
    }
    for (int i = 0; i < e->families_size(); ++i) {
      if (!e->families(i).has_id()) {
        TRACE(Err, "Invalid SpillMapEntry: no familyId, for %d FamilyEntry", i);
        return false;
      }
    }
    return true;
  }
  if ((k & ~kExtensionBit) != index) return false;

  // A missing fid here means that the entry itself has not been read, so there is nothing to
  // extend.
  if (!e->has_fid()) {
    TRACE(Err, "Invalid SpillMapEntry: no fid");
    return false;
  }
  // Parsed apart from `e` and merged only after the checks, so a bad extension leaves the entry as
  // it was.
  SpillMapEntry extn;
  if (!extn.ParseFromString(kv.value())) {
    TRACE(Err, "Invalid SpillMapEntry: parse failed for extn entry");
    return false;
  }
  if (!extn.has_fid()) {
    TRACE(Err, "Invalid SpillMapEntry: no fid in extn entry");
    return false;
  }
  if (!FidEquals(extn.fid(), e->fid())) {
    TRACE(Err, "Invalid SpillMapEntries: fids mismatch");
    return false;
  }
  if (!extn.has_bloom()) {
    TRACE(Err, "Invalid SpillMapEntry: no bloom in extn entry");
    return false;
  }
  e->MergeFrom(extn);
  TRACE(Debug, "merging spillMapEntry %d spillFid %u.%u.%u", index, e->fid());
  return true;
}

}  // namespace tovi::fs
