/*
 * Runs compression, checksum and encryption work either on the calling thread or on a background
 * worker. The public methods wrap their arguments in a closure and pass it to StartJob with a
 * size, which decides where it runs. A worker runs the closure in HandleCompressionWork and posts
 * the outcome to the queue that the job came from; on the caller's own thread the callback is
 * called directly. The closures hold spans and pointers to the buffers, not copies of the bytes.
 */
#include "fs/rpc/compression.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <utility>

#include "fs/common/codec/compressor.h"
#include "fs/common/codec/scratch.h"
#include "fs/common/iov_handler.h"
#include "fs/common/thread.h"
#include "fs/common/xor_crc32.h"

namespace tovi::fs {
namespace {

constexpr uint32_t kFirstWorkerQid = GlobalDispatch::CpuQ_Compress1;
// Both ends of the range are worker queues, hence the one added.
constexpr int kMaxWorkers = GlobalDispatch::CpuQ_CompressMax - kFirstWorkerQid + 1;

void CompressionThread(uint32_t qid) {
  GlobalDispatch::SetMyCpuQid(qid);
  GlobalDispatch::Dispatch(/*forever=*/true);
}

// Returns how many of them run. A queue has one owner, however many objects ask for it.
uint32_t StartWorkers(uint32_t wanted) {
  // Shared by all callers, under the mutex. If two run and three are wanted, only the third is
  // started; a later caller that wants one is told one. A failed start is not counted, so the next
  // caller tries the same queue again.
  static std::mutex mutex;
  static uint32_t running = 0;

  const std::lock_guard lock(mutex);
  for (; running < wanted; ++running) {
    const uint32_t qid = kFirstWorkerQid + running;
    if (StartDetachedThread("tovi-compress", [qid] { CompressionThread(qid); }) != 0) break;
  }
  return std::min(running, wanted);
}

// The closure is moved out of the work area, so that it and its captures are gone before the
// callback runs, when the owner may reuse or free `wa`. An exception becomes an outcome, or the
// callback would never be called.
int HandleCompDecomp(CompressionWA* wa) {
  const WorkerFunc workerFunc = std::exchange(wa->workerFunc, nullptr);
  CompressorScratchMem* scratch = CreateCompressScratchMem();
  if (scratch == nullptr) return ENOMEM;
  try {
    return workerFunc(*scratch);
  } catch (const std::exception&) {
    return ENOMEM;
  }
}

void HandleCompressionWork(void* arg, int /*err*/) {
  auto* wa = static_cast<CompressionWA*>(arg);
  const int outcome = HandleCompDecomp(wa);
  // The last use of `wa`: once posted, the callback may already be running on the other thread.
  GlobalDispatch::ExecuteAt(wa->cbQid, wa->cb, wa->cbarg, outcome, &wa->globWA);
}

// Each piece is summed at its offset in the whole. Pieces of 100 and 50 bytes are computed at
// positions 0 and 100, and the results are combined with XOR.
uint32_t ChecksumOf(std::span<const iovec> pieces) {
  uint32_t crc = 0;
  size_t position = 0;
  for (const iovec& piece : pieces) {
    crc ^= XorCrc32::Compute(piece.iov_base, piece.iov_len, position);
    position += piece.iov_len;
  }
  return crc;
}

int DecompressInto(uint32_t compressionType, std::span<const iovec> in, std::span<uint8_t> out,
                   CompressorScratchMem& scratch) {
  // A codec may write a whole block, however little of it is wanted.
  std::array<uint8_t, CompressChunkSize> block;
  const bool isShort = out.size() < block.size();
  const int result = Compressor::Decompress(
      compressionType, in, isShort ? block.data() : out.data(), out.size(), &scratch);
  // Returns before the copy, so a short `out` keeps its old bytes when the codec fails.
  if (result < 0) return -result;
  if (isShort) std::copy_n(block.begin(), out.size(), out.begin());
  return 0;
}

}  // namespace

void Compression::Initialize(int numBgThreads) {
  numThreads_ = StartWorkers(std::clamp(numBgThreads, 0, kMaxWorkers));
}

void Compression::Compress(uint32_t compressionType, std::span<const uint8_t> in,
                           std::span<const iovec> out, uint16_t* retLen, uint32_t* crc,
                           CompressionWA* wa) {
  const auto job = [=](CompressorScratchMem& scratch) {
    return Compressor::Compress(compressionType, in, out, retLen, crc, &scratch);
  };
  StartJob(in.size(), job, wa);
}

void Compression::Decompress(uint32_t compressionType, std::span<const iovec> in,
                             std::span<uint8_t> out, CompressionWA* wa) {
  const auto job = [=](CompressorScratchMem& scratch) {
    return DecompressInto(compressionType, in, out, scratch);
  };
  // Judged by the size of the result, not of the input: 4 KB that expand to 64 KB go to a worker.
  StartJob(out.size(), job, wa);
}

void Compression::DecompressAndVerifyCRC(uint32_t compressionType, std::span<const iovec> in,
                                         std::span<uint8_t> out, uint32_t crc, CompressionWA* wa) {
  const auto job = [=](CompressorScratchMem& scratch) {
    // The checksum covers the compressed bytes, and is computed inside the job so that a large one
    // does not hold up the caller.
    return ChecksumOf(in) == crc ? DecompressInto(compressionType, in, out, scratch) : EBADE;
  };
  StartJob(out.size(), job, wa);
}

void Compression::EncryptDecryptCommon(bool isEncrypt, KeyView key, std::span<const iovec> in,
                                       std::span<const iovec> out, size_t* retLen,
                                       CompressionWA* wa) {
  const auto job = [=](CompressorScratchMem&) {
    return isEncrypt ? Encrypt(key, in, out, retLen) : Decrypt(key, in, out, retLen);
  };
  // The pieces count together, so many small ones can still make a job for a worker.
  StartJob(TotalLength(in), job, wa);
}

void Compression::EncryptDecryptCommon(bool isEncrypt, KeyView key, std::span<const uint8_t> in,
                                       std::span<uint8_t> out, size_t* retLen, CompressionWA* wa) {
  const auto job = [=](CompressorScratchMem&) {
    return isEncrypt ? Encrypt(key, in, out, retLen) : Decrypt(key, in, out, retLen);
  };
  StartJob(in.size(), job, wa);
}

void Compression::RunWorker(WorkerFunc workerFunc, CompressionWA* wa) {
  // SIZE_MAX always passes the size test, but the job still runs on the caller when there are no
  // workers or no queue to return to.
  StartJob(SIZE_MAX, std::move(workerFunc), wa);
}

void Compression::StartJob(size_t numBytes, WorkerFunc workerFunc, CompressionWA* wa) {
  wa->workerFunc = std::move(workerFunc);
  // Set before the choice below, which depends on it, and before the post, as the worker reads it.
  wa->cbQid = GlobalDispatch::GetMyQid();

  // Nothing would run a callback that was posted to queue 0.
  if (numBytes <= MinLenForCtxSwitch || numThreads_ == 0 || wa->cbQid == 0) {
    return wa->cb(wa->cbarg, HandleCompDecomp(wa));
  }
  // With three workers, a queue's first jobs go to workers 1, 2, 0 and then 1 again. Each calling
  // queue has its own counter, so threads that run different queues do not share one.
  const uint32_t worker = ++numCalls_[wa->cbQid] % numThreads_;
  GlobalDispatch::ExecuteAt(kFirstWorkerQid + worker, HandleCompressionWork, wa, 0, &wa->globWA);
}

}  // namespace tovi::fs
