// Walks one block of a spill's key index as a table server reads it: the restart trailer, then
// each entry's three varints, key suffix and value, and for an index block the block handles that
// the values hold. The block is a copy of its own, so that a read past its end shows.

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/bulkload/spill/block_builder.h"
#include "fs/bulkload/spill/coding.h"

namespace tovi::fs::fuzz {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> block(data, data + size);
  if (block.size() < 4) return 0;
  const char* const begin = block.data();
  const uint32_t numRestarts = DecodeFixed32(begin + block.size() - 4);
  if (numRestarts > (block.size() - 4) / 4) return 0;
  const char* const end = begin + block.size() - 4 - 4 * size_t{numRestarts};
  for (uint32_t i = 0; i < numRestarts; ++i) {
    if (DecodeFixed32(end + 4 * i) > static_cast<size_t>(end - begin)) return 0;
  }

  std::string key;
  for (const char* p = begin; p != end;) {
    uint32_t shared = 0;
    uint32_t nonShared = 0;
    uint32_t valueLen = 0;
    if ((p = GetVarint32Ptr(p, end, &shared)) == nullptr) return 0;
    if ((p = GetVarint32Ptr(p, end, &nonShared)) == nullptr) return 0;
    if ((p = GetVarint32Ptr(p, end, &valueLen)) == nullptr) return 0;
    if (p > end) std::abort();
    if (shared > key.size() || uint64_t{nonShared} + valueLen > static_cast<size_t>(end - p)) {
      return 0;
    }
    key.resize(shared);
    key.append(p, nonShared);
    BlockHandle handle;
    (void)handle.DecodeFrom({p + nonShared, valueLen});
    p += nonShared + valueLen;
  }
  return 0;
}

}  // namespace tovi::fs::fuzz
