/*
 * Tests the retrieval of server keys and cluster tickets from DUDAs, with both sides in one
 * process. The fixture writes a cluster file and a server ticket file under a temporary home, and
 * StartDudas opens three local bindings to ScriptedDudas, which plays back queued answers and logs
 * who was asked. A test queues answers, runs a retrieval, and compares its result, the log and
 * what Security then holds. The script and its log last as long as the process and the fixture
 * does not clear them, so the exact call lists hold only if a test finds them empty.
 */
#include "fs/rpc/key_retrieval.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/common/immortal.h"
#include "fs/proto/duda.pb.h"
#include "fs/rpc/blacklist.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/security.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// All the DUDAs of a test, each behind a binding of its own. Whichever is asked gives the next
// answer of one script.
class ScriptedDudas final : public RpcProgram {
 public:
  struct Call {
    RpcBinding* duda;
    uint16_t procedureId;
    // A copy, so that a test can parse the request after the call has been answered.
    std::string body;
    SteadyTime time;
  };

  ScriptedDudas() : RpcProgram(DudaProgramId) {}

  // Serialized at once, so the caller may change the message and queue it again.
  void Answer(const RpcMessage& reply) { Push(reply.SerializeAsString()); }
  void Reject() { Push(std::nullopt); }

  std::vector<Call> Calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t procedureId,
                      std::span<const uint8_t> body) override {
    std::optional<std::string> answer;
    {
      const std::lock_guard lock(mutex_);
      // Logged before the answer is chosen, so a rejected call shows up in Asked() too.
      calls_.push_back({binding, procedureId, {body.begin(), body.end()}, SteadyNow()});
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    // Empty for a scripted rejection and also when the script has run out, so a call too many is
    // rejected rather than left waiting.
    if (!answer) return RpcThr::RejectCall(binding, context);
    const iovec bytes[] = {{answer->data(), answer->size()}};
    RpcThr::SendReply(binding, context, {.data = bytes});
  }

 private:
  void Push(std::optional<std::string> answer) {
    const std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }

  std::mutex mutex_;
  std::deque<std::optional<std::string>> script_;
  std::vector<Call> calls_;
};

// The blacklist entry for user 66 is there whatever the status, so a test can also show that a bad
// reply blacklists nobody. An empty key leaves the field unset.
duda::GetServerKeyResponse KeyReply(int status, const std::string& key = {}) {
  duda::GetServerKeyResponse reply;
  reply.set_status(status);
  if (!key.empty()) reply.mutable_serverkey()->set_key(key);
  auto& user = *reply.add_blacklistedaes();
  user.set_id(66);
  user.set_blacklisttime(1234);
  return reply;
}

class KeyRetrieval : public testing::Test {
 protected:
  KeyRetrieval() {
    setenv("TOVI_HOME", home_.Path().c_str(), 1);
    // Names a file that the fixture does not create, and replaces whatever the environment had
    // set.
    setenv("TOVI_TICKETFILE_LOCATION", (home_.Path() / "none").c_str(), 1);
    home_.Write("conf/tovi-clusters.conf", "first 127.0.0.1\nsecond 127.0.0.1\n");
    // "ticketless" is secure but gets no line in the ticket file below. "plain", which a test asks
    // for, is given no options at all.
    for (const char* cluster : {"first", "second", "ticketless"}) {
      EXPECT_EQ(ParseClusterOptions(cluster, "secure=true"), 0);
    }

    const TicketTerms terms = {.userName = "service", .uid = 500, .gids = {50, 51}};
    // The uid, gids and user name set here are what the tests look for in requests and in the
    // tickets made from this one.
    EXPECT_EQ(GenerateTicketAndKeyUsingServerKey(DudaKey, AsBytes(key_), terms, &dudaTicket_), 0);
    std::string entry;
    EXPECT_EQ(EncodeDataForWritingToKeyFile(dudaTicket_.SerializeAsString(), &entry), 0);
    home_.Write("conf/toviserverticket", "first " + entry + "\nsecond " + entry + "\n");
  }

  void StartDudas() {
    ASSERT_EQ(RpcThr::ExportProgram(&script_), 0);
    ASSERT_GT(RpcThr::Initialize(0, std::nullopt, /*numThreads=*/1), 0);
    // Three bindings lead to the same program, and Asked() tells them apart by their pointers.
    for (int i = 0; i < 3; ++i) dudas_.push_back(RpcBinding::GetLocalBindingTo());
  }

  int Fetch(const std::string& cluster) {
    return SecurityHelper::PopulateToviServerKeyAwait(dudas_, cluster);
  }

  // Starts an asynchronous retrieval from a dispatch queue of the test's own.
  template <typename Start>
  int OnOwnQueue(Start start) {
    // The callback is expected on this queue, so it runs only while this thread dispatches below.
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS);
    std::optional<int> outcome;
    start(
        [](void* arg, int err) {
          EXPECT_EQ(GlobalDispatch::GetMyQid(), GlobalDispatch::CpuQ_FS);
          *static_cast<std::optional<int>*>(arg) = err;
        },
        &outcome);
    // Each try dispatches before it looks at the outcome, on the same thread, so the outcome needs
    // no lock. If no callback came, the result is -1, which no test expects.
    EXPECT_TRUE(Eventually([&] { return !GlobalDispatch::Dispatch(false) && outcome; }));
    return outcome.value_or(-1);
  }

  // The index of the DUDA that got each call.
  std::vector<int> Asked() {
    std::vector<int> asked;
    for (const auto& call : script_.Calls()) {
      // A binding that is not in dudas_ gives the size of the list, so 3 with the usual three.
      asked.push_back(std::ranges::find(dudas_, call.duda) - dudas_.begin());
    }
    return asked;
  }

  static ScriptedDudas& Script() {
    static Immortal<ScriptedDudas> script;
    return *script;
  }

  Security& security_ = Security::GetSecurityInstance();
  ScriptedDudas& script_ = Script();
  const std::string key_ = std::string(kKeyBytes, 'k');
  TempDir home_;
  TicketAndKey dudaTicket_;
  std::vector<RpcBinding*> dudas_;
};

TEST_F(KeyRetrieval, FailsOverAndInstallsKeyTicketAndBlacklist) {
  StartDudas();
  script_.Reject();
  script_.Answer(KeyReply(EROFS));
  script_.Answer(KeyReply(0, key_));
  ASSERT_EQ(Fetch("first"), 0);
  // Needs no DUDA, as the first fetch installed everything: the log below stays at three calls,
  // and a fourth would have met an empty script.
  EXPECT_EQ(Fetch("first"), 0);
  ASSERT_THAT(Asked(), ElementsAre(0, 1, 2));

  duda::GetServerKeyRequest request;
  ASSERT_TRUE(request.ParseFromString(script_.Calls().back().body));
  EXPECT_EQ(script_.Calls().back().procedureId, 190);
  EXPECT_EQ(request.creds().username(), "service");
  EXPECT_TRUE(request.sendblacklistinfo());

  TicketAndKey held;
  Ticket ticket;
  ASSERT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "first", &held), 0);
  // The held ticket has to open under the key that the same retrieval installed.
  ASSERT_EQ(security_.DecryptTicket(AsBytes(held.encryptedticket()), &ticket), 0);
  // The new ticket keeps the uid and gids of the DUDA ticket, but not its user name.
  EXPECT_FALSE(ticket.usercreds().has_username());
  EXPECT_EQ(ticket.usercreds().uid(), 500u);
  EXPECT_THAT(ticket.usercreds().gids(), ElementsAre(50, 51));
  EXPECT_EQ(ticket.expirytime(), 922337203685477u);
  EXPECT_FALSE(ticket.isexternal());
  EXPECT_EQ(GetBlacklistTime(66), 1234u);
}

TEST_F(KeyRetrieval, WaitsForADudaThatIsBecomingMaster) {
  TestClock& clock = TestClock::Install();
  StartDudas();
  // ESRCH makes the retrieval wait and ask the same DUDA again, where EROFS would send it to the
  // next.
  script_.Answer(KeyReply(ESRCH));
  script_.Answer(KeyReply(ESRCH));
  script_.Answer(KeyReply(0, key_));

  // Fetch blocks, so it runs on a thread of its own while this one moves the clock. Each 5 ms
  // without a result adds 250 ms of test time, so 6 s take 24 steps.
  auto outcome = std::async(std::launch::async, [&] { return Fetch("first"); });
  while (outcome.wait_for(5ms) != std::future_status::ready) clock.Advance(250ms);
  EXPECT_EQ(outcome.get(), 0);
  ASSERT_THAT(Asked(), ElementsAre(0, 0, 0));
  // Two waits lie between the first call and the third. Only a lower bound holds, since the clock
  // moves in steps and may overshoot.
  EXPECT_GE(script_.Calls()[2].time - script_.Calls()[0].time, 6s);
}

TEST_F(KeyRetrieval, InstallsNothingUnlessTheAnswerIsGood) {
  StartDudas();
  // Each case pairs the replies to queue with the error that the fetch must return. EROFS moves on
  // until no DUDA is left, while EPERM and EIO end the fetch at once. Status 0 without a key, or
  // with one that lacks 16 bytes, is EINVAL.
  const std::pair<std::vector<duda::GetServerKeyResponse>, int> cases[] = {
      {{KeyReply(EROFS, key_), KeyReply(EROFS), KeyReply(EROFS)}, EROFS},
      {{KeyReply(EPERM, key_)}, EPERM},
      {{KeyReply(EROFS), KeyReply(EIO, key_)}, EIO},
      {{KeyReply(0)}, EINVAL},
      {{KeyReply(0, key_.substr(16))}, EINVAL},
  };
  size_t answers = 0;
  for (const auto& [replies, expected] : cases) {
    for (const auto& reply : replies) script_.Answer(reply);
    EXPECT_EQ(Fetch("first"), expected);
    // The running total goes 3, 4, 6, 7, 8: each case uses up its own replies and leaves none to
    // the next.
    EXPECT_EQ(Asked().size(), answers += replies.size());
  }
  // A null binding as the only DUDA ends like a list in which all refuse.
  dudas_ = {nullptr};
  EXPECT_EQ(Fetch("first"), EROFS);

  Key key;
  EXPECT_EQ(security_.GetKey(ServerKey, &key), ENOENT);
  EXPECT_EQ(SecurityHelper::CheckTicketPresence("first", ServerKey), ENOENT);
  // Each reply above named user 66, even those with status 0, so the blacklist is taken only along
  // with a good key.
  EXPECT_EQ(GetBlacklistTime(66), 0u);
}

TEST_F(KeyRetrieval, AsksNobodyWhenItNeedNotOrCannot) {
  // dudas_ is still empty here, as StartDudas has not run.
  EXPECT_EQ(Fetch("first"), ENOTCONN);
  StartDudas();
  EXPECT_EQ(Fetch("plain"), 0);
  EXPECT_EQ(Fetch("ticketless"), ENOENT);
  home_.Write("conf/toviserverticket", "first garbage\n");
  // An entry that does not decode is told apart from a missing one, which gave ENOENT.
  EXPECT_EQ(Fetch("first"), EBADF);
  EXPECT_THAT(Asked(), IsEmpty());
}

TEST_F(KeyRetrieval, KeepsOnlyTheTicketOfAClusterThatIsNotTheDefault) {
  StartDudas();
  script_.Answer(KeyReply(0, key_));
  EXPECT_EQ(OnOwnQueue([&](CallbackFunc* cb, void* arg) {
              SecurityHelper::PopulateToviServerKey(dudas_, "second", cb, arg);
            }),
            0);

  Key key;
  EXPECT_EQ(SecurityHelper::CheckTicketPresence("second", ServerKey), 0);
  // The reply did carry a key, but only the default cluster's becomes the key that GetKey returns.
  EXPECT_EQ(security_.GetKey(ServerKey, &key), ENOENT);
}

TEST_F(KeyRetrieval, FetchesATicketForAnotherCluster) {
  StartDudas();
  ASSERT_EQ(SecurityHelper::LoadToviServerTicketEntries(), 0);
  // Asks the DUDAs of "first" for a ticket to another cluster, "far".
  const auto fetch = [&](CallbackFunc* cb, void* arg) {
    SecurityHelper::PopulateToviServerTicket(dudas_, "first", "far", ClusterKey, cb, arg);
  };

  duda::GetServerTicketResponse reply;
  reply.set_status(0);
  // Drops the first three bytes, so that the loop can put its own in front of an otherwise genuine
  // ticket.
  const std::string blob = dudaTicket_.encryptedticket().substr(3);
  // An empty ticket, two with other leading bytes and a full-length user key, and one whose user
  // key has only 16 bytes. Status 0 does not save them.
  for (const auto& [descriptor, keyBytes] : {std::pair<std::string, size_t>{"", 0},
                                             {"\x02\xff\xff", kKeyBytes},
                                             {"\x02\x08\x04", kKeyBytes},
                                             {"\x02\x08\x01", 16}}) {
    SCOPED_TRACE(descriptor);
    TicketAndKey& unusable = *reply.mutable_serverticket();
    unusable.set_encryptedticket(descriptor.empty() ? "" : descriptor + blob);
    unusable.mutable_userkey()->set_key(std::string(keyBytes, 'u'));
    script_.Answer(reply);
    EXPECT_EQ(OnOwnQueue(fetch), EINVAL);
    EXPECT_EQ(SecurityHelper::CheckTicketPresence("far", ClusterKey), ENOENT);
  }

  *reply.mutable_serverticket() = dudaTicket_;
  script_.Reject();
  script_.Answer(reply);
  EXPECT_EQ(OnOwnQueue(fetch), 0);
  EXPECT_EQ(OnOwnQueue(fetch), 0);
  // The four unusable tickets came from DUDA 0 and were not tried elsewhere. Then 0 rejected and 1
  // answered, and the last fetch asked nobody.
  ASSERT_THAT(Asked(), ElementsAre(0, 0, 0, 0, 0, 1));

  duda::GetServerTicketRequest request;
  ASSERT_TRUE(request.ParseFromString(script_.Calls().back().body));
  EXPECT_EQ(script_.Calls().back().procedureId, 192);
  EXPECT_EQ(request.creds().uid(), 500u);
  EXPECT_EQ(request.clustername(), "far");
  EXPECT_EQ(request.keytype(), ClusterKey);
  TicketAndKey held;
  ASSERT_EQ(security_.GetTicketAndKeyForCluster(ClusterKey, "far", &held), 0);
  EXPECT_EQ(held.encryptedticket(), dudaTicket_.encryptedticket());
}

TEST_F(KeyRetrieval, MintsTheUtilitiesTicketFromTheServerTicketFile) {
  EXPECT_EQ(SecurityHelper::PopulateTovfsUtilsTicket(home_.Path() / "missing"), -1);
  EXPECT_EQ(SecurityHelper::PopulateTovfsUtilsTicket(home_.Write("empty", "")), -1);
  // Without an argument it finds the ticket file that the fixture wrote.
  ASSERT_EQ(SecurityHelper::PopulateTovfsUtilsTicket(), 0);

  Key key;
  ASSERT_EQ(security_.GetKey(TovfsUtilKey, &key), 0);
  // The key comes straight from the DUDA ticket in the file; no DUDA is started in this test.
  EXPECT_EQ(key.key(), dudaTicket_.userkey().key());
  TicketAndKey held;
  Ticket ticket;
  ASSERT_EQ(security_.GetTicketAndKeyForCluster(TovfsUtilKey, "first", &held), 0);
  ASSERT_EQ(security_.DecryptTicket(AsBytes(held.encryptedticket()), &ticket), 0);
  EXPECT_EQ(ticket.usercreds().uid(), 500u);
}

}  // namespace
}  // namespace tovi::fs::test
