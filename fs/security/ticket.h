// A ticket proves a user's identity to the servers that hold one kind of key. It travels as
//
//   length of the descriptor (1 byte) | TicketDescriptor | encrypted blob of the Ticket
//
// What needs the process's installed keys, such as opening a ticket, is in security.h.
//
// Thread-safe.

#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/security/encryption.h"

namespace tovi::fs {

class CredentialsMsg;
class Ticket;
class TicketAndKey;
enum ServerKeyType : int;

// The expiry time of a ticket that never expires.
inline constexpr uint64_t MAX_EXPIRY_TIME = std::numeric_limits<int64_t>::max() / 10000;

inline constexpr int kNumKeyTypes = 4;

// Whether `keyType` names a kind of server key; ServerKeyTypeMax does not.
constexpr bool IsKeyType(int keyType) { return keyType >= 0 && keyType < kNumKeyTypes; }

// What a new ticket says. Times are in seconds since the epoch.
struct TicketTerms {
  std::optional<std::string> userName = {};
  uint32_t uid = 0;
  std::vector<uint32_t> gids = {};
  uint64_t expiryTime = MAX_EXPIRY_TIME;
  // Now, when not given.
  std::optional<uint64_t> creationTimeSec = {};
  // For how long after its creation it can be renewed. Unless 0, this also caps the expiry.
  uint64_t maxRenewalDurationSec = 0;
  // Only external tickets can be blacklisted.
  bool isExternal = false;
};

// A ticket that never expires, for the user and groups of `creds` but without the name.
TicketTerms TermsFor(const CredentialsMsg& creds);

// Mints a ticket with a fresh user key. EINVAL for a bad key type or key, or an expiry of 0;
// `ticketAndKey` is then left alone.
[[nodiscard]] int GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, KeyView serverKey,
                                                     const TicketTerms& terms,
                                                     TicketAndKey* ticketAndKey);

// The kind of key that opens the ticket, which may be ServerKeyTypeMax. EINVAL when there is no
// readable descriptor.
[[nodiscard]] int GetTicketKeyType(std::span<const uint8_t> encryptedTicket,
                                   ServerKeyType* keyType);

// Decrypts a ticket, without judging what it says. EINVAL when it is malformed or forged.
[[nodiscard]] int OpenTicket(KeyView serverKey, std::span<const uint8_t> encryptedTicket,
                             Ticket* ticket);

// The last second in which the ticket can be renewed.
uint64_t RenewalLimit(const Ticket& ticket);

// In the very second of its expiry a ticket is still accepted, but no longer worth presenting.
bool IsTicketExpired(const Ticket& ticket);
bool IsTicketAndKeyUsable(const TicketAndKey& ticketAndKey);

}  // namespace tovi::fs
