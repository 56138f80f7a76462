// The users whom the cluster has blacklisted. Their external tickets from before that moment open
// nothing any more; Security::IsTicketBlacklisted has the rule.
//
// Thread-safe. A change is in force when its function returns, whether or not the RPC thread runs.

#pragma once

#include <cstdint>
#include <span>

namespace tovi::fs {

struct BlacklistedAeEntry {
  uint32_t id = 0;
  // Milliseconds since the epoch.
  uint64_t blacklistTime = 0;
};

// Adds `users` to the list, or with `reinitBlacklist` makes them the whole list. Of two times for
// one user the later counts. Then has the RPC thread close, with ECONNABORTED, every connection
// whose peer presented a ticket that is now refused.
void BlacklistUsersAndCloseConnections(std::span<const BlacklistedAeEntry> users,
                                       bool reinitBlacklist);

void RemoveFromBlacklist(std::span<const uint32_t> uids);

// 0 for a user who is not on the list.
uint64_t GetBlacklistTime(uint32_t uid);

}  // namespace tovi::fs
