/*
 * Gives request handlers their checks and their access to data. A handler finds its container or
 * inode, which also settles whether this server may serve the request, then checks the caller's
 * rights, and passes data through OpenData and SealReplyData. A check that fails throws, so code
 * behind it can rely on it.
 */
#include "tests/cluster/server/call.h"

#include <algorithm>

#include "fs/proto/constants.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/security/encryption.h"
#include "fs/security/random.h"

namespace tovi::fs::test::server {

void ReplyData::Clear() {
  bytes.clear();
  // A key left over from the last call would have the next reply encrypted.
  key.reset();
  inSharedMemory.clear();
}

Container& Call::ContainerFor(uint32_t cid, Access access) const {
  const auto found = store.Containers().find(cid);
  if (found == store.Containers().end() || !found->second.IsHeldBy(node)) {
    throw Refusal(ContainerNotOnNode);
  }
  Container& container = found->second;
  if (access == Access::Update) {
    if (container.Master() != node) throw Refusal(NoMasterForContainer);
    if (container.volume->IsMirror()) throw Refusal(EROFS);
  }
  return container;
}

Inode& Call::InodeFor(const FidMsg& fid, Access access) const {
  // Goes first, so a FID in a container that is not here is refused for the container and not as
  // stale.
  ContainerFor(fid.cid(), access);
  return store.InodeWithFid(fid);
}

bool Call::IsSuperuser() const { return creds.uid() == 0 || creds.uid() == cluster.config.uid; }

bool Call::IsInGroup(uint32_t gid) const { return std::ranges::count(creds.gids(), gid) != 0; }

// Only one class counts: the owner's bits, else the group's, else the others'. With mode 0640, a
// group member gets 0640 >> 3 = 064, whose last digit grants reading (4) but not writing (2). An
// owner without a right is refused even if the group has it.
void Call::Permit(const Inode& inode, uint32_t rights) const {
  const int shift = inode.uid == creds.uid() ? 6 : IsInGroup(inode.gid) ? 3 : 0;
  if (!IsSuperuser() && (inode.mode >> shift & rights) != rights) throw Refusal(EACCES);
}

bool Call::NeedsWireSecurity(const Inode& inode) const {
  return cluster.config.secure && inode.heritage.wireSecurity;
}

std::string_view Call::OpenData(const Inode& inode, const Key* key,
                                uint64_t encryptedLength) const {
  if (!key) {
    if (NeedsWireSecurity(inode) && !data.empty()) {
      throw Violation(EACCES, "plain text arrived where wire security is asked for");
    }
    return {data.data(), data.size()};
  }
  Insist(cluster.config.secure, "a key arrived over a plain connection");
  Insist(data.size() == encryptedLength, "the data is not as long as encryptedLength says");
  Insist(data.size() > kEncryptionOverhead, "the encrypted data is too short to be a blob");
  // The plain text replaces the encrypted bytes behind the IV, so the result points into `data`,
  // and a request can be opened only once.
  const std::span<char> plain = data.subspan(kIvBytes, GetDecryptedSize(data.size()));
  Insist(Decrypt(*key, AsWritableBytes(data), AsWritableBytes(plain)) == 0,
         "the data does not decrypt with its key");
  return {plain.data(), plain.size()};
}

// Encrypts nothing yet: it notes the key and works out the length from `bytes`, which must be
// complete by now.
uint32_t Call::SealReplyData(Key* key) const {
  if (!binding.GetSessionKey(key)) GenerateRandomKey(key);
  replyData.key = *key;
  return GetEncryptedSize(replyData.bytes.size());
}

}  // namespace tovi::fs::test::server
