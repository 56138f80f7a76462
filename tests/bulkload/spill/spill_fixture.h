// Builds small spills and lays them out as files, for the spill tests.

#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fs/bulkload/spill/spill.h"
#include "fs/bulkload/spill/spillwriter.h"
#include "fs/common/iov_handler.h"
#include "fs/proto/dbschema.pb.h"
#include "tests/bulkload/spill/bytes.h"

namespace tovi::fs::test {

// The families 1 to n: plain unless listed as in memory or compressed.
class FakeSchema : public TableSchemaBase {
 public:
  explicit FakeSchema(int n, std::initializer_list<int> inMemory = {},
                      std::initializer_list<std::pair<int, FileCompressionType>> compressed = {}) {
    for (int id = 1; id <= n; ++id) {
      families_[id].set_id(id);
      ids_.push_back(id);
    }
    for (int id : inMemory) families_[id].set_inmemory(true);
    for (auto [id, type] : compressed) families_[id].set_compression(type);
  }
  const SchemaFamily* FindFamily(int familyId) const override {
    auto it = families_.find(familyId);
    return it == families_.end() ? nullptr : &it->second;
  }
  const std::vector<int>& Ids() const { return ids_; }

 private:
  std::map<int, SchemaFamily> families_;
  std::vector<int> ids_;
};

struct Cell {
  int family;
  std::string value;
};

inline void AddRow(Spill* spill, const std::string& key, const std::vector<Cell>& cells) {
  spill->StartRow(key);
  for (const Cell& cell : cells) ASSERT_EQ(spill->AddData(cell.family, cell.value), 0);
  RowMeta meta;
  spill->FinishRow(&meta);
}

// One region as the writer yielded it, with its data copied out.
struct Region {
  uint64_t offset;
  uint32_t len;
  uint32_t padLen;
  bool canCompress, markCompressFailed, needFlush, writeDone;
  uint8_t compressorType;
  std::string data;
};

// Takes every region up to the one with writeDone.
inline std::vector<Region> DrainRegions(SpillWriter* writer) {
  std::vector<Region> regions;
  for (int i = 0; i < 100; ++i) {
    SpillWriteRegion r;
    EXPECT_EQ(writer->GetNextWriteRegion(&r), 0);
    Region region{r.offset,
                  r.len,
                  r.padLen,
                  r.canCompress,
                  r.markCompressFailed,
                  r.needFlush,
                  r.writeDone,
                  r.compressorType,
                  {}};
    if (r.len > 0) {
      region.data.resize(r.len);
      IOVHandler({r.iovs, r.numIov}).CopyOut(region.data.data(), r.len, 0);
    }
    regions.push_back(region);
    if (r.writeDone) break;
  }
  return regions;
}

// The bytes of a file with these regions written into it.
inline std::string FileImage(const std::vector<Region>& regions) {
  std::string file;
  for (const Region& r : regions) {
    if (r.len == 0) continue;
    if (file.size() < r.offset + r.len) file.resize(r.offset + r.len);
    file.replace(r.offset, r.len, r.data);
  }
  return file;
}

}  // namespace tovi::fs::test
