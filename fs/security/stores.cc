/*
 * Holds server keys in one slot for each key type, and tickets in one list for each key type,
 * searched by cluster name. Tickets set singly and tickets read from a file both go through Store,
 * which overwrites the entry of that name or puts a new one at the front. The getters hand out
 * copies, and a call that fails leaves its output arguments alone.
 */
#include "fs/security/stores.h"

#include <algorithm>
#include <cerrno>

#include "fs/security/security_log.h"

namespace tovi::fs {

int KeyStore::GetKey(ServerKeyType keyType, Key* key) const {
  if (!IsKeyType(keyType)) return EINVAL;
  if (keys_[keyType].key().empty()) return ENOENT;
  *key = keys_[keyType];
  return 0;
}

int KeyStore::SetKey(ServerKeyType keyType, const Key& key) {
  if (!IsKeyType(keyType) || key.key().empty()) return EINVAL;
  keys_[keyType] = key;
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyForCluster(ServerKeyType keyType,
                                                 const std::string& clusterName,
                                                 TicketAndKey* ticketAndKey) const {
  if (!IsKeyType(keyType)) return EINVAL;
  const TicketAndKeyInfo* info = Find(keyType, clusterName);
  if (info == nullptr) return ENOENT;
  *ticketAndKey = info->ticketAndKey;
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyEntry(ServerKeyType keyType, size_t entryIndex,
                                            std::string* clusterName,
                                            TicketAndKey* ticketAndKey) const {
  if (!IsKeyType(keyType)) return EINVAL;
  if (entryIndex >= lists_[keyType].size()) return ENOENT;
  const TicketAndKeyInfo& info = lists_[keyType][entryIndex];
  *clusterName = info.clusterName;
  *ticketAndKey = info.ticketAndKey;
  return 0;
}

int TicketAndKeyStore::SetTicketAndKey(ServerKeyType keyType, const std::string& clusterName,
                                       const TicketAndKey& ticketAndKey) {
  if (!IsKeyType(keyType)) return EINVAL;
  Store(keyType, clusterName, ticketAndKey);
  return 0;
}

int TicketAndKeyStore::SetTicketAndKeyFile(const std::string& path, IfHeld ifHeld,
                                           FileTrust trust) {
  // Stores a ticket as soon as ReadTicketFile passes it on, without gathering them first, so a
  // later error in the file undoes nothing.
  const auto add = [&](const std::string& clusterName, ServerKeyType keyType,
                       const TicketAndKey& ticketAndKey) {
    if (ifHeld == IfHeld::Keep && Find(keyType, clusterName) != nullptr) return;
    SecurityLog(SecurityLevel::Info, "Adding TicketAndKey entry for cluster %s\n",
                clusterName.c_str());
    // A file server's utilities present their ticket where a client presents its server ticket.
    Store(keyType == TovfsUtilKey ? ServerKey : keyType, clusterName, ticketAndKey);
  };
  return ReadTicketFile(path, trust, add);
}

const TicketAndKeyStore::TicketAndKeyInfo* TicketAndKeyStore::Find(
    ServerKeyType keyType, const std::string& clusterName) const {
  // Indexes without a check, so the key type must already be valid. The result points into the
  // vector, and a later Store can invalidate it.
  const auto& list = lists_[keyType];
  const auto info = std::ranges::find(list, clusterName, &TicketAndKeyInfo::clusterName);
  return info == list.end() ? nullptr : &*info;
}

void TicketAndKeyStore::Store(ServerKeyType keyType, const std::string& clusterName,
                              const TicketAndKey& ticketAndKey) {
  // An empty cluster name is a name like any other to the search below; only the log shows it as
  // "null".
  const char* shownName = clusterName.empty() ? "null" : clusterName.c_str();
  SecurityLog(SecurityLevel::Info, "Storing the ticketAndkey for key type %u and clusterName %s\n",
              keyType, shownName);

  auto& list = lists_[keyType];
  const auto held = std::ranges::find(list, clusterName, &TicketAndKeyInfo::clusterName);
  if (held != list.end()) {
    held->ticketAndKey = ticketAndKey;
    return;
  }
  SecurityLog(SecurityLevel::Info, "creating new ticketAndkey for key type %u and clusterName %s\n",
              keyType, shownName);
  // Insertion at the front moves the older clusters up by one: storing a and then b gives b at 0
  // and a at 1. Storing a again only replaces its ticket, so the positions stay.
  list.insert(list.begin(), {clusterName, ticketAndKey});
}

}  // namespace tovi::fs
