/*
 * Checks that tickets are minted, opened, expired, revoked and renewed as their terms say, and
 * which credentials the process reports. The fixture installs a fresh random ServerKey, Mint makes
 * a ticket under it, and Open decrypts that ticket into opened_. The tests then compare opened_
 * with the terms and with the clear copy that the holder keeps. Times are in seconds and mostly
 * relative to now_.
 */
#include "fs/security/ticket.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/proto/security.pb.h"
#include "fs/security/security.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

class Tickets : public testing::Test {
 protected:
  Tickets() {
    GenerateRandomKey(&serverKey_);
    EXPECT_EQ(security_.SetKey(ServerKey, serverKey_), 0);
  }

  TicketAndKey Mint(const TicketTerms& terms) {
    TicketAndKey minted;
    EXPECT_EQ(security_.GenerateTicketAndKey(ServerKey, terms, &minted), 0);
    return minted;
  }

  int Open(const std::string& encryptedTicket) {
    // Keeps the fields of an earlier ticket from showing after a failure. Some refusals do fill
    // opened_, which the tests of expiry and revocation check.
    opened_.Clear();
    return security_.DecryptTicket(AsBytes(encryptedTicket), &opened_);
  }
  int Open(const TicketAndKey& held) { return Open(held.encryptedticket()); }

  Security& security_ = Security::GetSecurityInstance();
  // Read once, so that the sums in a test agree even when the second changes meanwhile.
  const uint64_t now_ = NowSeconds();
  Key serverKey_;
  Ticket opened_;
};

TEST_F(Tickets, CarryTheirTermsAndAFreshKey) {
  const TicketAndKey held = Mint({.userName = "ann",
                                  .uid = 1001,
                                  .gids = {7, 3, 7},
                                  .expiryTime = now_ + 7200,
                                  .creationTimeSec = now_,
                                  .maxRenewalDurationSec = 3600,
                                  .isExternal = true});
  ASSERT_EQ(Open(held), 0);

  EXPECT_EQ(held.encryptedticket().substr(0, 3), "\x02\x08\x01");
  // Three bytes of descriptor in the clear, the serialized ticket, and 32 for its IV and tag.
  EXPECT_EQ(held.encryptedticket().size(), 3 + opened_.ByteSizeLong() + 32);
  EXPECT_EQ(opened_.usercreds().username(), "ann");
  EXPECT_EQ(opened_.usercreds().uid(), 1001u);
  EXPECT_THAT(opened_.usercreds().gids(), ElementsAre(7, 3, 7));
  EXPECT_TRUE(opened_.isexternal());
  // The asked expiry of now_ + 7200 lies past creation plus the renewal span, now_ + 3600, so the
  // earlier time wins.
  EXPECT_EQ(opened_.expirytime(), now_ + 3600);
  EXPECT_EQ(held.expirytime(), now_ + 3600);
  EXPECT_EQ(held.creationtimesec(), now_);
  EXPECT_EQ(held.maxrenewaldurationsec(), 3600u);
  EXPECT_EQ(held.usercreds().SerializeAsString(), opened_.usercreds().SerializeAsString());
  EXPECT_EQ(held.userkey().key(), opened_.userkey().key());
  EXPECT_NE(held.userkey().key(), Mint({}).userkey().key());
}

TEST_F(Tickets, AreNotCappedByASpanOfZeroOrOneWithoutEnd) {
  // Zero means no cap, and so does the largest value, which would wrap around if it were added to
  // the creation time.
  for (const uint64_t span : {uint64_t{0}, UINT64_MAX}) {
    EXPECT_EQ(Mint({.expiryTime = now_ + 7200, .maxRenewalDurationSec = span}).expirytime(),
              now_ + 7200);
  }
}

TEST_F(Tickets, HoldThousandsOfGroups) {
  ASSERT_EQ(Open(Mint({.gids = std::vector<uint32_t>(5000, 100000)})), 0);
  EXPECT_EQ(opened_.usercreds().gids_size(), 5000);
  EXPECT_FALSE(opened_.usercreds().has_username());
}

TEST_F(Tickets, AreNotMintedFromBadArguments) {
  Key shortKey;
  shortKey.set_key(std::string(16, 'k'));
  TicketAndKey minted;
  EXPECT_EQ(security_.GenerateTicketAndKey(ClusterKey, {}, &minted), ENOENT);
  EXPECT_EQ(security_.GenerateTicketAndKey(ServerKeyTypeMax, {}, &minted), EINVAL);
  EXPECT_EQ(security_.GenerateTicketAndKey(ServerKey, {.expiryTime = 0}, &minted), EINVAL);
  EXPECT_EQ(GenerateTicketAndKeyUsingServerKey(ServerKey, shortKey, {}, &minted), EINVAL);
  EXPECT_EQ(GenerateTicketAndKeyUsingServerKey(ServerKeyTypeMax, serverKey_, {}, &minted), EINVAL);
  // None of the refused calls left anything in the output.
  EXPECT_EQ(minted.ByteSizeLong(), 0u);
}

TEST_F(Tickets, AreRefusedWhenForgedOrCutShort) {
  const std::string good = Mint({}).encryptedticket();
  const std::string blob = good.substr(3);
  // Includes the empty string and cuts inside the descriptor, where there is not even a key type
  // to look up.
  for (size_t length = 0; length < good.size(); ++length) {
    EXPECT_EQ(Open(good.substr(0, length)), EINVAL) << length;
  }
  EXPECT_EQ(Open("\x02\x08\x04" + blob), EINVAL);
  EXPECT_EQ(Open("\x02\x08\x09" + blob), EINVAL);
  EXPECT_EQ(Open("\x02\xff\xff" + blob), EINVAL);
  // Type 3 is a known one that has no key installed, hence ENOENT, where the unknown types above
  // give EINVAL.
  EXPECT_EQ(Open("\x02\x08\x03" + blob), ENOENT);

  // An empty descriptor names the DUDA's key.
  ASSERT_EQ(security_.SetKey(DudaKey, serverKey_), 0);
  // The NUL is a length byte of zero. The blob opens because the same key has just been installed
  // for DudaKey.
  EXPECT_EQ(Open('\0' + blob), 0);

  GenerateRandomKey(&serverKey_);
  ASSERT_EQ(security_.SetKey(ServerKey, serverKey_), 0);
  EXPECT_EQ(Open(good), EINVAL);
}

TEST_F(Tickets, AreAcceptedUpToTheirLastSecond) {
  // The boundary shows only when the second does not change under the checks.
  for (;;) {
    const uint64_t second = NowSeconds();
    const TicketAndKey held = Mint({.expiryTime = second});
    const int err = Open(held);
    const bool usable = IsTicketAndKeyUsable(held);
    const bool nextUsable = IsTicketAndKeyUsable(Mint({.expiryTime = second + 1}));
    // If the clock moved on, the results say nothing about the boundary, so the round is repeated.
    if (second != static_cast<uint64_t>(NowSeconds())) continue;
    // In the second of its expiry a ticket still opens, but its holder no longer counts it as
    // usable; for that it needs at least one more second.
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(usable);
    EXPECT_TRUE(nextUsable);
    break;
  }
  EXPECT_EQ(Open(Mint({.uid = 5, .expiryTime = now_ - 1})), ETIME);
  EXPECT_EQ(opened_.usercreds().uid(), 5u);
}

TEST_F(Tickets, AreBlacklistedWhenExternalAndOldEnough) {
  // The lookup answers in milliseconds while creation times are in seconds. For uid 9, a ticket
  // created at 5000 is revoked and one from 5001 is not.
  security_.SetBlacklistLookup([](uint32_t uid) -> uint64_t { return uid == 9 ? 5'000'000 : 0; });

  EXPECT_EQ(Open(Mint({.uid = 9, .creationTimeSec = 5000, .isExternal = true})), EKEYREVOKED);
  EXPECT_EQ(opened_.usercreds().uid(), 9u);
  EXPECT_EQ(Open(Mint({.uid = 9, .creationTimeSec = 5001, .isExternal = true})), 0);
  EXPECT_EQ(Open(Mint({.uid = 9, .creationTimeSec = 5000})), 0);
  // An answer of 0 means that the user is not listed, so even a creation time of 0 passes.
  EXPECT_EQ(Open(Mint({.uid = 8, .creationTimeSec = 0, .isExternal = true})), 0);
  // This ticket is both expired and revoked, and expiry is reported first.
  EXPECT_EQ(Open(Mint({.uid = 9, .expiryTime = 1, .creationTimeSec = 0, .isExternal = true})),
            ETIME);
}

TEST_F(Tickets, AreRenewedWithinTheirFirstSpan) {
  TestClock& clock = TestClock::Install();
  const TicketAndKey first = Mint({.userName = "ann",
                                   .uid = 4,
                                   .gids = {5},
                                   .expiryTime = now_ + 300,
                                   .creationTimeSec = now_,
                                   .maxRenewalDurationSec = 600,
                                   .isExternal = true});
  const TicketAndKey unrenewable = Mint({});
  clock.Advance(100s);

  TicketAndKey renewed;
  ASSERT_EQ(security_.RenewTicketAndKey(ServerKey, first, now_ + 9000, &renewed), 0);
  ASSERT_EQ(Open(renewed), 0);
  // The cap counts from the first creation time, now_ + 600, and not from the renewal at now_ +
  // 100. As the creation time is carried over, renewing again cannot stretch it.
  EXPECT_EQ(opened_.expirytime(), now_ + 600);
  EXPECT_EQ(opened_.creationtimesec(), now_);
  EXPECT_TRUE(opened_.isexternal());
  EXPECT_EQ(opened_.usercreds().SerializeAsString(), first.usercreds().SerializeAsString());
  EXPECT_NE(renewed.userkey().key(), first.userkey().key());

  EXPECT_EQ(security_.RenewTicketAndKey(ClusterKey, first, now_ + 9000, &renewed), ENOENT);
  // Minted without a renewal span, so there is nothing to renew within.
  EXPECT_EQ(security_.RenewTicketAndKey(ServerKey, unrenewable, now_ + 9000, &renewed), ESTALE);
  // Now 301 seconds in, one past the expiry at 300. A ticket that has expired is not renewed,
  // though its span of 600 still runs.
  clock.Advance(201s);
  EXPECT_EQ(security_.RenewTicketAndKey(ServerKey, first, now_ + 9000, &renewed), ETIME);
}

TEST(Credentials, ListTheAdminGroupFirstAndTheEffectiveGroupOnce) {
  Security& security = Security::GetSecurityInstance();
  EXPECT_EQ(security.Credentials().gids(0), 0u);

  security.SetAdminGid(4242);
  const CredentialsMsg creds = security.Credentials();
  EXPECT_EQ(creds.uid(), getuid());
  EXPECT_EQ(creds.gids(0), 4242u);
  EXPECT_EQ(creds.gids(1), getegid());
  // The system may list the effective group among the supplementary ones too, and it must not
  // appear twice.
  EXPECT_EQ(std::ranges::count(creds.gids(), getegid()), 1);
}

}  // namespace
}  // namespace tovi::fs::test
