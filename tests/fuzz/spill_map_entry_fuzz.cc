// Reads a spill's map entry as a read that passes over spills does: the families that the read
// asks for, each with a time range, then the entry's message.
//
//   number of families (8 bits) | per family: id (32), oldest (64), newest (64) | entry

#include <vector>

#include "fs/bulkload/spill/spill.h"
#include "fs/proto/dbspill.pb.h"
#include "tests/fuzz/fuzz_input.h"

namespace tovi::fs::fuzz {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  ReadConstraint constraint;
  TimeConstraint times;
  for (uint8_t n = input.Take<uint8_t>() % 16; n > 0; --n) {
    const int id = input.Take<int32_t>();
    DBTimeRange range{.mints_ = input.Take<int64_t>(), .maxts_ = input.Take<int64_t>()};
    constraint.families.push_back({id});
    times.families_.push_back({.familyId = id, .timeRange = range});
  }

  SpillMapEntry entry;
  const std::span<const uint8_t> message = input.Rest();
  if (!entry.ParseFromArray(message.data(), static_cast<int>(message.size()))) return 0;

  (void)Spill::CheckOverlapAndUpdateTimeConstraint(&constraint, &entry, &times);
  for (int last = -1; const FamilyConstraint& family : constraint.families) {
    (void)Spill::FindFamilyEntry(&entry, family.familyId, &last);
  }
  return 0;
}

}  // namespace tovi::fs::fuzz
