#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cluster/server/cluster.h"
#include "tests/cluster/store/refusal.h"

namespace tovi::fs {
class RpcBinding;
}

namespace tovi::fs::test::server {

// Any holder of a container serves a read, but only its master an update.
enum class Access { Read, Update };

// The bits of a mode, for one class of users.
inline constexpr uint32_t kMayRead = 4;
inline constexpr uint32_t kMayWrite = 2;
inline constexpr uint32_t kMaySearch = 1;

// The data that follows a reply. A server reuses one for call after call.
struct ReplyData {
  void Clear();

  // For the socket, in the clear.
  std::string bytes;
  // Set when they are to be encrypted on their way out.
  std::optional<Key> key;
  // The bytes that went into the caller's shared memory instead, where a fault can find them.
  std::vector<std::span<char>> inSharedMemory;
};

// One request, as its handler sees it. The handler runs under shared::Lock, after the credentials
// have been checked against the caller's ticket. Whatever refuses here throws.
class Call {
 public:
  // Where a request may be served. ContainerNotOnNode, NoMasterForContainer, EROFS for an update of
  // a mirror, and ESTALE for a FID that is gone.
  Container& ContainerFor(uint32_t cid, Access access) const;
  Inode& InodeFor(const FidMsg& fid, Access access) const;

  bool IsSuperuser() const;
  bool IsOwnerOf(const Inode& inode) const { return IsSuperuser() || inode.uid == creds.uid(); }
  bool IsInGroup(uint32_t gid) const;
  // EACCES unless the caller has all of these rights.
  void Permit(const Inode& inode, uint32_t rights) const;

  // Whether the data of this inode crosses sockets encrypted.
  bool NeedsWireSecurity(const Inode& inode) const;
  // The data that followed the request, in the clear. `key` is null when the request names none;
  // a Violation when it should, or when the data is not a blob of that key and length.
  std::string_view OpenData(const Inode& inode, const Key* key, uint64_t encryptedLength) const;
  // Has the reply's data encrypted, with a key that is put into `key`. Returns its length then.
  uint32_t SealReplyData(Key* key) const;

  Cluster& cluster;
  Store& store;
  const Node node;
  const Procedure procedure;
  const CredentialsMsg& creds;
  RpcBinding& binding;
  // As it came over the socket. OpenData decrypts it where it lies.
  const std::span<char> data;
  ReplyData& replyData;
};

}  // namespace tovi::fs::test::server
