// What Security keeps its keys and tickets in. Neither store locks, and both give EINVAL for a key
// type that is none.

#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "fs/proto/security.pb.h"
#include "fs/security/key_files.h"
#include "fs/security/ticket.h"

namespace tovi::fs {

// At most one server key of each type.
class KeyStore {
 public:
  [[nodiscard]] int GetKey(ServerKeyType keyType, Key* key) const;
  [[nodiscard]] int SetKey(ServerKeyType keyType, const Key& key);

 private:
  // An empty key is an empty slot.
  std::array<Key, kNumKeyTypes> keys_;
};

// For each key type, at most one ticket for each cluster. Tickets are replaced but never removed.
class TicketAndKeyStore {
 public:
  // What to do with a ticket in a file when its cluster has one already.
  enum class IfHeld { Replace, Keep };

  [[nodiscard]] int GetTicketAndKeyForCluster(ServerKeyType keyType, const std::string& clusterName,
                                              TicketAndKey* ticketAndKey) const;
  // Counted from the newest cluster.
  [[nodiscard]] int GetTicketAndKeyEntry(ServerKeyType keyType, size_t entryIndex,
                                         std::string* clusterName,
                                         TicketAndKey* ticketAndKey) const;

  [[nodiscard]] int SetTicketAndKey(ServerKeyType keyType, const std::string& clusterName,
                                    const TicketAndKey& ticketAndKey);
  // The tickets before a bad line are stored all the same.
  [[nodiscard]] int SetTicketAndKeyFile(const std::string& path, IfHeld ifHeld,
                                        FileTrust trust = FileTrust::Any);

 private:
  struct TicketAndKeyInfo {
    std::string clusterName;
    TicketAndKey ticketAndKey;
  };

  const TicketAndKeyInfo* Find(ServerKeyType keyType, const std::string& clusterName) const;
  void Store(ServerKeyType keyType, const std::string& clusterName,
             const TicketAndKey& ticketAndKey);

  // Each list has its newest cluster first.
  std::array<std::vector<TicketAndKeyInfo>, kNumKeyTypes> lists_;
};

}  // namespace tovi::fs
