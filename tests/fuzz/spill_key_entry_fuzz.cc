// Reads one key entry of a spill's key index, of the format that the first byte names, into an
// inline buffer of the size that the second byte gives (0xFF for none). What it accepts must keep
// every inlined value within the inline bytes.

#include <cstdlib>
#include <vector>

#include "fs/bulkload/spill/spill.h"
#include "tests/fuzz/fuzz_input.h"

namespace tovi::fs::fuzz {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const int version = input.Take<uint8_t>() % 4;  // 3 is no format
  const uint8_t room = input.Take<uint8_t>();
  const std::vector<char> value(input.Rest().begin(), input.Rest().end());

  std::vector<char> inlineBuf(room == 0xFF ? 0 : room);
  const std::span<char> into = room == 0xFF ? std::span<char>() : std::span<char>(inlineBuf);
  SpillKeyEntryDesc kd;
  if (!Spill::ParseKeyEntry(version, {value.data(), value.size()}, &kd, into)) return 0;

  if (kd.NumFamilies() > SpillKeyEntryDesc::kMaxValues) std::abort();
  if (into.data() != nullptr && kd.InlineBufLen() > into.size()) std::abort();
  for (uint32_t i = 0; i < kd.NumFamilies(); ++i) {
    const SpillKeyEntryDesc::FamilyValue& v = kd.Value(i);
    if (v.Inlined() && uint64_t{v.offset} + v.length > kd.InlineBufLen()) std::abort();
  }
  return 0;
}

}  // namespace tovi::fs::fuzz
