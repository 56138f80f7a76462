/*
 * Answers questions about the process's identity, server keys and tickets from one shared object.
 * Ticket lookups go through FindTicket, which takes mutex_, loads the user ticket file while
 * isTicketSet_ is false, and only then searches the store. Minting, opening and renewing copy the
 * server key out under the lock with GetKey and work on the copy unlocked. The mutex is not
 * recursive: LoadUserTicketFile expects its caller to hold it, while GetKey and SetKey take it
 * themselves and must be called without it.
 */
#include "fs/security/security.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fs/common/clock.h"
#include "fs/common/errors.h"
#include "fs/proto/security.pb.h"
#include "fs/security/key_files.h"
#include "fs/security/security_log.h"
#include "fs/security/stores.h"

namespace tovi::fs {
namespace {

using IfHeld = TicketAndKeyStore::IfHeld;

constexpr uint64_t kMillisPerSecond = 1000;

const char* TicketFileSetting() { return std::getenv("TOVI_TICKETFILE_LOCATION"); }

// None when the system will not list them.
std::vector<gid_t> SupplementaryGroups() {
  // The extra slot keeps the size above 0, because getgroups with a size of 0 returns the count
  // and writes nothing. With 3 groups the vector starts at 4 and shrinks to 3; a failure returns
  // -1, which becomes 0 and leaves the list empty.
  std::vector<gid_t> groups(std::max(getgroups(0, nullptr), 0) + 1);
  groups.resize(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0));
  return groups;
}

}  // namespace

Security& Security::GetSecurityInstance() {
  static Immortal<Security> security;
  return *security;
}

Security::Security()
    : uid_(getuid()),
      euid_(geteuid()),
      egid_(getegid()),
      gids_(SupplementaryGroups()),
      keyStore_(std::make_unique<KeyStore>()),
      ticketAndKeyStore_(std::make_unique<TicketAndKeyStore>()) {}

// Defined here because the unique_ptr members need the complete store types, which the header only
// declares.
Security::~Security() = default;

CredentialsMsg Security::Credentials() const {
  // One read serves both uses, so a concurrent SetAdminGid cannot make the loop skip a different
  // group from the one added. With admin group 0, effective group 100 and groups 100, 4 and 0, the
  // result is 0, 100, 4.
  const gid_t adminGid = adminGid_;
  CredentialsMsg creds;
  creds.set_uid(uid_);
  creds.add_gids(adminGid);
  creds.add_gids(egid_);
  for (const gid_t gid : gids_) {
    if (gid != adminGid && gid != egid_) creds.add_gids(gid);
  }
  return creds;
}

void Security::SetAdminGid(gid_t gid) { adminGid_ = gid; }

int Security::LoadUserTicketFile() {
  if (isTicketSet_) return 0;
  // A file key that cannot be used is a mistake of its own, not a missing ticket.
  if (int err = CheckFileKey()) return err;

  const std::string path = GetUserTicketAndKeyFileLocation();
  // The default path lies in /tmp, where other users can create files too, so it asks for a check
  // of the owner; a path named by the environment asks only that others cannot write to the file.
  const FileTrust trust = TicketFileSetting() != nullptr ? FileTrust::NotWritableByOthers
                                                         : FileTrust::OwnedByEffectiveUserOrRoot;
  if (int err = ticketAndKeyStore_->SetTicketAndKeyFile(path, IfHeld::Replace, trust)) {
    SecurityLog(SecurityLevel::Debug, "Failed to set default ticket and key file %s, err %s (%u)\n",
                path.c_str(), ErrorText(err).c_str(), err);
    // Whatever the cause, the caller sees ENOENT, and the real error goes only to the debug log.
    // isTicketSet_ stays false, so the next lookup tries again.
    return ENOENT;
  }
  isTicketSet_ = true;
  ticketSource_ = path;
  return 0;
}

template <typename Lookup>
int Security::FindTicket(Lookup lookup) {
  std::lock_guard lock(mutex_);
  int err = LoadUserTicketFile();
  if (err == 0) err = lookup(*ticketAndKeyStore_);
  if (err != 0) errno = err;
  return err;
}

int Security::GetTicketAndKeyForCluster(ServerKeyType keyType, const std::string& clusterName,
                                        TicketAndKey* ticketAndKey) {
  return FindTicket([&](const TicketAndKeyStore& store) {
    return store.GetTicketAndKeyForCluster(keyType, clusterName, ticketAndKey);
  });
}

int Security::GetTicketAndKeyEntry(ServerKeyType keyType, size_t entryIndex,
                                   std::string* clusterName, TicketAndKey* ticketAndKey) {
  return FindTicket([&](const TicketAndKeyStore& store) {
    return store.GetTicketAndKeyEntry(keyType, entryIndex, clusterName, ticketAndKey);
  });
}

int Security::SetTicketAndKey(ServerKeyType keyType, const std::string& clusterName,
                              const TicketAndKey& ticketAndKey) {
  std::lock_guard lock(mutex_);
  if (int err = ticketAndKeyStore_->SetTicketAndKey(keyType, clusterName, ticketAndKey)) return err;
  isTicketSet_ = true;
  return 0;
}

int Security::SetTicketAndKeyFile(const std::string& ticketFile) {
  std::lock_guard lock(mutex_);
  isTicketSet_ = true;
  ticketSource_ = ticketFile;
  return ticketAndKeyStore_->SetTicketAndKeyFile(ticketFile, IfHeld::Replace);
}

int Security::AddNewToviServerTicketEntries(const std::string& ticketFile) {
  std::lock_guard lock(mutex_);
  return ticketAndKeyStore_->SetTicketAndKeyFile(ticketFile, IfHeld::Keep);
}

std::string Security::GetUserTicketAndKeyFileLocation() const {
  const char* setting = TicketFileSetting();
  return setting != nullptr ? setting : "/tmp/toviticket_" + std::to_string(euid_);
}

std::string Security::TicketSource() const {
  std::lock_guard lock(mutex_);
  if (!isTicketSet_) return GetUserTicketAndKeyFileLocation();
  return ticketSource_.empty() ? "the tickets that the program set" : ticketSource_;
}

int Security::GetKey(ServerKeyType keyType, Key* key) const {
  std::lock_guard lock(mutex_);
  return keyStore_->GetKey(keyType, key);
}

int Security::SetKey(ServerKeyType keyType, const Key& key) {
  std::lock_guard lock(mutex_);
  return keyStore_->SetKey(keyType, key);
}

int Security::SetKeyFile(ServerKeyType keyType, const std::string& keyFile) {
  Key key;
  if (int err = ReadKeyFile(keyFile, &key)) return err;
  // SetKey takes mutex_, so it is not held here. An entry with an empty key still reaches SetKey
  // and gets EINVAL.
  return key.has_key() ? SetKey(keyType, key) : 0;
}

int Security::GenerateTicketAndKey(ServerKeyType keyType, const TicketTerms& terms,
                                   TicketAndKey* ticketAndKey) const {
  Key serverKey;
  if (int err = GetKey(keyType, &serverKey)) return err;
  return GenerateTicketAndKeyUsingServerKey(keyType, serverKey, terms, ticketAndKey);
}

int Security::DecryptTicket(std::span<const uint8_t> encryptedTicket, Ticket* ticket) const {
  ServerKeyType keyType;
  if (int err = GetTicketKeyType(encryptedTicket, &keyType)) return err;
  Key serverKey;
  if (int err = GetKey(keyType, &serverKey)) return err;
  if (int err = OpenTicket(serverKey, encryptedTicket, ticket)) return err;

  // Tested before the blacklist, so a ticket that is both expired and blacklisted gives ETIME.
  if (IsTicketExpired(*ticket)) return ETIME;
  return IsTicketBlacklisted(*ticket) ? EKEYREVOKED : 0;
}

int Security::RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey& current,
                                uint64_t expiryTime, TicketAndKey* renewed) const {
  Key serverKey;
  if (int err = GetKey(keyType, &serverKey)) return err;

  Ticket ticket;
  if (int err = DecryptTicket(AsBytes(current.encryptedticket()), &ticket)) {
    SecurityLog(SecurityLevel::Error,
                "RenewTicketAndKey failed to decrypt incoming ticket err %u\n", err);
    return err;
  }
  // A ticket created at 1000 with a span of 600 can be renewed up to and including 1600, and gives
  // ESTALE from 1601.
  if (static_cast<uint64_t>(NowSeconds()) > RenewalLimit(ticket)) {
    SecurityLog(
        SecurityLevel::Info,
        "Can not renew the ticket as the ticket has already crossed the max renewal time\n");
    return ESTALE;
  }

  TicketTerms terms = TermsFor(ticket.usercreds());
  if (ticket.usercreds().has_username()) terms.userName = ticket.usercreds().username();
  terms.expiryTime = expiryTime;
  // Keeping the original creation time keeps the limit fixed: in the example above, MakeTicket
  // caps the expiry at 1600 however often the ticket is renewed.
  terms.creationTimeSec = ticket.creationtimesec();
  terms.maxRenewalDurationSec = ticket.maxrenewaldurationsec();
  terms.isExternal = ticket.isexternal();
  return GenerateTicketAndKeyUsingServerKey(keyType, serverKey, terms, renewed);
}

bool Security::IsTicketBlacklisted(const Ticket& ticket) const {
  const BlacklistLookup lookup = blacklistLookup_;
  if (!ticket.isexternal() || lookup == nullptr) return false;
  const uint64_t blacklistTime = lookup(ticket.usercreds().uid());
  // The division drops the fraction of a second: a blacklist time of 1000900 ms becomes 1000,
  // which covers a ticket created in second 1000 but not one from 1001.
  return blacklistTime != 0 && blacklistTime / kMillisPerSecond >= ticket.creationtimesec();
}

}  // namespace tovi::fs
