#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tovi::fs {

// Room for the bytes of one message: inside the object for up to `kInline` of them, else on the
// heap. Never zeroed.
template <size_t kInline>
class ByteBuffer {
 public:
  ByteBuffer() {}  // not defaulted, or an owner's "= {}" would zero the area

  // Forgets the contents.
  std::span<uint8_t> Reset(size_t size) {
    heap_ = size > kInline ? std::make_unique_for_overwrite<uint8_t[]>(size) : nullptr;
    size_ = size;
    return Bytes();
  }

  std::span<uint8_t> Bytes() { return {heap_ ? heap_.get() : area_.data(), size_}; }
  std::span<const uint8_t> Bytes() const { return {heap_ ? heap_.get() : area_.data(), size_}; }

 private:
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> heap_;
  std::array<uint8_t, kInline> area_;
};

}  // namespace tovi::fs
