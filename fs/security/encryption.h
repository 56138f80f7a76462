// The one cipher of the system: AES-256-GCM, for tickets, frames, file and row data, and the
// entries of ticket and key files. An encrypted blob is
//
//   IV (16 bytes) | ciphertext (as long as the plaintext) | tag (16 bytes)
//
// except that an empty plaintext makes an empty blob.
//
// Thread-safe, without locks. Once a thread is warm nothing here allocates, and the keys that it
// used last are not set up again.

#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovi::fs {

class Key;

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kIvBytes = 16;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kEncryptionOverhead = kIvBytes + kTagBytes;
// The most that one blob may hold.
inline constexpr size_t kMaxPlainBytes = size_t{256} << 20;

// A view of a key's bytes, from a `Key` message or from raw bytes.
class KeyView {
 public:
  KeyView(const Key& key);
  KeyView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  KeyView(const std::array<uint8_t, kKeyBytes>& bytes) : bytes_(bytes) {}

  std::span<const uint8_t> Bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
};

// Messages hold their bytes in strings.
inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::span<uint8_t> AsWritableBytes(std::span<char> text) {
  return {reinterpret_cast<uint8_t*>(text.data()), text.size()};
}

constexpr size_t GetEncryptedSize(size_t plainBytes) {
  return plainBytes == 0 ? 0 : plainBytes + kEncryptionOverhead;
}

// Also 0 for a length that no blob has; Decrypt refuses those.
constexpr size_t GetDecryptedSize(size_t blobBytes) {
  return blobBytes < kEncryptionOverhead ? 0 : blobBytes - kEncryptionOverhead;
}

// Writes the blob of `plain`, under a fresh IV, to the start of `blob`. The two must not overlap,
// unless the plaintext lies exactly where its ciphertext goes.
//
// ENOSPC when `blob` is too small; EINVAL for a key that is not kKeyBytes long or more than
// kMaxPlainBytes. Nothing is written then.
[[nodiscard]] int Encrypt(KeyView key, std::span<const iovec> plain, std::span<const iovec> blob,
                          size_t* encryptedLength = nullptr);
[[nodiscard]] int Encrypt(KeyView key, std::span<const uint8_t> plain, std::span<uint8_t> blob,
                          size_t* encryptedLength = nullptr);

// Checks `blob`, which is all of the bytes given, and writes its plaintext to the start of
// `plain`. The two must not overlap, unless the plaintext goes exactly where its ciphertext lies.
//
// ENOSPC when `plain` is too small; EINVAL for a key that is not kKeyBytes long, a first piece
// with nothing beyond the IV, a blob of more than kMaxPlainBytes, or one that was not made with
// this key. After that last failure `plain` holds bytes that must not be used.
[[nodiscard]] int Decrypt(KeyView key, std::span<const iovec> blob, std::span<const iovec> plain,
                          size_t* decryptedLength = nullptr);
[[nodiscard]] int Decrypt(KeyView key, std::span<const uint8_t> blob, std::span<uint8_t> plain,
                          size_t* decryptedLength = nullptr);

inline constexpr size_t kSha256Bytes = 32;

std::array<uint8_t, kSha256Bytes> Sha256(std::span<const uint8_t> data);

}  // namespace tovi::fs
