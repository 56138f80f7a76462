/*
 * Holds the current, next and previous key of a binding and moves them along. ProposeNext or
 * TakeAnnounced fills the next key, and ChangeSessionKey shifts it into place. Changes of the
 * current key go through SetCurrent, which restarts the renewal period and takes the lock that
 * CopyCurrent reads under.
 */
#include "fs/rpc/session_keys.h"

#include <algorithm>
#include <utility>

#include "fs/proto/security.pb.h"
#include "fs/rpc/call_wheel.h"
#include "fs/security/random.h"

namespace tovi::fs {
namespace {

SessionKey RandomKey() {
  SessionKey key;
  GenerateRandomBlock(key);
  return key;
}

}  // namespace

std::optional<SessionKey> ToSessionKey(const Key& key) {
  if (key.key().size() != kKeyBytes) return std::nullopt;
  SessionKey bytes;
  std::ranges::copy(AsBytes(key.key()), bytes.begin());
  return bytes;
}

void CopyToMessage(const SessionKey& key, Key* message) {
  message->mutable_key()->assign(reinterpret_cast<const char*>(key.data()), key.size());
}

bool SessionKeys::CopyCurrent(Key* key) const {
  const std::lock_guard lock(currentMutex_);
  if (current_) CopyToMessage(*current_, key);
  return current_.has_value();
}

const SessionKey& SessionKeys::GetOrCreate() {
  if (!current_) SetCurrent(RandomKey());
  return *current_;
}

void SessionKeys::Install(const SessionKey& key) {
  if (!current_ || key < *current_) SetCurrent(key);
}

const SessionKey* SessionKeys::ProposeNext() {
  if (!current_ || CallWheel::Instance().Era() < renewalEra_) return nullptr;
  if (!next_) next_ = RandomKey();
  return &*next_;
}

// With keyNum_ at 2, an announcement numbered 1 is refused; one numbered 2 may be taken, and
// keyNum_ becomes 3.
bool SessionKeys::TakeAnnounced(const SessionKey& key, uint32_t keyNum) {
  // A peer that has changed keys more often than we have repeats, until it hears from us, the
  // announcement of the key that we have just taken.
  if (keyNum < keyNum_ || key == current_ || (next_ && *next_ <= key)) return false;
  next_ = key;
  ChangeSessionKey();
  return true;
}

void SessionKeys::ChangeSessionKey() {
  if (!next_) return;
  // Must come before SetCurrent, which overwrites the key being saved.
  previous_ = current_;
  SetCurrent(std::exchange(next_, std::nullopt));
  ++keyNum_;
}

void SessionKeys::Clear() {
  SetCurrent(std::nullopt);
  next_.reset();
  previous_.reset();
  keyNum_ = 0;
  // Counted up, not reset, so that later keys are told apart from those before the Clear.
  ++lineage_;
}

void SessionKeys::SetCurrent(const std::optional<SessionKey>& key) {
  renewalEra_ = CallWheel::Instance().Era() + SessionKeyRenewalTimeSecs;
  const std::lock_guard lock(currentMutex_);
  current_ = key;
}

}  // namespace tovi::fs
