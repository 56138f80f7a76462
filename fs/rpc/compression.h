#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "fs/rpc/dispatch.h"
#include "fs/security/encryption.h"

namespace tovi::fs {

union CompressorScratchMem;

// A job's work. Returns its outcome, and has `scratch` to itself meanwhile.
using WorkerFunc = std::function<int(CompressorScratchMem& scratch)>;

// One job. Its owner fills in the callback, and keeps it and every buffer of the job until that
// is called with the job's outcome.
struct CompressionWA {
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;

  // The rest is Compression's.
  WorkerFunc workerFunc = {};
  uint32_t cbQid = 0;
  GlobalDispatchWA globWA = {};
};

// Lets a thread that runs a dispatch queue hand large jobs to background workers, and be called
// back on its own queue. The job runs on the caller, and calls back before it returns, when it is
// small, when there are no workers, or when the caller has no queue.
//
// Thread-safe after Initialize. The workers belong to the process, and are never stopped.
class Compression {
 public:
  // Up to this many bytes, a job is not worth a change of thread.
  static constexpr size_t MinLenForCtxSwitch = 16384;

  // Once, before any job. Takes at most three workers, and fewer when no more can be started.
  void Initialize(int numBgThreads);

  // The outcome is that of Compressor::Compress: 0 or negative.
  void Compress(uint32_t compressionType, std::span<const uint8_t> in, std::span<const iovec> out,
                uint16_t* retLen, uint32_t* crc, CompressionWA* wa);

  // Fills `out`, and writes nothing beyond it. The outcome is the codec's error made positive.
  void Decompress(uint32_t compressionType, std::span<const iovec> in, std::span<uint8_t> out,
                  CompressionWA* wa);
  // EBADE, with `out` untouched, when `crc` is not the checksum of `in`.
  void DecompressAndVerifyCRC(uint32_t compressionType, std::span<const iovec> in,
                              std::span<uint8_t> out, uint32_t crc, CompressionWA* wa);

  // The outcome is that of Encrypt or Decrypt.
  void EncryptDecryptCommon(bool isEncrypt, KeyView key, std::span<const iovec> in,
                            std::span<const iovec> out, size_t* retLen, CompressionWA* wa);
  void EncryptDecryptCommon(bool isEncrypt, KeyView key, std::span<const uint8_t> in,
                            std::span<uint8_t> out, size_t* retLen, CompressionWA* wa);

  // Any other work. It counts as large. One that throws has the outcome ENOMEM.
  void RunWorker(WorkerFunc workerFunc, CompressionWA* wa);

 private:
  void StartJob(size_t numBytes, WorkerFunc workerFunc, CompressionWA* wa);

  uint32_t numThreads_ = 0;
  // For each calling queue, how many jobs it has sent: it takes the workers in turn.
  std::array<uint32_t, GlobalDispatch::CpuQ_Max> numCalls_ = {};
};

}  // namespace tovi::fs
