// Made-up data for tests and benchmarks. The same arguments always give the same bytes.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovi::fs::test {

// Sentences of English words, which every codec can compress.
std::string SampleText(size_t size, uint32_t seed = 1);

// Bytes that no codec can compress.
std::string SampleNoise(size_t size, uint32_t seed = 1);

}  // namespace tovi::fs::test
