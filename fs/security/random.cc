#include "fs/security/random.h"

#include <pthread.h>
#include <unistd.h>

#include <cryptopp/osrng.h>
#include <cryptopp/randpool.h>

#include "fs/proto/security.pb.h"
#include "fs/security/iv_counter.h"
#include "fs/security/per_thread.h"

namespace tovi::fs {
namespace {

constexpr size_t kSeedBytes = 32;

struct ThreadSpecificSecurityInfo {
  CryptoPP::RandomPool rng;
  IvCounter ivCounter;
  bool isSeeded = false;
};

// Parent and child would otherwise draw the same keys, and the same IVs under one key, which
// breaks GCM. The thread that forked is the only one in the child.
void ForgetSeedInChild() {
  if (auto* info = PerThread<ThreadSpecificSecurityInfo>::Find()) info->isSeeded = false;
}

void Seed(ThreadSpecificSecurityInfo& info) {
  [[maybe_unused]] static const int registered =
      pthread_atfork(nullptr, nullptr, ForgetSeedInChild);

  // The system call comes first because it needs no descriptor, and the host may have none left.
  CryptoPP::FixedSizeSecBlock<uint8_t, kSeedBytes> seed;
  if (getentropy(seed.data(), seed.size()) != 0) {
    CryptoPP::OS_GenerateRandomBlock(/*blocking=*/false, seed.data(), seed.size());
  }
  info.rng.IncorporateEntropy(seed.data(), seed.size());

  Iv start;
  info.rng.GenerateBlock(start.data(), start.size());
  info.ivCounter = IvCounter(start);
  info.isSeeded = true;
}

ThreadSpecificSecurityInfo& GetThreadSpecificSecurityInfo() {
  auto& info = PerThread<ThreadSpecificSecurityInfo>::Get();
  if (!info.isSeeded) Seed(info);
  return info;
}

}  // namespace

void GenerateRandomBlock(std::span<uint8_t> block) {
  GetThreadSpecificSecurityInfo().rng.GenerateBlock(block.data(), block.size());
}

uint64_t GenerateRandomNumber() {
  uint64_t number;
  GenerateRandomBlock({reinterpret_cast<uint8_t*>(&number), sizeof number});
  return number;
}

void GenerateRandomKey(Key* key) {
  std::string& bytes = *key->mutable_key();
  bytes.resize(kKeyBytes);
  GenerateRandomBlock(AsWritableBytes(bytes));
}

Iv GetAndUpdateIV() { return GetThreadSpecificSecurityInfo().ivCounter.Next(); }

}  // namespace tovi::fs
