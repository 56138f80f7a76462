/*
 * Checks reading, writing and mapping byte ranges over scattered buffers, where a range may start
 * and end inside any of them and empty buffers lie in between. Copies are compared with a flat
 * string that receives the same writes.
 */
#include "fs/common/iov_handler.h"

#include <array>

#include <gtest/gtest.h>

#include "tests/common/codec_fixture.h"
#include "tests/support/sample_data.h"

namespace tovi::fs {
namespace {

TEST(IOVHandlerTest, CopiesEveryRangeInAnyOrder) {
  constexpr size_t kTotal = 12;
  std::string model = test::SampleNoise(kTotal);
  const test::Scattered buffers({0, 3, 0, 0, 4, 5, 0}, model);
  IOVHandler handler(buffers.Vectors());

  for (size_t count = 0; count <= kTotal; ++count) {
    // The offset falls back to 0 for each new count, so the handler must also find its way
    // backwards.
    for (size_t offset = 0; offset + count <= kTotal; ++offset) {
      std::string read(count, '?');
      handler.CopyOut(read.data(), count, offset);
      ASSERT_EQ(read, model.substr(offset, count));

      const std::string written = test::SampleNoise(count, offset);
      handler.CopyIn(written.data(), count, offset);
      ASSERT_EQ(buffers.Joined(), model.replace(offset, count, written));
    }
  }
}

TEST(IOVHandlerTest, MapsARangeOntoTheSameBuffers) {
  const test::Scattered buffers({10, 20, 0, 30});
  IOVHandler handler(buffers.Vectors());
  std::array<iovec, 3> out;
  size_t filled = 0;
  const auto isPiece = [&](size_t i, size_t vector, size_t offset, size_t len) {
    return out[i].iov_base == static_cast<char*>(buffers.Vectors()[vector].iov_base) + offset &&
           out[i].iov_len == len;
  };

  // Bytes 5 to 34 need three pieces, 5 + 20 + 5, as the empty buffer gives none. With room for
  // two, both are filled before the error.
  EXPECT_EQ(handler.Map(5, 30, std::span(out).first(2), &filled), E2BIG);
  EXPECT_EQ(filled, 2u);

  EXPECT_EQ(handler.Map(5, 30, out, &filled), 0);
  EXPECT_EQ(filled, 3u);
  EXPECT_TRUE(isPiece(0, 0, 5, 5) && isPiece(1, 1, 0, 20) && isPiece(2, 3, 0, 5));

  EXPECT_EQ(handler.Map(60, 0, {}, &filled), 0);
  EXPECT_EQ(filled, 0u);
}

TEST(IOVHandlerDeathTest, StopsAtARangeThatIsNotThere) {
  const test::Scattered buffers({10});
  std::array<char, 20> bytes;
  IOVHandler handler(buffers.Vectors());
  EXPECT_DEATH(handler.CopyOut(bytes.data(), 6, 5), "offset \\+ byteCount <= totalLen_");

  // The claimed total of 20 lets 5 + 6 pass the first check, so the copy runs out of vectors after
  // 10 bytes.
  handler.Init(buffers.Vectors(), 20);
  EXPECT_DEATH(handler.CopyOut(bytes.data(), 6, 5), "curIdx_ < niov_");
}

}  // namespace
}  // namespace tovi::fs
