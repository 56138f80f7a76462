// What a test and the table server say to each other, in the manner of tests/cluster/types.h.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/cluster/types.h"

namespace tovi::fs::test {

// The version of a cell that leaves its time stamp to the server.
inline constexpr int64_t kServerTime = std::numeric_limits<int64_t>::max();

// One version of one column.
struct TableCell {
  std::string row = {};
  int32_t family = 1;
  std::string column = {};
  int64_t version = kServerTime;
  std::string value = {};

  bool operator==(const TableCell&) const = default;

  void Fields(auto& field) {
    field("row", row)("family", family)("column", column)("version", version)("value", value);
  }
};

std::ostream& operator<<(std::ostream& out, const TableCell& cell);

struct FamilySetup {
  std::string name = {};
  // Without one, every version is kept.
  std::optional<int32_t> maxVersions = {};
  bool inMemory = false;
  // A FileCompressionType.
  std::optional<uint32_t> codec = {};

  void Fields(auto& field) {
    field("name", name)("max-versions", maxVersions)("in-memory", inMemory)("codec", codec);
  }
};

struct TableSetup {
  // They get the ids 1, 2, ...
  std::vector<FamilySetup> families = {{.name = "f"}};
  std::vector<std::string> splitKeys = {};
  bool bulkLoad = false;
  EntrySetup entry = {};
};

// Only the members that are given change.
struct TableTuning {
  // The attribute; changing it makes a new schema version.
  std::optional<bool> bulkLoad = {};
  // For benchmarks: puts are checked and counted but not kept, and spill files are not read.
  std::optional<bool> discardRows = {};
  // For benchmarks: gets and scans see so many rows in place of the stored ones. Row i has the key
  // GeneratedKey(i) and, in family 1, the one column "c" with a value of `generatedValueBytes`.
  std::optional<uint64_t> generatedRows = {};
  std::optional<uint32_t> generatedValueBytes = {};

  void Fields(auto& field) {
    field("bulk-load", bulkLoad)("discard-rows", discardRows)("generated-rows", generatedRows);
    field("generated-value-bytes", generatedValueBytes);
  }
};

// "row0000000042": always 13 bytes, so keys sort as their numbers do.
std::string GeneratedKey(uint64_t index);

struct TabletState {
  FidMsg fid = {};
  std::string startKey = {};
  // Empty for the last tablet.
  std::string endKey = {};
  // The last that a schema refresh announced to it, or 0.
  uint64_t announcedVersion = 0;

  void Fields(auto& field) {
    field("fid", fid)("start", startKey)("end", endKey)("announced", announcedVersion);
  }
};

// A row as a put or an imported spill brought it.
struct ArrivedRow {
  // Counts the table's puts and imported spills from 0; the rows of one share the number.
  uint64_t batch = 0;
  FidMsg tablet = {};
  uint32_t uid = 0;
  std::string key = {};
  // It was stored if this is 0.
  int status = 0;

  void Fields(auto& field) {
    field("batch", batch)("tablet", tablet)("uid", uid)("key", key)("status", status);
  }
};

}  // namespace tovi::fs::test
