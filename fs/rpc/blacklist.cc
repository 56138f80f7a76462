/*
 * Keeps the latest blacklist time of each listed user in one mutex-guarded map. Changes go
 * straight into the map, and an addition then has the RPC thread close connections; ticket checks
 * read it through GetBlacklistTime, which is registered when the map is first used.
 */
#include "fs/rpc/blacklist.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "fs/common/immortal.h"
#include "fs/rpc/connection_admin.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/security.h"

namespace tovi::fs {
namespace {

struct AeHashTable {
  // Until the table exists nobody is on it, and ticket checks have nothing to ask.
  AeHashTable() { Security::GetSecurityInstance().SetBlacklistLookup(GetBlacklistTime); }

  std::mutex mutex;
  std::unordered_map<uint32_t, uint64_t> timeByUid;
};

AeHashTable& Table() {
  static Immortal<AeHashTable> table;
  return *table;
}

void UpdateBlacklistedAe(std::span<const BlacklistedAeEntry> users, bool reinitBlacklist) {
  AeHashTable& table = Table();
  const std::lock_guard lock(table.mutex);
  if (reinitBlacklist) table.timeByUid.clear();
  for (const BlacklistedAeEntry& user : users) {
    // A new user starts at 0, so the maximum also covers the first entry; 500 followed by 300
    // stays 500.
    uint64_t& time = table.timeByUid[user.id];
    time = std::max(time, user.blacklistTime);
  }
}

}  // namespace

void BlacklistUsersAndCloseConnections(std::span<const BlacklistedAeEntry> users,
                                       bool reinitBlacklist) {
  // The table must change first, or the RPC thread could check connections against the old times
  // and leave them open.
  UpdateBlacklistedAe(users, reinitBlacklist);
  RpcThr::RunOnRpcThread(CloseBlacklistedConnections);
}

void RemoveFromBlacklist(std::span<const uint32_t> uids) {
  AeHashTable& table = Table();
  const std::lock_guard lock(table.mutex);
  for (const uint32_t uid : uids) table.timeByUid.erase(uid);
}

uint64_t GetBlacklistTime(uint32_t uid) {
  AeHashTable& table = Table();
  const std::lock_guard lock(table.mutex);
  const auto entry = table.timeByUid.find(uid);
  return entry == table.timeByUid.end() ? 0 : entry->second;
}

}  // namespace tovi::fs
