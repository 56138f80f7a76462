/*
 * Checks the XOR checksum against hand-worked values and a bytewise model, then its verification
 * over scattered vectors.
 */
#include "fs/common/xor_crc32.h"

#include <gtest/gtest.h>

#include "tests/common/codec_fixture.h"
#include "tests/support/sample_data.h"

namespace tovi::fs {
namespace {

TEST(XorCrc32Test, PutsEachByteInTheLaneOfItsPosition) {
  EXPECT_EQ(XorCrc32::ComputeUnalign("\1\2\3\4\5", 0, 5), 0x04030204u);
  // Starting at position 1, bytes 1 and 5 share the second lowest lane, and 1 ^ 5 = 4.
  EXPECT_EQ(XorCrc32::ComputeUnalign("x\1\2\3\4\5", 1, 5), 0x03020404u);

  const std::string data = test::SampleNoise(600);
  for (size_t start = 0; start < 8; ++start) {
    const uint64_t position = (uint64_t{1} << 40) + 3 * start;
    uint32_t expected = 0;
    for (size_t len = 0; start + len < data.size(); ++len) {
      ASSERT_EQ(XorCrc32::Compute(&data[start], len, position), expected) << start << " " << len;
      expected ^= uint32_t{static_cast<uint8_t>(data[start + len])} << 8 * ((position + len) % 4);
    }
  }
}

TEST(XorCrc32Test, VerifiesABlockInItsFirstTwoVectors) {
  const std::string data = test::SampleNoise(30);
  const uint32_t crc = XorCrc32::Compute(data.data(), 20);
  // Every split, empty vectors included, must give the same result, and the third vector's 10
  // bytes must not count.
  for (size_t split = 0; split <= 20; ++split) {
    const test::Scattered block({split, 20 - split, 10}, data);
    EXPECT_EQ(XorCrc32::VerifyCRC(block.Vectors(), crc), 0);
    EXPECT_EQ(XorCrc32::VerifyCRC(block.Vectors(), crc ^ 1), EBADE);
  }
}

}  // namespace
}  // namespace tovi::fs
