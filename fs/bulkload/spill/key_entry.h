#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovi::fs {

static_assert(std::endian::native == std::endian::little,
              "a key entry is stored as its descriptor's bytes");

// Says where each family value of one row lies: in the row's inline bytes, or in its family's run
// of the spill file. In format 2 its first 4 + 12 × NumFamilies() bytes are the key entry as
// stored, all little-endian:
//
//   header: nFam bits 0-9 | inlineBufLen bits 10-19 | unused bits 20-31
//   per value: id bits 0-30, inlined bit 31 | offset | length
//
// followed by the inline bytes.
class SpillKeyEntryDesc {
 public:
  static constexpr int kMaxValues = 64;
  static constexpr uint32_t kMaxFieldValue = (1u << 10) - 1;  // of nFam and inlineBufLen

  struct FamilyValue {
    uint32_t Id() const { return idAndInlined & 0x7FFFFFFF; }
    bool Inlined() const { return (idAndInlined >> 31) != 0; }
    void Set(int id, bool inlined, uint32_t offset, uint32_t length) {
      idAndInlined = (uint32_t(id) & 0x7FFFFFFF) | uint32_t{inlined} << 31;
      this->offset = offset;
      this->length = length;
    }
    void SetInlined(uint32_t offset) {
      idAndInlined |= 1u << 31;
      this->offset = offset;
    }

    uint32_t idAndInlined;
    // Within the inline bytes, or within the family's run.
    uint32_t offset;
    uint32_t length;
  };

  uint32_t NumFamilies() const { return header_ & kMaxFieldValue; }
  uint32_t InlineBufLen() const { return (header_ >> 10) & kMaxFieldValue; }
  // The unused bits are always 0.
  void SetHeader(uint32_t nFam, uint32_t inlineBufLen) {
    header_ = (nFam & kMaxFieldValue) | (inlineBufLen & kMaxFieldValue) << 10;
  }
  static uint32_t EncodedSize(uint32_t nFam) { return 4 + 12 * nFam; }

  // The stored form's first `len` bytes, and the stored form.
  void Load(const char* bytes, size_t len) { std::memcpy(static_cast<void*>(this), bytes, len); }
  const char* Data() const { return reinterpret_cast<const char*>(this); }

  FamilyValue& Value(uint32_t i) { return values_[i]; }
  const FamilyValue& Value(uint32_t i) const { return values_[i]; }

 private:
  uint32_t header_ = 0;
  FamilyValue values_[kMaxValues];
};
static_assert(sizeof(SpillKeyEntryDesc) == 4 + 12 * SpillKeyEntryDesc::kMaxValues);

}  // namespace tovi::fs
