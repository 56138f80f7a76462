#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/common/string_ref.h"

namespace tovi::fs {

class FixedIOVWriter;

// Where a data block of the key index lies, counted from the start of its data region.
struct BlockHandle {
  static constexpr size_t kEncodedLength = 8;

  // Appends fixed32 offset, fixed32 size.
  void EncodeTo(std::string* dst) const;
  // Reads the first kEncodedLength bytes of `src`; EINVAL when it is shorter.
  [[nodiscard]] int DecodeFrom(StringRef src);

  uint32_t offset_ = 0;
  uint32_t size_ = 0;  // with the block's trailer
};

// Builds one block of the key index in a sink: prefix-compressed entries, every fifth of which
// holds its whole key and is listed as a restart point in the block's trailer.
//
//   shared varint32 | non_shared varint32 | value_length varint32 | key suffix | value
//   ... restart offsets fixed32 ... | number of restarts fixed32
//
// Keys must ascend strictly. Writes into a sink that it does not own; used by one thread at a time.
class LDBBlockBuilder {
 public:
  static constexpr int kRestartInterval = 5;
  static constexpr uint32_t kLowRestarts = 16;

  LDBBlockBuilder() = default;
  LDBBlockBuilder(const LDBBlockBuilder&) = delete;
  LDBBlockBuilder& operator=(const LDBBlockBuilder&) = delete;
  ~LDBBlockBuilder();

  // Starts a block at the sink's current end. A block may start again once finished.
  void InitBlockBuilder(FixedIOVWriter* fiov);
  void Add(StringRef key, StringRef value);
  // Appends the trailer; `handle`, if given, learns where the block lies in the sink.
  void Finish(BlockHandle* handle);

  // The block's size, were it finished now.
  uint32_t CurrentSizeEstimate() const;
  bool IsEmpty() const;
  int NumEntries() const { return numEntries_; }

 private:
  void AddRestart(uint32_t offset);
  uint32_t* Restarts() { return sbrkRestarts_ ? sbrkRestarts_.get() : restarts_; }

  FixedIOVWriter* fiov_ = nullptr;
  uint64_t curStartOff_ = 0;
  int counter_ = 0;  // entries since the last restart point
  int numEntries_ = 0;
  bool finished_ = true;
  std::string last_key_;
  uint32_t restarts_[kLowRestarts];
  // Replaces restarts_ past kLowRestarts offsets, growing by that many at a time.
  std::unique_ptr<uint32_t[]> sbrkRestarts_;
  uint32_t nRestarts_ = 0;
  uint32_t restartMult_ = 1;  // capacity in units of kLowRestarts
};

}  // namespace tovi::fs
