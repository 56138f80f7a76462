/*
 * Tests the blacklist of users, first through its lookups alone and then against a live
 * connection. An entry pairs a uid with a time in milliseconds, and tickets of that user made no
 * later than that time are refused while the entry stands. The list belongs to the process, so
 * each step builds on the entries left by the one before.
 */
#include "fs/rpc/blacklist.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/clock.h"
#include "fs/common/errors.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/rpcadminserver.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/security.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

void Blacklist(const std::vector<BlacklistedAeEntry>& users, bool reinit = false) {
  BlacklistUsersAndCloseConnections(users, reinit);
}

TEST(Blacklist, ChangesApplyWithoutAnRpcThread) {
  Ticket ticket;
  ticket.mutable_usercreds()->set_uid(7);
  ticket.set_creationtimesec(5);
  ticket.set_isexternal(true);
  const Security& security = Security::GetSecurityInstance();

  // User 7 appears twice and keeps the later time, 5000, whatever the order. The ticket's 5
  // seconds are exactly that, and it is refused.
  Blacklist({{7, 5000}, {8, 1}, {7, 4000}, {9, 3}});
  // Without `reinit` the entries are merged: 8 moves from 1 to 2, and 9 keeps its 3.
  Blacklist({{8, 2}});
  EXPECT_EQ(GetBlacklistTime(7), 5000u);
  EXPECT_EQ(GetBlacklistTime(8), 2u);
  EXPECT_TRUE(security.IsTicketBlacklisted(ticket));

  RemoveFromBlacklist(std::array{7u, 1030u});
  EXPECT_FALSE(security.IsTicketBlacklisted(ticket));
  EXPECT_EQ(GetBlacklistTime(9), 3u);

  // Replaces the whole list, so 8 may go back to 1, and 9 reads as 0, not listed.
  Blacklist({{8, 1}}, /*reinit=*/true);
  EXPECT_EQ(GetBlacklistTime(8), 1u);
  EXPECT_EQ(GetBlacklistTime(9), 0u);
}

TEST(Blacklist, ThrowsOutAUserWhoIsConnected) {
  Security& security = Security::GetSecurityInstance();
  Key key;
  GenerateRandomKey(&key);
  TicketAndKey ticket;
  ASSERT_EQ(security.SetKey(ServerKey, key), 0);
  ASSERT_EQ(security.GenerateTicketAndKey(ServerKey, {.uid = 7, .isExternal = true}, &ticket), 0);
  ASSERT_EQ(security.SetTicketAndKey(ServerKey, "safe", ticket), 0);
  ASSERT_EQ(ParseClusterOptions("safe", "secure=true"), 0);
  ASSERT_GT(RpcThr::Initialize(0, "safe"), 0);

  // The process calls itself through a socket, at an address that it does not know for its own.
  RpcBinding* self = RpcBinding::GetBindingTo(
      {.ips = std::array{0x7f000002u}, .port = ListenPort, .clusterName = "safe"});
  const auto call = [&] {
    RpcTraceResponse response;
    return RpcThr::SendRequest(self, RpcAdminServerProgramId, TraceLevelProc, RpcTraceRequest(),
                               &response);
  };
  const uint64_t now = NowMillis();
  ASSERT_EQ(call(), 0);
  // Another user's entry must leave this connection alone.
  Blacklist({{8, now}});
  ASSERT_EQ(call(), 0);

  Blacklist({{7, now}});
  ASSERT_TRUE(Eventually([&] { return self->State() != RpcBinding::Connected; }));
  EXPECT_EQ(call(), kErrInvalidTicket);
  RemoveFromBlacklist(std::array{7u});
  EXPECT_EQ(call(), 0);
}

}  // namespace
}  // namespace tovi::fs::test
