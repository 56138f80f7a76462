#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "fs/security/encryption.h"

namespace tovi::fs {

using SessionKey = std::array<uint8_t, kKeyBytes>;

// Nothing for a key of another length.
std::optional<SessionKey> ToSessionKey(const Key& key);
void CopyToMessage(const SessionKey& key, Key* message);

// The key that encrypts a binding's frames, and its renewal: a replier announces the next key, the
// caller changes to it, and the replier follows when the first frame under it arrives. Where both
// ends have come up with a key, the smaller wins.
//
// For the RPC thread, but for CopyCurrent.
class SessionKeys {
 public:
  static constexpr uint64_t SessionKeyRenewalTimeSecs = 3300;

  // Null while there is none. The pointers are good until the next change.
  const SessionKey* Current() const { return current_ ? &*current_ : nullptr; }
  const SessionKey* Next() const { return next_ ? &*next_ : nullptr; }
  // Frames under the key before the last change may still be on their way.
  const SessionKey* Previous() const { return previous_ ? &*previous_ : nullptr; }

  // The number of changes so far.
  uint32_t KeyNum() const { return keyNum_; }
  // The same for all the keys that descend from one authentication.
  uint32_t Lineage() const { return lineage_; }

  // Any thread.
  bool CopyCurrent(Key* key) const;

  // The server's side of an authentication, and the client's.
  const SessionKey& GetOrCreate();
  void Install(const SessionKey& key);

  // The next key, made if need be, once the current one is due for renewal; else null.
  const SessionKey* ProposeNext();
  // Changes to a key that the peer announced, unless that is old news or ours is smaller.
  [[nodiscard]] bool TakeAnnounced(const SessionKey& key, uint32_t keyNum);
  // Makes the next key the current one.
  void ChangeSessionKey();

  void Clear();

 private:
  void SetCurrent(const std::optional<SessionKey>& key);

  mutable std::mutex currentMutex_;  // for writing current_, and for other threads to read it
  std::optional<SessionKey> current_;
  std::optional<SessionKey> next_;
  std::optional<SessionKey> previous_;
  uint64_t renewalEra_ = 0;
  uint32_t keyNum_ = 0;
  uint32_t lineage_ = 0;
};

}  // namespace tovi::fs
