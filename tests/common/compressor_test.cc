/*
 * Checks the block codecs, mostly through buffers of exact size: what they restore, what they
 * refuse and with which code, and how they use memory. CodecTest runs its cases for four codecs,
 * each starting from one sample block and its compressed form. The plain tests compare LZ4 and
 * zlib with streams that Lz4Stream and ZlibStream get from the libraries directly, so those
 * helpers must keep to the settings that the codecs use.
 */
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include "fs/common/codec/scratch.h"
#include "fs/common/xor_crc32.h"
#include "tests/common/codec_fixture.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/sample_data.h"

namespace tovi::fs::test {
namespace {

constexpr size_t kBlock = CompressChunkSize;
constexpr size_t kLongestStream = 7168;

// A block that compresses less the more `noise` bytes it has.
std::string PartlyNoise(size_t noise) {
  return SampleNoise(noise) + std::string(kBlock - noise, '\0');
}

class CodecTest : public testing::TestWithParam<uint8_t> {
 protected:
  const uint8_t type_ = GetParam();
  const std::string block_ = SampleText(kBlock);
  const CodecResult packed_ = Compress(type_, block_);
  const size_t len_ = packed_.bytes.size();
};

INSTANTIATE_TEST_SUITE_P(All, CodecTest,
                         testing::Values(CompressionType::OLD_LZF, CompressionType::LZF,
                                         CompressionType::LZ4, CompressionType::ZLIB),
                         [](const auto& info) { return CompressionName(info.param); });

TEST_P(CodecTest, RestoresBlocksHoweverTheStreamIsSplit) {
  for (const std::string& block : {block_, PartlyNoise(0), PartlyNoise(6000)}) {
    const CodecResult whole = Compress(type_, block);
    ASSERT_EQ(whole.status, 0);
    const size_t len = whole.bytes.size();
    EXPECT_EQ(whole.crc, XorCrc32::Compute(whole.bytes.data(), len));

    for (const size_t split : {size_t{1}, size_t{2}, len / 2, len - 1, len}) {
      EXPECT_EQ(Compress(type_, block, {split, kBlock}), whole) << split;
      EXPECT_EQ(Decompress(type_, whole.bytes, kBlock, {split, len - split}).bytes, block) << split;
    }
    // Fewer bytes than the block holds may be asked for, and the rest is left out without an
    // error.
    EXPECT_EQ(Decompress(type_, whole.bytes, 100).bytes, block.substr(0, 100));
  }
}

TEST_P(CodecTest, RefusesWhatIsNotWorthStoringOrDoesNotFit) {
  EXPECT_EQ(Compress(type_, SampleNoise(kBlock)).status, -E2BIG);
  EXPECT_EQ(Compress(type_, "").status, -E2BIG);
  EXPECT_EQ(Compress(type_, "aa").status, -E2BIG);
  EXPECT_EQ(Compress(type_, std::string(kBlock + 1, 'a')).status, -E2BIG);
  // 100 and len_ - 101 make len_ - 1, one byte less than the stream needs.
  EXPECT_EQ(Compress(type_, block_, {100, len_ - 101}).status, -E2BIG);
  EXPECT_EQ(Compress(type_, block_, {}).status, -E2BIG);
}

TEST_P(CodecTest, ReportsCutStreamsAndSurvivesDamagedOnes) {
  testing::internal::CaptureStdout();  // LZF says when a stream is short
  // Goes byte by byte near both ends of the stream and in steps of 37 between them, so that in a
  // long stream 40 is followed by 77.
  for (size_t cut = 0; cut < len_; cut += cut < 40 || cut + 40 > len_ ? 1 : 37) {
    EXPECT_LT(Decompress(type_, packed_.bytes.substr(0, cut)).status, 0) << cut;
  }
  // An empty first vector is refused, so the splits drawn below start at 1.
  EXPECT_LT(Decompress(type_, packed_.bytes, kBlock, {0, len_}).status, 0);
  EXPECT_EQ(Decompress(type_, packed_.bytes, kBlock + 1).status, -EBADE);

  std::mt19937 random(1);
  for (int round = 0; round < 1000; ++round) {
    std::string stream = round % 10 == 0 ? SampleNoise(len_, round) : packed_.bytes;
    // Overwrites one to four bytes, as round % 4 runs from 0 to 3; a byte may get its old value
    // back.
    for (int i = 0; i <= round % 4; ++i) stream[random() % len_] = static_cast<char>(random());
    const size_t split = 1 + random() % len_;
    const int whole = Decompress(type_, stream).status;
    // Damage may go unnoticed, but the codec must then fill the whole block, never a part of it.
    EXPECT_TRUE(whole < 0 || whole == kBlock) << whole;
    EXPECT_EQ(Decompress(type_, stream, kBlock, {split, len_ - split}).status, whole);
  }
  testing::internal::GetCapturedStdout();
}

TEST_P(CodecTest, AWarmCallAllocatesNothing) {
  const Scattered in({100, len_ - 100}, packed_.bytes);
  const Scattered out({100, kBlock});
  std::vector<uint8_t> page(kBlock);

  // The fixture has already compressed on this thread and the buffers exist, so what is set up
  // once is not counted.
  const AllocationCounter allocations;
  const int restored = Compressor::Decompress(type_, in.Vectors(), page.data(), kBlock);
  const int compressed = Compressor::Compress(type_, page, out.Vectors(), nullptr, nullptr);
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_EQ(restored, kBlock);
  EXPECT_EQ(compressed, 0);
}

TEST_P(CodecTest, WorksInTheCallersScratchAreaOrElseTheThreadsOwn) {
  const auto scratch = std::make_unique<CompressorScratchMem>();
  const std::vector<uint8_t> in(block_.begin(), block_.end());
  const Scattered out({kBlock});
  const CompressorScratchMem* mainArea = CreateCompressScratchMem();

  // Declared after all that it uses, so that its join at the end of the test comes before those
  // are destroyed.
  const std::jthread other([&] {
    uint32_t crc = 0;
    const AllocationCounter allocations;
    // With an area passed in, even the first call on a new thread allocates nothing.
    const int status = Compressor::Compress(type_, in, out.Vectors(), nullptr, &crc, scratch.get());
    EXPECT_EQ(allocations.Count(), 0u);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(crc, packed_.crc);

    EXPECT_EQ(Compress(type_, block_), packed_);
    EXPECT_NE(CreateCompressScratchMem(), mainArea);
  });
  EXPECT_EQ(Decompress(type_, packed_.bytes).bytes, block_);
}

TEST(CompressorTest, KnowsTheTypeNumbers) {
  EXPECT_TRUE(CompressionType::Equal(0, 1));
  EXPECT_FALSE(CompressionType::Equal(2, 3));
  EXPECT_TRUE(CompressionType::LessThanEqual(1, 0));
  EXPECT_TRUE(CompressionType::GreaterThanEqual(0, 1));
  EXPECT_FALSE(CompressionType::GreaterThan(1, 0));
  EXPECT_TRUE(CompressionType::GreaterThan(2, 0));

  // 257 has 1 as its low byte, so it would pass for a known type if the number were cut to 8 bits.
  for (const uint32_t type : {4, 31, 255, 257}) {
    EXPECT_STREQ(CompressionName(type), "unknown");
    EXPECT_EQ(Compress(type, SampleText(kBlock)).status, -EINVAL);
    EXPECT_EQ(Decompress(type, "x").status, -EINVAL);
  }
}

// What the library alone makes of `block`.
std::string Lz4Stream(const std::string& block) {
  std::string stream(2 * kBlock, '\0');
  stream.resize(LZ4_compress_default(block.data(), stream.data(), block.size(), stream.size()));
  return stream;
}

std::string ZlibStream(std::string block, int windowBits = 13, std::string_view dictionary = {}) {
  std::string stream(2 * kBlock, '\0');
  z_stream z{};
  z.next_in = reinterpret_cast<Bytef*>(block.data());
  z.avail_in = block.size();
  z.next_out = reinterpret_cast<Bytef*>(stream.data());
  z.avail_out = stream.size();
  // 13 window bits make a window of 8192 bytes, and 15 the 32768 that are zlib's largest. Level,
  // window and memory level shape the stream, and a test compares it with the codec's byte for
  // byte.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 6, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dictionary.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), dictionary.size());
  }
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  deflateEnd(&z);
  return stream.substr(0, z.total_out);
}

TEST(CompressorTest, TakesTheLibrariesStreamsUpToSevenEighthsOfABlock) {
  std::map<int, int> outcomes;
  for (size_t noise = 6950; noise < 7200; ++noise) {
    const std::string block = PartlyNoise(noise);
    for (const uint8_t type : {CompressionType::LZ4, CompressionType::ZLIB}) {
      const std::string stream =
          type == CompressionType::LZ4 ? Lz4Stream(block) : ZlibStream(block);
      const CodecResult result = Compress(type, block);
      EXPECT_EQ(result.bytes, stream.size() <= kLongestStream ? stream : "") << noise;
      ++outcomes[stream.size()];
    }
  }
  // Without a stream of exactly 7168 bytes and one of 7169, the loop would not have tried the
  // limit itself.
  EXPECT_TRUE(outcomes.contains(kLongestStream) && outcomes.contains(kLongestStream + 1));
}

TEST(CompressorTest, LibraryStreamsMayBePaddedAndScattered) {
  const std::string block = SampleText(kBlock);
  const std::vector<std::vector<size_t>> layouts = {
      {kBlock}, {kLongestStream + 1, 50}, {3000, 0, 500, kBlock}};
  for (const uint8_t type : {CompressionType::LZ4, CompressionType::ZLIB}) {
    // The decoders must stop by themselves once the block is complete, and ignore the noise behind
    // it.
    const std::string padded = Compress(type, block).bytes + SampleNoise(kBlock);
    for (const auto& lengths : layouts) {
      EXPECT_EQ(Decompress(type, padded, kBlock, lengths).bytes, block);
    }
  }
}

TEST(CompressorTest, LibraryFailuresHaveTheirCodes) {
  const std::string half = SampleText(kBlock / 2);
  EXPECT_EQ(Decompress(CompressionType::LZ4, Lz4Stream(half), half.size()).status, -EBADE);
  EXPECT_EQ(Decompress(CompressionType::LZ4, "").status, -EBADE);

  const auto inflate = [](const std::string& stream, size_t outLen = kBlock) {
    return Decompress(CompressionType::ZLIB, stream, outLen).status;
  };
  // zlib may restore less than a block if just that much is asked for. With a whole block asked
  // for, the same stream ends too early, which is an error.
  EXPECT_EQ(inflate(ZlibStream(half), half.size()), half.size());
  EXPECT_EQ(inflate(ZlibStream(half)), -EBADE);
  // Z_NEED_DICT is positive and would read as a length, so a negative code has to replace it.
  EXPECT_EQ(inflate(ZlibStream(half, 13, "a dictionary")), Z_DATA_ERROR);
  EXPECT_EQ(inflate(""), Z_DATA_ERROR);
  // Only an unfinished stream makes zlib allocate its window, here the largest there is.
  EXPECT_EQ(inflate(ZlibStream(half, 15).substr(0, 500)), Z_DATA_ERROR);
  // The text is two blocks long, so the stream has more to give when the output is full.
  EXPECT_EQ(inflate(ZlibStream(SampleText(2 * kBlock), 15)), Z_BUF_ERROR);
}

}  // namespace
}  // namespace tovi::fs::test
