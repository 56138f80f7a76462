/*
 * Encrypts and decrypts AES-256-GCM blobs that may lie scattered over several buffers. Encrypt and
 * Decrypt check the lengths, start a cipher from the calling thread's cache with the message's IV,
 * stream the data through Transform, and take the tag last, since it depends on every byte before
 * it. The overloads for plain spans wrap each buffer as a single piece and go the same way. The
 * cached ciphers are the state that outlives a call here, apart from the IV counter.
 */
#include "fs/security/encryption.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <cryptopp/aes.h>
#include <cryptopp/argnames.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include "fs/common/iov_handler.h"
#include "fs/proto/security.pb.h"
#include "fs/security/iv_counter.h"
#include "fs/security/per_thread.h"

namespace tovi::fs {
namespace {

using Gcm = CryptoPP::GCM<CryptoPP::AES>;
using Tag = std::array<uint8_t, kTagBytes>;

// Gives a cipher its IV along with its key. Crypto++'s own parameter lists allocate.
class IvParameter final : public CryptoPP::NameValuePairs {
 public:
  explicit IvParameter(const Iv& iv) : iv_(iv) {}

  bool GetVoidValue(const char* name, const std::type_info& type, void* value) const override {
    using Bytes = CryptoPP::ConstByteArrayParameter;
    if (type != typeid(Bytes) || std::strcmp(name, CryptoPP::Name::IV()) != 0) return false;
    // The cipher gets a pointer to the caller's IV and no copy, so the IV must outlive the SetKey
    // call that reads it.
    static_cast<Bytes*>(value)->Assign(iv_.data(), iv_.size(), /*deepCopy=*/false);
    return true;
  }

 private:
  const Iv& iv_;
};

// A thread's ciphers for the keys that it used last. Setting a key up costs more than encrypting
// a whole small frame.
template <typename Cipher>
class KeyedCiphers {
 public:
  // The cipher for `key`, ready for a new message.
  Cipher& Start(std::span<const uint8_t> key, const Iv& iv) {
    auto slot = std::ranges::find_if(slots_, [&](const auto& s) { return s && s->Holds(key); });
    if (slot != slots_.end()) {
      (*slot)->cipher.Resynchronize(iv.data(), static_cast<int>(iv.size()));
    } else {
      // No slot holds the key, so this steps back from the end to the last slot, which is still
      // empty or the least recently used. With keys A B C D cached, E replaces D, and the rotation
      // below leaves E A B C.
      --slot;
      if (*slot == nullptr) *slot = std::make_unique<Slot>();
      (*slot)->cipher.SetKey(key.data(), key.size(), IvParameter(iv));
      std::ranges::copy(key, (*slot)->key.begin());
    }
    std::rotate(slots_.begin(), slot, slot + 1);
    return slots_.front()->cipher;
  }

 private:
  struct Slot {
    // Reads kKeyBytes of `other` whatever its size, so Encrypt and Decrypt refuse other key
    // lengths before they start a cipher.
    bool Holds(std::span<const uint8_t> other) const {
      return CryptoPP::VerifyBufsEqual(key.data(), other.data(), kKeyBytes);
    }

    CryptoPP::FixedSizeSecBlock<uint8_t, kKeyBytes> key;
    Cipher cipher;
  };

  static constexpr size_t kNumSlots = 4;

  // The most recently used first.
  std::array<std::unique_ptr<Slot>, kNumSlots> slots_;
};

// Each direction is a type of its own and so has its own cache. The cipher stays in place when
// slots rotate, because they hold pointers.
template <typename Cipher>
Cipher& StartCipher(KeyView key, const Iv& iv) {
  return PerThread<KeyedCiphers<Cipher>>::Get().Start(key.Bytes(), iv);
}

iovec AsIovec(std::span<const uint8_t> bytes) {
  return {const_cast<uint8_t*>(bytes.data()), bytes.size()};
}

// Runs `length` bytes through the cipher, straight from one set of buffers into the other.
void Transform(CryptoPP::StreamTransformation& cipher, size_t length, IOVHandler& from,
               size_t fromOffset, IOVHandler& to, size_t toOffset) {
  // GCM passes over its data twice, so a step should stay in the processor's first cache.
  constexpr size_t kMaxStep = 16 << 10;

  for (size_t done = 0; done < length;) {
    // Each call covers bytes that are contiguous on both sides. With input pieces of 10 and 6
    // bytes and output pieces of 4 and 12, the cipher gets 4, 6 and 6 bytes.
    const iovec in = from.FirstPiece(fromOffset + done, std::min(length - done, kMaxStep));
    for (size_t used = 0; used < in.iov_len;) {
      const iovec out = to.FirstPiece(toOffset + done + used, in.iov_len - used);
      cipher.ProcessData(static_cast<uint8_t*>(out.iov_base),
                         static_cast<const uint8_t*>(in.iov_base) + used, out.iov_len);
      used += out.iov_len;
    }
    done += in.iov_len;
  }
}

int Succeed(size_t length, size_t* report) {
  if (report != nullptr) *report = length;
  return 0;
}

}  // namespace

// The view points into the message, so `key` must stay alive and unchanged while the view is used.
KeyView::KeyView(const Key& key) : bytes_(AsBytes(key.key())) {}

int Encrypt(KeyView key, std::span<const iovec> plain, std::span<const iovec> blob,
            size_t* encryptedLength) {
  IOVHandler from(plain);
  IOVHandler to(blob);
  const size_t plainBytes = from.TotalLen();
  if (plainBytes == 0) return Succeed(0, encryptedLength);
  if (GetEncryptedSize(plainBytes) > to.TotalLen()) return ENOSPC;
  if (key.Bytes().size() != kKeyBytes || plainBytes > kMaxPlainBytes) return EINVAL;

  // Taken after the checks, so a refused call uses up no IV. GCM needs a different IV for each
  // message under one key.
  const Iv iv = GetAndUpdateIV();
  auto& cipher = StartCipher<Gcm::Encryption>(key, iv);
  to.CopyIn(iv.data(), iv.size(), 0);
  Transform(cipher, plainBytes, from, 0, to, kIvBytes);

  Tag tag;
  cipher.TruncatedFinal(tag.data(), tag.size());
  // For 100 bytes of plaintext the ciphertext starts at 16 and the tag at 116, and the blob is 132
  // bytes long.
  to.CopyIn(tag.data(), tag.size(), kIvBytes + plainBytes);
  return Succeed(GetEncryptedSize(plainBytes), encryptedLength);
}

int Encrypt(KeyView key, std::span<const uint8_t> plain, std::span<uint8_t> blob,
            size_t* encryptedLength) {
  return Encrypt(key, std::array{AsIovec(plain)}, std::array{AsIovec(blob)}, encryptedLength);
}

int Decrypt(KeyView key, std::span<const iovec> blob, std::span<const iovec> plain,
            size_t* decryptedLength) {
  IOVHandler from(blob);
  IOVHandler to(plain);
  const size_t blobBytes = from.TotalLen();
  if (blobBytes == 0) return Succeed(0, decryptedLength);
  const size_t plainBytes = GetDecryptedSize(blobBytes);
  if (plainBytes > to.TotalLen()) return ENOSPC;
  // A blob of 1 to 31 bytes has a plaintext size of 0, so it passes the check for room and is
  // refused here. The front piece exists because the total is not 0.
  if (blobBytes < kEncryptionOverhead || blob.front().iov_len <= kIvBytes) return EINVAL;
  // Nothing longer was ever encrypted, and the cipher would throw at its own limit.
  if (key.Bytes().size() != kKeyBytes || plainBytes > kMaxPlainBytes) return EINVAL;

  Iv iv;
  from.CopyOut(iv.data(), iv.size(), 0);
  auto& cipher = StartCipher<Gcm::Decryption>(key, iv);
  Transform(cipher, plainBytes, from, kIvBytes, to, 0);

  Tag claimed;
  Tag actual;
  // Still intact when decrypting in place: the plaintext ends where the tag begins.
  from.CopyOut(claimed.data(), claimed.size(), kIvBytes + plainBytes);
  cipher.TruncatedFinal(actual.data(), actual.size());
  // The plaintext is already written by now, but its length is reported only when the tags match.
  if (!CryptoPP::VerifyBufsEqual(claimed.data(), actual.data(), kTagBytes)) return EINVAL;
  return Succeed(plainBytes, decryptedLength);
}

int Decrypt(KeyView key, std::span<const uint8_t> blob, std::span<uint8_t> plain,
            size_t* decryptedLength) {
  return Decrypt(key, std::array{AsIovec(blob)}, std::array{AsIovec(plain)}, decryptedLength);
}

std::array<uint8_t, kSha256Bytes> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, kSha256Bytes> digest;
  CryptoPP::SHA256().CalculateDigest(digest.data(), data.data(), data.size());
  return digest;
}

}  // namespace tovi::fs
