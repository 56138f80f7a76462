#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi::fs::test::server {

struct KeyIndexEntry {
  std::string key;
  // Points into the index.
  std::string_view value;
};

// Reads the key index of a spill file: one index block of `indexBlockBytes`, then the data blocks
// that it points to, then an empty block. Throws a Violation unless the keys ascend and the restart
// points, separators, handles and block sizes are those that a correct writer makes.
std::vector<KeyIndexEntry> ReadKeyIndex(std::string_view index, size_t indexBlockBytes);

}  // namespace tovi::fs::test::server
