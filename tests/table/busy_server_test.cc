// A table server that is slow to answer has not lost the connection. When one put times out and is
// sent again, the puts sent after it go on waiting for their own replies, and each row is stored
// once. Only a connection that the server really closes makes the client send them again, and a
// row without a time stamp then gets a version for each time that it arrived.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/table/put_router.h"
#include "fs/table/table.h"
#include "tests/fixture/held_calls.h"
#include "tests/table/table_fixture.h"

namespace tovi::fs::test {
namespace {

using testing::_;
using testing::Each;
using testing::Pair;

constexpr int kRows = 16;

class BusyTableServer : public TableFixture, public testing::WithParamInterface<HeldCallsCase> {
 protected:
  // A row of one cell without a time stamp, in a put of its own. Returns its result.
  int PutAndFlush(const std::string& key) {
    PutRouter& puts = Table::Of(*table_).puts();
    PutBatch batch;
    const std::vector<TestCell> cells = {{.version = kServerTime}};
    const int put = puts.PutRow(std::make_unique<TestRow>(recorder_, key, cells), &batch);
    return put != 0 ? put : puts.FlushSpecificPutBuffers(&batch, /*shouldBlock=*/true);
  }

  InodeRef table_;
};

TEST_P(BusyTableServer, EachRowIsStoredOnceUnlessTheConnectionIsLost) {
  const HeldCallsCase& c = GetParam();
  // Writers enough for every put to be out at once.
  Start({.cluster = {.secure = c.secure, .reach = c.reach},
         .startup = {.memPoolSize = 2560, .numWriterThreads = kRows + 4}});
  tables().Make("/t");
  // Its one tablet is at Fs0, whose calls are held.
  cluster().Place(tables().TabletsOf("/t").at(0).fid.cid(), {Node::Fs0, Node::Fs1, Node::Fs2});
  table_ = Open("/t");
  // So that the client knows the tablet, and its calls to Fs0 are all puts.
  ASSERT_EQ(PutAndFlush("first"), 0);
  std::map<std::string, int> results;
  for (int i = 0; i < kRows; ++i) results[GeneratedKey(i)] = -1;
  HeldCalls held(cluster(), client(), clock(), DBServerProgramId);
  const uint32_t connection = held.ConnectionId();

  HeldCalls::Script script{.drop = c.drop};
  // Sent again once its try has timed out or its connection is lost: it may be stored twice.
  script.probe = [&] { (void)PutAndFlush("probe"); };
  for (auto& [key, result] : results) {
    script.burst.push_back([&] { result = PutAndFlush(key); });
  }
  ASSERT_TRUE(held.Run(script));

  EXPECT_THAT(results, Each(Pair(_, 0)));
  std::map<std::string, int> seen;
  std::map<std::string, int> versions;
  for (const auto& [key, result] : results) seen[key] = versions[key] = 0;
  // The probe was lost with the connection, or its try timed out before the answer.
  seen["probe"] = 0;
  for (const ArrivedRow& row : tables().Arrivals("/t")) {
    if (seen.contains(row.key)) ++seen[row.key];
  }
  for (const TableCell& cell : tables().Cells("/t")) {
    if (results.contains(cell.row)) ++versions[cell.row];
  }
  EXPECT_EQ(seen.extract("probe").mapped(), 2);
  const int times = c.drop ? 2 : 1;
  EXPECT_THAT(seen, Each(Pair(_, times)));
  EXPECT_THAT(versions, Each(Pair(_, times)));
  if (c.drop) {
    EXPECT_GT(held.ConnectionId(), connection);
  } else {
    EXPECT_EQ(held.ConnectionId(), connection);
  }
}

INSTANTIATE_TEST_SUITE_P(, BusyTableServer, testing::ValuesIn(AllHeldCallsCases()),
                         HeldCallsCaseName);

}  // namespace
}  // namespace tovi::fs::test
