#include "tests/soak/model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovi::fs::test {
namespace {

// A 64-bit finaliser: every bit of `x` reaches every bit of the result.
uint64_t Mix(uint64_t x) {
  x = (x ^ x >> 30) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ x >> 27) * 0x94d049bb133111ebull;
  return x ^ x >> 31;
}

}  // namespace

std::string Contents(uint64_t id, size_t size) {
  // Eight bytes at a time, each a hash of the file and the place: every read is checked against
  // bytes made anew, so making them has to be cheap, under a sanitizer too.
  const uint64_t seed = Mix(id);
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
    const uint64_t word = Mix(seed + at);
    std::memcpy(bytes.data() + at, &word, std::min(sizeof word, size - at));
  }
  return bytes;
}

std::string ExpectedBytes::Mismatch(uint64_t offset, std::string_view data) const {
  if (offset + data.size() > file_.size) {
    return "holds " + std::to_string(offset + data.size()) + " bytes, not " +
           std::to_string(file_.size);
  }
  // Mostly at once; byte by byte only to find what differs, which may yet be a hole.
  if (data == std::string_view(contents_).substr(offset, data.size())) return {};
  for (size_t i = 0; i < data.size(); ++i) {
    const char want = contents_[offset + i];
    if (data[i] == want || (!file_.whole && data[i] == '\0')) continue;
    return "has a wrong byte at " + std::to_string(offset + i) + " of " +
           std::to_string(file_.size) + (file_.whole ? "" : " (of an unfinished write)");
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

const char* Activity::Stalled(Clock::duration limit) const {
  // In this order: an operation's first step is taken before it is named.
  const char* what = what_;
  if (what == nullptr) return nullptr;
  const Clock::time_point stepped{Clock::duration(stepped_)};
  return Clock::now() - stepped > limit ? what : nullptr;
}

}  // namespace tovi::fs::test
