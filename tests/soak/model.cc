#include "tests/soak/model.h"

#include <cstdio>

#include "tests/support/sample_data.h"

namespace tovi::fs::test {

std::string Contents(uint64_t id, size_t size) {
  return SampleNoise(size, static_cast<uint32_t>(id * 2654435761u + (id >> 32)));
}

std::string Mismatch(const FileRecord& file, uint64_t offset, std::string_view data) {
  if (offset + data.size() > file.size) {
    return "holds " + std::to_string(offset + data.size()) + " bytes, not " +
           std::to_string(file.size);
  }
  const std::string expected = Contents(file.id, file.size);
  for (size_t i = 0; i < data.size(); ++i) {
    const char want = expected[offset + i];
    if (data[i] == want || (!file.whole && data[i] == '\0')) continue;
    return "has a wrong byte at " + std::to_string(offset + i) + " of " +
           std::to_string(file.size) + (file.whole ? "" : " (of an unfinished write)");
  }
  return {};
}

std::string RowRecord::Value(uint64_t version) const {
  const uint64_t id =
      (static_cast<uint64_t>(worker) << 56) ^ (static_cast<uint64_t>(number) << 40) ^ version;
  return Contents(id | (1ull << 63), 1 + (id * 2654435761u >> 7) % 600);
}

uint64_t RowRecord::Match(std::string_view value) const {
  if (stored != 0 && Value(stored) == value) return stored;
  for (const uint64_t version : maybe) {
    if (Value(version) == value) return version;
  }
  return 0;
}

void RowRecord::Stored(uint64_t version) {
  if (version <= stored) return;
  stored = version;
  std::erase_if(maybe, [&](uint64_t other) { return other <= version; });
}

void Verdict::Fail(const std::string& what) {
  const std::lock_guard lock(mutex_);
  ++failures_;
  std::fprintf(stderr, "soak (seed %llu): %s\n", static_cast<unsigned long long>(seed_),
               what.c_str());
}

const char* Activity::Overdue(Clock::duration limit) const {
  const Clock::rep since = since_;
  if (since == 0) return nullptr;
  return Clock::now() - Clock::time_point(Clock::duration(since)) > limit ? what_.load() : nullptr;
}

}  // namespace tovi::fs::test
