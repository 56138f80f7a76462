/*
 * Parses a spill held in memory, checks it against the import request that announces it, and
 * returns its rows with their changes. Constructing a SpillFile does the shared work in a fixed
 * order: the header and map entry, then the place of each family's run, then the key index, whose
 * entries draw their values from those runs. The two ReadSpill functions add what differs: a
 * segment's bloom filter and space usage come in the request, while a bucket's filter lies in the
 * file behind the map entry. Expectations go through Insist, and the rows are handed out after the
 * last of them.
 */
#include "tests/cluster/tables/server/spill_reader.h"

#include <algorithm>
#include <map>

#include "fs/proto/dbimport.pb.h"
#include "tests/cluster/store/file_data.h"
#include "tests/cluster/tables/server/byte_reader.h"
#include "tests/cluster/tables/server/key_index.h"
#include "tests/cluster/tables/table_types.h"

namespace tovi::fs::test::server {
namespace {

constexpr std::string_view kMagic = "SPIL";
// The magic takes 4 bytes, the length of the key index 4, a zero 1, the length of the map entry 2
// and another zero 1, which makes 12.
constexpr size_t kHeaderBytes = 12;
// Reserved behind the key index.
constexpr size_t kMapEntryRoom = 2016;
constexpr uint32_t kKeyEntryFormat = 2;
constexpr size_t kMaxInlineBytes = 160;

constexpr size_t kClusterBytes = 64 << 10;
constexpr size_t kFirstFamilyOffset = 512 << 10;

// A bucket names its own container so, wherever it lies.
constexpr uint32_t kOwnContainer = UINT32_MAX;

constexpr size_t kSegmentBloomBytes = 1000;
constexpr size_t kMaxBucketBloomBytes = 512 << 10;
constexpr size_t kBucketBitsPerKey = 7;

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// MurmurHash64A.
uint64_t BloomHash(std::string_view bytes) {
  constexpr uint64_t kSeed = 0xdeadf00d;
  constexpr uint64_t kMultiplier = 0xc6a4a7935bd1e995;
  const auto fold = [](uint64_t word) { return word ^ word >> 47; };

  uint64_t hash = kSeed ^ bytes.size() * kMultiplier;
  ByteReader reader(bytes);
  while (reader.Left() >= sizeof hash) {
    hash = (hash ^ fold(reader.Fixed<uint64_t>() * kMultiplier) * kMultiplier) * kMultiplier;
  }
  // The last 1 to 7 bytes, filled up with zeros, go in without the folding that whole words get. A
  // key of 11 bytes has one word and a tail of 3; one of 16 must skip this step, as even a tail of
  // 0 would change the hash.
  if (!reader.AtEnd()) {
    uint64_t tail = 0;
    const std::string_view rest = reader.Bytes(reader.Left());
    std::memcpy(&tail, rest.data(), rest.size());
    hash = (hash ^ tail) * kMultiplier;
  }
  return fold(fold(hash) * kMultiplier);
}

std::string BloomFilterOf(const std::vector<SpilledRow>& rows, size_t bytes, size_t bitsPerKey) {
  constexpr double kProbesPerBit = 0.69;
  constexpr int kMaxProbes = 30;
  // Rounds down: 7 bits per key give 4.83 and so 4 probes. The lower bound matters for a segment
  // of more than 8000 rows, whose bits per key come to 0, and the upper one for a segment of few
  // rows.
  const int probes = std::clamp(static_cast<int>(bitsPerKey * kProbesPerBit), 1, kMaxProbes);

  std::string filter(bytes, '\0');
  for (const SpilledRow& row : rows) {
    const uint64_t first = BloomHash(row.key);
    // One more hash, over the eight bytes of the first, yields the distance between probes, so a
    // key is hashed only once. Sums wrap at 2^64 before the remainder is taken. Bits count from
    // the lowest of each byte: bit 13 is the one of value 32 in byte 1.
    const uint64_t step = BloomHash({reinterpret_cast<const char*>(&first), sizeof first});
    for (int i = 0; i < probes; ++i) {
      const uint64_t bit = (first + i * step) % (bytes * 8);
      filter[bit / 8] |= static_cast<char>(1 << bit % 8);
    }
  }
  return filter;
}

// What segments and buckets have in common. Construction reads and checks all of that.
class SpillFile {
 public:
  explicit SpillFile(std::string_view file) : file_(file) {
    ReadHeaderAndEntry();
    FindFamilies();
    const std::string_view index = Slice(file_, kHeaderBytes, entry.keyidxlength());
    for (KeyIndexEntry& indexed : ReadKeyIndex(index, entry.ldbidxlength())) {
      rows.push_back({std::move(indexed.key), ReadRow(indexed.value)});
    }
    Insist(!rows.empty(), "a spill has no rows");
    // Possible only after the last row, when the counts are final. A family whose values are all
    // inline has an empty run and must have read 0 bytes from it.
    for (const auto& [id, family] : families_) {
      Insist(family.hasValues, "the map entry lists a family without values");
      Insist(family.bytesRead == family.run.size(), "a family's data belongs to no row");
    }
  }

  // Counts the map entry's true size and not its reserved room: an index of 100 bytes and an entry
  // of 50 end at 162. A bucket's bloom filter starts right there, inside the room.
  size_t EndOfEntry() const { return kHeaderBytes + entry.keyidxlength() + entryBytes; }

  // For an ImportSegment or an ImportBucketRequest.
  void CheckKeysAndBlocks(const auto& request) const {
    Insist(request.startkey() == rows.front().key, "the start key is not the spill's first");
    Insist(request.endkey() == rows.back().key, "the end key is not the spill's last");
    Insist(request.numlogicalblocks() == BlocksWritten(), "the count of blocks is wrong");
  }

  SpillMapEntry entry;
  size_t entryBytes = 0;
  std::vector<SpilledRow> rows;

 private:
  struct Family {
    // Refers into the SpillFile's own `entry`, which must therefore stay unchanged and in place as
    // long as the families are used.
    const SpillMapEntry::FamilyEntry& entry;
    std::string_view run = {};
    // Where in the run the next row's value has to start.
    size_t bytesRead = 0;
    bool hasValues = false;
  };

  void ReadHeaderAndEntry() {
    ByteReader header(file_);
    Insist(header.Bytes(kMagic.size()) == kMagic, "a spill lacks the magic number");
    const auto indexBytes = header.Fixed<uint32_t>();
    Insist(header.Fixed<uint8_t>() == 0, "a spill is not the first of its file");
    entryBytes = header.Fixed<uint16_t>();
    Insist(header.Fixed<uint8_t>() == 0, "the header's last byte is not 0");
    Insist(entryBytes <= kMapEntryRoom, "the map entry overruns its room");

    const std::string_view bytes = Slice(file_, kHeaderBytes + indexBytes, entryBytes);
    Insist(entry.ParseFromArray(bytes.data(), bytes.size()), "the map entry does not parse");
    Insist(entry.keyidxoffset() == kHeaderBytes && entry.keyidxlength() == indexBytes,
           "the header and the map entry disagree about the key index");
    Insist(entry.keyidxfmtversion() == kKeyEntryFormat, "the key entries have another format");
    Insist(!entry.has_bloom() && !entry.has_usage() && !entry.has_smesize() && !entry.has_minvn(),
           "the map entry in the file has a field that only a request carries");
  }

  // A run starts where the one before ended or, when either is compressed, at the next cluster.
  void FindFamilies() {
    // Here the whole room counts. An index of 1000 bytes without a bloom filter makes 3028, so the
    // first run starts at 524288; an index of 600000 with a filter of 1000 makes 603028, which
    // moves it to 655360.
    const size_t keyArea =
        kHeaderBytes + entry.keyidxlength() + kMapEntryRoom + entry.bloomlength();
    size_t end = std::max(kFirstFamilyOffset, RoundUp(keyArea, kClusterBytes));
    for (const SpillMapEntry::FamilyEntry& listed : entry.families()) {
      const auto [family, isNew] = families_.emplace(listed.id(), Family{listed});
      Insist(listed.has_id() && isNew, "the map entry lists a family twice or without its id");
      Insist(listed.timerange().mints() <= listed.timerange().maxts(), "a time range is reversed");
      Insist(listed.has_offset() == listed.has_length(), "a family has half of its position");
      // All values of such a family are inline, so its run stays empty and `end` does not move.
      if (!listed.has_offset()) continue;

      Insist(listed.offset() == end || listed.offset() == RoundUp(end, kClusterBytes),
             "a family's data is not where it belongs");
      Insist(listed.length() > 0, "a family's data is empty");
      family->second.run = Slice(file_, listed.offset(), listed.length());
      end = size_t{listed.offset()} + listed.length();
    }
  }

  // A key entry is a word of counts, three words for each family, and the inline values.
  std::vector<Change> ReadRow(std::string_view keyEntry) {
    // The low ten bits count the families, the next ten the inline bytes, and the rest are 0. Two
    // families with 20 inline bytes give 20 * 1024 + 2 = 20482, and the entry takes 4 + 24 + 20 =
    // 48 bytes.
    constexpr int kCountBits = 10;
    constexpr uint32_t kCountMask = (1 << kCountBits) - 1;
    constexpr uint32_t kInlined = 1u << 31;

    ByteReader reader(keyEntry);
    const auto counts = reader.Fixed<uint32_t>();
    ByteReader values(reader.Bytes((counts & kCountMask) * 3 * sizeof(uint32_t)));
    const std::string_view inlined = reader.Bytes(counts >> kCountBits & kCountMask);
    Insist(counts >> 2 * kCountBits == 0, "a key entry's unused bits are not 0");
    Insist(!values.AtEnd() && reader.AtEnd() && inlined.size() <= kMaxInlineBytes,
           "a key entry's counts are wrong");

    std::vector<Change> changes;
    size_t inlinedRead = 0;
    while (!values.AtEnd()) {
      const auto flaggedId = values.Fixed<uint32_t>();
      const auto offset = values.Fixed<uint32_t>();
      const auto length = values.Fixed<uint32_t>();
      const auto found = families_.find(flaggedId & ~kInlined);
      Insist(found != families_.end(), "a row has a family that the map entry lacks");
      Family& family = found->second;
      // The top bit of the id tells where the value lies. With it, the offset counts from the
      // start of this row's inline bytes, otherwise from the start of the family's run.
      if (flaggedId & kInlined) {
        inlinedRead += length;
        ReadValue(family, Slice(inlined, offset, length), changes);
      } else {
        // Ties the run to the order of the rows: if the first takes 40 bytes, the next one with
        // this family must start at 40. Key entries must therefore be read once each and in index
        // order.
        Insist(offset == family.bytesRead, "a family's values are not back to back");
        family.bytesRead += length;
        ReadValue(family, Slice(family.run, offset, length), changes);
      }
    }
    Insist(inlinedRead == inlined.size(), "the inline values do not add up");
    return changes;
  }

  // A time range may be wider than its cells: the halves of a split spill keep that of the whole.
  static void ReadValue(Family& family, std::string_view block, std::vector<Change>& changes) {
    const int32_t id = family.entry.id();
    Insist(std::ranges::count(changes, id, &Change::family) == 0, "a row has a family twice");
    family.hasValues = true;

    // Marks where this block's cells begin, so that those of the row's earlier families are not
    // held against this range.
    const size_t first = changes.size();
    ReadFamilyBlock(id, block, changes);
    const TimeRange& range = family.entry.timerange();
    for (size_t i = first; i < changes.size(); ++i) {
      const int64_t version = changes[i].version;
      // Such a cell has no version of its own yet, so a family of nothing else needs no time
      // range. For the others both ends are inclusive.
      if (version == kServerTime) continue;
      Insist(family.entry.has_timerange() && range.mints() <= version && version <= range.maxts(),
             "a cell lies outside its family's time range");
    }
  }

  // Neighbouring runs may share a block.
  int64_t BlocksWritten() const {
    // `counted` is the block boundary up to which everything is counted, and gaps before a run are
    // left out. With blocks of 100 bytes, a filter that ends at 250 makes 300; a run from 500 to
    // 720 adds 300; one from 720 to 760 adds nothing, as its block is already counted. That makes
    // 6 blocks.
    size_t counted = RoundUp(EndOfEntry() + entry.bloomlength(), kBlockBytes);
    size_t bytes = counted;
    for (const SpillMapEntry::FamilyEntry& family : entry.families()) {
      if (!family.has_offset()) continue;
      const size_t end = RoundUp(size_t{family.offset()} + family.length(), kBlockBytes);
      bytes += end - std::max<size_t>(counted, family.offset());
      counted = end;
    }
    return bytes / kBlockBytes;
  }

  const std::string_view file_;
  std::map<int32_t, Family> families_;
};

}  // namespace

std::vector<SpilledRow> ReadSpill(std::string_view file, const ImportSegment& segment) {
  SpillFile spill(file);
  spill.CheckKeysAndBlocks(segment);
  Insist(!spill.entry.has_bloomoffset() && !spill.entry.has_bloomlength(),
         "a segment has a bloom filter in its file");

  SpillMapEntry sent = segment.smentry();
  Insist(sent.smesize() == spill.entryBytes, "the size of the map entry is not the header's");
  const SpaceUsage& usage = sent.usage();
  Insist(usage.numrows() == std::ssize(spill.rows), "the count of rows is wrong");
  Insist(usage.numlogicalblocks() == segment.numlogicalblocks() && usage.has_numphysicalblocks() &&
             usage.numphysicalblocks() == 0 && usage.has_numrowswithdelete(),
         "the space usage is wrong");

  // The filter's size is fixed, so the bits per key fall as rows are added: 1000 rows get 8. The
  // constructor has ruled out a spill without rows, and with it a division by 0.
  const size_t bitsPerKey = kSegmentBloomBytes * 8 / spill.rows.size();
  Insist(sent.bloombitsperkey() == bitsPerKey, "the bloom filter's bits per key are wrong");
  Insist(sent.bloom() == BloomFilterOf(spill.rows, kSegmentBloomBytes, bitsPerKey),
         "the bloom filter is not that of the keys");

  // Only these three may be in the request and not in the file. What remains must encode to the
  // same bytes.
  sent.clear_smesize();
  sent.clear_usage();
  sent.clear_bloom();
  Insist(sent.SerializeAsString() == spill.entry.SerializeAsString(),
         "the map entry in the file is not the request's");
  // Without the move this would copy, since a member of a local object is not moved from by
  // itself.
  return std::move(spill.rows);
}

std::vector<SpilledRow> ReadSpill(std::string_view file, const ImportBucketRequest& request) {
  SpillFile spill(file);
  spill.CheckKeysAndBlocks(request);
  const SpillMapEntry& entry = spill.entry;
  Insist(entry.fid().cid() == kOwnContainer && entry.fid().cinum() == request.bucketfid().cinum() &&
             entry.fid().uniq() == request.bucketfid().uniq(),
         "the map entry names another file");

  // 1000 rows need 875 bytes and get 1000, 2000 rows get 1750, and 600000 rows would need 525000
  // but stop at 524288. The bits per key stay 7 at either bound, and with them the 4 probes.
  const size_t bloomBytes = std::clamp(spill.rows.size() * kBucketBitsPerKey / 8,
                                       kSegmentBloomBytes, kMaxBucketBloomBytes);
  Insist(entry.bloombitsperkey() == kBucketBitsPerKey && entry.bloomlength() == bloomBytes,
         "the bloom filter's size is wrong");
  Insist(static_cast<size_t>(entry.bloomoffset()) == spill.EndOfEntry(),
         "the bloom filter does not follow the map entry");
  Insist(Slice(file, spill.EndOfEntry(), bloomBytes) ==
             BloomFilterOf(spill.rows, bloomBytes, kBucketBitsPerKey),
         "the bloom filter is not that of the keys");
  return std::move(spill.rows);
}

}  // namespace tovi::fs::test::server
