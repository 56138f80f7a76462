// How a fuzz target takes its bytes apart: fields from the front, little-endian, and whatever is
// left. A field that the input has no bytes for reads as zeros, so every input is some case.
//
// The seed writer (seeds.cc) builds inputs with FuzzOutput, field for field.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tovi::fs::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(data, size) {}

  template <typename Integer>
  Integer Take() {
    Integer value = 0;
    const size_t length = std::min(sizeof(value), rest_.size());
    std::memcpy(&value, rest_.data(), length);
    rest_ = rest_.subspan(length);
    return value;
  }

  // At most `length` bytes.
  std::span<const uint8_t> TakeBytes(size_t length) {
    const std::span<const uint8_t> bytes = rest_.first(std::min(length, rest_.size()));
    rest_ = rest_.subspan(bytes.size());
    return bytes;
  }
  // Bytes counted by a 16-bit length.
  std::span<const uint8_t> TakeCounted() { return TakeBytes(Take<uint16_t>()); }

  std::span<const uint8_t> Rest() const { return rest_; }

 private:
  std::span<const uint8_t> rest_;
};

class FuzzOutput {
 public:
  template <typename Integer>
  FuzzOutput& Put(Integer value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(value));
    return *this;
  }
  FuzzOutput& PutBytes(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  FuzzOutput& PutCounted(std::string_view bytes) {
    return Put(static_cast<uint16_t>(bytes.size())).PutBytes(bytes);
  }

  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

inline std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tovi::fs::fuzz
