// The checksum and the codecs, on 8 KiB blocks of text.

#include <array>
#include <cstring>

#include <lz4.h>

#include "bench/bench.h"
#include "fs/common/codec/compressor.h"
#include "fs/common/xor_crc32.h"
#include "tests/support/sample_data.h"

namespace tovi::fs::bench {
namespace {

constexpr int kBlockLen = CompressChunkSize;
// Enough different blocks that the branch predictor cannot learn them by heart.
constexpr size_t kNumBlocks = 64;
// Many short repetitions, of which some are sure to run undisturbed, with the cases taking turns
// so that a busy spell of the machine hits all alike.
constexpr int kRounds = 80;
constexpr Workload kAllBlocks = {
    .items = kNumBlocks, .bytes = kNumBlocks * kBlockLen, .seconds = 0.001, .repetitions = 1};

struct alignas(4096) Page {
  std::array<uint8_t, kBlockLen> bytes;

  char* Chars() { return reinterpret_cast<char*>(bytes.data()); }
};

// Some text, and the pages that it is compressed into and decompressed into.
struct Blocks {
  Blocks() {
    const std::string text = test::SampleText(kNumBlocks * kBlockLen);
    std::memcpy(plain.data(), text.data(), text.size());
  }

  std::vector<Page> plain{kNumBlocks};
  std::vector<Page> packed{kNumBlocks};
  std::array<uint16_t, kNumBlocks> packedLen{};
  Page out;
};

// `step` does the work for the block with a given index, and says whether it went well.
template <typename Step>
void MeasureBlocks(Runner& runner, const std::string& name, Step step) {
  const auto pass = [&] {
    for (size_t i = 0; i < kNumBlocks; ++i) {
      if (!step(i)) Require(false, name);
      benchmark::ClobberMemory();
    }
  };
  pass();  // the next case needs the output even if this one is not wanted
  runner.Measure(name, kAllBlocks, [&](benchmark::State& state) {
    for (auto _ : state) pass();
  });
}

void MeasureChecksum(Runner& runner, Blocks& blocks) {
  MeasureBlocks(runner, "memcpy", [&](size_t i) {
    size_t len = kBlockLen;
    benchmark::DoNotOptimize(len);  // or the compiler puts a slower copy of its own in its place
    std::memcpy(blocks.out.Chars(), blocks.plain[i].Chars(), len);
    return true;
  });
  MeasureBlocks(runner, "checksum", [&](size_t i) {
    benchmark::DoNotOptimize(XorCrc32::Compute(blocks.plain[i].Chars(), kBlockLen));
    return true;
  });
}

void MeasureLZ4Library(Runner& runner, Blocks& blocks) {
  MeasureBlocks(runner, "liblz4-compress", [&](size_t i) {
    blocks.packedLen[i] = LZ4_compress_default(blocks.plain[i].Chars(), blocks.packed[i].Chars(),
                                               kBlockLen, kBlockLen);
    return blocks.packedLen[i] > 0;
  });
  MeasureBlocks(runner, "liblz4-decompress", [&](size_t i) {
    return LZ4_decompress_safe(blocks.packed[i].Chars(), blocks.out.Chars(), blocks.packedLen[i],
                               kBlockLen) == kBlockLen;
  });
}

void MeasureCodec(Runner& runner, Blocks& blocks, uint8_t type) {
  const std::string name = CompressionName(type);
  MeasureBlocks(runner, name + "-compress", [&](size_t i) {
    const iovec page{blocks.packed[i].Chars(), kBlockLen};
    uint32_t crc;
    return Compressor::Compress(type, blocks.plain[i].bytes, {&page, 1}, &blocks.packedLen[i],
                                &crc) == 0;
  });
  MeasureBlocks(runner, name + "-decompress", [&](size_t i) {
    const iovec stream{blocks.packed[i].Chars(), blocks.packedLen[i]};
    return Compressor::Decompress(type, {&stream, 1}, blocks.out.bytes.data(), kBlockLen) ==
           kBlockLen;
  });
  Require(blocks.out.bytes == blocks.plain.back().bytes, name + " restoring a block");
}

const Group group("codec", [](Runner& runner) {
  Blocks blocks;
  for (int round = 0; round < kRounds; ++round) {
    MeasureChecksum(runner, blocks);
    MeasureLZ4Library(runner, blocks);
    for (const uint8_t type : {CompressionType::LZ4, CompressionType::LZF, CompressionType::ZLIB}) {
      MeasureCodec(runner, blocks, type);
    }
  }
});

constexpr Figure kSpeed = Figure::kThroughput;

const Section section(
    Section::kCommon, "codec",
    {
        {"checksum", kSpeed, "codec/checksum", "codec/memcpy", AtLeast(0.5)},
        {"LZ4 compress", kSpeed, "codec/lz4-compress", "codec/liblz4-compress", AtLeast(0.85)},
        {"LZ4 decompress", kSpeed, "codec/lz4-decompress", "codec/liblz4-decompress",
         AtLeast(0.85)},
        {"LZF compress", kSpeed, "codec/lzf-compress", "codec/liblz4-compress", AtLeast(0.4)},
        {"LZF decompress", kSpeed, "codec/lzf-decompress", "codec/liblz4-decompress", AtLeast(0.2)},
        {"zlib compress", kSpeed, "codec/zlib-compress", "codec/liblz4-compress"},
        {"zlib decompress", kSpeed, "codec/zlib-decompress", "codec/liblz4-decompress"},
    });

}  // namespace
}  // namespace tovi::fs::bench
