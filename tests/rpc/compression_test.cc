/*
 * Drives the offloading of compression and encryption from a thread that owns one dispatch queue.
 * Each operation gets the work area of a job, whose callback stores the result, either before the
 * call returns or once the caller's queue is dispatched. An outcome read straight after a call
 * therefore shows that the work ran inline, while waiting on the job covers both ways.
 */
#include "fs/rpc/compression.h"

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/common/codec/compression_type.h"
#include "fs/security/random.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;

constexpr uint32_t kCallersQueue = GlobalDispatch::CpuQ_FS;

// The work area points back at the job, so a job must stay where it is until its callback has run.
// The callback is expected on the queue that was current when the job was built.
struct Job {
  static void Done(void* self, int err) {
    EXPECT_EQ(GlobalDispatch::GetMyQid(), static_cast<Job*>(self)->startedOn);
    static_cast<Job*>(self)->outcome = err;
  }

  // Runs the caller's queue until the callback has come.
  int Await() {
    EXPECT_TRUE(Eventually([&] {
      GlobalDispatch::Dispatch(/*forever=*/false);
      return outcome.has_value();
    }));
    // No callback in time gives -1, which none of the expected results equals.
    return outcome.value_or(-1);
  }

  CompressionWA wa{.cb = Done, .cbarg = this};
  const uint32_t startedOn = GlobalDispatch::GetMyQid();
  std::optional<int> outcome;
};

class Offload : public testing::Test {
 protected:
  Offload() {
    GlobalDispatch::SetMyCpuQid(kCallersQueue);
    offload_.Initialize(8);
  }

  Compression offload_;
};

int ReportQueue(CompressorScratchMem&) { return static_cast<int>(GlobalDispatch::GetMyQid()); }

// Although eight threads are asked for, the turn goes round queues 15 to 17, so the fourth job
// lands on 16 again.
TEST_F(Offload, TakesThreeWorkersInTurn) {
  std::vector<int> queues;
  for (int i = 0; i < 4; ++i) {
    Job job;
    offload_.RunWorker(ReportQueue, &job.wa);
    EXPECT_FALSE(job.outcome);
    queues.push_back(job.Await());
  }
  EXPECT_THAT(queues, ElementsAre(16, 17, 15, 16));
}

TEST_F(Offload, RunsOnTheCallerWithoutWorkersOrAQueue) {
  for (const int numThreads : {0, -1}) {
    Compression unstaffed;
    unstaffed.Initialize(numThreads);
    Job job;
    unstaffed.RunWorker(ReportQueue, &job.wa);
    EXPECT_EQ(job.outcome, kCallersQueue);
  }

  // Workers exist here, but under queue id 0 the job still completes before the call returns.
  GlobalDispatch::SetMyCpuQid(0);
  Job job;
  offload_.RunWorker([](auto&) { return EIO; }, &job.wa);
  EXPECT_EQ(job.outcome, EIO);
}

// Four jobs over three workers make one worker take a second job after its first threw.
TEST_F(Offload, AWorkerOutlivesAJobThatThrows) {
  for (int i = 0; i < 4; ++i) {
    Job job;
    offload_.RunWorker([](auto&) -> int { throw std::bad_alloc(); }, &job.wa);
    EXPECT_EQ(job.Await(), ENOMEM);
  }
}

TEST_F(Offload, SendsAwayOnlyLargeEncryptions) {
  std::array<uint8_t, kKeyBytes> key;
  GenerateRandomBlock(key);
  // 16384 bytes are still encrypted inline; one byte more goes to a worker.
  for (const size_t length : {16384, 16385}) {
    Bytes plain(length, 'p');
    Bytes blob(GetEncryptedSize(length));
    size_t written = 0;
    Job encrypt;
    offload_.EncryptDecryptCommon(true, key, plain, blob, &written, &encrypt.wa);
    EXPECT_EQ(encrypt.outcome.has_value(), length == 16384);
    ASSERT_EQ(encrypt.Await(), 0);
    EXPECT_EQ(written, blob.size());

    Bytes back(length);
    // Splitting the blob after 100 bytes makes decryption gather its input across segments.
    const iovec in[] = {{blob.data(), 100}, {blob.data() + 100, blob.size() - 100}};
    const iovec out[] = {{back.data(), back.size()}};
    for (const int expected : {0, EINVAL}) {
      Job decrypt;
      offload_.EncryptDecryptCommon(false, key, in, out, &written, &decrypt.wa);
      EXPECT_EQ(decrypt.Await(), expected);
      EXPECT_EQ(back, plain);
      // Damages the last byte for the second round, which must fail and leave the first round's
      // plaintext in place.
      blob.back() ^= 1;
    }
  }
}

TEST_F(Offload, VerifiesAndStaysWithinAShortBuffer) {
  Bytes block;
  for (int i = 0; block.size() < CompressChunkSize; ++i) block.push_back('a' + i % 23);

  for (const uint32_t type : {CompressionType::LZF, CompressionType::LZ4, CompressionType::ZLIB}) {
    SCOPED_TRACE(type);
    Bytes stream(CompressChunkSize);
    uint16_t length = 0;
    uint32_t crc = 0;
    Job compress;
    const iovec room[] = {{stream.data(), stream.size()}};
    offload_.Compress(type, block, room, &length, &crc, &compress.wa);
    ASSERT_EQ(compress.outcome, 0);
    const iovec in[] = {{&stream[0], 9}, {&stream[9], length - 9u}};

    Bytes out(CompressChunkSize, '-');
    Bytes expected = out;
    Job damaged;
    // A wrong checksum must leave the output untouched, so the dashes remain.
    offload_.DecompressAndVerifyCRC(type, in, out, crc ^ 1, &damaged.wa);
    EXPECT_EQ(damaged.outcome, EBADE);
    EXPECT_EQ(out, expected);

    Job partial;
    // The checksum still passes when there is room for only the first 100 bytes, and the dashes
    // after them must survive.
    offload_.DecompressAndVerifyCRC(type, in, std::span(out).first(100), crc, &partial.wa);
    EXPECT_EQ(partial.outcome, 0);
    std::copy_n(block.begin(), 100, expected.begin());
    EXPECT_EQ(out, expected);

    Job whole;
    offload_.Decompress(type, in, out, &whole.wa);
    EXPECT_EQ(whole.outcome, 0);
    EXPECT_EQ(out, block);

    // In 16 bits this length would read as 100.
    Bytes huge(65536 + 100);
    Job tooLong;
    offload_.Decompress(type, in, huge, &tooLong.wa);
    EXPECT_EQ(tooLong.Await(), EBADE);
    Job tooLarge;
    // Compression reports oversized input as a negative code, unlike the positive errors above.
    offload_.Compress(type, huge, room, &length, &crc, &tooLarge.wa);
    EXPECT_EQ(tooLarge.Await(), -E2BIG);
  }

  Job unknown;
  offload_.Decompress(CompressionType::MaxVal + 1, {}, block, &unknown.wa);
  EXPECT_EQ(unknown.outcome, EINVAL);
}

}  // namespace
}  // namespace tovi::fs::test
