/*
 * Tests the LZF codec against fixed streams, damaged input and a second, deliberately simple
 * writer. PlainLzf builds the expected stream for random blocks and also decides whether it fits
 * into one or two output vectors, so the codec must agree both on the bytes and on when to give
 * up. Streams are then decompressed again and compared with the block, with the vectors split at
 * different places.
 */
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "fs/common/xor_crc32.h"
#include "tests/common/codec_fixture.h"
#include "tests/support/sample_data.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs::test {
namespace {

using namespace std::string_literals;

constexpr uint8_t kLzf = CompressionType::LZF;
constexpr size_t kBlock = CompressChunkSize;

// The stream that every writer must make, worked out one byte at a time with none of the codec's
// short cuts.
class PlainLzf {
 public:
  // Empty if the stream does not fit vectors of the given lengths.
  static std::string Stream(std::string_view in, size_t first, size_t second) {
    // A stream has to save an eighth of the input: 64 bytes may become at most 56. Room beyond
    // that is ignored, first in the second vector.
    const size_t budget = in.size() - in.size() / 8;
    first = std::min(first, budget);
    PlainLzf lzf(in, first, std::min(second, budget - first));
    return first > 0 && lzf.Run() ? lzf.out_ : "";
  }

 private:
  PlainLzf(std::string_view in, size_t first, size_t second)
      : in_(in), first_(first), second_(second) {}

  bool Run() {
    const size_t n = in_.size();
    OpenRun();
    size_t i = 0;
    while (i + 2 < n) {
      // Slots start at 0, which also is a real position. That does no harm, because the three
      // bytes there are compared before it counts as a match.
      const size_t r = std::exchange(Slot(i), i);
      if (r >= i || i + 4 >= n || in_.substr(r, 3) != in_.substr(i, 3)) {
        Literal(in_[i++]);
        continue;
      }
      // A match normally leaves the last two bytes as literals. With maxLen above 16 at least 19
      // bytes remain, so comparing up to length 19 stays inside the input.
      const size_t maxLen = std::min<size_t>(n - i - 2, 264);
      size_t len = 3;
      while ((len < maxLen || (maxLen > 16 && len <= 18)) && in_[r + len] == in_[i + len]) ++len;
      Reference(len - 2, i - r - 1);
      i += len;
      // Of the positions inside a match, just the first and the last are remembered. Storing more
      // would find other matches and change the stream.
      if (i + 2 < n) Slot(i - 1) = i - 1;
    }
    Need(3, 3);
    while (i < n) Literal(in_[i++]);
    CloseRun();
    return fits_;
  }

  size_t& Slot(size_t i) {
    const auto at = [&](size_t k) { return uint32_t{static_cast<uint8_t>(in_[i + k])}; };
    const uint32_t h = at(0) << 16 | at(1) << 8 | at(2);
    // The subtraction may wrap, which is harmless as 8192 divides 2^32.
    return slots_[((h >> 11) - h) % 8192];
  }

  // Records whether `room` bytes are left in the current vector or, while still in the first,
  // whether the second has `inSecond`. Once false, fits_ stays false, and Run carries on to its
  // end regardless.
  void Need(size_t room, size_t inSecond) {
    const bool inFirst = out_.size() <= first_;
    const size_t end = inFirst ? first_ : first_ + second_;
    fits_ &= out_.size() + room <= end || (inFirst && second_ >= inSecond);
  }
  void Put(size_t byte) { out_ += static_cast<char>(byte); }

  void OpenRun() {
    Need(1, 1);
    Put(0);
    run_ = 0;
  }
  // Fills in the control byte that OpenRun reserved, as the run length less one. A run without
  // literals gives its byte back.
  void CloseRun() {
    if (run_ == 0) return out_.pop_back();
    out_[out_.size() - run_ - 1] = static_cast<char>(run_ - 1);
  }
  void Literal(char byte) {
    Need(1, 1);
    Put(byte);
    // A full run has control byte 31. From 32 on the top three bits are set, which marks a
    // reference.
    if (++run_ < 32) return;
    CloseRun();
    OpenRun();
  }
  // The length shares its byte with the high bits of the distance, so distance must stay below
  // 8192. The longest match, 264, gives length 262 and an extra byte of 255.
  void Reference(size_t length, size_t distance) {
    CloseRun();
    Need(5, 4);
    Put(std::min<size_t>(length, 7) << 5 | distance >> 8);
    if (length >= 7) Put(length - 7);
    Put(distance);
    OpenRun();
  }

  const std::string_view in_;
  const size_t first_;
  const size_t second_;
  std::vector<size_t> slots_ = std::vector<size_t>(8192);
  std::string out_;
  size_t run_ = 0;
  bool fits_ = true;
};

// Noise, runs and repeats of what came before, in stretches of all lengths.
std::string Patchwork(size_t size, std::mt19937& random) {
  std::string block = "x";
  while (block.size() < size) {
    const size_t len = 1 + random() % (random() % 8 == 0 ? 400 : 40);
    const size_t distance =
        1 + random() % (random() % 2 == 0 ? block.size() : 1 + block.size() % 20);
    const bool noise = random() % 3 == 0 || distance > block.size();
    for (size_t i = 0; i < len; ++i) {
      // Reading from the growing block lets a repeat overlap itself: distance 1 produces a run of
      // one byte.
      block += noise ? static_cast<char>(random()) : block[block.size() - distance];
    }
  }
  return block.substr(0, size);
}

TEST(LzfTest, WritesTheKnownStreams) {
  const CodecResult run = Compress(kLzf, std::string(64, 'a'));
  // One literal, then a match of 61: 61 - 2 - 7 is 0x34, and the distance byte 0 means one back.
  // Two literals end it. The s suffix keeps the zero bytes in the string.
  EXPECT_EQ(run.bytes, "\x00\x61\xe0\x34\x00\x01\x61\x61"s);
  EXPECT_EQ(run.crc, 0x34e06100u ^ 0x61610100u);

  EXPECT_EQ(Compress(kLzf, "abcabcabcabc").bytes, "\x02\x61\x62\x63\xa0\x02\x01\x62\x63"s);
  // A match that starts 19 bytes before the end may take them all.
  EXPECT_EQ(Compress(kLzf, std::string(20, 'a')).bytes, "\x00\x61\xe0\x0a\x00"s);
}

TEST(LzfTest, AgreesWithThePlainWriterOnBytesAndOnWhatFits) {
  std::mt19937 random(1);
  for (int round = 0; round < 400; ++round) {
    const std::string block = Patchwork(round % 20 == 0 ? kBlock : 1 + random() % 300, random);
    const std::string stream = PlainLzf::Stream(block, kBlock, 0);
    ASSERT_EQ(Compress(kLzf, block).bytes, stream) << round;
    if (stream.empty()) continue;
    ASSERT_EQ(Decompress(kLzf, stream, block.size()).bytes, block) << round;

    // Around the exact size, a few spare bytes and the place of the split decide whether the
    // writer gives up.
    for (size_t room = stream.size(); room <= stream.size() + 5; ++room) {
      const size_t second =
          std::min<size_t>(random() % 2 == 0 ? random() % 8 : random() % room, room);
      const size_t first = room - second;
      ASSERT_EQ(Compress(kLzf, block, {first, second}).bytes,
                PlainLzf::Stream(block, first, second))
          << round << ": " << first << " + " << second;
    }
  }
}

TEST(LzfTest, EverySplitGivesTheSameStreamChecksumAndBlock) {
  std::mt19937 random(2);
  const std::string block = SampleText(1000) + Patchwork(1500, random);
  const CodecResult whole = Compress(kLzf, block);
  const size_t len = whole.bytes.size();
  ASSERT_EQ(whole.status, 0);
  ASSERT_EQ(whole.crc, XorCrc32::Compute(whole.bytes.data(), len));

  // Four spare bytes are enough for a reference, at most three bytes, and the next control byte,
  // wherever the split falls.
  for (size_t split = 1; split <= len; ++split) {
    ASSERT_EQ(Compress(kLzf, block, {split, len + 4 - split}), whole) << split;
    ASSERT_EQ(Decompress(kLzf, whole.bytes, block.size(), {split, len - split}).bytes, block);
  }
}

TEST(LzfTest, StopsSoonAfterTheBytesAskedFor) {
  for (const std::string& block : {SampleText(kBlock), std::string(kBlock, 'a')}) {
    const std::string stream = Compress(kLzf, block).bytes;
    const Scattered in({stream.size()}, stream);
    std::vector<uint8_t> out(kBlock, 0xff);

    ASSERT_EQ(Compressor::Decompress(kLzf, in.Vectors(), out.data(), 100), 100);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 100), block.substr(0, 100));
    // A match that starts at byte 99 can run to byte 362, so from 364 on the filler must be
    // intact.
    EXPECT_EQ(std::string(out.begin() + 364, out.end()), std::string(kBlock - 364, '\xff'));
  }
}

TEST(LzfTest, RefusesDamagedStreamsAndUnusableVectors) {
  const std::string kDamaged[] = {
      "\x00"s,     "\x02\x61\x62"s,     "\x00\x61\x20"s, "\x00\x61\xe0\x00"s,  // cut inside an item
      "\x20\x00"s, "\x00\x61\x20\x01"s,  // reaching back before the start
  };
  for (const std::string& stream : kDamaged) EXPECT_EQ(Decompress(kLzf, stream, 1).status, -E2BIG);

  // Zeros are a valid stream. The last lengths would add up to 2 in 16 bits.
  EXPECT_EQ(Decompress(kLzf, "", 1, {2, kBlock - 4}).status, 1);
  // Refused are an empty first vector, more than two vectors, and a total that is not below the
  // block size.
  const std::vector<std::vector<size_t>> layouts = {{0}, {0, 2}, {2, 2, 2}, {kBlock}, {2, 65536}};
  for (const auto& lengths : layouts) EXPECT_EQ(Decompress(kLzf, "", 1, lengths).status, -E2BIG);

  EXPECT_EQ(Compress(kLzf, SampleText(kBlock), {0, kBlock}).status, -E2BIG);
  EXPECT_EQ(Compress(kLzf, SampleText(kBlock), {10, 10, kBlock}).status, -E2BIG);
}

// A peer's bad block must not write to the host's own output.
TEST(LzfTest, TracesWhenAStreamIsShortOfABlock) {
  const std::string stream = Compress(kLzf, SampleText(5000)).bytes;
  const TraceCapture trace;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Decompress(kLzf, stream).status, -EBADE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(trace.Contains("inflate EBADE: ret:5000 outLen:8192"));
}

}  // namespace
}  // namespace tovi::fs::test
