// Reads the files of a bulk load. Written apart from the loader's code for them, so that one
// mistake cannot pass on both sides.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cluster/tables/server/family_block.h"

namespace tovi::fs {
class ImportBucketRequest;
class ImportSegment;
}  // namespace tovi::fs

namespace tovi::fs::test::server {

struct SpilledRow {
  std::string key;
  // They point into the file.
  std::vector<Change> changes;
};

// Both return the rows of `file` in key order. They throw a Violation unless its header, map entry,
// key index, layout, time ranges and bloom filter agree with each other and with the request.
std::vector<SpilledRow> ReadSpill(std::string_view file, const ImportSegment& segment);
std::vector<SpilledRow> ReadSpill(std::string_view file, const ImportBucketRequest& request);

}  // namespace tovi::fs::test::server
