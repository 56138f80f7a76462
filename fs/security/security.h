#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fs/common/immortal.h"
#include "fs/security/cluster_options.h"
#include "fs/security/encryption.h"
#include "fs/security/random.h"
#include "fs/security/ticket.h"

namespace tovi::fs {

class CredentialsMsg;
class KeyStore;
class TicketAndKeyStore;

// What the process knows about security: its own identity, the clusters' options, the tickets that
// it presents to servers, and the server keys with which it opens the tickets of others.
//
// Thread-safe, and never destroyed. Whatever takes a key type gives EINVAL for one that is none.
class Security {
 public:
  // When a user was blacklisted, in milliseconds since the epoch; 0 for a user who was not.
  // Called on any thread.
  using BlacklistLookup = uint64_t (*)(uint32_t uid);

  static Security& GetSecurityInstance();

  // The real user id; then the admin group, the effective group and the other groups, as they were
  // when this object was made.
  CredentialsMsg Credentials() const;
  void SetAdminGid(gid_t gid);

  ToviClusterOptions& ClusterOptions() { return toviClusterOptions_; }

  // Tickets: one for each key type and cluster name.

  // ENOENT when there is none. Until a ticket file has been loaded or a ticket set, every lookup
  // tries to load the user ticket file first, and gives ENOENT when that fails, or EINVAL when
  // TOVI_FILE_KEY cannot be used to read it. A failure is also left in `errno`.
  [[nodiscard]] int GetTicketAndKeyForCluster(ServerKeyType keyType, const std::string& clusterName,
                                              TicketAndKey* ticketAndKey);
  // The same by position, where 0 is the cluster that was added last.
  [[nodiscard]] int GetTicketAndKeyEntry(ServerKeyType keyType, size_t entryIndex,
                                         std::string* clusterName, TicketAndKey* ticketAndKey);

  // These replace the tickets already held, and end the tries at the user ticket file, even when
  // their own file fails to load. The errors of a file are those of ReadTicketFile.
  [[nodiscard]] int SetTicketAndKey(ServerKeyType keyType, const std::string& clusterName,
                                    const TicketAndKey& ticketAndKey);
  [[nodiscard]] int SetTicketAndKeyFile(const std::string& ticketFile);

  // Takes from a ticket file only the tickets of clusters that have none yet.
  [[nodiscard]] int AddNewToviServerTicketEntries(const std::string& ticketFile);

  // TOVI_TICKETFILE_LOCATION, or /tmp/toviticket_ and the effective user id.
  std::string GetUserTicketAndKeyFileLocation() const;
  // For messages: the ticket file whose tickets the process holds, or that its next lookup reads.
  std::string TicketSource() const;

  // Server keys: one for each key type.

  // ENOENT when none is installed.
  [[nodiscard]] int GetKey(ServerKeyType keyType, Key* key) const;
  // EINVAL for an empty key.
  [[nodiscard]] int SetKey(ServerKeyType keyType, const Key& key);
  // A file without an entry changes nothing. The errors are those of ReadKeyFile.
  [[nodiscard]] int SetKeyFile(ServerKeyType keyType, const std::string& keyFile);

  // Tickets of others. All give ENOENT when the server key that they need is not installed.

  [[nodiscard]] int GenerateTicketAndKey(ServerKeyType keyType, const TicketTerms& terms,
                                         TicketAndKey* ticketAndKey) const;

  // Opens a ticket with the key of its own type. EINVAL when it is malformed or forged; ETIME when
  // it has expired and EKEYREVOKED when it is blacklisted, both with `ticket` filled.
  [[nodiscard]] int DecryptTicket(std::span<const uint8_t> encryptedTicket, Ticket* ticket) const;

  // Mints a ticket of `keyType` for the holder of `current`, with its creation time and renewal
  // span. The errors of DecryptTicket, or ESTALE when that span is over.
  [[nodiscard]] int RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey& current,
                                      uint64_t expiryTime, TicketAndKey* renewed) const;

  // True for an external ticket that was created no later than its user was blacklisted.
  bool IsTicketBlacklisted(const Ticket& ticket) const;
  // The blacklist belongs to the RPC runtime. Without a lookup nobody is on it.
  void SetBlacklistLookup(BlacklistLookup lookup) { blacklistLookup_ = lookup; }

 private:
  friend class Immortal<Security>;

  Security();
  ~Security();

  template <typename Lookup>
  int FindTicket(Lookup lookup);
  int LoadUserTicketFile();

  const uid_t uid_;
  const uid_t euid_;
  const gid_t egid_;
  const std::vector<gid_t> gids_;
  std::atomic<gid_t> adminGid_{0};

  ToviClusterOptions toviClusterOptions_;
  std::atomic<BlacklistLookup> blacklistLookup_{nullptr};

  // Guards the stores and the flag. Held while a file is read, but not while a ticket is minted or
  // opened.
  mutable std::mutex mutex_;
  const std::unique_ptr<KeyStore> keyStore_;
  const std::unique_ptr<TicketAndKeyStore> ticketAndKeyStore_;
  bool isTicketSet_ = false;
  // The last ticket file loaded; empty when the tickets were set one by one.
  std::string ticketSource_;
};

}  // namespace tovi::fs
