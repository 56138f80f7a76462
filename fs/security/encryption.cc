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

template <typename Cipher>
Cipher& StartCipher(KeyView key, const Iv& iv) {
  return PerThread<KeyedCiphers<Cipher>>::Get().Start(key.Bytes(), iv);
}

// Walks over the bytes of an iovec array. Its user has made sure that there are enough.
class Cursor {
 public:
  explicit Cursor(std::span<const iovec> pieces) : piece_(pieces.data()) {}

  // How many bytes lie in a row from here; at least one.
  size_t Contiguous() {
    while (offset_ == piece_->iov_len) {
      ++piece_;
      offset_ = 0;
    }
    return piece_->iov_len - offset_;
  }

  // Passes over at most Contiguous() bytes and returns the first.
  uint8_t* Take(size_t length) {
    uint8_t* start = static_cast<uint8_t*>(piece_->iov_base) + offset_;
    offset_ += length;
    return start;
  }

  void Read(std::span<uint8_t> bytes) {
    while (!bytes.empty()) {
      const size_t length = std::min(bytes.size(), Contiguous());
      std::memcpy(bytes.data(), Take(length), length);
      bytes = bytes.subspan(length);
    }
  }

  void Write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const size_t length = std::min(bytes.size(), Contiguous());
      std::memcpy(Take(length), bytes.data(), length);
      bytes = bytes.subspan(length);
    }
  }

 private:
  const iovec* piece_;
  size_t offset_ = 0;
};

size_t TotalLength(std::span<const iovec> pieces) {
  size_t total = 0;
  for (const iovec& piece : pieces) total += piece.iov_len;
  return total;
}

iovec AsIovec(std::span<const uint8_t> bytes) {
  return {const_cast<uint8_t*>(bytes.data()), bytes.size()};
}

void Transform(CryptoPP::StreamTransformation& cipher, Cursor& from, Cursor& to, size_t length) {
  // GCM passes over its data twice, so a step should stay in the processor's first cache.
  constexpr size_t kMaxStep = 16 << 10;

  while (length > 0) {
    const size_t step = std::min({length, kMaxStep, from.Contiguous(), to.Contiguous()});
    cipher.ProcessData(to.Take(step), from.Take(step), step);
    length -= step;
  }
}

int Succeed(size_t length, size_t* report) {
  if (report != nullptr) *report = length;
  return 0;
}

}  // namespace

KeyView::KeyView(const Key& key) : bytes_(AsBytes(key.key())) {}

int Encrypt(KeyView key, std::span<const iovec> plain, std::span<const iovec> blob,
            size_t* encryptedLength) {
  const size_t plainBytes = TotalLength(plain);
  if (plainBytes == 0) return Succeed(0, encryptedLength);
  if (GetEncryptedSize(plainBytes) > TotalLength(blob)) return ENOSPC;
  if (key.Bytes().size() != kKeyBytes || plainBytes > kMaxPlainBytes) return EINVAL;

  const Iv iv = GetAndUpdateIV();
  auto& cipher = StartCipher<Gcm::Encryption>(key, iv);
  Cursor from(plain);
  Cursor to(blob);
  to.Write(iv);
  Transform(cipher, from, to, plainBytes);

  Tag tag;
  cipher.TruncatedFinal(tag.data(), tag.size());
  to.Write(tag);
  return Succeed(GetEncryptedSize(plainBytes), encryptedLength);
}

int Encrypt(KeyView key, std::span<const uint8_t> plain, std::span<uint8_t> blob,
            size_t* encryptedLength) {
  return Encrypt(key, std::array{AsIovec(plain)}, std::array{AsIovec(blob)}, encryptedLength);
}

int Decrypt(KeyView key, std::span<const iovec> blob, std::span<const iovec> plain,
            size_t* decryptedLength) {
  const size_t blobBytes = TotalLength(blob);
  if (blobBytes == 0) return Succeed(0, decryptedLength);
  const size_t plainBytes = GetDecryptedSize(blobBytes);
  if (plainBytes > TotalLength(plain)) return ENOSPC;
  if (blobBytes < kEncryptionOverhead || blob.front().iov_len <= kIvBytes) return EINVAL;
  if (key.Bytes().size() != kKeyBytes) return EINVAL;

  Cursor from(blob);
  Cursor to(plain);
  Iv iv;
  from.Read(iv);
  auto& cipher = StartCipher<Gcm::Decryption>(key, iv);
  Transform(cipher, from, to, plainBytes);

  Tag claimed;
  Tag actual;
  from.Read(claimed);
  cipher.TruncatedFinal(actual.data(), actual.size());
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
