/*
 * Mints, seals and opens tickets with a server key that the caller supplies. Minting builds the
 * Ticket from the terms, serializes it into a TicketBuffer, and encrypts it behind a descriptor
 * that stays readable. A reader therefore calls GetTicketKeyType first to learn which key to
 * fetch, and then OpenTicket with that key. OpenTicket does not look at the expiry, so its caller
 * must follow it with IsTicketExpired.
 */
#include "fs/security/ticket.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "fs/common/clock.h"
#include "fs/proto/security.pb.h"
#include "fs/security/random.h"

namespace tovi::fs {
namespace {

// The header only forward-declares the enum and cannot name ServerKeyTypeMax, so its constant is
// tied to the enum here. Arrays indexed by key type are sized with it.
static_assert(kNumKeyTypes == ServerKeyTypeMax);

// Room for a ticket in the clear: on the stack, unless its user is in thousands of groups.
class TicketBuffer {
 public:
  // A size of exactly 8192 still fits on the stack; from 8193 the vector is used, and its not
  // being empty is how Bytes() tells.
  explicit TicketBuffer(size_t size) : size_(size), large_(size > kStackBytes ? size : 0) {}

  std::span<uint8_t> Bytes() { return {large_.empty() ? small_.data() : large_.data(), size_}; }

 private:
  static constexpr size_t kStackBytes = 8192;

  size_t size_;
  std::array<uint8_t, kStackBytes> small_;
  std::vector<uint8_t> large_;
};

uint64_t Now() { return static_cast<uint64_t>(NowSeconds()); }

Ticket MakeTicket(const TicketTerms& terms) {
  Ticket ticket;
  CredentialsMsg& creds = *ticket.mutable_usercreds();
  if (terms.userName) creds.set_username(*terms.userName);
  creds.set_uid(terms.uid);
  creds.mutable_gids()->Add(terms.gids.begin(), terms.gids.end());

  ticket.set_creationtimesec(terms.creationTimeSec.value_or(Now()));
  ticket.set_maxrenewaldurationsec(terms.maxRenewalDurationSec);
  // RenewalLimit reads the creation time and span from the ticket, so both must be set before
  // this. Created at 1000 with a span of 600, a requested expiry of 5000 becomes 1600, while 1200
  // stays.
  ticket.set_expirytime(terms.maxRenewalDurationSec == 0
                            ? terms.expiryTime
                            : std::min(terms.expiryTime, RenewalLimit(ticket)));
  ticket.set_isexternal(terms.isExternal);
  GenerateRandomKey(ticket.mutable_userkey());
  return ticket;
}

int SealTicket(ServerKeyType keyType, KeyView serverKey, const Ticket& ticket,
               std::string* encryptedTicket) {
  const size_t plainBytes = ticket.ByteSizeLong();
  if (plainBytes > kMaxPlainBytes) return EINVAL;
  TicketBuffer plain(plainBytes);
  // Relies on the sizes that ByteSizeLong cached above, so the ticket must not change in between.
  ticket.SerializeWithCachedSizesToArray(plain.Bytes().data());

  TicketDescriptor descriptor;
  descriptor.set_keytype(keyType);
  encryptedTicket->assign(1, static_cast<char>(descriptor.ByteSizeLong()));
  if (!descriptor.AppendPartialToString(encryptedTicket)) return EFAULT;

  const size_t blobOffset = encryptedTicket->size();
  // The string gets its final size before a span is taken into it, because resizing may move its
  // bytes. Encrypt then writes straight into place.
  encryptedTicket->resize(blobOffset + GetEncryptedSize(plainBytes));
  return Encrypt(serverKey, plain.Bytes(), AsWritableBytes(*encryptedTicket).subspan(blobOffset));
}

bool Parse(std::span<const uint8_t> bytes, google::protobuf::MessageLite* message) {
  return message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
         message->IsInitialized();
}

bool HoldsDescriptor(std::span<const uint8_t> encryptedTicket) {
  // The length byte itself takes one place, so it must be less than the total. In a ticket of 3
  // bytes a length of 2 passes and leaves an empty blob, while 3 fails. The subspan calls of the
  // readers depend on this.
  return !encryptedTicket.empty() && encryptedTicket.front() < encryptedTicket.size();
}

}  // namespace

int GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, KeyView serverKey,
                                       const TicketTerms& terms, TicketAndKey* ticketAndKey) {
  if (!IsKeyType(keyType) || terms.expiryTime == 0) return EINVAL;

  const Ticket ticket = MakeTicket(terms);
  std::string encryptedTicket;
  if (int err = SealTicket(keyType, serverKey, ticket, &encryptedTicket)) return err;

  // Everything that can fail has run by now, so the output is never left half replaced.
  ticketAndKey->set_encryptedticket(std::move(encryptedTicket));
  *ticketAndKey->mutable_userkey() = ticket.userkey();
  *ticketAndKey->mutable_usercreds() = ticket.usercreds();
  // Taken from the ticket and not from the terms, because MakeTicket may have lowered it.
  ticketAndKey->set_expirytime(ticket.expirytime());
  ticketAndKey->set_creationtimesec(ticket.creationtimesec());
  ticketAndKey->set_maxrenewaldurationsec(ticket.maxrenewaldurationsec());
  return 0;
}

TicketTerms TermsFor(const CredentialsMsg& creds) {
  return {.uid = creds.uid(), .gids = {creds.gids().begin(), creds.gids().end()}};
}

int GetTicketKeyType(std::span<const uint8_t> encryptedTicket, ServerKeyType* keyType) {
  TicketDescriptor descriptor;
  if (!HoldsDescriptor(encryptedTicket) ||
      !Parse(encryptedTicket.subspan(1, encryptedTicket.front()), &descriptor)) {
    return EINVAL;
  }
  // A number that is no key type parses as an unknown field, and would read as the default.
  if (!descriptor.has_keytype() && !descriptor.unknown_fields().empty()) return EINVAL;
  *keyType = descriptor.keytype();
  return 0;
}

int OpenTicket(KeyView serverKey, std::span<const uint8_t> encryptedTicket, Ticket* ticket) {
  if (!HoldsDescriptor(encryptedTicket)) return EINVAL;
  const auto blob = encryptedTicket.subspan(1 + size_t{encryptedTicket.front()});
  // Anyone can make an empty blob: it has no tag.
  if (blob.empty()) return EINVAL;

  TicketBuffer plain(GetDecryptedSize(blob.size()));
  if (int err = Decrypt(serverKey, blob, plain.Bytes())) return err;
  // When parsing fails, the output ticket may be left partly filled.
  return Parse(plain.Bytes(), ticket) ? 0 : EINVAL;
}

uint64_t RenewalLimit(const Ticket& ticket) {
  // Limits the span to what still fits, so the sum stops at the largest uint64_t and does not wrap
  // round to an early time.
  const uint64_t room = std::numeric_limits<uint64_t>::max() - ticket.creationtimesec();
  return ticket.creationtimesec() + std::min(room, ticket.maxrenewaldurationsec());
}

// With an expiry of 1600, a ticket is not yet expired at 1600, though IsTicketAndKeyUsable is
// already false; it is expired from 1601.
bool IsTicketExpired(const Ticket& ticket) { return Now() > ticket.expirytime(); }

bool IsTicketAndKeyUsable(const TicketAndKey& ticketAndKey) {
  return Now() < ticketAndKey.expirytime();
}

}  // namespace tovi::fs
